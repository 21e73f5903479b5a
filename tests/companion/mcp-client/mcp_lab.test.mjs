// In the network lab: a draft for the other instance, prepared and sent through the tools with
// the SDK's MCP client and the companion. The sent result goes to QV_RESULT; the lab script then
// checks what arrived.
//   QV_WINE, QV_COMPANION, QV_ENDPOINT  as for mcp_client.test.mjs
//   QV_PEER_ID   the other instance's device id
//   QV_SOURCES   a JSON array of the Windows paths to send
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const need = (name) => {
    const v = process.env[name];
    if (!v) throw new Error(`${name} is not set`);
    return v;
};
const peerId = need("QV_PEER_ID");
const sources = JSON.parse(need("QV_SOURCES"));
const resultFile = need("QV_RESULT");
const options = { timeout: 120000 };
let client;

before(async () => {
    const transport = new StdioClientTransport({
        command: need("QV_WINE"),
        args: [need("QV_COMPANION"), "--endpoint", need("QV_ENDPOINT"), "mcp"],
        env: process.env,
        stderr: "inherit",
    });
    client = new Client({ name: "quorvesti-mcp-lab", version: "1" });
    await client.connect(transport, options);
});

after(async () => {
    await client?.close();
});

const ok = async (name, args) => {
    const r = await client.callTool({ name, arguments: args }, undefined, options);
    assert.equal(r.isError, false, `${name}: ${JSON.stringify(r.structuredContent)}`);
    return r.structuredContent;
};
// The final result once the worker is done (a provisional receipt reads as an error).
const settled = async (requestId) => {
    for (let i = 0; i < 1200; i++) {
        const r = (await client.callTool({ name: "quorvesti_request_get", arguments: { requestId } }, undefined,
            options)).structuredContent;
        if (r.state !== "outcome_unknown") return r;
        await new Promise((done) => setTimeout(done, 100));
    }
    throw new Error(`${requestId} did not settle`);
};

test("a prepared draft is sent to the other instance", async () => {
    const peers = await ok("quorvesti_peers_list", {});
    assert.ok(peers.peers.some((p) => p.id === peerId && p.online), JSON.stringify(peers));
    const draft = await ok("quorvesti_draft_create", { requestId: "lab-create", peerId, clientId: "lab" });
    const changed = await ok("quorvesti_draft_update", {
        requestId: "lab-paths", draftId: draft.draftId, clientId: "lab", expectedRevision: 0, paths: sources,
        text: "sent by the lab's assistant",
    });
    await ok("quorvesti_attachments_prepare", {
        requestId: "lab-prepare", draftId: draft.draftId, clientId: "lab", expectedRevision: changed.revision,
    });
    const prepared = await settled("lab-prepare");
    assert.equal(prepared.state, "prepared", JSON.stringify(prepared));
    assert.equal(prepared.prepared.rootCount, sources.length);
    const queue = await ok("quorvesti_queue_list", {});
    assert.deepEqual(queue.operations, [], "preparing queued something");
    await ok("quorvesti_attachments_send", {
        requestId: "lab-send", draftId: draft.draftId, clientId: "lab", expectedRevision: prepared.revision,
        preparedId: prepared.preparedId,
    });
    const sent = await settled("lab-send");
    assert.equal(sent.state, "queued", JSON.stringify(sent));
    writeFileSync(resultFile, JSON.stringify({ prepared, sent }) + "\n");
    // the listing follows the batch until the other side has it
    for (let i = 0; i < 1200; i++) {
        const transfers = await ok("quorvesti_transfers_list", { peerId });
        const mine = transfers.transfers.filter((t) => t.transferId === sent.transferId);
        if (mine.length > 0 && mine.every((t) => t.state === "completed" && t.delivered)) return;
        await new Promise((done) => setTimeout(done, 100));
    }
    throw new Error("the batch never showed completed in quorvesti_transfers_list");
});

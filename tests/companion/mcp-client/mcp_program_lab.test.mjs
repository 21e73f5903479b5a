// In the network lab, against the shipped program started normally with assistant access allowed:
// the SDK's MCP client through the companion reads the status, sends a text to the other instance,
// accepts the file the other instance offered and exports it with the file tool. What arrived is
// checked by the lab script on the host (the text in the other's history, the export by sha256sum).
//   QV_WINE, QV_COMPANION, QV_ENDPOINT  as for mcp_client.test.mjs
//   QV_OWN_ID     this instance's device id (the end of its endpoint)
//   QV_PEER_ID    the other instance's device id
//   QV_TEXT       the text to send
//   QV_ACCEPT_DIR, QV_EXPORT_DIR   Windows folders for the accepted transfer and the export
//   QV_RESULT     file for the export's result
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
const ownId = need("QV_OWN_ID");
const peerId = need("QV_PEER_ID");
// a call under qemu can take many seconds
const options = { timeout: 300000 };
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
let client;

before(async () => {
    const transport = new StdioClientTransport({
        command: need("QV_WINE"),
        args: [need("QV_COMPANION"), "--endpoint", need("QV_ENDPOINT"), "mcp"],
        env: process.env,
        stderr: "inherit",
    });
    client = new Client({ name: "quorvesti-mcp-program-lab", version: "1" });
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
    for (let i = 0; i < 1800; i++) {
        const r = (await client.callTool({ name: "quorvesti_request_get", arguments: { requestId } }, undefined,
            options)).structuredContent;
        if (r.state !== "outcome_unknown") return r;
        await pause(200);
    }
    throw new Error(`${requestId} did not settle`);
};

test("the status names this program and its 34 tools", async () => {
    const status = await ok("quorvesti_status", {});
    assert.equal(status.deviceId, ownId, JSON.stringify(status));
    assert.equal(status.capabilities.length, 34, JSON.stringify(status.capabilities));
    assert.equal(status.capabilities[0], "quorvesti_status");
    assert.equal(status.capabilities[33], "quorvesti_file_export");
});

test("a text is sent to the other instance", async () => {
    const peers = await ok("quorvesti_peers_list", {});
    assert.ok(peers.peers.some((p) => p.id === peerId && p.online), JSON.stringify(peers));
    const sent = await ok("quorvesti_message_send", { requestId: "program-lab-text", peerId, text: need("QV_TEXT") });
    const done = sent.state === "outcome_unknown" ? await settled("program-lab-text") : sent;
    assert.ok(!done.error, JSON.stringify(done));
});

test("the other instance's file is accepted and exported", async () => {
    let offer;
    for (let i = 0; i < 1800 && !offer; i++) {
        const listed = await ok("quorvesti_transfers_list", { peerId });
        offer = listed.transfers.find((t) => !t.outgoing);
        if (!offer) await pause(200);
    }
    assert.ok(offer, "no incoming transfer from the other instance");
    const accepted = await ok("quorvesti_transfer_accept", {
        requestId: "program-lab-accept", transferId: offer.transferId, destinationDirectory: need("QV_ACCEPT_DIR"),
    });
    assert.equal(accepted.state, "accepted", JSON.stringify(accepted));
    let detail;
    for (let i = 0; i < 1800; i++) {
        detail = await client.callTool({ name: "quorvesti_transfer_get",
            arguments: { peerId, transferId: offer.transferId } }, undefined, options);
        if (!detail.isError && detail.structuredContent.state === "completed") break;
        await pause(200);
    }
    const got = detail.structuredContent;
    assert.equal(got.state, "completed", JSON.stringify(got));
    assert.equal(got.entries.length, 1, JSON.stringify(got));
    const entry = got.entries[0];
    const started = await ok("quorvesti_file_export", {
        requestId: "program-lab-export", transferId: offer.transferId, entryId: entry.entryId,
        destinationDirectory: need("QV_EXPORT_DIR"), peerId,
    });
    assert.equal(started.state, "exporting", JSON.stringify(started));
    const exported = await settled("program-lab-export");
    assert.equal(exported.state, "exported", JSON.stringify(exported));
    assert.equal(exported.entryCount, 1, JSON.stringify(exported));
    writeFileSync(need("QV_RESULT"), JSON.stringify({ entry, exported }) + "\n");
});

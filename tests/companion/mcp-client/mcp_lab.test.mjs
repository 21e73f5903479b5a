// In the network lab: a draft for the other instance, prepared and sent through the tools with
// the SDK's MCP client and the companion. The sent result goes to QV_RESULT; the lab script then
// checks what arrived.
//   QV_WINE, QV_COMPANION, QV_ENDPOINT  as for mcp_client.test.mjs
//   QV_PEER_ID   the other instance's device id
//   QV_SOURCES   a JSON array of the Windows paths to send
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { need, labClient } from "./lab_client.mjs";

const peerId = need("QV_PEER_ID");
const sources = JSON.parse(need("QV_SOURCES"));
const resultFile = need("QV_RESULT");
const { ok, settled } = labClient("quorvesti-mcp-lab", 120000, 120000, 100);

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

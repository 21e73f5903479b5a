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
import { test } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { need, labClient } from "./lab_client.mjs";

const ownId = need("QV_OWN_ID");
const peerId = need("QV_PEER_ID");
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
// a call under qemu can take many seconds
const { call, ok, settled } = labClient("quorvesti-mcp-program-lab", 300000, 360000, 200);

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
        detail = await call("quorvesti_transfer_get", { peerId, transferId: offer.transferId });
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

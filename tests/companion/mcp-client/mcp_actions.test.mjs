// The device, queue, transfer, clearing, trust and settings tools through the companion under
// Wine, driven by the SDK's own MCP client, against the program's runtime on the seeded profile
// of agent-tools-host (see agent_tools_host_main.cpp): each tool's main path, a table of refused
// argument sets per tool, changing tools replayed by their requestId, and transfers clearing
// paged to its end with a cursor from before a conversation clear answered "cursor_expired".
//   QV_WINE, QV_COMPANION, QV_ENDPOINT, QV_PEER_ID as for mcp_client.test.mjs
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const need = (name) => {
    const v = process.env[name];
    if (!v) throw new Error(`${name} is not set`);
    return v;
};
const wine = need("QV_WINE");
const companion = need("QV_COMPANION");
const endpoint = need("QV_ENDPOINT");
const peer = need("QV_PEER_ID");
const second = "52000000-0000-4000-8000-000000000002";
const unknownPeer = "7f000000-0000-4000-8000-000000000001";
const offer = "55000000-0000-4000-8000-000000000001";
const shared = "56000000-0000-4000-8000-000000000001";
const heldForQueue = "58000000-0000-4000-8000-000000000001";
const heldForTransfer = "58000000-0000-4000-8000-000000000002";
const pinnedKey = "61".repeat(32);
const run = `${process.pid}-${Date.now()}`;

let client;
const companionErrors = [];
const options = { timeout: 120000 };

before(async () => {
    const transport = new StdioClientTransport({
        command: wine,
        args: [companion, "--endpoint", endpoint, "mcp"],
        env: process.env,
        stderr: "pipe",
    });
    transport.stderr?.on("data", (chunk) => companionErrors.push(String(chunk)));
    client = new Client({ name: "quorvesti-mcp-tools-test", version: "1" });
    await client.connect(transport, options);
});

after(async () => {
    await client?.close();
    if (companionErrors.length) console.log("companion stderr:", companionErrors.join(""));
});

const call = (name, args) => client.callTool({ name, arguments: args }, undefined, options);
const id = (name) => `${name}-${run}`;

// The answer must be this error; `stored` says whether the refusal was kept under its requestId.
async function refused(tool, args, code, message, stored) {
    const r = await call(tool, args);
    assert.equal(r.isError, true, `${tool} ${JSON.stringify(args)}: ${JSON.stringify(r.structuredContent)}`);
    assert.equal(r.structuredContent.error.code, code, `${tool} ${JSON.stringify(args)}`);
    if (message) assert.equal(r.structuredContent.error.message, message);
    if (args.requestId && stored !== undefined) {
        const kept = await call("quorvesti_request_get", { requestId: args.requestId });
        if (stored) assert.deepEqual(kept.structuredContent.error, r.structuredContent.error);
        else assert.equal(kept.structuredContent.error.code, "request_not_found");
    }
    return r;
}

// A changing call answered at once, its replay equal, its receipt equal.
async function replayed(tool, args) {
    const first = await call(tool, args);
    const again = await call(tool, args);
    assert.deepEqual(again.structuredContent, first.structuredContent);
    const kept = await call("quorvesti_request_get", { requestId: args.requestId });
    assert.deepEqual(kept.structuredContent, first.structuredContent);
    return first.structuredContent;
}

// A UI-thread change: "waiting_for_ui" first, then its final result by requestId; a replay
// answers that result without running again.
async function deferred(tool, args) {
    const first = await call(tool, args);
    assert.equal(first.isError, false, JSON.stringify(first.structuredContent));
    assert.deepEqual(first.structuredContent, { requestId: args.requestId, state: "waiting_for_ui" });
    for (let i = 0; i < 600; i++) {
        const kept = await call("quorvesti_request_get", { requestId: args.requestId });
        if (kept.structuredContent.state !== "outcome_unknown") {
            const again = await call(tool, args);
            assert.deepEqual(again.structuredContent, kept.structuredContent);
            return kept.structuredContent;
        }
        await new Promise((r) => setTimeout(r, 50));
    }
    throw new Error(`${tool} never finished`);
}

test("peers_refresh and peers_reset complete and replay", async () => {
    const refresh = await replayed("quorvesti_peers_refresh", { requestId: id("refresh") });
    assert.deepEqual(refresh, { requestId: id("refresh"), state: "completed" });
    const listed = await call("quorvesti_peers_list", {});
    assert.equal(listed.structuredContent.peers.length, 2, "a refresh hides nothing");
    await refused("quorvesti_peers_refresh", { requestId: id("refresh"), extra: 1 }, "invalid_arguments");
});

test("queue_cancel and queue_retry", async () => {
    const sent = await call("quorvesti_message_send", { requestId: id("send"), peerId: peer, text: "queued for the tools" });
    assert.equal(sent.isError, false, JSON.stringify(sent.structuredContent));
    const op = sent.structuredContent.operationId;
    const table = [
        [{ requestId: id("q-unknown"), peerId: unknownPeer, operationId: op }, "peer_not_found", "No device with this ID", false],
        [{ requestId: id("q-bad-op"), peerId: peer, operationId: "not-a-uuid" }, "invalid_arguments", null, false],
        [{ requestId: id("q-upper"), peerId: peer, operationId: op.toUpperCase() }, "invalid_arguments", null, false],
        [{ requestId: id("q-missing"), peerId: peer }, "invalid_arguments", null, false],
    ];
    for (const tool of ["quorvesti_queue_cancel", "quorvesti_queue_retry"])
        for (const [args, code, message, stored] of table)
            await refused(tool, { ...args, requestId: `${args.requestId}-${tool}` }, code, message, stored);
    // a queued entry is not held: the retry's refusal is its stored final result
    const retry = { requestId: id("q-retry"), peerId: peer, operationId: op };
    await refused("quorvesti_queue_retry", retry, "operation_unavailable", "Native queue state does not allow this action", true);
    await refused("quorvesti_queue_retry", retry, "operation_unavailable");
    const cancel = await replayed("quorvesti_queue_cancel", { requestId: id("q-cancel"), peerId: peer, operationId: op });
    assert.deepEqual(cancel, { requestId: id("q-cancel"), state: "accepted", operationId: op, delivered: false });
    await refused("quorvesti_queue_cancel", { requestId: id("q-cancel"), peerId: second, operationId: op }, "request_conflict");
    // a held entry goes back in the queue once; after that it is queued, not held
    const held = await replayed("quorvesti_queue_retry", { requestId: id("q-held"), peerId: peer, operationId: heldForQueue });
    assert.deepEqual(held, { requestId: id("q-held"), state: "accepted", operationId: heldForQueue, delivered: false });
    await refused("quorvesti_queue_retry", { requestId: id("q-held-2"), peerId: peer, operationId: heldForQueue },
        "operation_unavailable", "Native queue state does not allow this action", true);
    const listed = await call("quorvesti_queue_list", { peerId: peer });
    const entry = listed.structuredContent.operations.find((o) => o.operationId === heldForQueue);
    assert.equal(entry?.state, "queued", JSON.stringify(listed.structuredContent));
});

test("transfer_accept, _reject, _cancel and _retry", async () => {
    for (const tool of ["quorvesti_transfer_accept", "quorvesti_transfer_reject", "quorvesti_transfer_cancel",
        "quorvesti_transfer_retry"]) {
        const base = tool === "quorvesti_transfer_accept" ? { destinationDirectory: "C:\\In" } : {};
        const table = [
            [{ transferId: shared }, "ambiguous_transfer", "Transfer ID belongs to multiple devices", true],
            [{ transferId: "57000000-0000-4000-8000-000000000001" }, "transfer_not_found", "No visible transfer has this ID", true],
            [{ transferId: "57000000-0000-4000-8000-00000000000A" }, "invalid_arguments", null, false],
            [{ transferId: offer }, "operation_unavailable", "Native transfer state does not allow this action", true],
            [{ transferId: offer, unexpected: true }, "invalid_arguments", null, false],
        ];
        let n = 0;
        for (const [args, code, message, stored] of table)
            await refused(tool, { requestId: id(`${tool}-${n++}`), ...base, ...args }, code, message, stored);
    }
    for (const folder of ["C:In", "\\\\server\\share", "In", "C:"])
        await refused("quorvesti_transfer_accept", { requestId: id(`accept-${folder}`), transferId: offer, destinationDirectory: folder },
            "invalid_arguments", "Use an absolute destination directory", true);
    await refused("quorvesti_transfer_accept", { requestId: id("accept-none"), transferId: offer }, "invalid_arguments", null, false);
    // a held outgoing transfer is retried through its outbox entry; the answer names its device
    const retried = await replayed("quorvesti_transfer_retry", { requestId: id("t-held"), transferId: heldForTransfer });
    assert.deepEqual(retried, { requestId: id("t-held"), state: "accepted", transferId: heldForTransfer, peerId: peer,
        delivered: false });
    await refused("quorvesti_transfer_retry", { requestId: id("t-held-2"), transferId: heldForTransfer },
        "operation_unavailable", "Native transfer state does not allow this action", true);
});

test("peer_trust_get and peer_trust_set", async () => {
    const got = await call("quorvesti_peer_trust_get", { peerId: peer });
    assert.equal(got.isError, false);
    assert.equal(got.structuredContent.trustState, "first_contact");
    assert.equal(got.structuredContent.storedIdentity, pinnedKey);
    assert.equal(got.structuredContent.identity, pinnedKey);
    assert.equal(got.structuredContent.safetyCode, null, "no live connection, no safety proof");
    assert.equal(got.structuredContent.contentTrust, "untrusted");
    const none = await call("quorvesti_peer_trust_get", { peerId: second });
    assert.equal(none.structuredContent.trustState, "unknown");
    await refused("quorvesti_peer_trust_get", { peerId: unknownPeer }, "peer_not_found", "No device has this ID");
    await refused("quorvesti_peer_trust_get", { peerId: "x" }, "invalid_arguments");

    const set = { peerId: peer, decision: "verify", expectedIdentity: pinnedKey };
    const table = [
        [{ expectedIdentity: "ab".repeat(32).toUpperCase() }, "invalid_arguments", "Use the exact identity returned by trust read"],
        [{ expectedIdentity: pinnedKey.slice(1) }, "invalid_arguments", "Use the exact identity returned by trust read"],
        [{ decision: "trust_anyway" }, "invalid_arguments", null],
        [{ peerId: unknownPeer }, "peer_not_found", "No device has this ID"],
    ];
    let n = 0;
    for (const [args, code, message] of table)
        await refused("quorvesti_peer_trust_set", { requestId: id(`trust-${n++}`), ...set, ...args }, code, message, false);
    const offline = await deferred("quorvesti_peer_trust_set", { requestId: id("verify"), ...set });
    assert.equal(offline.error.code, "trust_unavailable");
    const changed = await deferred("quorvesti_peer_trust_set", { requestId: id("wrong"), ...set, expectedIdentity: "1".repeat(64) });
    assert.equal(changed.error.code, "identity_changed");
    const separate = await deferred("quorvesti_peer_trust_set", { requestId: id("separate"), ...set, decision: "keep_separate" });
    assert.equal(separate.error.code, "trust_unavailable");
});

test("settings_get and settings_update", async () => {
    const got = await call("quorvesti_settings_get", {});
    assert.equal(got.isError, false);
    assert.deepEqual(got.structuredContent.mutableFields, ["deviceName", "language", "theme"]);
    const unsupported = "XP supports deviceName, language and light/dark theme only";
    const table = [
        [{ language: "system" }, "unsupported_setting", unsupported],
        [{ theme: "system" }, "unsupported_setting", unsupported],
        [{ notifications: true }, "unsupported_setting", unsupported],
        [{ downloadDirectory: "C:\\Downloads" }, "unsupported_setting", unsupported],
        [{ language: "system", deviceName: "Must not apply" }, "unsupported_setting", unsupported],
        [{ deviceName: "n".repeat(128) }, "invalid_arguments", "Device name exceeds the native limit"],
        [{ deviceName: "\u{1F600}".repeat(64) }, "invalid_arguments", "Device name exceeds the native limit"],
        [{ deviceName: "Bad\u0007name" }, "invalid_arguments", "Device name contains a control character"],
        [{ deviceName: "Two\nlines" }, "invalid_arguments", "Device name contains a control character"],
        [{ language: "de" }, "invalid_arguments", null],
    ];
    let n = 0;
    for (const [args, code, message] of table)
        await refused("quorvesti_settings_update", { requestId: id(`settings-${n++}`), ...args }, code, message, false);
    const name = "q".repeat(127);
    const done = await deferred("quorvesti_settings_update", { requestId: id("settings"), theme: "dark", language: "ko", deviceName: name });
    assert.deepEqual(done, {
        requestId: id("settings"), state: "completed",
        settings: { deviceName: name, language: "ko", theme: "dark", mutableFields: ["deviceName", "language", "theme"] },
    });
    const after = await call("quorvesti_settings_get", {});
    assert.deepEqual(after.structuredContent, done.settings);
    const status = await call("quorvesti_status", {});
    assert.equal(status.structuredContent.deviceName, name);
});

test("transfers_clear pages to its end; conversation_clear expires its cursors", async () => {
    await refused("quorvesti_transfers_clear", { requestId: id("tc-unknown"), peerId: unknownPeer }, "peer_not_found",
        "No device has this ID", false);
    await refused("quorvesti_conversation_clear", { requestId: id("cc-unknown"), peerId: unknownPeer }, "peer_not_found",
        "No device has this ID", false);
    // fourteen transfer rows of the recipient: ten finished, the open offer, the shared id and the
    // two retried ones, now queued
    const first = await deferred("quorvesti_transfers_clear", { requestId: id("tc-1"), peerId: peer });
    assert.equal(first.state, "completed");
    assert.equal(first.receivedFilesPreserved, true);
    assert.equal(typeof first.nextCursor, "string");
    const secondPage = await deferred("quorvesti_transfers_clear", { requestId: id("tc-2"), peerId: peer, cursor: first.nextCursor });
    assert.equal(secondPage.nextCursor, null);
    assert.equal(first.removed + secondPage.removed, 11, "all but the open offer");
    for (const [n, cursor] of [[1, "not json"], [2, "{}"], [3, JSON.stringify({ ...JSON.parse(first.nextCursor), before: 0 })]]) {
        const bad = await deferred("quorvesti_transfers_clear", { requestId: id(`tc-bad-${n}`), peerId: peer, cursor });
        assert.equal(bad.error.code, "cursor_expired");
        assert.equal(bad.error.message, "Restart terminal transfer cleanup");
    }
    const cleared = await deferred("quorvesti_conversation_clear", { requestId: id("cc"), peerId: peer });
    assert.deepEqual(cleared, { requestId: id("cc"), peerId: peer, receivedFilesPreserved: true, state: "completed" });
    const late = await deferred("quorvesti_transfers_clear", { requestId: id("tc-late"), peerId: peer, cursor: first.nextCursor });
    assert.equal(late.error.code, "cursor_expired");
    // the other device's row of the shared id is the only visible one now
    const cancel = await call("quorvesti_transfer_cancel", { requestId: id("cancel-shared"), transferId: shared });
    assert.equal(cancel.structuredContent.error.code, "operation_unavailable");
});

test("peers_reset hides the known devices", async () => {
    const reset = await replayed("quorvesti_peers_reset", { requestId: id("reset") });
    assert.deepEqual(reset, { requestId: id("reset"), state: "completed" });
    const listed = await call("quorvesti_peers_list", {});
    assert.equal(listed.structuredContent.peers.length, 0);
});

// The draft, attachment and listing tools through a real MCP client (the SDK's own client over
// stdio) and the companion under Wine, in front of the program's own runtime (agent-pipe-host:
// the recipient QV_PEER_ID pinned and offline, no network).
//   QV_WINE, QV_COMPANION, QV_ENDPOINT, QV_PEER_ID  as for mcp_client.test.mjs
//   QV_WORK          a folder of this run (the attachment sources are made in it)
//   QV_RESTART_FILE  made by a test to have the host stop and start its runtime; removed by it
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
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
const peerId = need("QV_PEER_ID");
const work = need("QV_WORK");
const restartFile = need("QV_RESTART_FILE");
const unknownPeer = "52000000-0000-4000-8000-0000000000ee";
const run = `${process.pid}-${Date.now()}`;
const rid = (name) => `${name}-${run}`;
const windowsPath = (p) => "Z:" + p.replaceAll("/", "\\");

let client;
const options = { timeout: 120000 };

before(async () => {
    const transport = new StdioClientTransport({
        command: wine,
        args: [companion, "--endpoint", endpoint, "mcp"],
        env: process.env,
        stderr: "inherit",
    });
    client = new Client({ name: "quorvesti-mcp-tools-test", version: "1" });
    await client.connect(transport, options);
});

after(async () => {
    await client?.close();
});

const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args }, undefined, options);
    assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
    return r;
};
const ok = async (name, args) => {
    const r = await call(name, args);
    assert.equal(r.isError, false, `${name} ${JSON.stringify(args)}: ${JSON.stringify(r.structuredContent)}`);
    return r.structuredContent;
};
const refused = async (name, args, code) => {
    const r = await call(name, args);
    assert.equal(r.isError, true, `${name} ${JSON.stringify(args)} was not refused`);
    assert.equal(r.structuredContent.error.code, code, `${name} ${JSON.stringify(args)}`);
    return r.structuredContent;
};
// Refusals of one tool: [label, arguments, code]; a changing tool's refusal after admission
// replays unchanged under its requestId.
const refusals = async (name, table) => {
    for (const [label, args, code] of table) {
        const first = await refused(name, args, code);
        if (args.requestId && first.requestId) {
            assert.deepEqual((await call(name, args)).structuredContent, first, `${name} ${label} replay`);
        }
    }
};
// The final result of a worker request once it is no longer provisional.
const settled = async (requestId) => {
    for (let i = 0; i < 600; i++) {
        const r = await call("quorvesti_request_get", { requestId });
        if (r.structuredContent.state !== "outcome_unknown") return r.structuredContent;
        await new Promise((done) => setTimeout(done, 100));
    }
    throw new Error(`${requestId} did not settle`);
};

let draft;
let revision;

test("quorvesti_draft_create: main path, replay and refusals", async () => {
    const args = { requestId: rid("create"), peerId, clientId: "mcp" };
    const created = await ok("quorvesti_draft_create", args);
    assert.equal(created.revision, 0);
    assert.equal(created.state, "draft");
    assert.match(created.draftId, /^[0-9a-f-]{36}$/);
    assert.deepEqual(await ok("quorvesti_draft_create", args), created);
    draft = created.draftId;
    revision = 0;
    await refusals("quorvesti_draft_create", [
        ["other arguments under the id", { ...args, clientId: "other" }, "request_conflict"],
        ["unknown device", { requestId: rid("create-unknown"), peerId: unknownPeer, clientId: "mcp" }, "peer_not_found"],
        ["device id in capitals", { requestId: rid("create-caps"), peerId: "5200000A-0000-4000-8000-000000000001", clientId: "mcp" },
            "invalid_arguments"],
        ["no client", { requestId: rid("create-noclient"), peerId }, "invalid_arguments"],
        ["extra member", { requestId: rid("create-extra"), peerId, clientId: "mcp", text: "x" }, "invalid_arguments"],
    ]);
});

test("quorvesti_draft_get: main path and refusals", async () => {
    const view = await ok("quorvesti_draft_get", { draftId: draft, clientId: "mcp" });
    assert.equal(view.revision, 0);
    assert.equal(view.contentTrust, "untrusted");
    assert.deepEqual(view.paths, []);
    await refusals("quorvesti_draft_get", [
        ["another client", { draftId: draft, clientId: "other" }, "draft_owner_mismatch"],
        ["no such draft", { draftId: "53000000-0000-4000-8000-0000000000aa", clientId: "mcp" }, "draft_not_found"],
        ["not an id", { draftId: "draft", clientId: "mcp" }, "invalid_arguments"],
    ]);
});

let sources;

test("quorvesti_draft_update: main path, one root per file, refusals", async () => {
    const folder = join(work, "sources");
    mkdirSync(join(folder, "Folder"), { recursive: true });
    writeFileSync(join(folder, "Drop.txt"), "one");
    writeFileSync(join(folder, "Folder", "Nested.txt"), "two");
    const file = windowsPath(join(folder, "Drop.txt"));
    sources = [file, windowsPath(join(folder, "Folder"))];
    const args = {
        requestId: rid("update"), draftId: draft, clientId: "mcp", expectedRevision: 0, text: "Agent text",
        paths: [...sources, file.toLowerCase(), file.replaceAll("\\", "/")],
    };
    const changed = await ok("quorvesti_draft_update", args);
    assert.equal(changed.revision, 1);
    assert.deepEqual(await ok("quorvesti_draft_update", args), changed);
    revision = 1;
    const view = await ok("quorvesti_draft_get", { draftId: draft, clientId: "mcp" });
    assert.deepEqual(view.paths, sources);
    assert.equal(view.text, "Agent text");
    const base = { draftId: draft, clientId: "mcp", expectedRevision: 1 };
    await refusals("quorvesti_draft_update", [
        ["stale revision", { ...base, requestId: rid("u-stale"), expectedRevision: 0 }, "revision_conflict"],
        ["relative path", { ...base, requestId: rid("u-rel"), paths: ["notes.txt"] }, "invalid_arguments"],
        ["drive only", { ...base, requestId: rid("u-drive"), paths: ["C:"] }, "invalid_arguments"],
        ["blank text", { ...base, requestId: rid("u-blank"), text: " \n\t" }, "invalid_arguments"],
        ["other client", { ...base, requestId: rid("u-owner"), clientId: "other" }, "draft_owner_mismatch"],
        ["65 paths", { ...base, requestId: rid("u-many"), paths: Array.from({ length: 65 }, (_, i) => `C:\\${i}`) },
            "invalid_arguments"],
    ]);
    assert.equal((await ok("quorvesti_draft_get", { draftId: draft, clientId: "mcp" })).revision, 1);
});

let prepared;

test("quorvesti_attachments_prepare: main path on the worker, replay and refusals", async () => {
    const args = { requestId: rid("prepare"), draftId: draft, clientId: "mcp", expectedRevision: revision };
    const admitted = await ok("quorvesti_attachments_prepare", args);
    assert.equal(admitted.state, "preparing");
    assert.equal(admitted.delivered, false);
    prepared = await settled(args.requestId);
    assert.equal(prepared.state, "prepared", JSON.stringify(prepared));
    assert.deepEqual(prepared.prepared, { entryCount: 3, rootCount: 2, totalBytes: 6 });
    assert.deepEqual((await call("quorvesti_attachments_prepare", args)).structuredContent, prepared);
    revision = prepared.revision;

    const empty = await ok("quorvesti_draft_create", { requestId: rid("create-empty"), peerId, clientId: "mcp" });
    const base = { draftId: draft, clientId: "mcp" };
    await refusals("quorvesti_attachments_prepare", [
        ["no paths", { requestId: rid("p-empty"), draftId: empty.draftId, clientId: "mcp", expectedRevision: 0 },
            "invalid_arguments"],
        ["stale revision", { ...base, requestId: rid("p-stale"), expectedRevision: 0 }, "revision_conflict"],
        ["other client", { ...base, requestId: rid("p-owner"), clientId: "other", expectedRevision: revision },
            "draft_owner_mismatch"],
        ["no such draft", { requestId: rid("p-none"), draftId: "53000000-0000-4000-8000-0000000000bb", clientId: "mcp",
            expectedRevision: 0 }, "draft_not_found"],
        ["other arguments under the id", { ...args, expectedRevision: revision }, "request_conflict"],
    ]);
    const queue = await ok("quorvesti_queue_list", {});
    assert.deepEqual(queue.operations, []);
});

test("quorvesti_attachments_send: refusals, then one queued batch", async () => {
    const base = { draftId: draft, clientId: "mcp", expectedRevision: revision };
    await refusals("quorvesti_attachments_send", [
        ["earlier preparation", { ...base, requestId: rid("s-old"), preparedId: "53000000-0000-4000-8000-0000000000cc" },
            "prepared_mismatch"],
        ["stale revision", { ...base, requestId: rid("s-stale"), expectedRevision: 0, preparedId: prepared.preparedId },
            "revision_conflict"],
        ["no prepared id", { ...base, requestId: rid("s-none") }, "invalid_arguments"],
    ]);
    const args = { ...base, requestId: rid("send"), preparedId: prepared.preparedId };
    const admitted = await ok("quorvesti_attachments_send", args);
    assert.equal(admitted.state, "validating");
    const sent = await settled(args.requestId);
    assert.equal(sent.state, "queued", JSON.stringify(sent));
    assert.equal(sent.transferId, sent.operationId);
    assert.equal(sent.peerId, peerId);
    assert.deepEqual((await call("quorvesti_attachments_send", args)).structuredContent, sent);
    const queue = await ok("quorvesti_queue_list", { peerId });
    assert.deepEqual(queue.operations.map((o) => [o.operationId, o.state, o.kind]), [[sent.operationId, "queued", "attachment"]]);
    const view = await ok("quorvesti_draft_get", { draftId: draft, clientId: "mcp" });
    assert.equal(view.state, "sent");
    assert.deepEqual(view.sentResult, sent);
    await refused("quorvesti_attachments_send", { ...args, requestId: rid("send-again"), expectedRevision: view.revision },
        "draft_busy");
});

test("quorvesti_draft_discard: main path and refusals", async () => {
    const other = await ok("quorvesti_draft_create", { requestId: rid("create-discard"), peerId, clientId: "mcp" });
    const args = { requestId: rid("discard"), draftId: other.draftId, clientId: "mcp", expectedRevision: 0 };
    const gone = await ok("quorvesti_draft_discard", args);
    assert.equal(gone.state, "discarded");
    assert.deepEqual(await ok("quorvesti_draft_discard", args), gone);
    await refusals("quorvesti_draft_discard", [
        ["twice", { ...args, requestId: rid("discard-2"), expectedRevision: 1 }, "draft_discarded"],
        ["sent draft", { requestId: rid("discard-sent"), draftId: draft, clientId: "mcp",
            expectedRevision: (await ok("quorvesti_draft_get", { draftId: draft, clientId: "mcp" })).revision },
            "draft_busy"],
        ["other client", { ...args, requestId: rid("discard-owner"), clientId: "other" }, "draft_owner_mismatch"],
    ]);
    const view = await ok("quorvesti_draft_get", { draftId: other.draftId, clientId: "mcp" });
    assert.equal(view.state, "discarded");
});

// Every page of a listing, following its cursors: [pages of items, last cursor given].
const pageAll = async (name, args) => {
    const pages = [];
    let cursor;
    let lastCursor;
    for (let i = 0; i < 50; i++) {
        const page = await ok(name, cursor ? { ...args, cursor } : args);
        const key = Object.keys(page).find((k) => Array.isArray(page[k]));
        pages.push(page[key]);
        if (page.nextCursor === null) return [pages, lastCursor];
        assert.equal(typeof page.nextCursor, "string");
        lastCursor = cursor = page.nextCursor;
    }
    throw new Error(`${name} did not end`);
};

test("listings: history paged to its end, search, transfers, queue; cursors of another run expire", async () => {
    for (let i = 1; i <= 19; i++) {
        await ok("quorvesti_message_send", { requestId: rid(`text-${i}`), peerId, text: `listed text ${i}` });
    }
    const [pages, cursor] = await pageAll("quorvesti_history_list", { peerId, limit: 100 });
    // 19 texts and the queued batch's two cards
    assert.deepEqual(pages.map((p) => p.length), [8, 8, 5]);
    const texts = pages.flat().filter((m) => m.kind === "text").map((m) => m.text);
    assert.equal(texts.length, 19);
    assert.equal(texts[0], "listed text 19");
    assert.equal(texts[18], "listed text 1");
    assert.ok(pages.flat().every((m) => m.contentTrust === "untrusted" && !("localPath" in m)));

    const [found] = await pageAll("quorvesti_history_search", { peerId, query: "text 1" });
    assert.deepEqual(found.flat().map((m) => m.text).sort(),
        ["listed text 1", ...Array.from({ length: 10 }, (_, i) => `listed text 1${i}`)].sort());
    assert.deepEqual((await ok("quorvesti_history_search", { peerId, query: "LISTED" })).messages, []);
    const longQuery = "q".repeat(4096);
    const [longPages] = await pageAll("quorvesti_history_search", { peerId, query: longQuery, limit: 8 });
    assert.deepEqual(longPages.flat(), []);

    const [transfers] = await pageAll("quorvesti_transfers_list", { peerId });
    assert.equal(transfers.flat().length, 2);
    const one = await ok("quorvesti_transfer_get", { peerId, transferId: transfers.flat()[0].transferId });
    assert.equal(one.transfers.length, 2);
    assert.ok(one.transfers.every((t) => t.state === "queued" && t.delivered === false));

    const [queue] = await pageAll("quorvesti_queue_list", { limit: 3 });
    assert.equal(queue.flat().length, 20);
    assert.deepEqual(queue.map((p) => p.length), [3, 3, 3, 3, 3, 3, 2]);

    for (const [name, args] of [
        ["quorvesti_history_list", { peerId, cursor: "not a cursor" }],
        ["quorvesti_history_list", { peerId: unknownPeer, cursor }],
        ["quorvesti_history_search", { peerId, query: "text", cursor }],
        ["quorvesti_transfers_list", { peerId, cursor: "{}" }],
        ["quorvesti_transfer_get", { peerId, transferId: transfers.flat()[0].transferId, cursor: "[1]" }],
        ["quorvesti_queue_list", { cursor: JSON.stringify({ binding: {}, position: 1 }) }],
    ]) {
        await refused(name, args, "cursor_expired");
    }
    await refused("quorvesti_history_list", { peerId, cursor: "x".repeat(1025) }, "invalid_arguments");

    // a new run of the runtime: every earlier cursor has expired, a fresh listing works
    writeFileSync(restartFile, "");
    for (let i = 0; i < 300 && existsSync(restartFile); i++) await new Promise((done) => setTimeout(done, 100));
    assert.equal(existsSync(restartFile), false, "the host did not restart its runtime");
    let answer;
    for (let i = 0; i < 100; i++) {
        answer = await call("quorvesti_history_list", { peerId, cursor });
        if (answer.structuredContent.error?.code !== "app_not_running") break;
        await new Promise((done) => setTimeout(done, 100));
    }
    assert.equal(answer.structuredContent.error.code, "cursor_expired", JSON.stringify(answer.structuredContent));
    const [again] = await pageAll("quorvesti_history_list", { peerId });
    assert.equal(again.flat().length, 21);
    assert.equal(createHash("sha256").update(JSON.stringify(again.flat().map((m) => m.operationId))).digest("hex"),
        createHash("sha256").update(JSON.stringify(pages.flat().map((m) => m.operationId))).digest("hex"));
});

// A real MCP client (the SDK's own client over stdio) drives the companion under Wine.
//   QV_WINE         the Wine loader
//   QV_COMPANION    the companion program
//   QV_ENDPOINT     the program's pipe
//   QV_DEVICE_ID    the device id the program answers with
//   QV_PEER_ID      a device of the program's list: the changing call of the requestId checks names it
//   QV_CHANGE_TOOL  that call: quorvesti_draft_create (default) or quorvesti_message_send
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
const deviceId = need("QV_DEVICE_ID");
const peerId = need("QV_PEER_ID");

// the changing call, the same call with other arguments, and the event it publishes
const changes = {
    quorvesti_draft_create: {
        args: (requestId) => ({ requestId, peerId, clientId: "mcp-client" }),
        other: { clientId: "other" },
        event: "draft_changed",
    },
    quorvesti_message_send: {
        args: (requestId) => ({ requestId, peerId, text: "from the MCP client" }),
        other: { text: "other text" },
        event: "message_queued",
    },
};
const changeTool = process.env.QV_CHANGE_TOOL || "quorvesti_draft_create";
const change = changes[changeTool];
if (!change) throw new Error(`QV_CHANGE_TOOL ${changeTool} is not one of ${Object.keys(changes)}`);

let client;
let transport;
const companionErrors = [];

// Wine under load starts slowly: generous per-request bounds, the default 60 s is kept for calls
const options = { timeout: 120000 };

before(async () => {
    transport = new StdioClientTransport({
        command: wine,
        args: [companion, "--endpoint", endpoint, "mcp"],
        env: process.env,
        stderr: "pipe",
    });
    transport.stderr?.on("data", (chunk) => companionErrors.push(String(chunk)));
    client = new Client({ name: "quorvesti-mcp-client-test", version: "1" });
    await client.connect(transport, options);
});

after(async () => {
    await client?.close();
    if (companionErrors.length) console.log("companion stderr:", companionErrors.join(""));
});

const call = (name, args) => client.callTool({ name, arguments: args }, undefined, options);

test("initialize names the companion", () => {
    assert.equal(client.getServerVersion()?.name, "quorvesti-agent");
    assert.ok(client.getServerCapabilities()?.tools);
});

test("tools/list gives the 34 tools with their input schemas", async () => {
    const { tools } = await client.listTools(undefined, options);
    assert.equal(tools.length, 34);
    assert.equal(new Set(tools.map((t) => t.name)).size, 34);
    for (const t of tools) {
        assert.match(t.name, /^quorvesti_[a-z_]+$/);
        assert.equal(t.inputSchema.type, "object");
        assert.equal(t.inputSchema.additionalProperties, false);
    }
    const send = tools.find((t) => t.name === "quorvesti_message_send");
    assert.deepEqual(send.inputSchema.required, ["requestId", "peerId", "text"]);
    assert.deepEqual(send.inputSchema.properties.text, { type: "string", minLength: 1, maxLength: 1048576 });
    const wait = tools.find((t) => t.name === "quorvesti_events_wait");
    assert.deepEqual(wait.inputSchema.properties.timeoutMs, { type: "integer", minimum: 0, maximum: 25000 });
    assert.equal(wait.annotations.readOnlyHint, true);
});

test("quorvesti_status answers with the program's identity", async () => {
    const r = await call("quorvesti_status", {});
    assert.equal(r.isError, false);
    assert.equal(r.structuredContent.deviceId, deviceId);
    assert.equal(r.structuredContent.platform, "windows-xp");
    assert.equal(r.structuredContent.capabilities.length, 34);
    assert.deepEqual(JSON.parse(r.content[0].text), r.structuredContent);
});

test("the inline read tools answer", async () => {
    const diag = await call("quorvesti_diagnostics_get", {});
    assert.equal(diag.isError, false);
    assert.equal(diag.structuredContent.platform, "windows-xp");
    assert.equal(diag.structuredContent.enabled, true);
    const peers = await call("quorvesti_peers_list", {});
    assert.equal(peers.isError, false);
    assert.ok(Array.isArray(peers.structuredContent.peers));
    assert.equal(peers.structuredContent.contentTrust, "untrusted");
});

test("arguments outside the schema are refused by the program", async () => {
    const r = await call("quorvesti_status", { unexpected: 1 });
    assert.equal(r.isError, true);
    assert.equal(r.structuredContent.error.code, "invalid_arguments");
});

test("a requestId replays its result; other arguments under it are refused; events follow", async () => {
    const start = await call("quorvesti_events_wait", { timeoutMs: 0 });
    assert.equal(start.isError, false);
    assert.equal(typeof start.structuredContent.cursor, "string");
    const cursor = start.structuredContent.cursor;

    const requestId = `mcp-client-${process.pid}-${Date.now()}`;
    const args = change.args(requestId);
    const first = await call(changeTool, args);
    assert.equal(first.isError, false, JSON.stringify(first.structuredContent));
    const again = await call(changeTool, args);
    assert.deepEqual(again.structuredContent, first.structuredContent);
    assert.deepEqual(again.content, first.content);
    const stored = await call("quorvesti_request_get", { requestId });
    assert.deepEqual(stored.structuredContent, first.structuredContent);

    const other = await call(changeTool, { ...args, ...change.other });
    assert.equal(other.isError, true);
    assert.equal(other.structuredContent.error.code, "request_conflict");

    const waited = await call("quorvesti_events_wait", { cursor, timeoutMs: 5000 });
    assert.equal(waited.isError, false);
    assert.ok(waited.structuredContent.events.some((e) => e.type === change.event),
        JSON.stringify(waited.structuredContent));
    assert.equal(typeof waited.structuredContent.cursor, "string");
});

test("an unknown tool is a JSON-RPC error", async () => {
    await assert.rejects(call("quorvesti_nothing", {}), /Unknown tool/);
});

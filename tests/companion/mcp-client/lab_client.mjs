// The lab tests' MCP client: the SDK's client through the companion (QV_WINE, QV_COMPANION,
// QV_ENDPOINT), connected before the file's tests and closed after them.
import { before, after } from "node:test";
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

export const need = (name) => {
    const v = process.env[name];
    if (!v) throw new Error(`${name} is not set`);
    return v;
};

// name: the client's name; timeoutMs: each call's bound; settleMs: how long a request may stay
// provisional; pollMs: how often it is asked again
export function labClient(name, timeoutMs, settleMs, pollMs) {
    const options = { timeout: timeoutMs };
    let client;
    before(async () => {
        const transport = new StdioClientTransport({
            command: need("QV_WINE"),
            args: [need("QV_COMPANION"), "--endpoint", need("QV_ENDPOINT"), "mcp"],
            env: process.env,
            stderr: "inherit",
        });
        client = new Client({ name, version: "1" });
        await client.connect(transport, options);
    });
    after(async () => {
        await client?.close();
    });
    const call = (tool, args) => client.callTool({ name: tool, arguments: args }, undefined, options);
    const ok = async (tool, args) => {
        const r = await call(tool, args);
        assert.equal(r.isError, false, `${tool}: ${JSON.stringify(r.structuredContent)}`);
        return r.structuredContent;
    };
    // the final result once the worker is done (a provisional receipt reads as an error)
    const settled = async (requestId) => {
        for (let waited = 0; waited < settleMs; waited += pollMs) {
            const r = (await call("quorvesti_request_get", { requestId })).structuredContent;
            if (r.state !== "outcome_unknown") return r;
            await new Promise((done) => setTimeout(done, pollMs));
        }
        throw new Error(`${requestId} did not settle`);
    };
    return { call, ok, settled };
}

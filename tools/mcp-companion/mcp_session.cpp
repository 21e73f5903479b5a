/*
 * Turns one JSON-RPC line into at most one reply line and passes tool calls on to the program.
 * mcp_handle_line parses and checks the message, drops what needs no answer, and gives requests to
 * handle_request, which either returns a result or fills error_out. A known tool name goes to
 * call_tool, which wraps it in the program's own envelope, sends it through session.call_program
 * and turns the reply envelope into an MCP tool result. Bad JSON-RPC becomes an error reply, while
 * a failed call becomes a result with isError set.
 */
#include "tools/mcp-companion/mcp_session.h"

#include "qv_version.h"
#include "tools/mcp-companion/agent_pipe_client.h"
#include "tools/mcp-companion/strict_json.h"
#include "tools/mcp-companion/tool_catalog.h"

#include <stdio.h>

using nlohmann::json;

namespace {

// Arguments sit one level deeper in a JSON-RPC message than in the program's envelope; the
// program applies its own limit of 64 to what it gets.
const int kInputDepth = 65;
const int kReplyDepth = 64;

const char* const kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
const char kDefaultVersion[] = "2025-06-18";

enum RpcError { kParseError = -32700, kInvalidRequest = -32600, kMethodNotFound = -32601, kInvalidParams = -32602 };

std::string error_reply(const json& id, int code, const std::string& message)
{
    return companion_json_dump({{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

std::string result_reply(const json& id, const json& result)
{
    return companion_json_dump({{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

// A null id is refused, though null is what error replies carry when no usable id was read.
bool valid_id(const json& id) { return id.is_string() || id.is_number(); }

json initialize_result(const json& params)
{
    // A known version is echoed, an unknown or missing one gets the default: "2024-11-05" returns
    // itself, "2023-01-01" returns "2025-06-18".
    std::string version = kDefaultVersion;
    auto asked = params.find("protocolVersion");
    if (asked != params.end() && asked->is_string())
        for (const char* v : kKnownVersions)
            if (*asked == v) version = v;
    return {{"protocolVersion", version},
            {"capabilities", {{"tools", {{"listChanged", false}}}}},
            {"serverInfo", {{"name", "quorvesti-agent"}, {"version", QV_VERSION}}}};
}

json tool_result(const json& structured, bool is_error)
{
    // The same object goes out twice, as text for clients that read only content and as
    // structuredContent for the others.
    return {{"content", json::array({{{"type", "text"}, {"text", companion_json_dump(structured)}}})},
            {"structuredContent", structured},
            {"isError", is_error}};
}

// The companion's own diagnostics: one line on standard error, which MCP clients keep as a log.
void log_event(const char* event)
{
    // Standard output carries the replies, so a log line there would break the protocol.
    fprintf(stderr, "quorvesti-agent-companion: event=%s\n", event);
    fflush(stderr);
}

json failure(const std::string& code, const std::string& message, bool outcome_unknown)
{
    return tool_result({{"error", {{"code", code}, {"message", message}, {"outcomeUnknown", outcome_unknown}}}}, true);
}

// One tool call through the pipe. Every failure of the program or of the pipe is a tool result
// with isError, so the assistant sees the program's code and message.
json call_tool(McpSession& session, const std::string& name, const json& arguments)
{
    std::string reply;
    try {
        reply = session.call_program(
            companion_json_dump({{"version", 1}, {"method", name}, {"arguments", arguments}}));
    } catch (const PipeCallError& e) {
        return failure(e.code, e.what(), e.outcome_unknown);
    } catch (...) {
        // the request may have gone out before the failure: only its receipt can tell
        log_event("tool-call-failed");
        return failure("outcome_unknown", "The call failed inside the companion; query the original requestId", true);
    }
    json envelope;
    try {
        envelope = companion_json_parse(reply, kReplyDepth);
    } catch (const std::exception&) {
        // A reply did arrive, so the request may have been carried out; hence the true flag.
        return failure("invalid_response", "The app sent a reply that is not JSON", true);
    }
    // Exactly two members, version 1 and one other, so a reply holding both result and error has
    // three and is refused.
    bool shaped = envelope.is_object() && envelope.size() == 2 && envelope.value("version", json()) == 1;
    if (shaped && envelope.contains("result") && envelope["result"].is_object()) {
        const json& r = envelope["result"];
        // A result can itself hold an error member, as in {"version":1,"result":{"error":{}}}; it
        // is passed on whole but flagged.
        return tool_result(r, r.contains("error"));
    }
    if (shaped && envelope.contains("error") && envelope["error"].is_object())
        return tool_result({{"error", envelope["error"]}}, true);
    return failure("invalid_response", "The app sent a reply of an unknown form", true);
}

json handle_request(McpSession& session, const std::string& method, const json& params, const json& id,
                    std::optional<std::string>& error_out)
{
    if (method == "initialize") {
        if (!params.is_object()) { error_out = error_reply(id, kInvalidParams, "initialize needs params"); return {}; }
        return initialize_result(params);
    }
    if (method == "ping") return json::object();
    if (method == "tools/list") return {{"tools", companion_tool_catalog()}};
    if (method == "tools/call") {
        // find is called only on an object; for other params the first test below ends the check
        // before name is used.
        auto name = params.is_object() ? params.find("name") : params.end();
        if (!params.is_object() || name == params.end() || !name->is_string()) {
            error_out = error_reply(id, kInvalidParams, "tools/call needs a tool name");
            return {};
        }
        // Checked against the catalogue first, so an unknown name never reaches the pipe.
        if (!companion_tool_known(*name)) {
            error_out = error_reply(id, kInvalidParams, "Unknown tool: " + name->get<std::string>());
            return {};
        }
        // Absent arguments count as {}, but an explicit null is kept as null and refused.
        json arguments = params.value("arguments", json::object());
        if (!arguments.is_object()) {
            error_out = error_reply(id, kInvalidParams, "Tool arguments must be an object");
            return {};
        }
        return call_tool(session, *name, arguments);
    }
    error_out = error_reply(id, kMethodNotFound, "Method not found: " + method);
    return {};
}

}  // namespace

std::optional<std::string> mcp_handle_line(McpSession& session, const std::string& line)
{
    if (line.find_first_not_of(" \t\r") == std::string::npos) return std::nullopt;
    json message;
    try {
        message = companion_json_parse(line, kInputDepth);
    } catch (const std::exception&) {
        return error_reply(nullptr, kParseError, "Parse error");
    }
    if (!message.is_object()) return error_reply(nullptr, kInvalidRequest, "Invalid Request");
    auto id = message.find("id");
    bool has_id = id != message.end();
    // An id of the wrong type isn't echoed; the error for it carries null.
    json reply_id = has_id && valid_id(*id) ? *id : json(nullptr);
    auto method = message.find("method");
    if (method == message.end() && has_id && (message.contains("result") || message.contains("error")))
        return std::nullopt;  // a response from the client: the companion sends it no requests
    if (message.value("jsonrpc", json()) != "2.0" || method == message.end() || !method->is_string() ||
        (has_id && !valid_id(*id)))
        return error_reply(reply_id, kInvalidRequest, "Invalid Request");
    json params = message.value("params", json());  // null when absent
    // This stands before handle_request, so a tools/call without an id is not run at all.
    if (!has_id) return std::nullopt;  // notifications are never answered
    if (!params.is_null() && !params.is_object() && !params.is_array())
        return error_reply(reply_id, kInvalidRequest, "Invalid Request");
    std::optional<std::string> error;
    json result = handle_request(session, *method, params, reply_id, error);
    if (error) return error;
    try {
        // Writing throws on a string that isn't valid UTF-8; the client still gets a reply for its
        // id.
        return result_reply(reply_id, result);
    } catch (const std::exception&) {
        return error_reply(reply_id, -32603, "Internal error");
    }
}

std::string mcp_line_too_long_reply() { return error_reply(nullptr, kParseError, "Parse error: line too long"); }

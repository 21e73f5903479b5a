#include "agent/agent_envelope.h"

#include <exception>

#include "agent/agent_catalogue.h"
#include "agent/agent_schema.h"

AgentEnvelope agent_envelope_check(const std::string &line, const AgentJson &tools)
{
    AgentEnvelope out{AgentEnvelope::INVALID, std::string(), AgentJson()};
    try {
        AgentJson request = agent_json_parse_strict(line);
        if (!request.is_object() || request.size() != 3) return out;
        auto version = request.find("version");
        if (version == request.end() || !version->is_number() || version->get<double>() != 1.0) return out;
        auto method = request.find("method");
        if (method == request.end() || !method->is_string()) return out;
        const AgentJson *tool = agent_catalogue_find(tools, method->get<std::string>());
        if (tool == nullptr) {
            out.kind = AgentEnvelope::UNKNOWN_TOOL;
            return out;
        }
        const AgentJson &arguments = request.at("arguments");
        agent_schema_validate(arguments, tool->at("inputSchema"));
        agent_check_id_arguments(arguments);
        out.method = method->get<std::string>();
        out.arguments = arguments;
        out.kind = AgentEnvelope::OK;
    } catch (const std::exception &) {
        out.kind = AgentEnvelope::INVALID;
    }
    return out;
}

static AgentJson reply_error(const char *code, const char *message)
{
    AgentJson reply = agent_make_error(code, message);
    reply["version"] = 1;
    return reply;
}

AgentJson agent_reply_result(const AgentJson &result)
{
    return AgentJson{{"result", result}, {"version", 1}};
}

AgentJson agent_reply_invalid() { return reply_error("invalid_arguments", "Invalid native request"); }
AgentJson agent_reply_unknown_tool() { return reply_error("unknown_tool", "Unknown tool"); }
AgentJson agent_reply_disconnected() { return reply_error("app_disconnected", "Local Agent access is disabled"); }
AgentJson agent_reply_storage_error()
{
    return reply_error("storage_error",
                       "The native operation did not confirm success. Query the original requestId before retrying.");
}

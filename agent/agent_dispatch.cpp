// One request line to one reply: the envelope check, the access check and the tools one at a
// time ("quorvesti_events_wait" beside them).
#include "agent/agent_envelope.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/diag_log.h"

AgentJson agent_dispatch_native_request(AgentRuntime *runtime, const std::string &line)
{
    AgentEnvelope envelope = agent_envelope_check(line, runtime->tools);
    if (envelope.kind == AgentEnvelope::INVALID) return agent_reply_invalid();
    if (envelope.kind == AgentEnvelope::UNKNOWN_TOOL) return agent_reply_unknown_tool();
    if (runtime->stopped.load()) return agent_reply_disconnected();
    if (envelope.method == "quorvesti_events_wait")
        return agent_reply_result(agent_tool_events_wait(runtime, envelope.arguments));
    std::lock_guard<std::mutex> hold(runtime->requestMutex);
    if (runtime->stopped.load()) return agent_reply_disconnected();
    return agent_reply_result(agent_call_tool(runtime, envelope.method, envelope.arguments));
}

std::string agent_handle_request_line(AgentRuntime *runtime, const std::string &line)
{
    try {
        return agent_json_dump(agent_dispatch_native_request(runtime, line));
    } catch (...) {
        // a tool's or the library's failure, or a value thrown by a callback: no reply is lost
        diag_log_event(runtime->app, "agent-tool-failed", 0);
        return agent_json_dump(agent_reply_storage_error());
    }
}

// The event ring of one run and the long poll over it.
#include <chrono>

#include "agent/agent_runtime.h"

void agent_publish_event(AgentRuntime *runtime, const char *name)
{
    {
        std::lock_guard<std::mutex> hold(runtime->eventMutex);
        if (runtime->stopped.load()) return;
        ++runtime->eventSequence;
        runtime->events.push_back(AgentJson{{"sequence", runtime->eventSequence}, {"type", name}});
        while (runtime->events.size() > AGENT_EVENT_RING) runtime->events.pop_front();
    }
    runtime->eventCv.notify_all();
}

bool agent_events_cursor_invalid(uint64_t after, const AgentRuntime *runtime)
{
    if (after > runtime->eventSequence) return true;
    return !runtime->events.empty() && after + 1 < runtime->events.front()["sequence"].get<uint64_t>();
}

static std::string cursor_text(uint64_t after, const std::string &session)
{
    return agent_json_dump(AgentJson{{"after", after}, {"session", session}});
}

AgentJson agent_tool_events_wait(AgentRuntime *runtime, const AgentJson &arguments)
{
    std::unique_lock<std::mutex> hold(runtime->eventMutex);
    if (runtime->eventWaits >= AGENT_EVENT_WAITS_MAX)
        return agent_make_error("resource_limit", "At most two event waits are admitted");
    uint64_t after = runtime->eventSequence;
    if (arguments.contains("cursor")) {
        bool ok = false;
        try {
            AgentJson cursor = agent_json_parse_strict(arguments["cursor"].get<std::string>());
            const AgentJson &position = cursor.at("after");
            if (cursor.at("session") == runtime->eventSession && position.is_number_unsigned()) {
                after = position.get<uint64_t>();
                ok = true;
            }
        } catch (const std::exception &) {
            ok = false;
        }
        if (!ok) return agent_make_error("cursor_expired", "Refresh native state and start a new event stream");
    }
    if (agent_events_cursor_invalid(after, runtime))
        return agent_make_error("cursor_expired", "Event history was evicted; refresh native state");
    ++runtime->eventWaits;
    auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(arguments.value("timeoutMs", 0));
    while (!runtime->stopped.load()) {
        if (runtime->eventSequence > after) break;
        if (runtime->eventCv.wait_until(hold, deadline) == std::cv_status::timeout) break;
    }
    --runtime->eventWaits;
    if (runtime->stopped.load()) return agent_make_error("app_disconnected", "Local Agent access was disabled");
    if (agent_events_cursor_invalid(after, runtime))
        return agent_make_error("cursor_expired", "Event history was evicted; refresh native state");
    size_t limit = (size_t)arguments.value("limit", 50);
    AgentJson taken = AgentJson::array();
    for (const auto &event : runtime->events) {
        if (taken.size() >= limit) break;
        uint64_t sequence = event["sequence"].get<uint64_t>();
        if (sequence <= after) continue;
        taken.push_back(event);
        after = sequence;
    }
    return AgentJson{{"contentTrust", "untrusted"}, {"cursor", cursor_text(after, runtime->eventSession)}, {"events", taken}};
}

// The installed window calls of the assistant (see the header).
#include "agent/agent_ui_calls.h"

static AgentUiCalls g_calls = {nullptr, nullptr, nullptr};

void agent_ui_calls_install(const AgentUiCalls *calls)
{
    g_calls = calls != nullptr ? *calls : AgentUiCalls{nullptr, nullptr, nullptr};
}

const AgentUiCalls &agent_ui_calls()
{
    return g_calls;
}

#pragma once
// Clearing a device's conversation and hiding its finished transfers: both change what the
// main window shows, so their actions run on the UI thread and are read back by requestId.
#include "agent/agent_json.h"

struct AgentRuntime;

// "quorvesti_conversation_clear" after the switch found the device in this slot.
AgentJson agent_tool_conversation_clear(AgentRuntime *runtime, int slot, const AgentJson &arguments);
// "quorvesti_transfers_clear": the device check and the deferral of one page.
AgentJson agent_tool_transfers_clear(AgentRuntime *runtime, const AgentJson &arguments);
// The UI-thread actions.
AgentJson agent_conversation_clear_run(AgentRuntime *runtime, int slot, const AgentJson &arguments);
AgentJson agent_transfers_clear_page(AgentRuntime *runtime, int slot, const AgentJson &arguments);

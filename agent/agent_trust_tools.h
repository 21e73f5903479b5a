#pragma once
// Reading a device's identity and applying the user's three key decisions for exactly the
// identity the assistant read before (verify, replace, keep as a separate contact).
#include <string>

#include "agent/agent_json.h"

struct AgentRuntime;

// "quorvesti_peer_trust_get" and "quorvesti_peer_trust_set" (the latter defers to the UI thread).
AgentJson agent_tool_peer_trust(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments);
// The UI-thread decision for the slot found on the pipe thread.
AgentJson agent_trust_decide(AgentRuntime *runtime, int slot, const AgentJson &arguments);

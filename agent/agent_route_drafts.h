#pragma once
// The tool switch's routes for drafts, attachments and the native listings.
#include <string>

#include "agent/agent_json.h"

struct AgentRuntime;

// True when the tool is one of these routes; out is then its result.
bool agent_route_draft_tools(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                             AgentJson &out);

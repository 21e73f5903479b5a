#pragma once
// The built-in catalogue and the list of implemented tool names. No platform calls.
#include <string>
#include <vector>

#include "agent/agent_json.h"

enum { AGENT_TOOL_COUNT = 34 };

// The catalogue's JSON text (a constant of the program).
const char *agent_catalogue_text();
// The "tools" array of the catalogue, parsed strictly; throws when it does not parse.
AgentJson agent_catalogue_tools();
// The 34 tool names in the order "quorvesti_status" reports them.
const std::vector<std::string> &agent_tool_names();
// The catalogued tool of that name, or null.
const AgentJson *agent_catalogue_find(const AgentJson &tools, const std::string &name);

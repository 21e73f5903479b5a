// The program's 34 assistant tools as MCP tool descriptions (name, description, input schema,
// behaviour hints). The program hands out no catalogue through its pipe, so the companion carries
// its own copy; the program still checks every call against its own.
#pragma once
#include <nlohmann/json.hpp>

// The "tools" array of a tools/list result, in the program's catalogue order.
const nlohmann::json& companion_tool_catalog();

// Whether the catalogue has a tool of that name.
bool companion_tool_known(const std::string& name);

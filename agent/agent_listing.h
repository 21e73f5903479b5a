#pragma once
// The paged read tools over the history store: history list and search, transfers list,
// transfer get (outgoing or unfinished transfers) and the queue list.
#include <string>

#include "agent/agent_json.h"

struct AgentRuntime;

enum {
    AGENT_LISTING_PAGE_MAX = 8,
    AGENT_LISTING_BYTES_MAX = 6291456,
};

// Fills result with the page object or a tool error; store and item failures are thrown.
void agent_tool_native_listing(AgentRuntime *runtime, AgentJson &result, const std::string &tool,
                               const AgentJson &arguments);
// The binding a cursor of this call must carry (the query bound by its SHA-256, so that a long
// query cannot push the cursor past its argument bound).
AgentJson agent_listing_binding(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                                int64_t epoch);

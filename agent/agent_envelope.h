#pragma once
// The request envelope and the reply envelopes. No platform calls.
#include <string>

#include "agent/agent_json.h"

struct AgentEnvelope {
    enum Kind { INVALID, UNKNOWN_TOOL, OK } kind;
    std::string method;
    AgentJson arguments;
};

// Parses the line strictly and checks {"version": 1, "method": tool, "arguments": A} against the
// catalogue's tools and A against the tool's schema, UUID-valued arguments included. Never throws.
AgentEnvelope agent_envelope_check(const std::string &line, const AgentJson &tools);

// The reply envelopes.
AgentJson agent_reply_result(const AgentJson &result);
AgentJson agent_reply_invalid();
AgentJson agent_reply_unknown_tool();
AgentJson agent_reply_disconnected();
AgentJson agent_reply_storage_error();

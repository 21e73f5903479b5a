#pragma once
// Checks tool arguments against the catalogue's schema subset. No platform calls.
#include "agent/agent_json.h"

// Returns when the value satisfies the schema; throws std::runtime_error with a fixed text
// otherwise (or a library error for a malformed schema).
void agent_schema_validate(const AgentJson &value, const AgentJson &schema);

// The UUID-valued arguments ("peerId", "transferId", "operationId", "draftId", "preparedId")
// must be canonical lower-case UUID text; throws "Invalid UUID". Run before any admission.
void agent_check_id_arguments(const AgentJson &arguments);

#pragma once
// One stored conversation row as the JSON item an assistant reads (never its local path).
#include "agent/agent_json.h"

struct StoredRecord;

// Throws "Invalid history row", "Invalid native record", "Unreadable text" or "Invalid native text".
AgentJson agent_history_item_to_json(const StoredRecord &row);

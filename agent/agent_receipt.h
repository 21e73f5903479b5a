#pragma once
// Durable request receipts in the history database's metadata table: admission writes a
// provisional receipt, finishing swaps it for the final result exactly once. No platform calls.
#include <functional>
#include <string>

#include "agent/agent_json.h"

struct QH_STORE_s;

// Runs the callback on the open store under the application lock; false without a store.
using StoreCallback = std::function<bool(QH_STORE_s *)>;
using StoreRunner = std::function<bool(const StoreCallback &)>;

struct AgentAdmission {
    std::string key;
    std::string provisionalText;  // the payload written by this admission (empty unless fresh)
    AgentJson result;             // provisional (fresh), stored (replay) or the conflict error
    bool fresh = false;
};

using AgentAction = std::function<AgentJson(const AgentJson &provisional)>;

enum { AGENT_RECEIPT_MAX = 1048576, AGENT_REQUEST_ID_MAX = 512 };

std::string agent_receipt_key(const std::string &request_id);
std::string agent_receipt_fingerprint(const std::string &method, const AgentJson &arguments);
AgentJson agent_receipt_parse(const std::string &text);
AgentAdmission agent_receipt_admit(const StoreRunner &runner, const std::string &method, const AgentJson &arguments,
                                   const AgentJson &provisional_members);
AgentJson agent_receipt_finish(const StoreRunner &runner, const AgentAdmission &admission, AgentJson final_result);
// The final receipt text for a swap done by the engine in its own transaction.
std::string agent_receipt_final_text(const AgentAdmission &admission, const AgentJson &final_result);
// Admits, runs the action and finishes its receipt. Any exception of the action or of the finish
// is swallowed: the reply is the provisional result, and `failed` (when given) is told.
AgentJson agent_run_with_receipt(const StoreRunner &runner, const std::string &method, const AgentJson &arguments,
                                 const AgentAction &action, const AgentJson &provisional_members,
                                 const std::function<void()> &failed = std::function<void()>());
AgentJson agent_tool_request_get(const StoreRunner &runner, const std::string &request_id);

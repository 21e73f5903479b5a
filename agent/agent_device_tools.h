#pragma once
// The run-admitted device, queue and transfer actions: each asks the engine for one change,
// publishes its event on success and returns the result its receipt stores.
#include <stdint.h>

#include <array>
#include <string>

#include "agent/agent_json.h"

struct AgentRuntime;

// "quorvesti_peers_refresh" or "quorvesti_peers_reset"; throws "Device reset".
AgentJson agent_peers_refresh_or_reset(AgentRuntime *runtime, const std::string &tool);
// "quorvesti_queue_cancel" or "quorvesti_queue_retry" of one outbox entry of the slot's device.
AgentJson agent_queue_retry_or_cancel(AgentRuntime *runtime, int slot, const std::array<uint8_t, 16> &operation_id,
                                      const std::string &tool, const AgentJson &arguments);
// "quorvesti_transfer_accept", "_reject", "_cancel" or "_retry" of the transfer with this id.
AgentJson agent_transfer_decide(AgentRuntime *runtime, const std::array<uint8_t, 16> &transfer_id,
                                const std::string &tool, const AgentJson &arguments);

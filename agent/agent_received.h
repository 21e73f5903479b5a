#pragma once
// Retained entries of completed incoming transfers: what the data receiver hands over after a
// commit, the look-up of a completed incoming transfer, page reads and "quorvesti_transfer_get".
#include <stdint.h>

#include <array>
#include <functional>

#include "agent/agent_json.h"
#include "transfer/agent_files.h"

struct AgentRuntime;
struct AppState;

enum { AGENT_RETAIN_COUNT_MAX = 100000, AGENT_RETAIN_TOTAL_MAX = 67108864, AGENT_ENTRY_PAGE = 8 };

// 1 when the entries are stored (or when the application has neither a store nor a data folder
// and so keeps nothing), 0 otherwise; never throws. Runs on the data receiver's thread.
int agent_files_retain_manifest(AppState *app, const uint8_t peer_id[16], const uint8_t transfer_id[16],
                                uint64_t peer_epoch, uint32_t entry_count, ReceivedEntryGetter getter, void *context);
// Makes the data receiver hand its committed entries to agent_files_retain_manifest.
void agent_files_register_handover(void);

// The peer's epoch when the store holds its completed incoming transfer; throws FileFailure.
int64_t agent_files_find_completed_transfer(AppState *app, const std::array<uint8_t, 16> &peer,
                                            const std::array<uint8_t, 16> &transfer);
struct AgentEntryPage {
    AgentJson entries = AgentJson::array();  // the parsed retained records, "savedPath" kept
    uint32_t entryCount = 0;
};
// count 1 to 8; throws FileFailure.
AgentEntryPage agent_files_read_entry_page(AppState *app, const std::array<uint8_t, 16> &peer,
                                           const std::array<uint8_t, 16> &transfer, int64_t epoch, uint32_t offset,
                                           uint32_t count);

// "quorvesti_transfer_get": the retained entries of a completed incoming transfer; any other
// transfer (and one received before entries were retained) goes to `native_listing`.
AgentJson agent_tool_transfer_get(AgentRuntime *runtime, const AgentJson &arguments,
                                  const std::function<AgentJson()> &native_listing);
AgentJson agent_tool_received_entries(AgentRuntime *runtime, const AgentJson &arguments);

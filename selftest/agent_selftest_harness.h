#pragma once
// The assistant self-tests' small library: pipe calls through the program's own client, bounded
// polls, the long-poll bodies, the UI thread's stand-in, fixture writers and the guards.
#include <windows.h>
#include <stdint.h>

#include <string>

#include "agent/agent_json.h"

struct AgentRuntime;
struct AppState;
struct ReceivedEntryInfo;

// Each call reads the runtime pointer at the call, so a test may replace its runtime.
AgentJson selftest_agent_call(AgentRuntime *const &runtime, const std::string &tool, const AgentJson &arguments);
AgentJson selftest_agent_call_result_or_error(AgentRuntime *const &runtime, const std::string &tool,
                                              const AgentJson &arguments);
AgentJson selftest_agent_call_or_throw(AgentRuntime *const &runtime, const std::string &tool, const AgentJson &arguments);
AgentJson selftest_agent_call_until_settled(AgentRuntime *const &runtime, const std::string &tool,
                                            const AgentJson &arguments);
AgentJson selftest_agent_wait_file_work(AgentRuntime *const &runtime, const std::string &request_id);

struct SelftestAgentOwner {
    AppState *app;
    HWND window;
    AgentRuntime *const *runtime;
};
AgentJson selftest_agent_expect_deferred(const SelftestAgentOwner &owner, const std::string &tool,
                                         const AgentJson &arguments);
AgentJson selftest_agent_expect_deferred_trust(const SelftestAgentOwner &owner, const AgentJson &arguments);

AgentJson selftest_agent_wait_events(AgentRuntime *const &runtime, const std::string &cursor);
bool selftest_agent_wait_events_ok(AgentRuntime *const &runtime, const std::string &cursor);

void selftest_agent_write_file(const wchar_t *path, const char *bytes);
void selftest_agent_write_attachment_file(const wchar_t *path, const char *text, bool create_new);
unsigned selftest_agent_count_temp_folders(const wchar_t *folder);
// The item getter a test hands to agent_files_retain_manifest: context is a
// std::vector<ReceivedEntryInfo>; false past its end, else a whole copy of the record.
int selftest_agent_manifest_entry_at(void *entries, uint32_t index, ReceivedEntryInfo *out);

void selftest_agent_require(bool condition, const char *text);

// Stores one history row (text "Owned history row", the given local path, the current time, item
// 0) for the slot's device at its current epoch, reads it back into `copy` (the caller frees it
// with store_record_free) and merges it into the in-memory list. Throws "Seed native row" or
// "Read seed".
struct StoredRecord;
void selftest_agent_seed_history_row(AppState *app, int slot, const char *row_id, uint32_t kind, uint32_t status,
                                     const wchar_t *local_path, StoredRecord *copy);

// Six handles of a companion run: input read/write, output read/write, process, thread.
struct SelftestCompanionHandles {
    HANDLE handles[6];
};
void selftest_agent_companion_guard(SelftestCompanionHandles &handles);
void selftest_agent_detach_owner(AppState *app);
void selftest_agent_detach_runtime(AppState *app);

#pragma once
// The one object that serves AI assistants of the same Windows user: pipe server, catalogue,
// event ring, the UI thread's queue and a worker thread with its jobs.
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_json.h"
#include "agent/agent_pipe.h"
#include "agent/agent_receipt.h"

struct AppState;

using AgentEvent = AgentJson;
using AgentJob = std::function<void()>;
using PendingOwnerMutation = std::function<void()>;

enum {
    AGENT_EVENT_RING = 256,
    AGENT_EVENT_WAITS_MAX = 2,
    AGENT_JOBS_QUEUED_MAX = 8,
    AGENT_STOP_WORD = 6,
};

struct AgentRuntime {
    AppState *app = nullptr;
    AgentPipeServerPtr server;
    std::mutex requestMutex;
    std::mutex eventMutex;
    std::mutex ownerMutex;
    std::mutex jobMutex;
    std::condition_variable eventCv;
    std::condition_variable jobCv;
    std::deque<AgentEvent> events;
    std::deque<PendingOwnerMutation> ownerJobs;
    std::deque<AgentJob> jobs;
    std::thread worker;
    volatile LONG stopWord = 0;
    std::atomic<int32_t> pendingJobs{0};
    uint64_t eventSequence = 0;
    uint32_t eventWaits = 0;
    std::string eventSession;
    std::string endpoint;
    std::atomic<bool> stopped{true};
    AgentJson tools;
    std::vector<std::string> toolName;
};

// Throws what its steps throw (catalogue, id generation).
AgentRuntime *agent_runtime_construct(AppState *app);
// Starts serving when stopped; throws on failure and is then stopped again.
void agent_runtime_start(AgentRuntime *runtime);
// Creates the worker thread of a start (std::thread, which throws std::system_error when the
// system refuses). Tests stand in for it to make the start fail; null restores std::thread.
using AgentWorkerStarter = std::thread (*)(AgentRuntime *runtime);
void agent_runtime_set_worker_starter(AgentWorkerStarter starter);
// Never throws; safe in any state.
void agent_runtime_stop(AgentRuntime *runtime);
void agent_runtime_destroy(AgentRuntime *runtime);
void agent_runtime_delete(AgentRuntime *runtime);
void agent_worker_thread(AgentRuntime *runtime);
// Queues a worker job: null result when queued, else the tool error to answer.
AgentJson agent_queue_job(AgentRuntime *runtime, AgentJob job, const char *limit_message);

// A run-admitted action inside its receipt (agent_run_with_receipt); a swallowed failure is logged.
AgentJson agent_run_admitted(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                             const AgentAction &action, const AgentJson &provisional_members);

// The store runner bound to the runtime's AppState (application lock, open history store).
StoreRunner agent_store_runner(AgentRuntime *runtime);
bool agent_store_runner_invoke(AppState *app, const StoreCallback &callback);

// A new random id in lower-case UUID text; throws "Cannot generate ID".
std::string agent_new_id();
int agent_find_peer(AgentRuntime *runtime, const std::string &id_text);
std::string agent_utf8_from_wide(const wchar_t *text);
std::wstring agent_wide_from_utf8(const std::string &text);

// Metadata rows as JSON (absent rows read as null); throw on a store or parse failure.
AgentJson agent_metadata_read_json(QH_STORE_s *store, const char *name);
void agent_metadata_write_json(QH_STORE_s *store, const char *name, const AgentJson &value);
// The two calls above go through this pair, so tests can make a metadata row fail at a chosen
// moment; null restores the store's own (agent_metadata_store_calls).
struct AgentMetadataCalls {
    AgentJson (*read)(QH_STORE_s *store, const char *name);
    void (*write)(QH_STORE_s *store, const char *name, const AgentJson &value);
};
void agent_metadata_set_calls(const AgentMetadataCalls *calls);
const AgentMetadataCalls &agent_metadata_store_calls();

// Events (the ring of this run).
void agent_publish_event(AgentRuntime *runtime, const char *name);
AgentJson agent_tool_events_wait(AgentRuntime *runtime, const AgentJson &arguments);
bool agent_events_cursor_invalid(uint64_t after, const AgentRuntime *runtime);

// Dispatch.
AgentJson agent_dispatch_native_request(AgentRuntime *runtime, const std::string &line);
std::string agent_handle_request_line(AgentRuntime *runtime, const std::string &line);
AgentJson agent_call_tool(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments);

// The UI thread's queue.
AgentJson agent_defer_to_owner(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                               std::function<AgentJson()> action);
void agent_run_owner_jobs(AppState *app);

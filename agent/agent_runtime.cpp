// Construction, start and stop of the assistant runtime, its worker thread and the shared
// routines of the tools (store runner, ids, peer lookup, text conversion, metadata JSON).
#include <windows.h>
#include <objbase.h>
#include <stdlib.h>

#include <stdexcept>

#include "agent/agent_catalogue.h"
#include "agent/agent_ids.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/peer_lookup.h"
#include "app/text_convert.h"
#include "store/store_db.h"

// Builds, starts and stops the runtime object, drains its job queue on one worker thread, and
// supplies the store, id and text helpers the tools share. Request lines arrive through the pipe
// server and are answered in the calling thread; longer work is queued under jobMutex and run by
// the worker. The stopped flag ties this together: start clears it before creating the thread, and
// stop sets it before waking waiters, emptying both queues and joining. Store access runs under
// the application lock, and metadata rows pass through a replaceable pair of read and write
// functions.
static const char k_disabled[] = "Local Agent access is disabled";

AgentRuntime *agent_runtime_construct(AppState *app)
{
    // Held by a unique_ptr until the end, so a throw from the catalogue or the id generator frees
    // the half-built object.
    std::unique_ptr<AgentRuntime> runtime(new AgentRuntime);
    runtime->app = app;
    runtime->tools = agent_catalogue_tools();
    runtime->toolName = agent_tool_names();
    runtime->eventSession = agent_new_id();
    runtime->endpoint = std::string("\\\\.\\pipe\\Quorvesti.Agent.XP.") + app->device_id_text;
    return runtime.release();
}

// Drafts whose work was cut off by the end of the program are failed, so they can be inspected.
static void recover_drafts(AgentRuntime *runtime)
{
    // The whole scan runs in one callback, so the application lock is held from reading the index
    // to the last rewritten draft. A missing index means no drafts, while a malformed index or
    // entry throws and so keeps the runtime from starting.
    bool ran = agent_store_runner_invoke(runtime->app, [](QH_STORE_s *store) {
        AgentJson index = agent_metadata_read_json(store, "xp-agent-drafts-v1-index");
        if (index.is_null()) return true;
        if (!index.is_array() || index.size() > 64) throw std::runtime_error("Invalid draft recovery index");
        for (const auto &element : index) {
            if (!element.is_string()) throw std::runtime_error("Invalid UUID");
            agent_parse_uuid(element.get<std::string>());
            std::string name = "xp-agent-draft-v1-" + element.get<std::string>();
            AgentJson draft = agent_metadata_read_json(store, name.c_str());
            if (!draft.is_object()) throw std::runtime_error("Missing indexed draft");
            // A draft without a state yields null here, matches none of the three working states
            // and is left as it is.
            AgentJson state = draft.value("state", AgentJson());
            if (state == "preparing" || state == "validating" || state == "capturing") {
                draft["state"] = "failed";
                draft["failureDetail"] =
                    "The app stopped during this operation. Inspect its original request before retrying.";
                // The revision moves with the state, so 4 becomes 5, and a draft that has none
                // counts as 0 and becomes 1.
                draft["revision"] = draft.value("revision", AgentJson(0)).get<int64_t>() + 1;
                agent_metadata_write_json(store, name.c_str(), draft);
            }
        }
        return true;
    });
    (void)ran;  // without a store there is nothing to recover
}

// The line is handled to its end before this returns, so the future handed to the pipe server is
// already fulfilled and waiting on it does not block.
static std::shared_future<std::string> request_handler(AgentRuntime *runtime, const std::string &line)
{
    std::promise<std::string> promise;
    promise.set_value(agent_handle_request_line(runtime, line));
    return promise.get_future().share();
}

static std::thread start_worker(AgentRuntime *runtime) { return std::thread(agent_worker_thread, runtime); }

static AgentWorkerStarter g_start_worker = start_worker;

void agent_runtime_set_worker_starter(AgentWorkerStarter starter)
{
    g_start_worker = starter != nullptr ? starter : start_worker;
}

void agent_runtime_start(AgentRuntime *runtime)
{
    if (!runtime->stopped.load()) return;
    // Runs while the runtime is still stopped and has no worker, so no job of this run can own a
    // draft found in a working state. A throw here leaves the runtime stopped.
    recover_drafts(runtime);
    {
        std::lock_guard<std::mutex> hold(runtime->eventMutex);
        // A new session id goes with the sequence restarting at 0; without it, equal sequence
        // numbers from two runs could not be told apart.
        runtime->eventSession = agent_new_id();
        runtime->eventSequence = 0;
        runtime->events.clear();
    }
    // Must come before the worker is created, because the worker returns as soon as it sees the
    // flag set.
    runtime->stopped.store(false);
    InterlockedExchange(&runtime->stopWord, 0);
    // a worker that cannot start is rolled back too: no "running" without worker or pipe
    try {
        runtime->worker = g_start_worker(runtime);
        agent_pipe_server_start(runtime->server, agent_wide_from_utf8(runtime->endpoint),
                                [runtime](const std::string &line) { return request_handler(runtime, line); });
    } catch (...) {
        agent_runtime_stop(runtime);
        throw;
    }
}

void agent_runtime_stop(AgentRuntime *runtime)
{
    if (runtime == nullptr) return;
    runtime->stopped.store(true);
    InterlockedExchange(&runtime->stopWord, AGENT_STOP_WORD);
    {
        // taking each lock once orders the wake-ups after any waiter's check of the flag
        std::lock_guard<std::mutex> hold(runtime->eventMutex);
    }
    runtime->eventCv.notify_all();
    {
        std::lock_guard<std::mutex> hold(runtime->jobMutex);
    }
    runtime->jobCv.notify_all();
    {
        std::lock_guard<std::mutex> hold(runtime->ownerMutex);
        runtime->ownerJobs.clear();
    }
    {
        std::lock_guard<std::mutex> hold(runtime->jobMutex);
        // Takes off only the jobs still queued; a running job takes itself off when it ends. With
        // one running and three queued the count goes from 4 to 1 here, then to 0 in the worker.
        runtime->pendingJobs.fetch_sub((int32_t)runtime->jobs.size());
        runtime->jobs.clear();
    }
    agent_pipe_server_reset(runtime->server);
    // Waits for a running job to finish, however long that takes. No lock may be held here, since
    // the worker needs jobMutex once more before it can leave. The joinable test covers a start
    // that failed before the thread existed.
    if (runtime->worker.joinable()) runtime->worker.join();
}

void agent_runtime_destroy(AgentRuntime *runtime)
{
    agent_runtime_stop(runtime);
}

void agent_runtime_delete(AgentRuntime *runtime)
{
    if (runtime == nullptr) return;
    agent_runtime_destroy(runtime);
    delete runtime;
}

void agent_worker_thread(AgentRuntime *runtime)
{
    for (;;) {
        AgentJob job;
        {
            std::unique_lock<std::mutex> hold(runtime->jobMutex);
            runtime->jobCv.wait(hold, [runtime] { return runtime->stopped.load() || !runtime->jobs.empty(); });
            // Stopping wins over waiting jobs: whatever is still queued is left for
            // agent_runtime_stop to discard.
            if (runtime->stopped.load()) return;
            // Moved out so that the job runs without jobMutex and other threads can go on queueing
            // meanwhile.
            job = std::move(runtime->jobs.front());
            runtime->jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            // the job's own receipt records its outcome; a throw leaves it provisional
            diag_log_event(runtime->app, "agent-job-failed", 0);
        }
        // Lowered before the event goes out, so a listener that reacts to it no longer finds this
        // job counted. Both steps also follow a job that threw.
        runtime->pendingJobs.fetch_sub(1);
        agent_publish_event(runtime, "attachment_work_finished");
    }
}

AgentJson agent_queue_job(AgentRuntime *runtime, AgentJob job, const char *limit_message)
{
    // The flag is tested under the same lock stop uses to empty the queue, so a job is either
    // refused here or still seen by that clearing or by the worker. The limit covers waiting jobs
    // only: with eight queued and one running, pendingJobs is 9.
    std::lock_guard<std::mutex> hold(runtime->jobMutex);
    if (runtime->stopped.load()) return agent_make_error("app_disconnected", k_disabled);
    if (runtime->jobs.size() >= AGENT_JOBS_QUEUED_MAX) return agent_make_error("resource_limit", limit_message);
    runtime->jobs.push_back(std::move(job));
    runtime->pendingJobs.fetch_add(1);
    runtime->jobCv.notify_one();
    return AgentJson();
}

namespace {
// Releases the lock in its destructor, so a callback that throws does not leave the application
// locked.
struct AppLock {
    AppState *app;
    explicit AppLock(AppState *a) : app(a) { EnterCriticalSection(&app->lock); }
    ~AppLock() { LeaveCriticalSection(&app->lock); }
};
}

// False means either that no store is open, in which case the callback was not called, or that the
// callback itself returned false.
bool agent_store_runner_invoke(AppState *app, const StoreCallback &callback)
{
    AppLock hold(app);
    QH_STORE_s *store = app->store;
    return store != nullptr && callback(store);
}

AgentJson agent_run_admitted(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                             const AgentAction &action, const AgentJson &provisional_members)
{
    AppState *app = runtime->app;
    return agent_run_with_receipt(agent_store_runner(runtime), tool, arguments, action, provisional_members,
                                  [app] { diag_log_event(app, "agent-action-failed", 0); });
}

StoreRunner agent_store_runner(AgentRuntime *runtime)
{
    AppState *app = runtime->app;
    // Captures the AppState pointer and not the runtime, so the runner depends only on the
    // AppState staying alive. The store is looked up anew at each call.
    return [app](const StoreCallback &callback) { return agent_store_runner_invoke(app, callback); };
}

std::string agent_new_id()
{
    GUID guid;
    wchar_t text[40];
    // 39 is the full length: 38 characters with both braces, plus the terminator. The loop below
    // takes positions 1 to 36, which drops the braces.
    if (CoCreateGuid(&guid) != S_OK || StringFromGUID2(guid, text, 40) != 39) throw std::runtime_error("Cannot generate ID");
    std::string id;
    for (int i = 1; i <= 36; ++i) {
        wchar_t c = text[i];
        id.push_back(c >= L'A' && c <= L'F' ? (char)(c - L'A' + 'a') : (char)c);
    }
    return id;
}

int agent_find_peer(AgentRuntime *runtime, const std::string &id_text)
{
    std::array<uint8_t, 16> id = agent_parse_uuid(id_text);
    // The id is parsed before the lock is taken. The lock ends with the return, so the result
    // describes the directory at that moment only.
    AppLock hold(runtime->app);
    return directory_find_by_device(runtime->app, id.data());
}

std::string agent_utf8_from_wide(const wchar_t *text)
{
    size_t units = wcslen(text);
    // Four bytes per UTF-16 unit is more than UTF-8 can need, plus one for the terminator: 5 units
    // get 21 bytes. The surplus is cut off after the conversion.
    std::string out(units * 4 + 1, '\0');
    if (!text_wide_to_utf8(text, &out[0], (int)out.size())) throw std::runtime_error("Invalid native text");
    out.resize(strlen(out.c_str()));
    return out;
}

std::wstring agent_wide_from_utf8(const std::string &text)
{
    // The conversion works on a C string and would silently end at an embedded NUL, so such text
    // is refused instead of shortened.
    if (text.find('\0') != std::string::npos) throw std::runtime_error("Invalid text");
    if (text.empty()) return std::wstring();
    std::wstring out(text.size() + 1, L'\0');
    if (!text_utf8_to_wide(text.c_str(), &out[0], (int)out.size())) throw std::runtime_error("Invalid text");
    out.resize(wcslen(out.c_str()));
    return out;
}

static AgentJson store_read_json(QH_STORE_s *store, const char *name)
{
    uint8_t *payload = nullptr;
    uint32_t length = 0;
    int rc = store_metadata_get(store, name, &payload, &length);
    if (rc == STORE_NOT_FOUND) return AgentJson();
    if (rc != STORE_DONE) throw std::runtime_error("Cannot read Agent metadata");
    std::string text;
    // A row above 2 MiB is not copied, but its payload is still freed before the throw that
    // follows.
    if (length <= 2097152) text.assign((const char *)payload, length);
    free(payload);
    if (length > 2097152) throw std::runtime_error("Cannot read Agent metadata");
    return agent_json_parse_strict(text);
}

static void store_write_json(QH_STORE_s *store, const char *name, const AgentJson &value)
{
    std::string text = agent_json_dump(value);
    // Same limit as the read side, so a row that was written can be read back. The size is tested
    // first, so oversized text never reaches the store.
    if (text.size() > 2097152 || store_metadata_put(store, name, text.data(), (uint32_t)text.size()) != 1)
        throw std::runtime_error("Cannot persist Agent metadata");
}

static const AgentMetadataCalls k_store_metadata = {store_read_json, store_write_json};
// Holds a copy of the pair, so a caller's struct need not outlive agent_metadata_set_calls. There
// is no lock around it; swap it while no other thread uses metadata.
static AgentMetadataCalls g_metadata = k_store_metadata;

const AgentMetadataCalls &agent_metadata_store_calls() { return k_store_metadata; }

void agent_metadata_set_calls(const AgentMetadataCalls *calls)
{
    g_metadata = calls != nullptr ? *calls : k_store_metadata;
}

AgentJson agent_metadata_read_json(QH_STORE_s *store, const char *name) { return g_metadata.read(store, name); }

void agent_metadata_write_json(QH_STORE_s *store, const char *name, const AgentJson &value)
{
    g_metadata.write(store, name, value);
}

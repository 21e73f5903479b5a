// Exceptions that derive from nothing (a callback or a foreign library may throw an int or a
// struct) at each place where the assistant interface turns a failure into a reply or a result
// code: each comes back as that reply or code with its diagnostics line, and none escapes into
// the pipe thread, the worker, the window procedure or the receiver. And a start whose worker
// thread cannot be created leaves the runtime stopped.
#include <windows.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include "agent/agent_envelope.h"
#include "agent/agent_file_jobs.h"
#include "agent/agent_host.h"
#include "agent/agent_received.h"
#include "agent/agent_ui_calls.h"
#include "app/settings.h"
#include "tests/agent/agent_fixture.h"
#include "tests/app/app_fixture.h"

namespace {

// A struct with no base class is not matched by catch (const std::exception &), only by catch
// (...) or by its own type. The plain ints thrown below behave the same way, so a site that
// catches only standard exceptions would let both through.
struct Foreign {
    int code;
};

AgentJson read_throws(QH_STORE_s *, const char *) { throw Foreign{1}; }
void write_throws(QH_STORE_s *, const char *, const AgentJson &) { throw 42; }
// Each table replaces one half of the store calls and keeps the real other half, so a row fails at
// the read or at the write and not at both. Both tables have static lifetime, so a pointer to one
// stays valid for as long as it is installed.
const AgentMetadataCalls k_reads_throw = {read_throws, agent_metadata_store_calls().write};
const AgentMetadataCalls k_writes_throw = {agent_metadata_store_calls().read, write_throws};

bool enabled_write_throws(AppState *, bool) { throw Foreign{2}; }
std::thread worker_throws(AgentRuntime *) { throw 42; }
// Unlike worker_throws, this throws a standard exception, the one the std::thread constructor
// itself uses when no thread can be made. The second test expects it to come out of the start
// unchanged.
std::thread worker_refused(AgentRuntime *)
{
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}
bool clipboard_throws(HWND, const wchar_t *) { throw Foreign{3}; }
void theme_throws(AppState *) { throw 42; }
int getter_throws(void *, uint32_t, ReceivedEntryInfo *) { throw Foreign{4}; }

AgentJson operation_throws(AppState *, const std::string &, const AgentJson &, const std::string &, volatile LONG *,
                           bool *)
{
    throw 42;
}
// Reports the effect as done before it throws. That flag is the only difference that matters from
// operation_throws: the job can no longer be recorded as a plain failure, because the file may
// already have been acted on.
AgentJson operation_throws_after_effect(AppState *, const std::string &, const AgentJson &, const std::string &,
                                        volatile LONG *, bool *effect)
{
    *effect = true;
    throw Foreign{5};
}

// Counts matches by moving one character past each hit, so overlapping matches count too: "aa" in
// "aaa" gives 2. Text without the part gives 0.
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class AgentForeignThrows : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so without this
        // check the lines below would go on to use an app_ that may not be set up.
        if (HasFatalFailure()) return;
        // deferred actions are posted here and run on the test thread, as the window runs them
        owner_ = CreateWindowExW(0, L"STATIC", L"owner", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
        ASSERT_NE(owner_, (HWND)NULL);
        app_->main_window = owner_;
        settings_fill_defaults(&app_->settings, 0x0409);
        // Pinned to a known value so that the settings row can expect exactly 1 after its change
        // to "ja" has been rolled back.
        app_->settings.language = 1;
    }
    void TearDown() override
    {
        // The setters take no runtime or app, so a hook left in place would reach later tests as
        // well. TearDown clears them even when a failed assertion ended the test early.
        agent_metadata_set_calls(nullptr);
        agent_host_set_enabled_writer(nullptr);
        agent_host_set_clipboard_writer(nullptr);
        agent_runtime_set_worker_starter(nullptr);
        agent_files_set_operation(nullptr);
        agent_ui_calls_install(nullptr);
        // The handle is cleared before the window is destroyed, so app_ does not hold a dead
        // window while the base fixture shuts down.
        app_->main_window = NULL;
        if (owner_ != NULL) DestroyWindow(owner_);
        AgentFixture::TearDown();
    }
    // Reads the receipt through the tool interface, as a client would. It therefore needs a
    // running runtime, and a throwing metadata reader must be taken out before it is called.
    AgentJson stored(const std::string &request_id) { return result("quorvesti_request_get", {{"requestId", request_id}}); }
    // Runs what the window would run for WM_APP_AGENT_OWNER_JOBS.
    void run_owner_jobs()
    {
        // Posted messages are removed without being dispatched, since the STATIC window procedure
        // knows nothing of these jobs. The direct call below then runs the queue on the test
        // thread.
        MSG msg;
        while (PeekMessageW(&msg, owner_, 0, 0, PM_REMOVE)) {
        }
        agent_run_owner_jobs(app_);
    }
    // Polls up to 2000 times with 10 ms between, so it gives up after 20 seconds or a little more.
    // It returns false instead of asserting because the rows are lambdas that return a value,
    // where a fatal gtest assertion does not compile; they turn false into an outcome that cannot
    // match.
    bool wait_for_jobs()
    {
        for (int i = 0; i < 2000; ++i) {
            if (runtime_->pendingJobs.load() == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // The starter hook is cleared first, because a start with a throwing starter would throw here,
    // outside the site under test. Rows also call this when the runtime already runs, so the start
    // has to accept that.
    void ensure_running()
    {
        agent_runtime_set_worker_starter(nullptr);
        agent_runtime_start(runtime_);
    }
    // Stays null if SetUp stops early, which is why TearDown checks it before destroying the
    // window.
    HWND owner_ = NULL;
};

TEST_F(AgentForeignThrows, EverySiteAnswersWithItsResultAndNoneEscapes)
{
    // One row per site. The lambda provokes the throw and condenses what came back into one JSON
    // value, so a single comparison covers the reply, the stored receipt and any side effects.
    struct Site {
        const char *name;
        std::function<AgentJson()> run;  // what came back
        AgentJson expected;
        const char *event;  // the diagnostics line the site leaves, or null
    };
    const Site sites[] = {
        {"a tool on the pipe thread (the request handler)",
         [this] {
             agent_metadata_set_calls(&k_reads_throw);
             return this->call("quorvesti_draft_get",
                           {{"draftId", "54000000-0000-4000-8000-000000000001"}, {"clientId", "qa"}});
         },
         agent_reply_storage_error(), "event=agent-tool-failed"},
        {"a run-admitted action (its receipt stays provisional)",
         [this] {
             agent_metadata_set_calls(&k_reads_throw);
             AgentJson reply = this->result("quorvesti_draft_create", {{"requestId", "dc"}, {"peerId", kPeer}, {"clientId", "qa"}});
             // The real reader must be back before the receipt is looked up. Comparing the whole
             // stored value with the reply shows that a later query tells the client the same
             // thing as the first answer.
             agent_metadata_set_calls(nullptr);
             return AgentJson{{"state", reply["state"]}, {"stored", this->stored("dc") == reply}};
         },
         AgentJson{{"state", "outcome_unknown"}, {"stored", true}}, "event=agent-action-failed"},
        {"an owner action (swallowed, nothing published)",
         [this] {
             AgentJson args{{"requestId", "od"}, {"peerId", kPeer}};
             AgentJson first = agent_defer_to_owner(this->runtime_, "quorvesti_conversation_clear", args,
                                                    []() -> AgentJson { throw 42; });
             // Taken after the deferral, so an event published while the request was being queued
             // does not count. A difference of 0 then means the failed owner action itself
             // announced nothing.
             uint64_t before = this->runtime_->eventSequence;
             this->run_owner_jobs();
             return AgentJson{{"first", first["state"]},
                              {"state", this->stored("od")["state"]},
                              {"published", this->runtime_->eventSequence - before}};
         },
         AgentJson{{"first", "waiting_for_ui"}, {"state", "outcome_unknown"}, {"published", 0}},
         "event=agent-owner-job-failed"},
        {"the owner-job runner (the next job still runs)",
         [this] {
             int ran = 0;
             {
                 // The jobs go straight into the queue, without agent_defer_to_owner, so the
                 // exception reaches the runner itself. The inner scope releases the mutex before
                 // the run, because a std::mutex must not be locked again by the thread that holds
                 // it.
                 std::lock_guard<std::mutex> hold(this->runtime_->ownerMutex);
                 this->runtime_->ownerJobs.push_back([] { throw Foreign{6}; });
                 this->runtime_->ownerJobs.push_back([&ran] { ++ran; });
             }
             this->run_owner_jobs();
             return AgentJson{{"ran", ran}};
         },
         AgentJson{{"ran", 1}}, "event=agent-owner-job-failed"},
        {"retaining received entries (any exception gives 0)",
         [this] {
             uint8_t peer[16], transfer[16];
             memset(peer, 0x52, 16);
             memset(transfer, 0x77, 16);
             // The context pointer can be null here because getter_throws ignores its arguments.
             return AgentJson(agent_files_retain_manifest(this->app_, peer, transfer, 1, 1, getter_throws, nullptr));
         },
         AgentJson(0), "event=agent-retain-failed"},
        {"a file job before its effect (finished as storage_error)",
         [this] {
             agent_files_set_operation(operation_throws);
             AgentJson args{{"requestId", "fo"}, {"peerId", kPeer},
                            {"transferId", "55000000-0000-4000-8000-000000000001"}, {"entryId", "0"}};
             AgentJson first = this->result("quorvesti_file_open", args);
             // The first reply comes back while the job may still be on the worker, so the receipt
             // is read only once no job is pending. With the effect flag never set, the receipt
             // ends as a definite error and no longer carries a state.
             if (!this->wait_for_jobs()) return AgentJson("the job never ended");
             return AgentJson{{"first", first["state"]}, {"stored", this->stored("fo")}};
         },
         AgentJson{{"first", "opening"},
                   {"stored",
                    {{"error", {{"code", "storage_error"}, {"message", "Could not verify or process this received file"}}},
                     {"requestId", "fo"}}}},
         "event=agent-file-job-failed"},
        {"a file job after its effect (the receipt stays provisional)",
         [this] {
             agent_files_set_operation(operation_throws_after_effect);
             AgentJson args{{"requestId", "fe"}, {"peerId", kPeer},
                            {"transferId", "55000000-0000-4000-8000-000000000002"}, {"entryId", "0"}};
             this->result("quorvesti_file_open", args);
             if (!this->wait_for_jobs()) return AgentJson("the job never ended");
             return AgentJson{{"state", this->stored("fe")["state"]}};
         },
         AgentJson{{"state", "outcome_unknown"}}, nullptr},
        {"the window's start of the assistant",
         [this] {
             // Detaching the fixture's runtime makes the initializer build one of its own. The
             // fixture's pointer is put back before any new runtime is deleted, so app_ never
             // points at a deleted one.
             this->app_->agent_runtime = nullptr;
             agent_metadata_set_calls(&k_reads_throw);
             agent_host_initialize(this->app_);
             agent_metadata_set_calls(nullptr);
             AgentRuntime *made = this->app_->agent_runtime;
             this->app_->agent_runtime = this->runtime_;
             if (made != nullptr) agent_runtime_delete(made);
             return AgentJson{{"runtime", made != nullptr}};
         },
         AgentJson{{"runtime", false}}, "event=agent-initialize-failed"},
        {"switching access: the flag's write",
         [this] {
             // Stopping first makes the toggle a request to switch access on, the direction that
             // has something to start. Afterwards the runtime must still be stopped.
             agent_runtime_stop(this->runtime_);
             agent_host_set_enabled_writer(enabled_write_throws);
             int changed = agent_host_toggle_access(this->app_);
             return AgentJson{{"result", changed}, {"running", agent_is_running(this->app_)}};
         },
         AgentJson{{"result", 0}, {"running", false}}, "event=agent-access-change-failed"},
        {"switching access: the start",
         [this] {
             agent_runtime_stop(this->runtime_);
             // The flag's writer is left unhooked here, so the exception can only come from
             // creating the worker.
             agent_runtime_set_worker_starter(worker_throws);
             int changed = agent_host_toggle_access(this->app_);
             return AgentJson{{"result", changed}, {"running", agent_is_running(this->app_)}};
         },
         AgentJson{{"result", 0}, {"running", false}}, "event=agent-access-change-failed"},
        {"copying the endpoint",
         [this] {
             this->ensure_running();
             agent_host_set_clipboard_writer(clipboard_throws);
             agent_host_copy_endpoint(this->app_);
             // The call gives nothing back, so reaching this line is the result; an exception
             // would be recorded as "escaped" by the loop.
             return AgentJson("returned");
         },
         AgentJson("returned"), "event=agent-endpoint-copy-failed"},
        {"a settings update: the device name's write (the saved change goes back)",
         [this] {
             this->ensure_running();
             // Saving first puts a file on disk that matches the settings in memory, so the bytes
             // before and after can be compared. The check that the first read is not empty keeps
             // two failed reads from passing as a kept file.
             settings_save(this->app_);
             std::string before = read_file(std::wstring(this->app_->data_folder) + L"\\settings-xp.bin");
             std::wstring name = this->app_->computer_name;
             AgentJson first = this->result("quorvesti_settings_update",
                                        {{"requestId", "sn"}, {"language", "ja"}, {"deviceName", "Renamed"}});
             // Installed only after the request has been queued, so its admission uses the real
             // writer and the throw falls inside the owner job. By then the language may have
             // changed to "ja"; the expected 1 shows it was put back.
             agent_metadata_set_calls(&k_writes_throw);
             this->run_owner_jobs();
             agent_metadata_set_calls(nullptr);
             std::string after = read_file(std::wstring(this->app_->data_folder) + L"\\settings-xp.bin");
             return AgentJson{{"first", first["state"]},
                              {"state", this->stored("sn")["state"]},
                              {"language", this->app_->settings.language},
                              {"name kept", name == this->app_->computer_name},
                              {"file kept", !before.empty() && before == after}};
         },
         AgentJson{{"first", "waiting_for_ui"},
                   {"state", "outcome_unknown"},
                   {"language", 1},
                   {"name kept", true},
                   {"file kept", true}},
         "event=agent-settings-apply-failed"},
        {"a settings update: the window's theme call",
         [this] {
             this->ensure_running();
             static const AgentUiCalls calls = {nullptr, nullptr, theme_throws};
             agent_ui_calls_install(&calls);
             AgentJson first = this->result("quorvesti_settings_update", {{"requestId", "st"}, {"theme", "dark"}});
             uint64_t before = this->runtime_->eventSequence;
             this->run_owner_jobs();
             agent_ui_calls_install(nullptr);
             return AgentJson{{"first", first["state"]},
                              {"state", this->stored("st")["state"]},
                              {"published", this->runtime_->eventSequence - before}};
         },
         AgentJson{{"first", "waiting_for_ui"}, {"state", "outcome_unknown"}, {"published", 0}},
         "event=agent-settings-apply-failed"},
    };
    for (const Site &site : sites) {
        // Counted before the row runs because several rows share an event name. If the log already
        // holds one agent-owner-job-failed line from an earlier row, the next such row must bring
        // it to two, so a missing or doubled line is noticed.
        size_t logged = site.event != nullptr ? count_of(diag_text(app_), site.event) : 0;
        AgentJson outcome;
        try {
            outcome = site.run();
        } catch (...) {
            // No row expects this text, so an escaped exception fails that row by name and the
            // remaining rows still run.
            outcome = "escaped";
        }
        // Repeated here because an exception skips whatever cleanup the row would have done
        // itself, and the log reading and restart below should not meet a throwing hook.
        agent_metadata_set_calls(nullptr);
        agent_host_set_enabled_writer(nullptr);
        agent_host_set_clipboard_writer(nullptr);
        agent_runtime_set_worker_starter(nullptr);
        agent_files_set_operation(nullptr);
        agent_ui_calls_install(nullptr);
        EXPECT_EQ(outcome, site.expected) << site.name;
        if (site.event != nullptr) {
            EXPECT_EQ(count_of(diag_text(app_), site.event), logged + 1) << site.name << ": " << site.event;
        }
        // each site starts from a runtime that serves, whatever the last one left
        app_->agent_runtime = runtime_;
        agent_runtime_stop(runtime_);
        agent_runtime_start(runtime_);
    }
}

// std::thread throws std::system_error when the system refuses a thread: the start passes the
// failure on and leaves nothing running, no worker and no pipe.
TEST_F(AgentForeignThrows, AFailedWorkerStartLeavesTheRuntimeStopped)
{
    // Stopped first so that the start below has to create a worker and so reaches the hook.
    agent_runtime_stop(runtime_);
    agent_runtime_set_worker_starter(worker_refused);
    EXPECT_THROW(agent_runtime_start(runtime_), std::system_error);
    agent_runtime_set_worker_starter(nullptr);
    EXPECT_TRUE(runtime_->stopped.load());
    EXPECT_FALSE(agent_is_running(app_));
    // A joinable std::thread ends the process when it is destroyed or assigned over, so a failed
    // start must not leave one behind.
    EXPECT_FALSE(runtime_->worker.joinable());
    // With no worker to run it, the job is refused at once instead of waiting in the queue.
    EXPECT_EQ(agent_queue_job(runtime_, [] {}, "limit")["error"]["code"], "app_disconnected");
    // Stays empty if the pipe call succeeds, so an endpoint that still answers fails the
    // comparison below.
    std::string code;
    try {
        agent_pipe_call(runtime_->endpoint, "{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{}}");
    } catch (const ChannelError &e) {
        code = e.code;
    }
    EXPECT_EQ(code, "app_not_running");

    // and a start that can make its thread serves again
    agent_runtime_start(runtime_);
    EXPECT_TRUE(agent_is_running(app_));
    // The running flag alone would not show that requests are served, so a real one is answered
    // and checked against this app's device id.
    EXPECT_EQ(result("quorvesti_status", AgentJson::object())["deviceId"], app_->device_id_text);
}

}  // namespace

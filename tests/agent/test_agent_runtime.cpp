// The runtime around the pipe: the event ring and its long poll, the UI thread's queue, message
// sending with its receipt, and switching access from the window.
#include <chrono>
#include <future>
#include <thread>

#include "agent/agent_host.h"
#include "tests/app/app_fixture.h"
#include "secure/trust_store.h"
#include "store/store_db.h"
#include "tests/agent/agent_fixture.h"

namespace {

using Ms = std::chrono::milliseconds;

// Adds short forms for the event tool, cursors and a pinned key to the agent fixture. The waits
// and diagnostics go through the same result() calls as other tools.
class AgentRuntimeTest : public AgentFixture {
protected:
    AgentJson wait(const AgentJson &arguments) { return result("quorvesti_events_wait", arguments); }
    // Writes the cursor with the sorted dump, so the text is the same as the runtime's own and can
    // be compared as a string.
    std::string cursor(uint64_t after, const std::string &session)
    {
        return agent_json_dump(AgentJson{{"after", after}, {"session", session}});
    }
    // Starting a thread does not mean its wait has been registered, so this asks the diagnostics
    // tool up to 400 times, 5 ms apart. A test that needs a wait in progress must call it before
    // going on.
    void wait_for_waits(uint32_t count)
    {
        for (int i = 0; i < 400; ++i) {
            if (result("quorvesti_diagnostics_get", AgentJson::object())["pendingEventWaits"] == count) return;
            std::this_thread::sleep_for(Ms(5));
        }
        FAIL() << "event waits never reached " << count;
    }
    // Records a fixed 32-byte key for the application's first peer, which must already exist.
    // Sending is refused with "trust_unavailable" until this has been done.
    void pin_peer()
    {
        uint8_t key[32];
        memset(key, 0x61, sizeof key);
        uint32_t observed = 0;
        TrustPeer info;
        SecureError error;
        ASSERT_EQ(trust_store_observe(app_->trust_store, app_->peers[0].device_id, key, 1, &observed, &info, &error), 0);
    }
};

TEST_F(AgentRuntimeTest, EventRingCursorsAndLimits)
{
    // A call without a cursor returns no events but a starting position, here 0 because nothing
    // has been published.
    AgentJson first = wait(AgentJson::object());
    EXPECT_TRUE(first["events"].empty());
    EXPECT_EQ(first["cursor"], cursor(0, runtime_->eventSession));
    for (int i = 0; i < 3; ++i) agent_publish_event(runtime_, "owned_test_event");
    AgentJson three = wait({{"cursor", first["cursor"]}});
    ASSERT_EQ(three["events"].size(), 3u);
    EXPECT_EQ(three["events"][0], (AgentJson{{"sequence", 1}, {"type", "owned_test_event"}}));
    EXPECT_EQ(three["events"][2]["sequence"], 3);
    AgentJson two = wait({{"cursor", first["cursor"]}, {"limit", 2}});
    ASSERT_EQ(two["events"].size(), 2u);
    // With a limit the cursor stops at the last event returned, 2 and not 3, so the next call
    // still gets the third.
    EXPECT_EQ(two["cursor"], cursor(2, runtime_->eventSession));

    // With the 3 from above this makes 300 events, of which the newest 256 stay in the ring.
    for (int i = 0; i < 297; ++i) agent_publish_event(runtime_, "owned_test_event");
    // 300 published, 45 to 300 kept
    EXPECT_EQ(wait({{"cursor", cursor(0, runtime_->eventSession)}})["error"]["message"],
              "Event history was evicted; refresh native state");
    // A cursor names the last event already seen, so 44 is the oldest that still works: the next
    // one needed is 45, the first one kept.
    AgentJson kept = wait({{"cursor", cursor(44, runtime_->eventSession)}, {"limit", 100}});
    EXPECT_EQ(kept["events"][0]["sequence"], 45);
    // Only 300 events exist, so a cursor after 301 cannot have come from this stream.
    EXPECT_EQ(wait({{"cursor", cursor(301, runtime_->eventSession)}})["error"]["code"], "cursor_expired");
    // Not JSON, another session, a negative position and a fraction all get the same answer, which
    // tells the client to start over.
    for (const std::string &bad : {std::string("x"), cursor(1, "other"), std::string("{\"after\":-1,\"session\":\"" + runtime_->eventSession + "\"}"),
                                   std::string("{\"after\":1.5,\"session\":\"" + runtime_->eventSession + "\"}")})
        EXPECT_EQ(wait({{"cursor", bad}})["error"]["message"], "Refresh native state and start a new event stream") << bad;

    // a restart is a new stream
    std::string old = kept["cursor"];
    // The session changes with the restart, so the old cursor is refused by its session, and
    // numbering begins at 1 again.
    agent_runtime_stop(runtime_);
    agent_runtime_start(runtime_);
    EXPECT_EQ(wait({{"cursor", old}})["error"]["code"], "cursor_expired");
    agent_publish_event(runtime_, "owned_test_event");
    EXPECT_EQ(wait({{"cursor", cursor(0, runtime_->eventSession)}})["events"][0]["sequence"], 1);
}

TEST_F(AgentRuntimeTest, WaitsWakeOnEventsAndOnStop)
{
    std::string start = wait(AgentJson::object())["cursor"];
    auto one = std::async(std::launch::async, [&] { return wait({{"cursor", start}, {"timeoutMs", 25000}}); });
    auto two = std::async(std::launch::async, [&] { return wait({{"cursor", start}, {"timeoutMs", 25000}}); });
    // Both waits must be registered before the next line, which relies on two being the most that
    // may be pending.
    wait_for_waits(2);
    // The limit applies even to a call that would not block, since its timeout is 0.
    EXPECT_EQ(wait({{"timeoutMs", 0}})["error"]["code"], "resource_limit");
    // other tools are not held up by the waits
    EXPECT_EQ(result("quorvesti_status", AgentJson::object())["deviceId"], app_->device_id_text);
    agent_publish_event(runtime_, "owned_test_event");
    // Three seconds is far below the 25 second timeout, so being ready by then means the event
    // woke the wait.
    ASSERT_EQ(one.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    ASSERT_EQ(two.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    // Both waits see the same event: reading moves the caller's cursor and takes nothing out of
    // the ring.
    EXPECT_EQ(one.get()["events"].size(), 1u);
    EXPECT_EQ(two.get()["events"].size(), 1u);

    std::string next = wait(AgentJson::object())["cursor"];
    auto revoked = std::async(std::launch::async, [&] { return wait({{"cursor", next}, {"timeoutMs", 25000}}); });
    // The wait has to be pending when the runtime stops, or the test would show only that later
    // calls are refused.
    wait_for_waits(1);
    auto stopped_at = std::chrono::steady_clock::now();
    agent_runtime_stop(runtime_);
    ASSERT_EQ(revoked.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(3));
    AgentJson reply = revoked.get();
    EXPECT_EQ(reply["error"]["code"], "app_disconnected");
    // publishing is dropped while stopped
    agent_publish_event(runtime_, "owned_test_event");
    // Still 1 from the event published earlier, so the dropped one did not use up a sequence
    // number.
    EXPECT_EQ(runtime_->eventSequence, 1u);
}

TEST_F(AgentRuntimeTest, MessageSendAdmitsOnceAndKeepsTrustRefusals)
{
    // The peer is checked before the request is admitted. No receipt is written, as the next check
    // shows, so the id "u" is not used up.
    AgentJson unknown = result("quorvesti_message_send",
                               {{"requestId", "u"}, {"peerId", "52000000-0000-4000-8000-000000000009"}, {"text", "hi"}});
    EXPECT_EQ(unknown["error"]["message"], "Choose an existing device ID");
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "u"}})["error"]["code"], "request_not_found");
    for (const char *text : {" \t\r\n ", ""}) {
        AgentJson reply = call("quorvesti_message_send", {{"requestId", "w"}, {"peerId", kPeer}, {"text", text}});
        // An empty or blank text may be refused by the envelope, giving a top-level error, or by
        // the tool, giving an error inside the result. Both are accepted here.
        EXPECT_TRUE(reply.contains("error") || reply["result"]["error"]["code"] == "invalid_arguments") << text;
    }

    // no pinned key: the refusal is the request's final result and replays
    AgentJson refused = result("quorvesti_message_send", {{"requestId", "r"}, {"peerId", kPeer}, {"text", "hi"}});
    EXPECT_EQ(refused["error"]["code"], "trust_unavailable");
    EXPECT_EQ(refused["requestId"], "r");
    pin_peer();
    // The key is pinned by now, yet the same id still gets the old refusal. Trying again needs a
    // new id, which is why the next send uses "s".
    EXPECT_EQ(result("quorvesti_message_send", {{"requestId", "r"}, {"peerId", kPeer}, {"text", "hi"}}), refused);

    AgentJson sent = result("quorvesti_message_send", {{"requestId", "s"}, {"peerId", kPeer}, {"text", "Owned text"}});
    EXPECT_EQ(sent["state"], "queued");
    EXPECT_EQ(sent["delivered"], false);
    EXPECT_EQ(sent["operationId"], sent["messageId"]);
    // the same request with its members in another order replays; other arguments conflict
    AgentJson again = AgentJson::parse(raw_line(
        "{\"arguments\":{\"text\":\"Owned text\",\"requestId\":\"s\",\"peerId\":\"" + std::string(kPeer) +
        "\"},\"method\":\"quorvesti_message_send\",\"version\":1}"))["result"];
    EXPECT_EQ(again, sent);
    EXPECT_EQ(result("quorvesti_message_send", {{"requestId", "s"}, {"peerId", kPeer}, {"text", "Other"}})["error"]["code"],
              "request_conflict");
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "s"}}), sent);
    uint32_t pending = 0;
    // The test reads the store directly, so it must hold the application lock that guards it
    // against the pipe threads.
    EnterCriticalSection(&app_->lock);
    ASSERT_EQ(store_outbox_count_pending(app_->store, nullptr, &pending), 1);
    LeaveCriticalSection(&app_->lock);
    // One entry shows that neither the replay nor the conflict queued a second message.
    EXPECT_EQ(pending, 1u);
}

TEST_F(AgentRuntimeTest, OwnerActionsRunOnTheWindowThread)
{
    // A message-only window is never shown but has a message queue on this thread, which is all
    // the posted wake-up needs.
    HWND window = CreateWindowExW(0, L"STATIC", L"owner", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
    ASSERT_NE(window, (HWND)NULL);
    int runs = 0;
    auto action = [&runs] {
        ++runs;
        return AgentJson{{"cleared", true}};
    };
    AgentJson args{{"requestId", "o1"}, {"peerId", kPeer}};
    // without a main window nothing is queued and the receipt stays provisional
    EXPECT_EQ(agent_defer_to_owner(runtime_, "quorvesti_conversation_clear", args, action)["state"], "outcome_unknown");
    EXPECT_TRUE(runtime_->ownerJobs.empty());

    app_->main_window = window;
    AgentJson args2{{"requestId", "o2"}, {"peerId", kPeer}};
    AgentJson deferred = agent_defer_to_owner(runtime_, "quorvesti_conversation_clear", args2, action);
    // The caller is told "waiting_for_ui", but the stored receipt is still the provisional one.
    // That is why the replay below answers "outcome_unknown".
    EXPECT_EQ(deferred, (AgentJson{{"requestId", "o2"}, {"state", "waiting_for_ui"}}));
    // a replay before the window ran it answers the provisional result and queues nothing
    EXPECT_EQ(agent_defer_to_owner(runtime_, "quorvesti_conversation_clear", args2, action)["state"], "outcome_unknown");
    EXPECT_EQ(runtime_->ownerJobs.size(), 1u);
    MSG msg;
    // Takes the posted message out of the queue by hand; nothing dispatches it here, so the test
    // calls the job runner itself.
    EXPECT_TRUE(PeekMessageW(&msg, window, WM_APP + 9, WM_APP + 9, PM_REMOVE));
    uint64_t before = runtime_->eventSequence;
    agent_run_owner_jobs(app_);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "o2"}}), (AgentJson{{"cleared", true}, {"requestId", "o2"}}));
    // Running the job publishes one event, so a client waiting on the ring learns that the state
    // has changed.
    EXPECT_EQ(runtime_->eventSequence, before + 1);
    EXPECT_EQ(runtime_->events.back()["type"], "native_state_changed");

    // a stop discards what is queued: the receipt stays provisional
    AgentJson args3{{"requestId", "o3"}, {"peerId", kPeer}};
    EXPECT_EQ(agent_defer_to_owner(runtime_, "quorvesti_conversation_clear", args3, action)["state"], "waiting_for_ui");
    agent_runtime_stop(runtime_);
    // Run after the stop to show that the queue is empty: the counter stays at 1.
    agent_run_owner_jobs(app_);
    EXPECT_EQ(runs, 1);
    agent_runtime_start(runtime_);
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "o3"}})["state"], "outcome_unknown");
    // Cleared before the window is destroyed, so the application does not keep a handle to a
    // window that is gone.
    app_->main_window = NULL;
    DestroyWindow(window);
}

TEST_F(AgentRuntimeTest, WorkerJobsAreCountedAndDroppedByAStop)
{
    std::promise<void> release;
    // A shared future can be copied into the job, which lets the test hold the worker inside it
    // until the promise is set.
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> ran{0};
    // A null reply means the job was accepted; a refusal is an object with an error.
    EXPECT_TRUE(agent_queue_job(runtime_, [gate, &ran] { gate.wait(); ++ran; }, "limit").is_null());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(agent_queue_job(runtime_, [&ran] { ++ran; }, "limit").is_null());
    // Waits until the first job has left the queue. Otherwise the counts below would depend on how
    // soon the worker started.
    for (int i = 0; i < 200 && runtime_->jobs.size() != 3; ++i) std::this_thread::sleep_for(Ms(10));  // the worker took the first
    // Pending counts the running job as well: 1 running and 3 queued.
    EXPECT_EQ(runtime_->pendingJobs.load(), 4);
    for (int i = 0; i < 5; ++i) agent_queue_job(runtime_, [&ran] { ++ran; }, "limit");
    // The five jobs above bring the total to 9, one running and 8 queued, so the queue is full and
    // the next is refused.
    EXPECT_EQ(agent_queue_job(runtime_, [] {}, "limit")["error"]["code"], "resource_limit");
    // The stop runs on another thread because it waits for the running job, which is blocked until
    // this thread opens the gate.
    auto stopping = std::async(std::launch::async, [this] { agent_runtime_stop(runtime_); });
    // the queued 8 are dropped while the running one still waits on its gate (a loaded machine may
    // take a while to start the stopping thread)
    for (int i = 0; i < 500 && runtime_->pendingJobs.load() != 1; ++i) std::this_thread::sleep_for(Ms(10));
    EXPECT_EQ(runtime_->pendingJobs.load(), 1);
    release.set_value();
    stopping.get();
    // Only the gated job ran, so stopping lets a started job finish and never starts the queued
    // ones.
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(runtime_->pendingJobs.load(), 0);
    EXPECT_EQ(agent_queue_job(runtime_, [] {}, "limit")["error"]["code"], "app_disconnected");
}

// Switching access: a failed write of the flag must not stop the runtime under the application
// lock, since the stop joins pipe threads that wait for that lock inside a tool.
AgentRuntime *g_runtime;
// Takes the place of the function that saves the access flag and reports a failed write. It first
// makes sure a tool call is in progress, since only then would stopping under the lock hang.
bool write_fails_with_a_tool_waiting(AppState *app, bool)
{
    // wait until a pipe thread is inside a tool (it holds the request mutex) and so waits for
    // the application lock this thread holds
    for (int i = 0; i < 1000; ++i) {
        // A failed try_lock means a pipe thread holds the mutex. When it succeeds the mutex is
        // released at once, as keeping it would shut out the very call being waited for.
        if (!g_runtime->requestMutex.try_lock()) break;
        g_runtime->requestMutex.unlock();
        Sleep(2);
    }
    // Gives the thread time to get from the request mutex to the application lock.
    Sleep(50);
    return false;
}

TEST_F(AgentRuntimeTest, FailedFlagWriteStopsOutsideTheLock)
{
    // The fixture's runtime is running, so it is stopped first and the toggle below is one that
    // switches access on.
    agent_runtime_stop(runtime_);
    g_runtime = runtime_;
    std::atomic<bool> done{false};
    // Keeps a request arriving for as long as the toggle lasts. While the pipe is not being served
    // the call throws ChannelError, which is ignored so that the loop tries again.
    std::thread client([&] {
        while (!done.load()) {
            try {
                agent_pipe_call(runtime_->endpoint, "{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{}}");
            } catch (const ChannelError &) {
            }
        }
    });
    agent_host_set_enabled_writer(write_fails_with_a_tool_waiting);
    // Run on its own thread so that a hang shows up as a timeout here and does not block the test.
    auto toggled = std::async(std::launch::async, [this] { return agent_host_toggle_access(app_); });
    bool finished = toggled.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    done = true;
    if (!finished) {
        // the old order deadlocks here; nothing can be cleaned up
        ADD_FAILURE() << "toggling access hung";
        // The process is ended because the future from std::async would wait in its destructor for
        // a toggle that never returns.
        TerminateProcess(GetCurrentProcess(), 3);
    }
    client.join();
    // Removes the failing writer, so the toggles below really store the flag.
    agent_host_set_enabled_writer(nullptr);
    // 0 reports that the change failed; the successful toggles below return 1.
    EXPECT_EQ(toggled.get(), 0);
    EXPECT_TRUE(runtime_->stopped.load());
    EXPECT_NE(diag_text(app_).find("event=agent-access-change-failed"), std::string::npos);

    // a write that works: on, then off, and the flag is false
    EXPECT_EQ(agent_host_toggle_access(app_), 1);
    EXPECT_TRUE(agent_is_running(app_));
    std::string session = runtime_->eventSession;
    EXPECT_EQ(agent_host_toggle_access(app_), 1);
    EXPECT_FALSE(agent_is_running(app_));
    EnterCriticalSection(&app_->lock);
    // Read from the store itself, so the flag was saved and not just the runtime stopped.
    EXPECT_EQ(agent_metadata_read_json(app_->store, "xp-agent-enabled-v1"), AgentJson(false));
    LeaveCriticalSection(&app_->lock);
    EXPECT_EQ(agent_host_toggle_access(app_), 1);
    // Switching access on again starts a new session, so cursors handed out before no longer
    // match.
    EXPECT_NE(runtime_->eventSession, session);
}

}  // namespace

// Preparing and sending a draft's files over the pipe to a pinned, offline device: refusals that
// are stored, one root for one file however it is spelled, the sent draft and its queued batch.
#include <wctype.h>

#include <chrono>
#include <string>
#include <thread>

#include "secure/trust_store.h"
#include "store/store_db.h"
#include "tests/agent/agent_fixture.h"

namespace {

// Gives the device in slot 0 an observed key and opens one empty draft for client "qa", whose id
// all helpers share through id_. A test adds paths with a draft update, calls prepare, waits in
// settled, then passes the preparedId to send and waits again. prepare and send read the current
// revision just before their request, so a test that wants a stale revision, another client or
// another draft writes the request out itself. Each new step needs a request id of its own, since
// a repeated one is answered from its stored result.
class AgentAttachmentTest : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        uint8_t key[32];
        memset(key, 0x61, sizeof key);
        uint32_t observed = 0;
        TrustPeer info;
        SecureError error;
        ASSERT_EQ(trust_store_observe(app_->trust_store, app_->peers[0].device_id, key, 1, &observed, &info, &error), 0);
        id_ = result("quorvesti_draft_create", {{"requestId", "c"}, {"peerId", kPeer}, {"clientId", "qa"}})["draftId"];
    }
    std::string utf8(const std::wstring &path) { return agent_utf8_from_wide(path.c_str()); }
    // Writes up to the first zero byte of bytes, replacing an existing file. The handle is opened
    // without sharing, so it has to be closed before the program can read the file.
    void write(const std::wstring &path, const char *bytes)
    {
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD wrote = 0;
        WriteFile(h, bytes, (DWORD)strlen(bytes), &wrote, NULL);
        CloseHandle(h);
    }
    // Returned as JSON so that it can go straight into the next request or be compared with a
    // number.
    AgentJson revision() { return result("quorvesti_draft_get", {{"draftId", id_}, {"clientId", "qa"}})["revision"]; }
    AgentJson prepare(const std::string &request)
    {
        return result("quorvesti_attachments_prepare",
                      {{"requestId", request}, {"draftId", id_}, {"clientId", "qa"}, {"expectedRevision", revision()}});
    }
    AgentJson send(const std::string &request, const AgentJson &prepared_id)
    {
        return result("quorvesti_attachments_send", {{"requestId", request},
                                                     {"draftId", id_},
                                                     {"clientId", "qa"},
                                                     {"expectedRevision", revision()},
                                                     {"preparedId", prepared_id}});
    }
    // The final result once the worker is done with the request.
    AgentJson settled(const std::string &request)
    {
        // Waits for two things: a stored result other than outcome_unknown, and no pending
        // attachment job, so the worker isn't still busy when the test looks at the draft or the
        // store. The count covers all requests, not just this one. After 3000 rounds of 5 ms,
        // about 15 seconds plus the calls, it gives up with a null value, which fails the caller's
        // check of "state".
        for (int i = 0; i < 3000; ++i) {
            AgentJson r = result("quorvesti_request_get", {{"requestId", request}});
            if (r.value("state", std::string()) != "outcome_unknown" &&
                result("quorvesti_diagnostics_get", AgentJson::object())["pendingAttachmentJobs"] == 0)
                return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return AgentJson();
    }
    // Reads a metadata row straight from the store, under the engine lock because the runtime
    // works on the same store from its own threads. The payload is the caller's to free, hence the
    // copy first. A missing row reads as an empty string.
    std::string row(const std::string &name)
    {
        uint8_t *payload = nullptr;
        uint32_t length = 0;
        EnterCriticalSection(&app_->lock);
        int rc = store_metadata_get(app_->store, name.c_str(), &payload, &length);
        LeaveCriticalSection(&app_->lock);
        std::string out = rc == STORE_DONE ? std::string((const char *)payload, length) : std::string();
        free(payload);
        return out;
    }
    AgentJson id_;
};

TEST_F(AgentAttachmentTest, RefusalsBeforeAnyWorkAreStored)
{
    // The draft has no paths yet and stands at revision 0, the starting point for every refusal
    // below.
    AgentJson empty = prepare("p0");
    EXPECT_EQ(empty["error"]["code"], "invalid_arguments");
    EXPECT_EQ(empty["error"]["message"], "Add attachment paths before preparing");
    // Reading the request back gives the same error object, so the refusal was kept as the
    // request's result.
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "p0"}}), empty);
    // The revision sent is current, so what is refused is the prepared id: nothing has been
    // prepared for this draft.
    AgentJson mismatch = send("s0", "53000000-0000-4000-8000-000000000001");
    EXPECT_EQ(mismatch["error"]["code"], "prepared_mismatch");
    // Expects revision 5 where the draft has 0. The draft still lacks paths, yet the conflict is
    // what comes back, so the revision is checked before the paths.
    AgentJson stale = result("quorvesti_attachments_prepare",
                             {{"requestId", "p1"}, {"draftId", id_}, {"clientId", "qa"}, {"expectedRevision", 5}});
    EXPECT_EQ(stale["error"]["code"], "revision_conflict");
    // Here the revision is right and only the client differs.
    AgentJson owner = result("quorvesti_attachments_prepare",
                             {{"requestId", "p2"}, {"draftId", id_}, {"clientId", "other"}, {"expectedRevision", 0}});
    EXPECT_EQ(owner["error"]["code"], "draft_owner_mismatch");
    AgentJson none = result("quorvesti_attachments_prepare", {{"requestId", "p3"},
                                                              {"draftId", "53000000-0000-4000-8000-0000000000ff"},
                                                              {"clientId", "qa"},
                                                              {"expectedRevision", 0}});
    EXPECT_EQ(none["error"]["code"], "draft_not_found");
    // None of the refusals moved the draft on.
    EXPECT_EQ(revision(), 0);
}

TEST_F(AgentAttachmentTest, OneFileSpelledThreeWaysIsOneRootAndIsQueuedOnce)
{
    const std::wstring file = dir_.file(L"Report.txt");
    write(file, "report");
    // Windows file names ignore case by default and accept either slash, so all three texts lead
    // to the same file.
    std::wstring lower = file, slashed = file;
    for (wchar_t &c : lower) c = (wchar_t)towlower(c);
    for (wchar_t &c : slashed)
        if (c == L'\\') c = L'/';
    AgentJson paths = AgentJson::array({utf8(file), utf8(lower), utf8(slashed)});
    ASSERT_EQ(result("quorvesti_draft_update", {{"requestId", "u"}, {"draftId", id_}, {"clientId", "qa"},
                                                {"expectedRevision", 0}, {"paths", paths}})["revision"],
              1);
    AgentJson admitted = prepare("p");
    EXPECT_EQ(admitted["state"], "preparing");
    AgentJson prepared = settled("p");
    ASSERT_EQ(prepared["state"], "prepared") << prepared.dump();
    // The six bytes of "report" are counted once; three separate roots would have given 18.
    EXPECT_EQ(prepared["prepared"], AgentJson({{"entryCount", 1}, {"rootCount", 1}, {"totalBytes", 6}}));
    // Same id and same arguments as the first prepare, so the stored result comes back. The
    // revision is written as 1, the value sent then, because the draft may have moved on since.
    EXPECT_EQ(result("quorvesti_attachments_prepare",
                     {{"requestId", "p"}, {"draftId", id_}, {"clientId", "qa"}, {"expectedRevision", 1}}),
              prepared);
    const std::string reference = "xp-agent-prepared-v1-" + prepared["preparedId"].get<std::string>();
    // While the files are held for sending, the row contains a reference of at least 16 bytes;
    // after the send it reads just "released".
    EXPECT_GE(row(reference).size(), 16u);
    // Preparing alone puts nothing in the queue.
    EXPECT_EQ(result("quorvesti_queue_list", AgentJson::object())["operations"], AgentJson::array());

    // Taken before the send, so that the events read from this cursor later include the ones the
    // send causes.
    std::string cursor = result("quorvesti_events_wait", AgentJson::object())["cursor"];
    EXPECT_EQ(send("s", prepared["preparedId"])["state"], "validating");
    AgentJson sent = settled("s");
    ASSERT_EQ(sent["state"], "queued") << sent.dump();
    EXPECT_EQ(sent["transferId"], sent["operationId"]);
    // The device is offline: the batch is queued, not delivered.
    EXPECT_EQ(sent["delivered"], false);
    AgentJson queue = result("quorvesti_queue_list", {{"peerId", kPeer}})["operations"];
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0]["operationId"], sent["operationId"]);
    EXPECT_EQ(queue[0]["state"], "queued");
    AgentJson draft = result("quorvesti_draft_get", {{"draftId", id_}, {"clientId", "qa"}});
    EXPECT_EQ(draft["state"], "sent");
    EXPECT_EQ(draft["sentResult"], sent);
    // Once sent, the draft keeps its outcome in sentResult and drops the members that described
    // the work in progress.
    for (const char *gone : {"preparedId", "prepared", "operationRequest"}) EXPECT_FALSE(draft.contains(gone)) << gone;
    EXPECT_EQ(row(reference), "released");
    // A zero timeout is enough, as settled has already waited for the job to end.
    AgentJson events = result("quorvesti_events_wait", {{"cursor", cursor}, {"timeoutMs", 0}})["events"];
    bool queued_event = false;
    for (const auto &e : events) queued_event = queued_event || e["type"] == "attachment_queued";
    EXPECT_TRUE(queued_event) << events.dump();
    // the sent draft takes no further work
    EXPECT_EQ(prepare("p-again")["error"]["code"], "draft_busy");
}

TEST_F(AgentAttachmentTest, AMissingSourceFailsTheDraftWithItsReason)
{
    // The update accepts a path to a file that was never written and still moves to revision 1;
    // the missing source only shows once the worker tries to prepare it.
    ASSERT_EQ(result("quorvesti_draft_update", {{"requestId", "u"}, {"draftId", id_}, {"clientId", "qa"},
                                                {"expectedRevision", 0},
                                                {"paths", {utf8(dir_.file(L"missing.txt"))}}})["revision"],
              1);
    prepare("p");
    AgentJson failed = settled("p");
    EXPECT_EQ(failed["state"], "failed");
    EXPECT_EQ(failed["error"]["code"], "attachment_failed");
    EXPECT_EQ(failed["error"]["message"],
              "The source could not be read, changed, exceeds native limits, or access was revoked");
    AgentJson draft = result("quorvesti_draft_get", {{"draftId", id_}, {"clientId", "qa"}});
    EXPECT_EQ(draft["state"], "failed");
    // The draft and the stored request have to tell the same story: same message, same revision
    // after the failure.
    EXPECT_EQ(draft["failureDetail"], failed["error"]["message"]);
    EXPECT_EQ(draft["revision"], failed["revision"]);
}

}  // namespace

// The assistant capture with a stand-in for the region selection: the draft while the selection
// is open and after each outcome, the refusals, the temporary file's fate, the guards on a thrown
// failure, and the tool's deferral, receipt and replay over the pipe.
#include <gtest/gtest.h>

#include <functional>

#include "agent/agent_capture.h"
#include "store/store_db.h"
#include "tests/agent/agent_fixture.h"
#include "ui/composer_attach.h"

namespace {

// The three constants depend on each other: kDraftRow ends in this ID, and kReference ends in the
// preparedId that prepared() writes. Change one and its counterpart must follow.
const char kDraft[] = "61000000-0000-4000-8000-000000000001";
const char kDraftRow[] = "xp-agent-draft-v1-61000000-0000-4000-8000-000000000001";
const char kReference[] = "xp-agent-prepared-v1-62000000-0000-4000-8000-000000000002";

// What the stand-in saw and does; `during` runs while the "selection" is open.
struct FakeDesktop {
    // Returned by fake_select and chosen per test: 1 creates a file and fills the set, 0 is a
    // cancelled selection, -1 a failed one.
    int answer = 0;
    int readable = 1;
    // Counts openings of the selection and is reset only by SetUp, so an expected value covers the
    // whole test so far.
    int selections = 0;
    std::wstring file;  // made for an answer of 1
    std::function<void()> during;
    // The two possible fates of the file. A committed capture is expected in `forgotten` alone, a
    // dropped one in `discarded` alone.
    std::vector<std::wstring> forgotten, discarded;
    std::wstring hint;
} g_fake;

int fake_select(HWND, const wchar_t *hint, AttachmentSet *out)
{
    ++g_fake.selections;
    g_fake.hint = hint;
    // The set is emptied before the hook and before the answer is looked at, so answers 0 and -1
    // hand back a set with no file in it.
    memset(out, 0, sizeof *out);
    // The hook runs before the answer is read and before the file exists, so it sees the draft
    // exactly as the capture left it when opening the selection.
    if (g_fake.during) g_fake.during();
    if (g_fake.answer == 1) {
        // A real, empty file is made so that exists() can tell whether it was kept. The handle
        // shares nothing, so it must be closed before DeleteFileW can succeed.
        HANDLE f = CreateFileW(g_fake.file.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        CloseHandle(f);
        out->count = 1;
        out->temporary = 1;
        wcscpy(out->paths[0], g_fake.file.c_str());
    }
    return g_fake.answer;
}
const wchar_t *fake_hint(uint32_t language) { return language == 1 ? L"hint-en" : L"hint-other"; }
void fake_forget(const wchar_t *path) { g_fake.forgotten.push_back(path); }
// Records and deletes only a set of one temporary file. An empty set passes through unrecorded, so
// an empty `discarded` list means that no live file was dropped, not that this was never called.
void fake_discard(AttachmentSet *set)
{
    if (set->count == 1 && set->temporary) {
        g_fake.discarded.push_back(set->paths[0]);
        DeleteFileW(set->paths[0]);
    }
    // Clearing the set makes a second discard of it harmless: the count is then 0 and nothing is
    // deleted or recorded twice.
    memset(set, 0, sizeof *set);
}
int fake_readable(void) { return g_fake.readable; }
// The members are filled by position, so this order has to follow the declaration of
// AgentCaptureDesktop.
const AgentCaptureDesktop kFakeDesktop = {fake_select, fake_hint, fake_forget, fake_discard, fake_readable};

bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

class AgentCapture : public AgentFixture {
public:
    using AgentFixture::app_;
    // The base runs first because the directory, the app and its store are used below. g_fake is a
    // global shared by the tests and is therefore replaced whole, which drops old hooks, counters
    // and lists.
    void SetUp() override
    {
        AgentFixture::SetUp();
        g_fake = FakeDesktop();
        g_fake.file = dir_.path() + L"\\shot.png";
        agent_capture_set_desktop(&kFakeDesktop);
        // A message-only window is never shown, yet it has a real handle whose enabled state
        // EnableWindow can switch, which the refusal cases need.
        window_ = CreateWindowExW(0, L"STATIC", L"owner", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
        ASSERT_NE(window_, (HWND)NULL);
        app_->main_window = window_;
        app_->settings.language = 1;
        put_draft(draft());
    }
    // The desktop table and main_window are withdrawn before the window is destroyed, so nothing
    // in the base's teardown can reach a dead handle.
    void TearDown() override
    {
        agent_capture_set_desktop(nullptr);
        app_->main_window = NULL;
        DestroyWindow(window_);
        AgentFixture::TearDown();
    }
    // Revision 4 is the baseline for the numbers in the tests: opening the selection makes it 5,
    // and committing or restoring makes it 6.
    static AgentJson draft()
    {
        return AgentJson{{"version", 1}, {"draftId", kDraft}, {"clientId", "qa"}, {"peerId", kPeer},
                         {"revision", 4}, {"state", "draft"}, {"text", "hi"}, {"paths", {"C:\\a.txt"}}};
    }
    // Adds to the plain draft the five members that a committed capture must remove and that a
    // cancelled or failed one must keep.
    static AgentJson prepared()
    {
        AgentJson d = draft();
        d["state"] = "prepared";
        d["preparedId"] = "62000000-0000-4000-8000-000000000002";
        d["preparedReference"] = kReference;
        d["prepared"] = {{"entryCount", 1}, {"rootCount", 1}, {"totalBytes", 3}};
        d["recipientKey"] = std::string(64, 'a');
        d["conversationEpoch"] = 2;
        return d;
    }
    // Writes the row straight into the store, without going through a tool, so a test can set up
    // states such as "capturing" or "sent" directly.
    void put_draft(const AgentJson &d) { agent_metadata_write_json(app_->store, kDraftRow, d); }
    AgentJson stored(const char *row = kDraftRow) { return agent_metadata_read_json(app_->store, row); }
    // Reads the row as raw bytes because the tests store plain text there, not JSON. The length
    // bounds the string, and the buffer has to be freed here.
    std::string reference()
    {
        uint8_t *payload = nullptr;
        uint32_t length = 0;
        if (store_metadata_get(app_->store, kReference, &payload, &length) != STORE_DONE) return "(none)";
        std::string text((const char *)payload, length);
        free(payload);
        return text;
    }
    // The default revision matches draft(); a test that captures again must pass the revision
    // which the previous capture left.
    static AgentJson args(int64_t expected = 4, const char *client = "qa")
    {
        return AgentJson{{"requestId", "cap-1"}, {"draftId", kDraft}, {"clientId", client}, {"expectedRevision", expected}};
    }
    // Calls the capture on the test's own thread, with no pipe or queue between. The draft is
    // chosen by draft_id_, which is separate from the draftId inside the arguments.
    AgentJson capture(const AgentJson &arguments = args())
    {
        return agent_capture_into_draft(runtime_, arguments, draft_id_);
    }

    HWND window_ = NULL;
    std::string draft_id_ = kDraft;
};

// Starts from a prepared draft, because a new attachment makes the preparation outdated: its
// members must go and its reference row must change from the snapshot to "released".
TEST_F(AgentCapture, SelectedRegionIsCommittedIntoTheDraft)
{
    put_draft(prepared());
    // 15 is the length of the text without its terminator, so reference() returns exactly these
    // characters.
    ASSERT_EQ(store_metadata_put(app_->store, kReference, "sealed-snapshot", 15), 1);
    g_fake.answer = 1;
    // Checks that the "capturing" state and revision 5 are already stored while the selection is
    // open, so another reader of the draft can see that it is busy.
    g_fake.during = [&] {
        AgentJson open = stored();
        EXPECT_EQ(open["state"], "capturing");
        EXPECT_EQ(open["revision"], 5);
        EXPECT_EQ(app_->capture_running, 1);
    };
    AgentJson result = capture();
    EXPECT_EQ(result, (AgentJson{{"delivered", false}, {"draftId", kDraft}, {"revision", 6}, {"state", "captured"}}));
    EXPECT_EQ(g_fake.hint, L"hint-en");
    const std::string path = agent_utf8_from_wide(g_fake.file.c_str());
    AgentJson d = stored();
    EXPECT_EQ(d["state"], "draft");
    EXPECT_EQ(d["revision"], 6);
    // The new path goes after the existing attachment, and the order of the list is part of the
    // expectation.
    EXPECT_EQ(d["paths"], (AgentJson{"C:\\a.txt", path}));
    EXPECT_EQ(d["ownedCaptures"], AgentJson{path});
    for (const char *member : {"preparedReference", "preparedId", "prepared", "recipientKey", "conversationEpoch"})
        EXPECT_FALSE(d.contains(member)) << member;
    EXPECT_EQ(d["text"], "hi");
    EXPECT_EQ(reference(), "released");
    EXPECT_EQ(g_fake.forgotten, std::vector<std::wstring>{g_fake.file});
    EXPECT_TRUE(g_fake.discarded.empty());
    EXPECT_TRUE(exists(g_fake.file)) << "the draft owns the file now";
    EXPECT_EQ(app_->capture_running, 0);

    // a second capture appends to the existing list of owned captures
    g_fake.during = nullptr;
    g_fake.file = dir_.path() + L"\\shot2.png";
    // The first capture moved the draft from 4 to 6, so 6 is now the expected revision. The paths
    // then are a.txt, shot.png and shot2.png, of which the last two are owned.
    AgentJson again = agent_capture_into_draft(runtime_, args(6), kDraft);
    EXPECT_EQ(again["state"], "captured");
    EXPECT_EQ(stored()["ownedCaptures"].size(), 2u);
    EXPECT_EQ(stored()["paths"].size(), 3u);
}

TEST_F(AgentCapture, CancelledOrFailedSelectionRestoresTheDraftTwoRevisionsUp)
{
    struct Case {
        const char *name;
        int answer;
        bool stop;
        AgentJson want;
    } cases[] = {
        {"Esc", 0, false, {{"delivered", false}, {"draftId", kDraft}, {"revision", 6}, {"state", "cancelled"}}},
        {"selection failed", -1, false,
         {{"draftId", kDraft},
          {"revision", 6},
          {"error", {{"code", "capture_failed"}, {"message", "The native selector could not capture a region"}}}}},
        {"runtime stopped during a selected region", 1, true,
         {{"delivered", false}, {"draftId", kDraft}, {"revision", 6}, {"state", "cancelled"}}},
    };
    // Each turn rewrites the draft and the reference row. `forgotten` is deliberately not cleared:
    // it must stay empty through all the cases.
    for (const Case &c : cases) {
        put_draft(prepared());
        ASSERT_EQ(store_metadata_put(app_->store, kReference, "sealed-snapshot", 15), 1);
        g_fake.answer = c.answer;
        g_fake.discarded.clear();
        g_fake.during = [&] {
            if (c.stop) agent_runtime_stop(runtime_);
        };
        EXPECT_EQ(capture(), c.want) << c.name;
        // Only the revision may differ from the prepared draft: 4, plus one for opening the
        // selection, plus one for restoring, gives 6.
        AgentJson want_draft = prepared();
        want_draft["revision"] = 6;
        EXPECT_EQ(stored(), want_draft) << c.name << ": the preparation is kept";
        EXPECT_EQ(reference(), "sealed-snapshot") << c.name;
        EXPECT_TRUE(g_fake.forgotten.empty()) << c.name;
        EXPECT_FALSE(exists(g_fake.file)) << c.name << ": no file is kept";
        // Only the stopped case has a file to drop, since fake_select creates none for the answers
        // 0 and -1.
        if (c.answer == 1) {
            EXPECT_EQ(g_fake.discarded, std::vector<std::wstring>{g_fake.file}) << c.name;
        }
        EXPECT_EQ(app_->capture_running, 0) << c.name;
        // The next case and the teardown expect a running runtime, so the stop made inside the
        // hook is undone here.
        if (c.stop) agent_runtime_start(runtime_);
    }
}

TEST_F(AgentCapture, RefusalsLeaveTheDraftAndOpenNoSelection)
{
    struct Case {
        const char *name;
        // Receives the fixture as an argument because the table's lambdas capture nothing; it runs
        // after the standard draft is written and may overwrite it.
        std::function<void(AgentCapture *)> arrange;
        AgentJson arguments;
        const char *code, *message;
    } cases[] = {
        {"no main window", [](AgentCapture *t) { t->app_->main_window = NULL; }, args(), "needs_interaction",
         "Close the current dialog and use the interactive app desktop"},
        {"main window disabled", [](AgentCapture *t) { EnableWindow(t->window_, FALSE); }, args(), "needs_interaction",
         "Close the current dialog and use the interactive app desktop"},
        {"capture in progress", [](AgentCapture *t) { t->app_->capture_running = 1; }, args(), "needs_interaction",
         "Close the current dialog and use the interactive app desktop"},
        {"no desktop registered", [](AgentCapture *) { agent_capture_set_desktop(nullptr); }, args(),
         "needs_interaction", "Close the current dialog and use the interactive app desktop"},
        {"locked workstation", [](AgentCapture *) { g_fake.readable = 0; }, args(), "needs_interaction",
         "Unlock the current interactive desktop before capture"},
        {"no draft row", [](AgentCapture *t) { t->draft_id_ = "61000000-0000-4000-8000-000000000009"; }, args(),
         "draft_not_found", "No draft has this ID"},
        {"another client", [](AgentCapture *) {}, args(4, "other"), "draft_owner_mismatch",
         "This draft belongs to another client"},
        {"old revision", [](AgentCapture *) {}, args(3), "revision_conflict", "Read the current draft revision"},
        {"capturing", [](AgentCapture *t) { AgentJson d = draft(); d["state"] = "capturing"; t->put_draft(d); }, args(),
         "draft_busy", "Wait for this draft's current operation"},
        {"sent", [](AgentCapture *t) { AgentJson d = draft(); d["state"] = "sent"; t->put_draft(d); }, args(),
         "draft_busy", "Wait for this draft's current operation"},
        {"64 paths",
         [](AgentCapture *t) {
             AgentJson d = draft();
             d["paths"] = AgentJson::array();
             for (int i = 0; i < 64; ++i) d["paths"].push_back("C:\\f" + std::to_string(i));
             t->put_draft(d);
         },
         args(), "resource_limit", "Create a new draft or remove an attachment"},
        {"revision limit",
         [](AgentCapture *t) { AgentJson d = draft(); d["revision"] = 2147483645; t->put_draft(d); },
         args(2147483645), "resource_limit", "Create a new draft or remove an attachment"},
    };
    for (const Case &c : cases) {
        put_draft(draft());
        c.arrange(this);
        // Taken after the arrangement, so the comparison shows that the refusal itself wrote
        // nothing, not even a new revision. For the missing draft it still checks the untouched
        // row of kDraft.
        AgentJson before = stored();
        EXPECT_EQ(capture(c.arguments), agent_make_error(c.code, c.message)) << c.name;
        EXPECT_EQ(stored(), before) << c.name;
        EXPECT_EQ(g_fake.selections, 0) << c.name;
        // undo the arrangement
        app_->main_window = window_;
        EnableWindow(window_, TRUE);
        // A refusal must not clear a flag set by somebody else: in the "capture in progress" case
        // it stays 1, in the others it stays 0.
        EXPECT_EQ(app_->capture_running, std::string(c.name) == "capture in progress" ? 1 : 0) << c.name;
        app_->capture_running = 0;
        draft_id_ = kDraft;
        g_fake.readable = 1;
        agent_capture_set_desktop(&kFakeDesktop);
    }
    // exactly 63 paths and revision 2,147,483,644 still take one more
    AgentJson d = draft();
    d["paths"] = AgentJson::array();
    for (int i = 0; i < 63; ++i) d["paths"].push_back("C:\\f" + std::to_string(i));
    // A capture adds two revisions, so this ends at 2147483646. The refused 2147483645 would have
    // ended at 2147483647, the largest signed 32-bit value.
    d["revision"] = 2147483644;
    put_draft(d);
    g_fake.answer = 1;
    EXPECT_EQ(capture(args(2147483644))["state"], "captured");
    EXPECT_EQ(stored()["paths"].size(), 64u);
}

TEST_F(AgentCapture, ThrownFailureKeepsCapturingButClearsTheFlagAndTheFile)
{
    g_fake.answer = 1;
    // a restart of the runtime during the selection rewrites the draft
    g_fake.during = [&] {
        // The row still has revision 5, but its state is no longer "capturing". The commit must
        // notice this and throw instead of overwriting the newer state.
        AgentJson d = stored();
        d["state"] = "failed";
        put_draft(d);
    };
    try {
        capture();
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error &failure) {
        EXPECT_STREQ(failure.what(), "Screenshot lost draft revision");
    }
    EXPECT_EQ(app_->capture_running, 0);
    // fake_select created the file after the hook had run, so its absence shows that the exception
    // path discarded it.
    EXPECT_FALSE(exists(g_fake.file));
    EXPECT_EQ(stored()["state"], "failed");
    // The throw must not leave a transaction open, or the later writes in this test would run
    // inside it.
    EXPECT_EQ(app_->store->in_transaction, 0u);

    // a set that is not one temporary file
    put_draft(draft());
    g_fake.during = nullptr;
    static int (*const many)(HWND, const wchar_t *, AttachmentSet *) = [](HWND w, const wchar_t *h, AttachmentSet *out) {
        int r = fake_select(w, h, out);
        // Without the temporary mark the set is refused as a source, and fake_discard leaves its
        // file alone, so this part does not check the file.
        out->temporary = 0;
        return r;
    };
    // The table is registered by address and lives on this stack frame, so the static one must be
    // put back before the test returns.
    AgentCaptureDesktop odd = kFakeDesktop;
    odd.select_region = many;
    agent_capture_set_desktop(&odd);
    try {
        capture();
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error &failure) {
        EXPECT_STREQ(failure.what(), "Invalid screenshot source");
    }
    EXPECT_EQ(stored()["state"], "capturing") << "left for the next start of the runtime";
    EXPECT_EQ(app_->capture_running, 0);
    agent_capture_set_desktop(&kFakeDesktop);
    // Opening the selection left revision 5. Passing 5 rules out a revision conflict, so the
    // refusal comes from the "capturing" state alone.
    EXPECT_EQ(capture(args(5))["error"]["code"], "draft_busy");
    // the next start turns it into "failed"
    agent_metadata_write_json(app_->store, "xp-agent-drafts-v1-index", AgentJson{kDraft});
    // put_draft writes only the draft's own row, so the index naming it was written by hand before
    // this restart.
    agent_runtime_stop(runtime_);
    agent_runtime_start(runtime_);
    EXPECT_EQ(stored()["state"], "failed");
}

TEST_F(AgentCapture, ToolDefersToTheOwnerAndReplaysTheStoredResult)
{
    AgentJson bad = args();
    bad["draftId"] = "00000000-0000-0000-0000-000000000000";  // not a draft id: refused before admission
    EXPECT_EQ(call("quorvesti_screenshot_capture", bad)["error"]["code"], "invalid_arguments");
    // The refused call left no stored request, which is why "cap-1" can be used again below.
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "cap-1"}})["error"]["code"], "request_not_found");

    g_fake.answer = 1;
    AgentJson first = result("quorvesti_screenshot_capture", args());
    EXPECT_EQ(first, (AgentJson{{"requestId", "cap-1"}, {"state", "waiting_for_ui"}}));
    // Between admission and the owner's run the stored result is provisional: the outcome is
    // unknown until the job has finished.
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "cap-1"}})["state"], "outcome_unknown");
    EXPECT_EQ(g_fake.selections, 0) << "nothing runs on the pipe thread";
    agent_run_owner_jobs(app_);
    EXPECT_EQ(g_fake.selections, 1);
    AgentJson final_result = result("quorvesti_request_get", {{"requestId", "cap-1"}});
    EXPECT_EQ(final_result, (AgentJson{{"delivered", false}, {"draftId", kDraft}, {"requestId", "cap-1"}, {"revision", 6},
                                       {"state", "captured"}}));
    // The arguments still name revision 4 while the draft is at 6. A real second run would be a
    // conflict, so an equal answer proves the replay.
    EXPECT_EQ(result("quorvesti_screenshot_capture", args()), final_result);
    agent_run_owner_jobs(app_);
    EXPECT_EQ(g_fake.selections, 1) << "a replay opens no second selection";

    // a second capture queued while the first selection is open answers needs_interaction
    AgentJson second = args(6);
    second["requestId"] = "cap-2";
    AgentJson third = args(6);
    third["requestId"] = "cap-3";
    // cap-3 is queued from inside cap-2's selection, as a pipe thread would, and the UI thread's
    // queue runs again inside it while the main window is disabled, as the real selection does
    ASSERT_EQ(result("quorvesti_screenshot_capture", second)["state"], "waiting_for_ui");
    // The hook runs for each selection that opens. The flag keeps it from queueing cap-3 again
    // should a nested selection open by mistake.
    bool queued = false;
    g_fake.during = [&] {
        if (queued) return;
        queued = true;
        EnableWindow(window_, FALSE);
        EXPECT_EQ(result("quorvesti_screenshot_capture", third)["state"], "waiting_for_ui");
        // Runs cap-3 to its end while cap-2 is still waiting for its selection, so cap-3 has its
        // stored refusal before cap-2 has a result.
        agent_run_owner_jobs(app_);
        EnableWindow(window_, TRUE);
    };
    agent_run_owner_jobs(app_);
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "cap-2"}})["state"], "captured");
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "cap-3"}})["error"]["code"], "needs_interaction");
    // One selection for cap-1 and one for cap-2; cap-3 was refused without opening any.
    EXPECT_EQ(g_fake.selections, 2);
}

}  // namespace

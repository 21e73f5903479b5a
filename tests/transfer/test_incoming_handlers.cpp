// The receiving side's handlers on a private store: the manifest rules, accept into staging
// with unique names and the free-space check, the decision claim, reject, cancel and the end
// of the control session.
#include "incoming_fixture.h"

#include <stdio.h>

#include <thread>

#include "app/app_events.h"
#include "lock_probe.h"
#include "secure/uuid_random.h"
#include "store/store_db.h"

namespace {

uint8_t g_free_short;
int short_free_bytes(const wchar_t *, uint64_t *out)
{
    *out = g_free_short;
    return 1;
}

class IncomingHandlers : public IncomingFixture {
protected:
    uint8_t id[16];
    void SetUp() override
    {
        IncomingFixture::SetUp();
        uuid_generate_v4(receiver.app, id);
    }
    std::wstring staging_of()
    {
        char text[37];
        uuid_format_text(id, text);
        std::wstring w(text, text + 36);
        return destination.path() + L"\\.quorvesti-staging\\" + w + L".partial";
    }
};

TEST_F(IncomingHandlers, CompleteManifestIsOfferedAndAcceptLandsUnderFreeNames)
{
    ASSERT_TRUE(write_plain_file(destination.file(L"report.pdf"), "old"));
    ASSERT_TRUE(CreateDirectoryW(destination.file(L"Photos").c_str(), nullptr));
    offer(id, {{"report.pdf", false, "new"}, {"photos", true, ""}, {"Photos/a.jpg", false, "jpg"}, {".profile", false, "p"}}, 3);
    ASSERT_EQ(state(), INCOMING_OFFERED);
    // one record per entry without "/", status offered
    int records = 0;
    for (uint32_t i = 0; i < receiver.app->history_count; ++i)
        if (memcmp(history_at(receiver.app, i)->id, id, 16) == 0) {
            ++records;
            EXPECT_EQ(history_at(receiver.app, i)->transfer_status, (uint32_t)TRANSFER_STATUS_OFFERED);
        }
    EXPECT_EQ(records, 3);
    ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    EXPECT_EQ(state(), INCOMING_ACCEPTED);
    EXPECT_STREQ(incoming()->top_level[0].final_name, L"report (1).pdf");
    EXPECT_STREQ(incoming()->top_level[1].final_name, L"photos (1)");   // "Photos" is taken, whatever the case
    EXPECT_STREQ(incoming()->top_level[2].final_name, L".profile");
    DWORD root = GetFileAttributesW(destination.file(L".quorvesti-staging").c_str());
    ASSERT_NE(root, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(root & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(exists(staging_of() + L"\\photos"));
    ASSERT_EQ(sent_json().size(), 1u);
    EXPECT_NE(sent_json()[0].find("\"decision\":\"accept\",\"transfer_token\":\""), std::string::npos);
    char offer_text[37];
    uuid_format_text(last_offer_id, offer_text);
    EXPECT_NE(sent_json()[0].find(std::string("\"correlation_id\":\"") + offer_text), std::string::npos);
    // a second decision finds the transfer claimed
    EXPECT_FALSE(transfer_accept_offer(receiver.app, id, receiver.dir.path().c_str()));
    EXPECT_FALSE(transfer_reject_offer(receiver.app, id));
    EXPECT_EQ(std::wstring(incoming()->destination), destination.path());
    EXPECT_NE(log().find("reject-transfer-invalid-state"), std::string::npos);
}

TEST_F(IncomingHandlers, ManifestFaultsFailTheTransfer)
{
    struct Case {
        const char *what;
        std::vector<Entry> entries;
        uint32_t top;
        int64_t total_delta;
    };
    const Case cases[] = {
        {"total one byte off", {{"a.txt", false, "abc"}}, 1, 1},
        {"two top-level items declared as one", {{"a", false, "1"}, {"b", false, "2"}}, 1, 0},
        {"a file containing an entry", {{"a", false, "1"}, {"a/b", false, "2"}}, 1, 0},
        {"the same path in two cases", {{"A", true, ""}, {"A/b", false, "1"}, {"a/B", false, "2"}}, 1, 0},
        {"a repeat several entries after the first",
         {{"d", true, ""}, {"d/x", false, "1"}, {"d/y", false, "2"}, {"d/z", true, ""}, {"d/x", false, "3"}}, 1, 0},
        {"a repeat of a folder", {{"d", true, ""}, {"d/e", true, ""}, {"d/f", false, "1"}, {"D/E", true, ""}}, 1, 0},
        {"a repeat differing in the case of a letter beyond ASCII",
         {{"d", true, ""}, {"d/\xc3\xa9t\xc3\xa9.txt", false, "1"}, {"D/\xc3\x89T\xc3\x89.TXT", false, "2"}}, 1, 0},
        {"a path breaking the rules", {{"d", true, ""}, {"d/../x", false, "1"}}, 1, 0},
        {"a reserved device name", {{"con.txt", false, "1"}}, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uuid_generate_v4(receiver.app, id);
        offer(id, c.entries, c.top, c.total_delta);
        ASSERT_NE(incoming(), nullptr);
        EXPECT_TRUE(memcmp(incoming()->transfer_id, id, 16) == 0);
        EXPECT_EQ(state(), INCOMING_FAILED);
    }
    // and a failed transfer lets the next offer in
    uuid_generate_v4(receiver.app, id);
    offer(id, {{"ok.txt", false, "fine"}}, 1);
    EXPECT_EQ(state(), INCOMING_OFFERED);
}

// Paths that share all but one unit, its order or its accent are different entries.
TEST_F(IncomingHandlers, NearlyEqualPathsAreDifferentEntries)
{
    const std::vector<Entry> entries = {
        {"d", true, ""},          {"d/ab", false, "1"},       {"d/ba", false, "2"},
        {"d/a", false, "3"},      {"d/a.txt", false, "4"},    {"d/e", false, "5"},
        {"d/\xc3\xa9", false, "6"}, {"d/sub", true, ""},       {"d/sub/ab", false, "7"},
        {"d/sub/a b", false, "8"}, {"d/ab2", false, "9"},     {"d/2ab", false, "10"},
    };
    offer(id, entries, 1);
    EXPECT_EQ(state(), INCOMING_OFFERED);
    ASSERT_NE(incoming(), nullptr);
    EXPECT_EQ(incoming()->received_entries, (uint32_t)entries.size());
}

TEST_F(IncomingHandlers, OffersThatAreMalformedOrForeignAreIgnored)
{
    std::string good = offer_json(id, 1, 1, 0);
    struct Case {
        const char *what;
        std::string json;
    };
    std::string bad_id = good;
    size_t at = bad_id.find("\"id\":\"") + 6;
    bad_id.replace(at, 36, "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz");
    const Case cases[] = {
        {"offer id not a UUID", bad_id},
        {"entry_count 0", offer_json(id, 0, 1, 0)},
        {"entry_count 4,097", offer_json(id, 4097, 1, 0)},
        {"top level above entries", offer_json(id, 2, 3, 0)},
        {"sender is another peer", offer_json(id, 1, 1, 0, &third)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        deliver(session, "TRANSFER_OFFER", c.json);
        EXPECT_EQ(incoming(), nullptr);
    }
    EXPECT_TRUE(sent_json().empty());
    // the largest offer is taken
    deliver(session, "TRANSFER_OFFER", offer_json(id, 4096, 1024, 0));
    EXPECT_EQ(state(), INCOMING_RECEIVING_MANIFEST);
}

TEST_F(IncomingHandlers, SecondOfferWaitsAndAStuckManifestEndsWithItsSession)
{
    deliver(session, "TRANSFER_OFFER", offer_json(id, 2, 1, 0));
    ASSERT_EQ(state(), INCOMING_RECEIVING_MANIFEST);
    uint8_t second[16];
    uuid_generate_v4(receiver.app, second);
    deliver(other_session, "TRANSFER_OFFER", offer_json(second, 1, 1, 0, &third));
    EXPECT_TRUE(memcmp(incoming()->transfer_id, id, 16) == 0);
    // another peer's session ending changes nothing; its own ends the manifest
    transfer_fail_for_session(other_session);
    EXPECT_EQ(state(), INCOMING_RECEIVING_MANIFEST);
    transfer_fail_for_session(session);
    EXPECT_EQ(state(), INCOMING_FAILED);
    deliver(other_session, "TRANSFER_OFFER", offer_json(second, 1, 1, 0, &third));
    EXPECT_TRUE(memcmp(incoming()->transfer_id, second, 16) == 0);
}

TEST_F(IncomingHandlers, OfferedTransferFailsWhenItsSessionEnds)
{
    offer(id, {{"a.txt", false, "a"}}, 1);
    ASSERT_EQ(state(), INCOMING_OFFERED);
    transfer_fail_for_session(session);
    EXPECT_EQ(state(), INCOMING_FAILED);
    for (uint32_t i = 0; i < receiver.app->history_count; ++i) {
        if (memcmp(history_at(receiver.app, i)->id, id, 16) == 0) {
            EXPECT_EQ(history_at(receiver.app, i)->transfer_status, (uint32_t)TRANSFER_STATUS_FAILED);
        }
    }
}

TEST_F(IncomingHandlers, AcceptedTransferOutlivesItsSessionAndDeepStagingIsRefused)
{
    offer(id, {{"a.txt", false, "a"}}, 1);
    ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    transfer_fail_for_session(session);   // the data connection carries it from here
    EXPECT_EQ(state(), INCOMING_ACCEPTED);
    ASSERT_TRUE(transfer_cancel(receiver.app, id));

    // folders whose staged form passes 259 characters make the accept fail, and it may be tried again
    uuid_generate_v4(receiver.app, id);
    std::string deep = "d";
    while (deep.size() < 240) deep += "/abcdefghij";
    offer(id, {{"d", true, ""}, {deep, true, ""}}, 1);
    ASSERT_EQ(state(), INCOMING_OFFERED);
    EXPECT_FALSE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    EXPECT_EQ(state(), INCOMING_OFFERED);
    EXPECT_EQ(incoming()->staging[0], 0);
    EXPECT_FALSE(exists(staging_of()));
}

TEST_F(IncomingHandlers, AcceptRefusedWithoutSpaceOrSessionAndTheOfferStays)
{
    offer(id, {{"big.bin", false, std::string(200, 'x')}}, 1);
    ASSERT_EQ(state(), INCOMING_OFFERED);
    IncomingCalls calls;
    memset(&calls, 0, sizeof(calls));
    calls.send_json = capture_send;
    calls.free_bytes = short_free_bytes;
    g_free_short = 199;   // one byte short
    transfer_incoming_set_calls(&calls);
    EXPECT_FALSE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    EXPECT_EQ(state(), INCOMING_OFFERED);
    EXPECT_FALSE(exists(destination.file(L".quorvesti-staging")));
    EXPECT_FALSE(transfer_accept_offer(receiver.app, id, destination.file(L"missing").c_str()));
    EXPECT_EQ(state(), INCOMING_OFFERED);
    g_free_short = 200;
    InterlockedExchange(&session->alive, 0);
    EXPECT_FALSE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    EXPECT_EQ(state(), INCOMING_OFFERED);
    InterlockedExchange(&session->alive, 1);
    EXPECT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    EXPECT_EQ(session->references, 0);   // every borrowed reference went back
}

TEST_F(IncomingHandlers, AcceptClearsTheStagingAKilledReceiverLeftOfTheSameTransfer)
{
    // what a process killed mid-transfer leaves: the staging root, this transfer's folder and a
    // hidden half-written file
    ASSERT_TRUE(path_create_tree(staging_of().c_str()));
    std::wstring half = staging_of() + L"\\a.txt";
    ASSERT_TRUE(write_plain_file(half, "half"));
    SetFileAttributesW(half.c_str(), FILE_ATTRIBUTE_HIDDEN);
    offer(id, {{"a.txt", false, "whole"}, {"d", true, ""}}, 2);
    ASSERT_EQ(state(), INCOMING_OFFERED);
    ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    EXPECT_EQ(state(), INCOMING_ACCEPTED);
    EXPECT_FALSE(exists(half));
    EXPECT_TRUE(exists(staging_of() + L"\\d"));
    EXPECT_EQ(std::wstring(incoming()->staging), staging_of());
    ASSERT_TRUE(transfer_cancel(receiver.app, id));
    EXPECT_FALSE(exists(staging_of()));

    // a file in the folder's place is not ours to remove: the accept is refused, the offer stays
    uuid_generate_v4(receiver.app, id);
    ASSERT_TRUE(write_plain_file(staging_of(), "not a folder"));
    offer(id, {{"b.txt", false, "b"}}, 1);
    ASSERT_EQ(state(), INCOMING_OFFERED);
    EXPECT_FALSE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    EXPECT_EQ(state(), INCOMING_OFFERED);
    DWORD kept = GetFileAttributesW(staging_of().c_str());
    EXPECT_TRUE(kept != INVALID_FILE_ATTRIBUTES && !(kept & FILE_ATTRIBUTE_DIRECTORY));
}

TEST_F(IncomingHandlers, RejectAnswersAndRecordsRejected)
{
    offer(id, {{"a.txt", false, "a"}}, 1);
    EXPECT_FALSE(transfer_reject_offer(receiver.app, session->channel.handshake_hash));
    EXPECT_NE(log().find("reject-transfer-id-mismatch"), std::string::npos);
    ASSERT_TRUE(transfer_reject_offer(receiver.app, id));
    EXPECT_EQ(state(), INCOMING_REJECTED);
    ASSERT_EQ(sent_json().size(), 1u);
    EXPECT_NE(sent_json()[0].find("\"decision\":\"reject\",\"reason\":\"rejected\""), std::string::npos);
}

TEST_F(IncomingHandlers, CancelComesOnlyFromTheTransfersPeerAndRemovesStaging)
{
    offer(id, {{"d", true, ""}, {"d/a.txt", false, "a"}}, 1);
    ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    ASSERT_TRUE(exists(staging_of()));
    char tail[64];
    ASSERT_TRUE(transfer_tail_cancel(tail, sizeof(tail)));
    // the same transfer id from another peer's session is not theirs to end
    deliver(other_session, "CANCEL", message("CANCEL", id, tail, &third));
    EXPECT_EQ(state(), INCOMING_ACCEPTED);
    deliver(session, "CANCEL", message("CANCEL", id, "", nullptr));   // no reason: ignored
    EXPECT_EQ(state(), INCOMING_ACCEPTED);
    deliver(session, "CANCEL", message("CANCEL", id, tail));
    EXPECT_EQ(state(), INCOMING_CANCELLED);
    EXPECT_FALSE(exists(staging_of()));
    EXPECT_FALSE(transfer_abort_by_id(receiver.app, id));   // final already
}

// A sender whose data connection was refused before it proved itself holds its batch and
// offers it again later: the accept left waiting gives way to the new offer.
TEST_F(IncomingHandlers, AnAcceptedTransferOfferedAgainGivesWayUnlessItsDataArrived)
{
    offer(id, {{"d", true, ""}, {"d/a.txt", false, "a"}}, 1);
    ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    ASSERT_TRUE(exists(staging_of()));
    IncomingTransfer *first = incoming();
    deliver(other_session, "TRANSFER_OFFER", offer_json(id, 2, 1, 1, &third));
    ASSERT_EQ(incoming(), first) << "another peer cannot replace it";
    ASSERT_EQ(state(), INCOMING_ACCEPTED);
    offer(id, {{"d", true, ""}, {"d/a.txt", false, "a"}}, 1);
    ASSERT_NE(incoming(), first);
    EXPECT_EQ(state(), INCOMING_OFFERED);
    EXPECT_FALSE(exists(staging_of())) << "the old attempt's staging is gone";
    ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    EXPECT_TRUE(exists(staging_of()));

    // once a data connection proved itself, the transfer runs on and the offer is dropped
    InterlockedExchange(&incoming()->data_hello_accepted, 1);
    IncomingTransfer *running = incoming();
    deliver(session, "TRANSFER_OFFER", offer_json(id, 2, 1, 1));
    EXPECT_EQ(incoming(), running);
    EXPECT_EQ(state(), INCOMING_ACCEPTED);
    EXPECT_TRUE(exists(staging_of()));
}

// The peer's cancel and this side's data thread race: a progress report that comes after the
// cancel, or a failure on the connection the cancel closed, ends as cancelled all the same.
TEST_F(IncomingHandlers, ACancelRacingTheDataThreadEndsCancelled)
{
    auto statuses = [&] {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < receiver.app->history_count; ++i)
            if (memcmp(history_at(receiver.app, i)->id, id, 16) == 0) out.push_back(history_at(receiver.app, i)->transfer_status);
        return out;
    };
    char tail[64];
    ASSERT_TRUE(transfer_tail_cancel(tail, sizeof(tail)));
    offer(id, {{"a.txt", false, "a"}}, 1);
    ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    deliver(session, "CANCEL", message("CANCEL", id, tail));
    ASSERT_EQ(state(), INCOMING_CANCELLED);
    EXPECT_TRUE(transfer_incoming_update(incoming(), INCOMING_ACCEPTED, 1, nullptr));   // a chunk written just before
    EXPECT_EQ(statuses(), std::vector<uint32_t>{(uint32_t)TRANSFER_STATUS_CANCELLED});

    uuid_generate_v4(receiver.app, id);
    offer(id, {{"b.txt", false, "b"}}, 1);
    ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
    transfer_incoming_mark_failed(incoming());   // the data connection ended before the CANCEL came
    ASSERT_EQ(statuses(), std::vector<uint32_t>{(uint32_t)TRANSFER_STATUS_FAILED});
    deliver(other_session, "CANCEL", message("CANCEL", id, tail, &third));
    EXPECT_EQ(state(), INCOMING_FAILED) << "another peer's CANCEL changes nothing";
    deliver(session, "CANCEL", message("CANCEL", id, tail));
    EXPECT_EQ(state(), INCOMING_CANCELLED);
    EXPECT_EQ(statuses(), std::vector<uint32_t>{(uint32_t)TRANSFER_STATUS_CANCELLED});
    EXPECT_FALSE(transfer_cancel(receiver.app, id)) << "final: a local cancel finds nothing";
}

TEST_F(IncomingHandlers, LocalCancelTellsThePeerAndResetEndsEverything)
{
    offer(id, {{"a.txt", false, "a"}}, 1);
    sent_json().clear();
    ASSERT_TRUE(transfer_cancel(receiver.app, id));
    EXPECT_EQ(state(), INCOMING_CANCELLED);
    ASSERT_EQ(sent_json().size(), 1u);
    EXPECT_NE(sent_json()[0].find("\"type\":\"CANCEL\""), std::string::npos);
    EXPECT_NE(sent_json()[0].find("\"reason\":\"cancelled\""), std::string::npos);
    EXPECT_EQ(session->references, 0);
    EXPECT_FALSE(transfer_cancel(receiver.app, id));

    uuid_generate_v4(receiver.app, id);
    offer(id, {{"b.txt", false, "b"}}, 1);
    ASSERT_EQ(state(), INCOMING_OFFERED);
    int32_t generation = receiver.app->peers[0].endpoint_generation;
    session_reset_peer(receiver.app, 0);
    EXPECT_EQ(state(), INCOMING_CANCELLED);
    EXPECT_EQ(receiver.app->peers[0].endpoint_generation, generation + 1);
    EXPECT_EQ(receiver.app->peers[0].current_session, nullptr);
}

// A new offer from the same peer that arrives while a cancel stands between its state change
// and its report. The cancelled record is final and so replaceable, but the cancel still
// reports through it: the offer may free it only after that.
struct CancelRace {
    std::string offer_json;
    ControlSession *session = nullptr;
    IncomingTransfer *cancelled = nullptr;
    IncomingTransfer *current_after = nullptr;
    int probe = -2;
    int fired = 0;
    volatile LONG offer_done = 0;
    std::thread thread;
};
CancelRace *g_race;

void offer_while_cancelling(AppState *app, const uint8_t transfer_id[16])
{
    CancelRace *r = g_race;
    if (r == nullptr || r->fired++ != 0) return;
    r->cancelled = app->incoming_transfer;
    r->thread = std::thread([r] {
        WireFrame f = {&r->offer_json[0], (uint32_t)r->offer_json.size(), nullptr, 0};
        transfer_handle_offer(r->session, &f);
        InterlockedExchange(&r->offer_done, 1);
    });
    // the offer either completes here (and has freed the record) or waits for the cancel's lock
    r->probe = lock_probe_wait(&app->lock, &r->offer_done, 30000);
    r->current_after = app->incoming_transfer;
    if (r->probe == LOCK_PROBE_DONE && r->current_after != r->cancelled) {
        // the cancel would go on to report through the freed record: end before it does
        ADD_FAILURE() << "the offer freed the record the cancel still reports through";
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
}

TEST_F(IncomingHandlers, AnOfferRacingACancelReplacesTheRecordOnlyAfterItsReport)
{
    struct Case {
        const char *what;
        bool accepted;      // with a staging folder to delete
        bool by_peer;       // the peer's CANCEL rather than the user's
    };
    const Case cases[] = {
        {"user cancels an offered transfer", false, false},
        {"user cancels an accepted transfer", true, false},
        {"the peer cancels an accepted transfer", true, true},
    };
    char tail[64];
    ASSERT_TRUE(transfer_tail_cancel(tail, sizeof(tail)));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uuid_generate_v4(receiver.app, id);
        offer(id, {{"a.txt", false, "a"}}, 1);
        ASSERT_EQ(state(), INCOMING_OFFERED);
        if (c.accepted) {
            ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
            ASSERT_TRUE(exists(staging_of()));
        }
        uint8_t next[16];
        uuid_generate_v4(receiver.app, next);
        CancelRace race;
        race.offer_json = offer_json(next, 1, 1, 1);
        race.session = session;
        g_race = &race;
        IncomingCalls calls;
        memset(&calls, 0, sizeof(calls));
        calls.send_json = capture_send;
        calls.cancel_marked = offer_while_cancelling;
        transfer_incoming_set_calls(&calls);
        sent_json().clear();
        if (c.by_peer)
            deliver(session, "CANCEL", message("CANCEL", id, tail));
        else
            EXPECT_TRUE(transfer_cancel(receiver.app, id));
        if (race.thread.joinable()) race.thread.join();
        g_race = nullptr;
        calls.cancel_marked = nullptr;
        transfer_incoming_set_calls(&calls);
        ASSERT_EQ(race.fired, 1);
        EXPECT_EQ(race.current_after, race.cancelled) << "the offer freed the record the cancel still reports through";
        EXPECT_EQ(race.probe, LOCK_PROBE_WAITER) << "the offer did not wait for the cancel's report";
        // the report reached the cancelled transfer's records, and the offer took the slot after it
        int records = 0;
        for (uint32_t i = 0; i < receiver.app->history_count; ++i)
            if (memcmp(history_at(receiver.app, i)->id, id, 16) == 0) {
                ++records;
                EXPECT_EQ(history_at(receiver.app, i)->transfer_status, (uint32_t)TRANSFER_STATUS_CANCELLED);
            }
        EXPECT_EQ(records, 1);
        ASSERT_NE(incoming(), nullptr);
        EXPECT_EQ(memcmp(incoming()->transfer_id, next, 16), 0);
        EXPECT_EQ(state(), INCOMING_RECEIVING_MANIFEST);
        EXPECT_FALSE(exists(staging_of()));
        EXPECT_EQ(sent_json().size(), c.by_peer ? 0u : 1u);
        // the new manifest ends with its session's end, which leaves the slot free for the next case
        transfer_fail_for_session(session);
        ASSERT_EQ(state(), INCOMING_FAILED);
    }
}

TEST_F(IncomingHandlers, RepeatOfACommittedTransferIsAnsweredAlreadyReceived)
{
    offer(id, {{"a.txt", false, "a"}}, 1);
    // as after a commit: the stored record says completed
    incoming()->state = INCOMING_ACCEPTED;
    ASSERT_TRUE(transfer_incoming_update(incoming(), INCOMING_COMMITTED, 1, nullptr));
    incoming()->state = INCOMING_COMMITTED;
    sent_json().clear();
    deliver(session, "TRANSFER_OFFER", offer_json(id, 1, 1, 1));
    ASSERT_EQ(sent_json().size(), 1u);
    EXPECT_NE(sent_json()[0].find("\"reason\":\"already_received\""), std::string::npos);
    char offer_text[37];
    uuid_format_text(last_offer_id, offer_text);
    EXPECT_NE(sent_json()[0].find(std::string("\"correlation_id\":\"") + offer_text), std::string::npos);
    EXPECT_EQ(state(), INCOMING_COMMITTED);
}

LONG g_progress_notices;
int count_progress(AppState *)
{
    InterlockedIncrement(&g_progress_notices);
    return 0;   // as if the post failed: the flag stays free for the next notice
}

// The file change counter of the database header: every committed write transaction moves it.
uint32_t file_change_counter(const std::wstring &db)
{
    std::string header = read_file(db).substr(0, 28);
    if (header.size() != 28) return 0;
    const uint8_t *h = (const uint8_t *)header.data();
    return (uint32_t)h[24] << 24 | (uint32_t)h[25] << 16 | (uint32_t)h[26] << 8 | h[27];
}

// Chunks move the record's done bytes in memory, where the window reads them, and a save writes
// nothing for them; the end of a transfer, completed or failed, is written at once.
TEST_F(IncomingHandlers, ProgressStaysInMemoryAndTheEndIsWritten)
{
    AppState *app = receiver.app;
    const std::wstring db = receiver.dir.file(L"history-xp-v2.sqlite");
    auto cached = [&]() -> int {
        for (uint32_t i = 0; i < app->history_count; ++i)
            if (history_at(app, i)->kind == HISTORY_KIND_TRANSFER && memcmp(history_at(app, i)->id, id, 16) == 0)
                return (int)i;
        return -1;
    };
    auto stored = [&](HistoryRecord *out) {
        int i = cached();
        StoredRecord row;
        memset(&row, 0, sizeof(row));
        int got = i >= 0 && store_get_record(app->store, &app->history_index[i].key, &row) == STORE_DONE &&
                  row.payload_length >= sizeof(HistoryRecord);
        if (got) memcpy(out, row.payload, sizeof(HistoryRecord));
        store_record_free(&row);
        return got;
    };
    AppEventSink sink;
    memset(&sink, 0, sizeof(sink));
    sink.transfer_progress = count_progress;
    app_events_register(&sink);

    offer(id, {{"a.txt", false, "0123456789"}}, 1);
    ASSERT_EQ(history_save_state(app), 1);   // the directory and the offer's records are stored
    ASSERT_TRUE(transfer_accept_offer(app, id, destination.path().c_str()));
    HistoryRecord accepted;
    ASSERT_TRUE(stored(&accepted));
    EXPECT_EQ(accepted.transfer_status, (uint32_t)TRANSFER_STATUS_TRANSFERRING);
    EXPECT_EQ(accepted.done_bytes, 0u);
    g_progress_notices = 0;
    for (uint64_t done = 3; done <= 9; done += 3) ASSERT_TRUE(transfer_incoming_update(incoming(), INCOMING_ACCEPTED, done, nullptr));
    ASSERT_GE(cached(), 0);
    EXPECT_EQ(history_at(app, cached())->done_bytes, 9u) << "the window paints the cached record";
    EXPECT_EQ(g_progress_notices, 3);

    int64_t changes = store_change_count(app->store);
    uint32_t commits = file_change_counter(db);
    ASSERT_NE(commits, 0u);
    ASSERT_EQ(history_save_state(app), 1);
    EXPECT_EQ(store_change_count(app->store), changes) << "the save wrote rows";
    EXPECT_EQ(file_change_counter(db), commits) << "the save committed a write";
    HistoryRecord after;
    ASSERT_TRUE(stored(&after));
    EXPECT_EQ(memcmp(&after, &accepted, sizeof(after)), 0) << "stored done bytes " << after.done_bytes;
    EXPECT_EQ(history_at(app, cached())->done_bytes, 9u);

    // what ends it is durable without a save
    InterlockedExchange(&incoming()->state, INCOMING_COMMITTED);
    ASSERT_TRUE(transfer_incoming_update(incoming(), INCOMING_COMMITTED, 10, incoming()));
    ASSERT_TRUE(stored(&after));
    EXPECT_EQ(after.transfer_status, (uint32_t)TRANSFER_STATUS_COMPLETED);
    EXPECT_EQ(after.done_bytes, 10u);
    EXPECT_EQ(std::wstring(after.local_path), destination.file(L"a.txt"));

    uuid_generate_v4(app, id);
    offer(id, {{"b.txt", false, "0123456789"}}, 1);
    ASSERT_TRUE(transfer_accept_offer(app, id, destination.path().c_str()));
    ASSERT_TRUE(transfer_incoming_update(incoming(), INCOMING_ACCEPTED, 4, nullptr));
    transfer_incoming_mark_failed(incoming());
    ASSERT_TRUE(stored(&after));
    EXPECT_EQ(after.transfer_status, (uint32_t)TRANSFER_STATUS_FAILED);
    app_events_register(nullptr);
}

TEST(IncomingPaths, JoinCreateAndDeleteTrees)
{
    TempDir dir(L"xferpaths");
    wchar_t out[1024];
    EXPECT_FALSE(transfer_path_join(out, 1024, L"", L"a"));
    ASSERT_TRUE(transfer_path_join(out, 1024, L"C:\\", L"a"));
    EXPECT_STREQ(out, L"C:\\a");
    std::wstring long_name(250, L'n');
    EXPECT_FALSE(transfer_path_join(out, 1024, dir.path().c_str(), long_name.c_str()));   // past MAX_PATH
    std::wstring deep = dir.path() + L"\\x\\y\\z";
    ASSERT_TRUE(path_create_tree(deep.c_str()));
    ASSERT_TRUE(write_plain_file(deep + L"\\f", "1"));
    SetFileAttributesW((deep + L"\\f").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(path_create_tree((deep + L"\\f").c_str()));   // a file is no folder
    ASSERT_TRUE(path_delete_tree((dir.path() + L"\\x").c_str()));
    EXPECT_FALSE(exists(dir.path() + L"\\x"));
    EXPECT_TRUE(path_delete_tree((dir.path() + L"\\x").c_str()));   // gone already
    EXPECT_TRUE(transfer_names_equal(L"R\u00c9PORT.pdf", L"r\u00e9port.PDF"));
    EXPECT_FALSE(transfer_names_equal(L"a", L"a "));
}

}  // namespace

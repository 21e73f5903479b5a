// The outbox: enqueues with their records, frame keys and conditional metadata; state changes and
// what the records show; the full outbox; all-or-nothing under injected failures; clear, reset
// and un-hide.
#include <functional>
#include <string>
#include <vector>

#include "tests/store/history_fixture.h"

namespace {

// Runs the outbox calls against a store opened anew for each test and compares what the pending
// list, the stored rows and the cached history show afterwards. The enqueue helpers build records,
// move() changes an entry's state through a freshly listed item, and stored() reads a row back by
// key. Tests of refusals and injected failures take a snapshot() before and after the call and
// expect the two to be equal. Items from due() own their payloads and go back through release().
class Outbox : public HistoryFixture {
protected:
    void SetUp() override
    {
        HistoryFixture::SetUp();
        // A fatal failure here ends SetUp, and googletest then skips the test body, so nothing
        // runs without an open store.
        ASSERT_TRUE(open());
        // Slot 0 belongs to the peer whose id starts with 1, slot 1 to the one starting with 2.
        // Clearing slot 0 therefore removes the entries of peer 1 and leaves those of peer 2.
        add_peer(0, 1, L"Queue fixture");
        add_peer(1, 2, L"Other fixture");
    }
    // A null peer lists the entries of both peers. The caller owns the returned payloads and hands
    // them to release().
    std::vector<OutboxItem> due(const uint8_t *peer = nullptr)
    {
        std::vector<OutboxItem> items(200);
        uint32_t n = 0;
        EXPECT_EQ(store_outbox_list_due(app_->store, peer, 0, items.data(), 200, &n), 1);
        // Cut to the reported count, so that size() is the number of pending entries and release()
        // visits just those.
        items.resize(n);
        return items;
    }
    // Clears the vector after freeing, so a second release of the same vector finds nothing to
    // free.
    static void release(std::vector<OutboxItem> &items)
    {
        for (OutboxItem &item : items) store_record_free(&item.record);
        items.clear();
    }
    // wire_first becomes the first byte of the wire id, which outbox_read_wire_id gives back
    // later; tests that check it pass a value of their own.
    int enqueue_text(uint8_t peer, uint8_t id, uint8_t wire_first = 20)
    {
        HistoryRecord r = text_record(peer, id, L"Persistent small message");
        return outbox_enqueue_record_text(app_, &r, recipient(0x35), wire(wire_first));
    }
    // Moves the one pending entry of the record to a new state.
    int move(uint8_t peer, uint8_t id, int32_t state, int hold = 0)
    {
        // Listed again for each move, because a change made through an item from before an earlier
        // change is refused. When no pending entry matches, for example after delivery, the result
        // stays -1, which differs from the 0 of a refusal.
        std::vector<OutboxItem> items = due();
        int result = -1;
        for (OutboxItem &item : items) {
            // Only the first bytes are compared, so the pending ids of a test that uses move()
            // have to differ there.
            if (item.record.key.peer[0] == peer && item.record.key.id[0] == id)
                result = outbox_set_status_ex(app_, &item, state, 0, hold);
        }
        release(items);
        return result;
    }
    // Returns the front part of the row as a HistoryRecord; whatever follows it, such as a long
    // text or batch data, shows only in length. In these tests kind 1 is a text and kind 3 a
    // transfer, and item picks one file of a batch.
    HistoryRecord stored(uint8_t peer, uint8_t id, int32_t kind, int32_t item = 0, uint32_t *length = nullptr)
    {
        StoredRecordKey k = make_key(peer, id, kind, item);
        StoredRecord row;
        HistoryRecord r;
        memset(&r, 0, sizeof(r));
        EXPECT_EQ(store_get_record(app_->store, &k, &row), 1);
        // Copied out before the row is freed, so the returned record does not depend on the row's
        // buffer.
        if (row.payload != nullptr) memcpy(&r, row.payload, sizeof(r));
        if (length) *length = row.payload_length;
        store_record_free(&row);
        return r;
    }
    // Queues one record per file, all under the same peer and id. The default data is 11 bytes
    // long, which the length checks of the batch test count on.
    int enqueue_batch(uint8_t peer, uint8_t id, uint32_t files, const std::string &data = "XMP1-sealed")
    {
        std::vector<HistoryRecord> records;
        for (uint32_t i = 0; i < files; ++i) records.push_back(transfer_record(peer, id, TRANSFER_STATUS_QUEUED));
        return outbox_enqueue_attachment_batch(app_, records.data(), files, recipient(0x35), 0, data.data(),
                                               (uint32_t)data.size(), nullptr, 0);
    }
};

// Walks one text through ten state changes and checks the stored row and the cached record after
// each, since one call has to bring both up to date.
TEST_F(Outbox, TextsQueueInOrderWithStableWireIdsAndShowTheirState)
{
    ASSERT_EQ(enqueue_text(1, 10, 20), 1);
    ASSERT_EQ(enqueue_text(1, 11, 21), 1);
    ASSERT_EQ(enqueue_text(2, 12, 22), 1);
    std::vector<OutboxItem> items = due();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].record.key.id[0], 10);
    EXPECT_EQ(items[1].record.key.id[0], 11);
    release(items);
    uint8_t got[16], peer1[16] = {1}, peer2[16] = {2}, id10[16] = {10}, id12[16] = {12};
    ASSERT_EQ(outbox_read_wire_id(app_, id10, got), 1);
    EXPECT_EQ(got[0], 20);
    ASSERT_GE(cached_index(1, 10), 0);
    EXPECT_EQ(history_at(app_, cached_index(1, 10))->text_state, TEXT_STATE_QUEUED);

    // One change: the state to set, the hold flag passed with it and the text state expected
    // afterwards. State 3 shows as too long with hold 1 and as needing attention with hold 0.
    // Delivery comes last because a delivered entry is no longer listed, and move() would return
    // -1 for it.
    struct Step {
        int32_t state;
        int hold;
        int32_t shown;
    } steps[] = {{1, 0, TEXT_STATE_SENDING}, {2, 0, TEXT_STATE_UNCERTAIN}, {1, 0, TEXT_STATE_SENDING},
                 {2, 0, TEXT_STATE_UNCERTAIN}, {3, 1, TEXT_STATE_TOO_LONG}, {0, 0, TEXT_STATE_QUEUED},
                 {3, 0, TEXT_STATE_ATTENTION}, {0, 0, TEXT_STATE_QUEUED}, {1, 0, TEXT_STATE_SENDING},
                 {4, 0, TEXT_STATE_DELIVERED}};
    for (const Step &s : steps) {
        ASSERT_EQ(move(1, 10, s.state, s.hold), 1) << s.state;
        EXPECT_EQ(stored(1, 10, 1).text_state, s.shown) << s.state;
        EXPECT_EQ(history_at(app_, cached_index(1, 10))->text_state, s.shown) << s.state;
    }
    int32_t state = -1;
    EXPECT_EQ(outbox_find_entry(app_, peer1, id10, &state), 0);  // delivered: no longer pending

    ASSERT_EQ(move(1, 11, 5), 1);  // cancelled
    EXPECT_EQ(stored(1, 11, 1).text_state, TEXT_STATE_CANCELLED);
    // The entry of peer 2 is still in state 0, so the changes to peer 1 did not reach it.
    ASSERT_EQ(outbox_find_entry(app_, peer2, id12, &state), 1);
    EXPECT_EQ(state, 0);
}

// Cancels through a listed item, then tries to deliver through the same item, which was read while
// the entry was still in state 0.
TEST_F(Outbox, ARefusedTransitionChangesNothing)
{
    ASSERT_EQ(enqueue_text(1, 10), 1);
    std::vector<OutboxItem> items = due();
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(outbox_set_status(app_, &items[0], 5, 0), 1);
    // Taken after the cancel, so that only the refused call lies between the two snapshots.
    std::string before = snapshot();
    EXPECT_EQ(outbox_set_status(app_, &items[0], 4, 0), 0);  // the copy is outdated: guarded
    EXPECT_EQ(snapshot(), before);
    release(items);
}

TEST_F(Outbox, LongTextsKeepTheirWholeTextThroughStatesAndRestart)
{
    std::string text = "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\n";
    // The opening is 12 bytes long, so 1048564 times x brings the text to exactly 1048576 bytes.
    text.resize(1048576, 'x');
    // The record itself holds nothing but x, while the full text opens with other characters. A
    // reader that fell back to the record's own field would fail the comparisons below.
    HistoryRecord r = text_record(2, 61, std::wstring(4095, L'x').c_str());
    ASSERT_EQ(outbox_enqueue_text(app_, &r, text.c_str(), recipient(0x35), wire(71), nullptr, 0), 1);
    uint32_t length = 0;
    stored(2, 61, 1, 0, &length);
    // The text is stored behind the first 10328 bytes without a terminating zero: 1058904 bytes
    // together.
    EXPECT_EQ(length, 10328u + 1048576u);
    ASSERT_EQ(move(2, 61, 3, 1), 1);
    ASSERT_TRUE(restart());
    std::vector<OutboxItem> items = due();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state, 3);
    char *back = history_record_text_utf8(&items[0].record);
    ASSERT_NE(back, nullptr);
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of text.
    EXPECT_TRUE(text == back);
    free(back);
    release(items);
    int index = cached_index(2, 61);
    ASSERT_GE(index, 0);
    EXPECT_EQ(history_at(app_, index)->text_state, TEXT_STATE_TOO_LONG);
    wchar_t *wide = history_record_text_wide(app_, history_at(app_, index));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wcslen(wide), 1048576u - 12u + 6u);  // 12 bytes make 6 units, then 1 unit per x
    free(wide);
    for (int32_t s : {0, 1, 2, 1, 4}) ASSERT_EQ(move(2, 61, s), 1) << s;
    // Delivery keeps the text in the row, unlike a batch, whose data is dropped once its state is
    // final.
    stored(2, 61, 1, 0, &length);
    EXPECT_EQ(length, 10328u + 1048576u);
    uint8_t got[16], id61[16] = {61};
    ASSERT_EQ(outbox_read_wire_id(app_, id61, got), 1);
    EXPECT_EQ(got[0], 71);
}

TEST_F(Outbox, AFullOutboxHasItsOwnResultAndNoStorageWarning)
{
    // One transaction around the whole filling saves a commit per entry. It has to be committed
    // before the snapshot, so that the refused calls start with no transaction open.
    ASSERT_EQ(store_begin(app_->store), 1);
    uint8_t rk[32];
    memset(rk, 0x35, 32);
    for (int i = 0; i < OUTBOX_PENDING_MAX; ++i) {
        HistoryRecord r = text_record(1, 1, L"filler");
        // The ids differ only in this byte, so the loop yields distinct keys for at most 256
        // entries.
        r.id[1] = (uint8_t)i;
        StoredRecordKey k;
        key_of(r, &k);
        ASSERT_EQ(store_outbox_enqueue(app_->store, &k, 0, rk, &r, sizeof(r), nullptr), 1);
    }
    ASSERT_EQ(store_commit(app_->store), 1);
    std::string before = snapshot();
    HistoryRecord r = text_record(1, 200, L"one too many");
    // The result variant reports a full outbox by its own code, while the plain calls below just
    // return 0.
    EXPECT_EQ(outbox_enqueue_text_result(app_, &r, "one too many", recipient(0x35), wire(9), nullptr, 0),
              OUTBOX_ENQUEUE_FULL);
    EXPECT_EQ(outbox_enqueue_record_text(app_, &r, recipient(0x35), wire(9)), 0);
    EXPECT_EQ(enqueue_batch(1, 201, 2), 0);
    EXPECT_EQ(snapshot(), before);
    // A full outbox is a refusal and not a failed write, so neither the failure flag nor the
    // storage log line may appear.
    EXPECT_EQ(app_->storage_failed, 0u);
    EXPECT_NE(log().find("event=outbox-full code=128"), std::string::npos);
    EXPECT_EQ(log().find("history-storage-failure"), std::string::npos);
}

TEST_F(Outbox, ConditionalMetadataIsCheckedAndWrittenWithTheEnqueue)
{
    ASSERT_EQ(store_metadata_put(app_->store, "agent-request-v1-a", "provisional", 11), 1);
    ASSERT_EQ(store_metadata_put(app_->store, "xp-agent-draft-v1-b", "draft", 5), 1);
    // Each swap gives a name, the bytes the entry must hold now and the bytes to write. Lengths
    // leave out the terminating zero: "provisional" is 11, "final" is 5.
    StoreMetadataSwap swaps[2] = {{"agent-request-v1-a", "provisional", 11, "final", 5},
                                  {"xp-agent-draft-v1-b", "draft", 5, "used", 4}};
    HistoryRecord r = text_record(1, 10, L"with swaps");
    ASSERT_EQ(history_save_state(app_), 1);  // what every enqueue saves first is saved already
    std::string before = snapshot();
    // The first swap would match and only the second is outdated, so the refusal must also leave
    // the first entry as it was.
    StoreMetadataSwap stale[2] = {swaps[0], {"xp-agent-draft-v1-b", "other", 5, "used", 4}};
    EXPECT_EQ(outbox_enqueue_text(app_, &r, "with swaps", recipient(0x35), wire(20), stale, 2), 0);
    // Naming one entry twice is refused, although either swap would match by itself.
    StoreMetadataSwap same_name[2] = {swaps[0], swaps[0]};
    EXPECT_EQ(outbox_enqueue_text(app_, &r, "with swaps", recipient(0x35), wire(20), same_name, 2), 0);
    EXPECT_EQ(snapshot(), before);

    // The same record is accepted now, so the two refusals left nothing behind under its key.
    ASSERT_EQ(outbox_enqueue_text(app_, &r, "with swaps", recipient(0x35), wire(20), swaps, 2), 1);
    uint8_t *payload = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(store_metadata_get(app_->store, "xp-agent-draft-v1-b", &payload, &length), 1);
    EXPECT_EQ(std::string((char *)payload, length), "used");
    free(payload);
    ASSERT_EQ(store_metadata_get(app_->store, "agent-request-v1-a", &payload, &length), 1);
    EXPECT_EQ(std::string((char *)payload, length), "final");
    free(payload);
}

TEST_F(Outbox, BatchesCarryTheirDataUntilFinalAndShowTheStatusOnEveryItem)
{
    ASSERT_EQ(enqueue_batch(1, 30, 3), 1);
    uint32_t length = 0;
    stored(1, 30, 3, 0, &length);
    // The row of item 0 carries the batch data: 10332 + 11 = 10343 bytes.
    EXPECT_EQ(length, 10332u + 11u);
    for (int i = 0; i < 3; ++i) {
        int index = -1;
        for (uint32_t c = 0; c < app_->history_count; ++c) {
            if (app_->history_index[c].key.id[0] == 30 && app_->history_index[c].key.item == i) index = (int)c;
        }
        ASSERT_GE(index, 0) << i;
        EXPECT_EQ(history_at(app_, index)->transfer_status, (uint32_t)TRANSFER_STATUS_QUEUED);
    }
    // listed without payloads, changed, and the trailer kept
    std::vector<OutboxItem> heads(4);
    uint32_t n = 0;
    ASSERT_EQ(store_outbox_list_heads(app_->store, nullptr, 0, heads.data(), 4, &n), 1);
    // Three files make three records but a single outbox entry, so one state change has to reach
    // all three records.
    ASSERT_EQ(n, 1u);
    // The item was listed without its payload, so the change must keep the batch data without
    // getting it from the caller.
    ASSERT_EQ(outbox_set_status(app_, &heads[0], 1, 0), 1);
    stored(1, 30, 3, 0, &length);
    EXPECT_EQ(length, 10343u);
    EXPECT_EQ(stored(1, 30, 3, 0).transfer_status, (uint32_t)TRANSFER_STATUS_OFFERED);
    ASSERT_EQ(move(1, 30, 5), 1);
    stored(1, 30, 3, 0, &length);
    EXPECT_EQ(length, 10320u);  // the batch data is dropped once final
    for (int i = 0; i < 3; ++i) EXPECT_EQ(stored(1, 30, 3, i).transfer_status, (uint32_t)TRANSFER_STATUS_CANCELLED) << i;
    for (uint32_t c = 0; c < app_->history_count; ++c) {
        if (app_->history_index[c].key.id[0] == 30) {
            EXPECT_EQ(history_at(app_, c)->transfer_status, (uint32_t)TRANSFER_STATUS_CANCELLED);
        }
    }
    // bad batches are refused
    std::vector<HistoryRecord> mixed = {transfer_record(1, 31, 7), transfer_record(1, 32, 7)};
    EXPECT_EQ(outbox_enqueue_attachment_batch(app_, mixed.data(), 2, recipient(0x35), 0, "x", 1, nullptr, 0), 0);
    EXPECT_EQ(enqueue_batch(1, 33, 65), 0);
    EXPECT_EQ(enqueue_batch(1, 34, 1, ""), 0);
}

// Each case installs a trigger that aborts one step in the middle of a change, then expects the
// result 0, an unchanged snapshot and the failure flag.
TEST_F(Outbox, EveryMultiStepChangeIsAllOrNothing)
{
    ASSERT_EQ(enqueue_text(1, 50, 50), 1);
    ASSERT_EQ(enqueue_batch(1, 51, 3), 1);
    ASSERT_EQ(store_metadata_put(app_->store, "swap-a", "old", 3), 1);
    // Saved up front so that the routes entry exists: the trigger of the last case fires on an
    // update, which needs a row to be there.
    ASSERT_EQ(history_save_state(app_), 1);
    // Matches the stored value, so in its case the failure comes from the trigger and not from an
    // outdated swap.
    StoreMetadataSwap swap = {"swap-a", "old", 3, "new", 3};
    struct Case {
        const char *name;
        const char *trigger;
        std::function<int()> change;
    } cases[] = {
        {"text: outbox insert", "BEFORE INSERT ON outbox",
         [&] { return enqueue_text(1, 60); }},
        {"text: frame key", "BEFORE INSERT ON metadata WHEN NEW.name LIKE 'xp-outbox-frame-%'",
         [&] { return enqueue_text(1, 61); }},
        {"text: swap write", "BEFORE UPDATE ON metadata WHEN NEW.name='swap-a'",
         [&] {
             HistoryRecord r = text_record(1, 62, L"swap");
             return outbox_enqueue_text(app_, &r, "swap", recipient(0x35), wire(62), &swap, 1);
         }},
        {"batch: third item", "BEFORE INSERT ON records WHEN NEW.item=2", [&] { return enqueue_batch(1, 63, 3); }},
        {"state: outbox row", "BEFORE UPDATE ON outbox", [&] { return move(1, 50, 1); }},
        {"state: record image", "BEFORE UPDATE ON records", [&] { return move(1, 50, 1); }},
        {"state: batch item 2", "BEFORE UPDATE ON records WHEN NEW.item=2", [&] { return move(1, 51, 5); }},
        {"clear: epoch", "BEFORE INSERT ON epochs", [&] { return history_clear_conversation(app_, 0); }},
        {"clear: records", "BEFORE DELETE ON records", [&] { return history_clear_conversation(app_, 0); }},
        {"reset: hidden list", "BEFORE INSERT ON metadata WHEN NEW.name='xp-hidden-directory-v1'",
         [&] { return directory_reset_devices(app_); }},
        {"save: routes", "BEFORE UPDATE ON metadata WHEN NEW.name='xp-contact-routes-v1'",
         [&] {
             // Changes a route so the save has something new to write; the old value is put back
             // afterwards, as the failed save does not undo the test's own edit.
             app_->contact_routes[1][0] = 9;
             int r = history_save_state(app_);
             app_->contact_routes[1][0] = 0;
             return r;
         }},
    };
    // The triggers are ordinary ones in the database file, so the store's connection meets them
    // too; a TEMP trigger would act only on the connection that made it.
    OtherConnection other(db_path_);
    for (const Case &c : cases) {
        // RAISE(ABORT) undoes just the statement that hit it and leaves the transaction open, so
        // undoing the earlier steps is up to the tested call.
        std::string sql = std::string("CREATE TRIGGER injected ") + c.trigger + " BEGIN SELECT RAISE(ABORT,'fixture'); END";
        ASSERT_TRUE(other.exec(sql.c_str())) << c.name;
        std::string before = snapshot();
        uint8_t hidden[512];
        // The hidden flags also live in memory, where a database rollback does not restore them.
        memcpy(hidden, app_->peer_hidden, sizeof(hidden));
        // Reset for each case; otherwise the flag left by one case would satisfy the check of the
        // next.
        app_->storage_failed = 0;
        EXPECT_EQ(c.change(), 0) << c.name;
        EXPECT_EQ(snapshot(), before) << c.name;
        EXPECT_EQ(memcmp(hidden, app_->peer_hidden, sizeof(hidden)), 0) << c.name;
        EXPECT_EQ(app_->storage_failed, 1u) << c.name;
        ASSERT_TRUE(other.exec("DROP TRIGGER injected")) << c.name;
    }
    // without the triggers the same changes go through
    EXPECT_EQ(enqueue_text(1, 60), 1);
    EXPECT_EQ(move(1, 50, 1), 1);
    // The loop left the flag at 1 and the test has not reset it since, so the successful changes
    // did.
    EXPECT_EQ(app_->storage_failed, 0u);
}

TEST_F(Outbox, ClearKeepsNotesUnderTheNewEpochAndDropsPendingEntries)
{
    ASSERT_EQ(enqueue_text(1, 10), 1);
    ASSERT_EQ(history_add_system_note(app_, 0, L"First secure contact"), 1);
    ASSERT_EQ(enqueue_text(2, 12, 22), 1);
    ASSERT_EQ(history_clear_conversation(app_, 0), 1);
    std::vector<OutboxItem> items = due();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].record.key.peer[0], 2);
    release(items);
    int note = -1;
    for (uint32_t i = 0; i < app_->history_count; ++i) {
        if (history_at(app_, i)->kind == HISTORY_KIND_NOTE) note = (int)i;
    }
    ASSERT_GE(note, 0);
    EXPECT_EQ(app_->history_index[note].epoch, 1);
    EXPECT_EQ(app_->history_cursor, 0);
    // the note can still be written back under its new epoch
    history_at(app_, note)->time_ms = 5;
    EXPECT_EQ(history_write_back_record(app_, (uint32_t)note), 1);
}

TEST_F(Outbox, DeviceResetHidesOnlyDevicesWithoutPendingMessages)
{
    ASSERT_EQ(enqueue_text(2, 12), 1);
    ASSERT_EQ(directory_reset_devices(app_), 1);
    EXPECT_EQ(app_->peer_hidden[0], 1);
    EXPECT_EQ(app_->peer_hidden[1], 0);
    EXPECT_EQ(app_->announce_now, 1);
    uint8_t *blob = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(store_metadata_get(app_->store, "xp-hidden-directory-v1", &blob, &length), 1);
    // 4 bytes in front and 16 for the one hidden device make 20; byte 4 begins its id. With nobody
    // hidden, only the 4 remain.
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(blob[4], 1);
    free(blob);

    // the hidden set survives a restart; a pending message keeps its device listed
    ASSERT_EQ(history_save_state(app_), 1);
    ASSERT_TRUE(restart());
    EXPECT_EQ(app_->peer_hidden[0], 1);
    EXPECT_EQ(app_->peer_hidden[1], 0);
    EXPECT_TRUE(app_->peers[0].in_use);

    // un-hiding that cannot be stored leaves the device hidden
    OtherConnection other(db_path_);
    ASSERT_TRUE(other.exec("CREATE TRIGGER injected BEFORE UPDATE ON metadata WHEN NEW.name='xp-hidden-directory-v1' "
                           "BEGIN SELECT RAISE(ABORT,'fixture'); END"));
    EXPECT_EQ(directory_unhide_peer(app_, 0), 0);
    // The flag in memory may only change once the store has accepted the new list; otherwise the
    // device would be hidden again after a restart.
    EXPECT_EQ(app_->peer_hidden[0], 1);
    ASSERT_TRUE(other.exec("DROP TRIGGER injected"));
    EXPECT_EQ(directory_unhide_peer(app_, 0), 1);
    EXPECT_EQ(app_->peer_hidden[0], 0);
    ASSERT_EQ(store_metadata_get(app_->store, "xp-hidden-directory-v1", &blob, &length), 1);
    EXPECT_EQ(length, 4u);
    free(blob);
}

TEST_F(Outbox, WithoutAStoreNothingIsQueued)
{
    close();
    EXPECT_EQ(enqueue_text(1, 10), 0);
    EXPECT_EQ(app_->storage_failed, 1u);
    EXPECT_EQ(history_save_state(app_), 0);  // a data folder without its store
    EXPECT_EQ(history_clear_conversation(app_, 0), 0);
}

std::vector<std::vector<uint8_t>> g_woken;
void record_wake(AppState *, const uint8_t device_id[16])
{
    // Copies the 16 bytes, so the list does not depend on the caller's buffer.
    g_woken.emplace_back(device_id, device_id + 16);
}

TEST_F(Outbox, AnEnqueueWakesThatPeersSessionOnlyWhenAnEntryIsAdded)
{
    // The callback is set without an AppState, so it is not tied to this test's app and has to be
    // taken back at the end.
    outbox_set_wake(record_wake);
    struct Case {
        const char *name;
        std::function<int()> enqueue;
        int expected;   // 1 when the wake is called, for peer 1
    } cases[] = {
        {"text", [&] { return enqueue_text(1, 10); }, 1},
        {"batch", [&] { return enqueue_batch(1, 11, 2); }, 1},
        {"refused text", [&] { return enqueue_text(1, 10); }, 0},   // already queued: nothing gained
    };
    std::vector<uint8_t> peer1(16, 0);
    peer1[0] = 1;
    for (const Case &c : cases) {
        g_woken.clear();
        // The result is ignored because one case is meant to be refused; what counts is how often
        // the wake was called.
        c.enqueue();
        ASSERT_EQ((int)g_woken.size(), c.expected) << c.name;
        if (c.expected) EXPECT_EQ(g_woken[0], peer1) << c.name;
    }
    outbox_set_wake(NULL);
    g_woken.clear();
    enqueue_text(1, 12);
    EXPECT_TRUE(g_woken.empty());   // taken back: nothing is called
}

}  // namespace

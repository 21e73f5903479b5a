// The record cache: store-first appends, unread counts, eviction, load-time normalisation,
// paging and the saved state.
#include "store/history_internal.h"
#include "tests/store/history_fixture.h"
#include "ui/window_events.h"

namespace {

// These tests drive the record cache against a real store and compare four things: what the call
// returned, the cached records and their index entries, the counters in app_, and the rows read
// back from the store. Each test starts from an open store with two known peers. Records enter
// through an append, a direct store insert followed by a load, or hand-written cache slots when a
// test needs an exact fill. Cache positions are logical, oldest first, and go through history_at,
// because the first record may sit in any slot.
class HistoryCache : public HistoryFixture {
protected:
    // The peer slot and the peer's id differ by one here: slot 0 holds the peer with id byte 1 and
    // slot 1 the one with id byte 2. So peers[1] and selected_peer = 1 both mean the peer that
    // text_record(2, ...) names. A failed open is fatal in SetUp, so the test body does not run.
    void SetUp() override
    {
        HistoryFixture::SetUp();
        ASSERT_TRUE(open());
        add_peer(0, 1, L"Peer one");
        add_peer(1, 2, L"Peer two");
    }
    int stored_rows(uint8_t peer)
    {
        uint8_t p[16] = {peer};
        // Starts at -1 so that a failed count cannot pass for an empty conversation. The check
        // below is an EXPECT because a fatal ASSERT cannot be used in a function that returns a
        // value.
        int64_t count = -1;
        EXPECT_EQ(store_count_visible(app_->store, p, &count), 1);
        return (int)count;
    }
};

TEST_F(HistoryCache, AppendStoresOnceAndCountsUnreadForOtherPeers)
{
    HistoryRecord r = text_record(2, 10, L"incoming", 0, 0);
    ASSERT_EQ(history_append_cached(app_, &r, 1, 0), 1);
    ASSERT_EQ(history_append_cached(app_, &r, 1, 0), 1);  // already stored: nothing more
    EXPECT_EQ(stored_rows(2), 1);
    EXPECT_EQ(app_->history_count, 1u);
    EXPECT_EQ(app_->peers[1].unread_count, 1u);
    EXPECT_GT(app_->history_index[0].seq, 0);

    // The selected peer counts too while no main window is in front.
    app_->selected_peer = 1;
    HistoryRecord r2 = text_record(2, 11, L"second", 0, 0);
    ASSERT_EQ(history_store_and_append(app_, &r2, 1), 1);
    EXPECT_EQ(app_->peers[1].unread_count, 2u);

    // The note is stored as a row of peer 2 like the texts, which is why the count further down is
    // 3: texts 10 and 11 and this note.
    ASSERT_EQ(history_add_system_note(app_, 1, L"Security note"), 1);
    EXPECT_EQ(app_->peers[1].unread_count, 2u);  // notes never count
    EXPECT_EQ(history_at(app_, app_->history_count - 1)->kind, (uint32_t)HISTORY_KIND_NOTE);

    // A stale epoch stores nothing and fails without a storage warning.
    HistoryRecord r3 = text_record(2, 12, L"late", 0, 0);
    // The last argument is the epoch the caller believes in. The appends above passed 0 and were
    // accepted, so 5 does not match. The refusal must stay apart from a storage error, hence the
    // check that storage_failed is still 0.
    EXPECT_EQ(history_append_cached(app_, &r3, 1, 5), 0);
    EXPECT_EQ(stored_rows(2), 3);
    EXPECT_EQ(app_->storage_failed, 0u);
}

TEST_F(HistoryCache, SelectedPeerInTheForegroundDoesNotCountUnread)
{
    // The window belongs to the test's own thread, so whatever is posted to it waits in this
    // thread's queue until the test takes it out, both in the loop below and when the posted
    // events are counted.
    HWND window = CreateWindowExW(0, L"STATIC", L"main", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, NULL, NULL,
                                  GetModuleHandleW(NULL), NULL);
    ASSERT_NE(window, nullptr);
    ShowWindow(window, SW_SHOW);
    // The desktop may take a moment to hand over the foreground. Without it the case cannot
    // check what it is for, so it fails: the runner's desktop check decides whether the desktop
    // was gone and the run is made again.
    for (int i = 0; i < 50 && GetForegroundWindow() != window; ++i) {
        // Asked again on each pass, up to 50 times with 100 ms between, which gives the 5 s named
        // in the failure text. Messages are dispatched in between because activation is delivered
        // through this thread's queue.
        SetForegroundWindow(window);
        MSG pending;
        while (PeekMessageW(&pending, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&pending);
        Sleep(100);
    }
    const bool in_front = GetForegroundWindow() == window;
    // Destroyed before the assertion because a failing ASSERT returns from the test at once and
    // would leave the window open.
    if (!in_front) DestroyWindow(window);
    ASSERT_TRUE(in_front) << "the window did not come to the foreground within 5 s";
    ui_window_events_register();   // the window's answers and messages, as in the program
    app_->main_window = window;
    app_->selected_peer = 1;
    HistoryRecord r = text_record(2, 10, L"seen", 0, 0);
    ASSERT_EQ(history_append_cached(app_, &r, 1, 0), 1);
    EXPECT_EQ(app_->peers[1].unread_count, 0u);
    // The same foreground window, but a peer that is not selected: slot 0 counts one unread while
    // slot 1 stays at zero.
    HistoryRecord other = text_record(1, 11, L"other", 0, 0);
    ASSERT_EQ(history_append_cached(app_, &other, 1, 0), 1);
    EXPECT_EQ(app_->peers[0].unread_count, 1u);
    MSG msg;
    int posted = 0;
    // The filter takes only the network event message for this window, so paint or activation
    // messages do not disturb the count. Both appends must have posted one, whether or not the
    // record counted as unread.
    while (PeekMessageW(&msg, window, WM_APP_NETWORK_EVENT, WM_APP_NETWORK_EVENT, PM_REMOVE)) {
        EXPECT_EQ(msg.wParam, 2u);
        ++posted;
    }
    EXPECT_EQ(posted, 2);
    // Cleared before the window goes, so nothing that runs later, such as closing the fixture, can
    // use a dead handle.
    app_->main_window = NULL;
    DestroyWindow(window);
}

TEST_F(HistoryCache, FullCacheEvictsTheOldestFinishedOrKeepsEveryActiveRecord)
{
    // 2,048 queued outgoing texts: all active
    for (uint32_t i = 0; i < APP_HISTORY_CAPACITY; ++i) {
        *history_at(app_, i) = text_record(1, 1, L"active");
        // The loop number is split over two id bytes so that all 2,048 ids differ: 2047 becomes
        // 0xFF and 0x07. A single byte would repeat after 256 records.
        history_at(app_, i)->id[1] = (uint8_t)i;
        history_at(app_, i)->id[2] = (uint8_t)(i >> 8);
        app_->history_index[i].seq = 100000 + i;
    }
    app_->history_count = APP_HISTORY_CAPACITY;
    HistoryRecord r = text_record(2, 10, L"new", 0, 0);
    // With nothing evictable the append still succeeds, because the store has the row. The record
    // is just not cached, and the unread count stays at zero with it.
    ASSERT_EQ(history_append_cached(app_, &r, 1, 0), 1);
    EXPECT_EQ(stored_rows(2), 1);
    EXPECT_EQ(app_->history_count, (uint32_t)APP_HISTORY_CAPACITY);
    EXPECT_EQ(cached_index(2, 10), -1);
    EXPECT_EQ(app_->peers[1].unread_count, 0u);

    history_at(app_, 5)->text_state = TEXT_STATE_DELIVERED;  // the oldest finished one
    history_at(app_, 9)->text_state = TEXT_STATE_DELIVERED;
    HistoryRecord r2 = text_record(2, 11, L"newer", 0, 0);
    ASSERT_EQ(history_append_cached(app_, &r2, 1, 0), 1);
    EXPECT_EQ(app_->history_count, (uint32_t)APP_HISTORY_CAPACITY);
    // Removing position 5 (seq 100005) moves every later record down one, so 100006 is now at 5
    // and the other delivered record moved from 9 to 8.
    EXPECT_EQ(app_->history_index[5].seq, 100006);  // record 5 went, 9 stayed
    EXPECT_EQ(history_at(app_, 8)->text_state, TEXT_STATE_DELIVERED);
    EXPECT_EQ(cached_index(2, 11), APP_HISTORY_CAPACITY - 1);
}

// The cache's records sit in a ring of slots: whatever slot the oldest is in, removing, evicting,
// appending and sorting keep the cache order, the index entries beside their records, and the
// slots past the end zero-filled, also where the records run over the last slot into the first.
TEST_F(HistoryCache, TheCacheKeepsItsOrderWhereverItStartsInItsSlots)
{
    struct Cached {
        int64_t seq;
        uint32_t tag;
        bool active;
    };
    // The expected cache content in cache order. Each operation is applied to the cache and to
    // this list, and matches() then compares the two.
    std::vector<Cached> model;
    uint32_t next_tag = 0;
    // The tag goes into the id and into time_ms, so a record that was moved only in part, or
    // parted from its index entry, shows up as a mismatch.
    auto record_of = [](uint32_t tag, int32_t state) {
        HistoryRecord r = text_record(1, 1, L"ring", 1, state);
        memcpy(r.id + 4, &tag, 4);
        r.time_ms = tag;
        return r;
    };
    auto tag_at = [&](uint32_t i) {
        uint32_t tag = 0;
        memcpy(&tag, history_at(app_, i)->id + 4, 4);
        return tag;
    };
    // Writes the record and its index entry just past the end, raises the count and only then
    // sorts, since the sort covers the counted records.
    auto add = [&](int64_t seq, int32_t state) {  // as an insert appends, then sorts
        uint32_t n = app_->history_count;
        *history_at(app_, n) = record_of(next_tag, state);
        memset(&app_->history_index[n], 0, sizeof(HistoryIndexEntry));
        app_->history_index[n].seq = seq;
        app_->history_index[n].key.id[4] = (uint8_t)next_tag;
        app_->history_count = n + 1;
        history_cache_sort(app_);
        Cached c = {seq, next_tag++, state != TEXT_STATE_DELIVERED};
        // Searches from the end and stops at the first seq that is not larger, so a record with an
        // equal seq would go after the ones already there.
        size_t at = model.size();
        while (at > 0 && model[at - 1].seq > seq) --at;
        model.insert(model.begin() + (long)at, c);
    };
    // The assertion comes first: the search below needs at least one finished record in the model
    // to stop at. A failing ASSERT in a lambda leaves only the lambda, not the test.
    auto evict = [&](const char *what) {  // the oldest finished one
        ASSERT_EQ(history_cache_evict_one(app_), 1) << what;
        size_t at = 0;
        while (model[at].active) ++at;
        model.erase(model.begin() + (long)at);
    };
    auto matches = [&](const char *what) {
        ASSERT_EQ(app_->history_count, (uint32_t)model.size()) << what;
        for (uint32_t i = 0; i < app_->history_count; ++i) {
            ASSERT_EQ(app_->history_index[i].seq, model[i].seq) << what << ", record " << i;
            ASSERT_EQ(tag_at(i), model[i].tag) << what << ", record " << i;
            ASSERT_EQ(history_at(app_, i)->time_ms, (uint64_t)model[i].tag) << what << ", record " << i;
            ASSERT_EQ(app_->history_index[i].key.id[4], (uint8_t)model[i].tag) << what << ", record " << i;
        }
        // Free slots are checked too, as a removal that shifts records but leaves the old copy
        // behind would otherwise go unnoticed.
        static const HistoryRecord zero = {};
        for (uint32_t i = app_->history_count; i < APP_HISTORY_CAPACITY; ++i)
            ASSERT_EQ(memcmp(history_at(app_, i), &zero, sizeof(zero)), 0) << what << ", free slot " << i;
    };
    // Starting in the last slot puts record 0 in slot 2047 and record 1 in slot 0, so the wrap
    // comes at once. The middle values make it fall on either side of the removals below.
    const uint32_t starts[] = {0, 1, 5, APP_HISTORY_CAPACITY / 2, APP_HISTORY_CAPACITY - 3, APP_HISTORY_CAPACITY - 1};
    for (uint32_t start : starts) {
        SCOPED_TRACE("first record in slot " + std::to_string(start));
        history_clear_slots(app_);
        memset(app_->history_index, 0, sizeof(app_->history_index));
        app_->history_count = 0;
        // Set while the cache is empty. With records present, a changed head would give every
        // position another slot.
        app_->history_head = start;
        model.clear();
        // The seqs run 10, 20, up to 20480. The gaps leave room to sort a record between two
        // others later.
        for (uint32_t i = 0; i < APP_HISTORY_CAPACITY; ++i) add(10 * (int64_t)i + 10, TEXT_STATE_DELIVERED);
        matches("filled");
        struct Remove {
            const char *what;
            uint32_t index;
        };
        // The indexes apply one after another to a shrinking cache. After four removals 2,044
        // records are left, so APP_HISTORY_CAPACITY - 5 = 2043 is the last one.
        const Remove removals[] = {
            {"the oldest", 0},
            {"one near the front", 3},
            {"one past the middle", APP_HISTORY_CAPACITY / 2 + 5},
            {"one before the middle", APP_HISTORY_CAPACITY / 2 - 7},
            {"the newest", APP_HISTORY_CAPACITY - 5},
        };
        for (const Remove &r : removals) {
            history_remove_cached(app_, r.index);
            model.erase(model.begin() + r.index);
            matches(r.what);
        }
        history_remove_cached(app_, app_->history_count);  // outside the cache: nothing
        matches("an index past the end");
        add(5, TEXT_STATE_DELIVERED);
        matches("an older record sorted to the front");
        // Seq 7005 falls between 7000 and 7010, both still cached. It is queued, so the evictions
        // below must pass over it.
        add(10 * 700 + 5, TEXT_STATE_QUEUED);
        matches("a record sorted into the middle");
        add(100000, TEXT_STATE_QUEUED);
        matches("a newer record at the end");
        while (app_->history_count < APP_HISTORY_CAPACITY) add(100000 + app_->history_count, TEXT_STATE_DELIVERED);
        matches("filled again");
        // the oldest two active: eviction takes the third
        history_at(app_, 0)->text_state = TEXT_STATE_QUEUED;
        history_at(app_, 1)->text_state = TEXT_STATE_SENDING;
        // The states were changed directly in the cache, so the model has to be told. The front
        // now holds seqs 5, 20 and 30, and the eviction must take 30.
        model[0].active = model[1].active = true;
        evict("past two active records");
        matches("evicted past two active records");
        // a full cache turned over more than once: the oldest slot moves all the way round
        for (uint32_t n = 0; n < APP_HISTORY_CAPACITY + 100; ++n) {
            // One slot is free after the eviction above, so the first pass only adds. Each of the
            // other 2,147 passes evicts one and adds one with a seq above all the others.
            if (app_->history_count == APP_HISTORY_CAPACITY) evict("turning over");
            add(200000 + n, TEXT_STATE_DELIVERED);
        }
        matches("turned over");
    }
}

TEST_F(HistoryCache, LoadingMarksInterruptedDeliveriesAndSkipsForeignRows)
{
    HistoryRecord sending = text_record(1, 10, L"was being sent", 1, TEXT_STATE_SENDING);
    HistoryRecord offered = transfer_record(1, 11, TRANSFER_STATUS_OFFERED);
    HistoryRecord done = text_record(1, 12, L"delivered", 1, TEXT_STATE_DELIVERED);
    // Inserted straight into the store, past the cache, so the load after the restart is what
    // brings them in.
    for (HistoryRecord *r : {&sending, &offered, &done}) ASSERT_EQ(history_store_insert(app_, r, 0, nullptr, nullptr), 1);
    HistoryRecord foreign = text_record(2, 13, L"names peer 2");
    // The key files the row under peer 1 while the record inside names peer 2. The load must leave
    // such a row out of the cache without deleting it.
    StoredRecordKey wrong = make_key(1, 13, 1);  // stored under peer 1
    ASSERT_EQ(store_put_record(app_->store, &wrong, 0, &foreign, sizeof(foreign), 0, nullptr), 1);

    ASSERT_TRUE(restart());
    ASSERT_EQ(app_->history_count, 3u);
    EXPECT_EQ(cached_index(1, 13), -1);
    EXPECT_EQ(history_at(app_, cached_index(1, 10))->text_state, TEXT_STATE_FAILED);
    EXPECT_EQ(history_at(app_, cached_index(1, 11))->transfer_status, (uint32_t)TRANSFER_STATUS_FAILED);
    // both changes are in the store
    StoredRecordKey k;
    StoredRecord row;
    HistoryRecord back;
    // Read from the store rather than the cache, since a state corrected only in memory would pass
    // the checks above.
    key_of(sending, &k);
    ASSERT_EQ(store_get_record(app_->store, &k, &row), 1);
    ASSERT_TRUE(history_decode_row_payload(&back, &row));
    EXPECT_EQ(back.text_state, TEXT_STATE_FAILED);
    store_record_free(&row);
    key_of(offered, &k);
    ASSERT_EQ(store_get_record(app_->store, &k, &row), 1);
    ASSERT_TRUE(history_decode_row_payload(&back, &row));
    EXPECT_EQ(back.transfer_status, (uint32_t)TRANSFER_STATUS_FAILED);
    store_record_free(&row);
    ASSERT_EQ(store_get_record(app_->store, &wrong, &row), 1);  // left in the store
    store_record_free(&row);
}

TEST_F(HistoryCache, PagingTrimsTheNewestFinishedRecordsTo900)
{
    // One transaction around the 1,300 inserts, so there is one commit instead of one for each
    // row.
    ASSERT_EQ(store_begin(app_->store), 1);
    for (int n = 0; n < 1300; ++n) {
        HistoryRecord r = text_record(1, 1, L"page", 0, 0);
        r.id[1] = (uint8_t)n;
        r.id[2] = (uint8_t)(n >> 8);
        ASSERT_EQ(history_store_insert(app_, &r, 0, nullptr, nullptr), 1);
    }
    ASSERT_EQ(store_commit(app_->store), 1);
    ASSERT_EQ(history_load_page(app_, 0, 0), 1);
    EXPECT_EQ(app_->history_count, 100u);
    EXPECT_EQ(app_->history_more, 1u);
    // The last argument asks for the next older page. Nine more pages of 100 bring the cache to
    // 1,000 records.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(history_load_page(app_, 0, 1), 1);
    ASSERT_EQ(app_->history_count, 1000u);
    EXPECT_EQ(app_->history_paged, 1u);
    int64_t newest = app_->history_index[999].seq;
    int64_t oldest = app_->history_index[0].seq;
    // If the seqs are counted from 1, the cache goes from 301-1300 to 201-1200: the newest 100 are
    // dropped and 100 older ones come in. Both ends therefore move down while the count stays the
    // same.
    ASSERT_EQ(history_load_page(app_, 0, 1), 1);
    EXPECT_EQ(app_->history_count, 1000u);  // 900 kept, 100 older added
    EXPECT_LT(app_->history_index[999].seq, newest);
    EXPECT_LT(app_->history_index[0].seq, oldest);
    for (uint32_t i = 1; i < app_->history_count; ++i) ASSERT_LT(app_->history_index[i - 1].seq, app_->history_index[i].seq);
    // the first page again keeps only active records
    ASSERT_EQ(history_load_page(app_, 0, 0), 1);
    EXPECT_EQ(app_->history_count, 100u);
    EXPECT_EQ(app_->history_paged, 0u);
}

TEST_F(HistoryCache, RefreshBringsVisibleRowsInAndLeavesHiddenOnesOut)
{
    HistoryRecord r = transfer_record(1, 20, TRANSFER_STATUS_COMPLETED);
    int64_t seq = 0;
    StoredRecordKey key;
    ASSERT_EQ(history_store_insert(app_, &r, 0, &seq, &key), 1);
    StoredRecord row;
    // Fetched before the row is hidden, so the copy handed to the refresh still looks visible. The
    // refresh must go by what the store says now.
    ASSERT_EQ(store_get_record(app_->store, &key, &row), 1);
    ASSERT_EQ(store_hide_record(app_->store, &key, seq), 1);
    history_refresh_record(app_, &row);
    EXPECT_EQ(app_->history_count, 0u);
    store_record_free(&row);

    HistoryRecord t = text_record(1, 21, L"visible", 0, 0);
    ASSERT_EQ(history_store_insert(app_, &t, 0, &seq, &key), 1);
    ASSERT_EQ(store_get_record(app_->store, &key, &row), 1);
    history_refresh_record(app_, &row);
    ASSERT_EQ(app_->history_count, 1u);
    ((HistoryRecord *)row.payload)->time_ms = 99;
    // The changed time exists only in this loaded copy, so finding 99 in the cache shows that the
    // refresh takes the content from the row it is given.
    history_refresh_record(app_, &row);  // same seq: replaced in place
    ASSERT_EQ(app_->history_count, 1u);
    EXPECT_EQ(history_at(app_, 0)->time_ms, 99u);
    store_record_free(&row);
}

TEST_F(HistoryCache, SavingSkipsRecordsOfAResetConversation)
{
    HistoryRecord r = text_record(1, 30, L"old conversation", 0, 0);
    ASSERT_EQ(history_append_cached(app_, &r, 0, 0), 1);
    HistoryRecord kept = text_record(2, 31, L"other peer", 0, 0);
    ASSERT_EQ(history_append_cached(app_, &kept, 0, 0), 1);
    // The conversation is reset behind the cache's back: the cached copy is now stale.
    int64_t epoch = 0;
    ASSERT_EQ(store_reset_peer(app_->store, r.peer, 2, &epoch), 1);
    history_at(app_, cached_index(2, 31))->time_ms = 7;
    history_mark_changed(app_, (uint32_t)cached_index(2, 31));
    // The reset peer's record is still cached here. It must neither fail the save nor raise the
    // storage warning, and it must not keep the other peer's change from being written.
    EXPECT_EQ(history_save_state(app_), 1);
    EXPECT_EQ(app_->storage_failed, 0u);
    StoredRecordKey k;
    key_of(kept, &k);
    StoredRecord row;
    HistoryRecord back;
    ASSERT_EQ(store_get_record(app_->store, &k, &row), 1);
    ASSERT_TRUE(history_decode_row_payload(&back, &row));
    EXPECT_EQ(back.time_ms, 7u);  // the others are still written
    store_record_free(&row);
    // and later enqueues, which save first, still work
    HistoryRecord t = text_record(1, 32, L"after the reset");
    // This goes to the reset peer itself, so the stale copy in the cache must not block new
    // messages in the same conversation.
    EXPECT_EQ(outbox_enqueue_record_text(app_, &t, recipient(0x35), wire(40)), 1);
}

TEST_F(HistoryCache, SavedDirectoryHoldsOnlyTheLastingFields)
{
    PeerRecord *p = &app_->peers[3];
    add_peer(3, 9, L"Laptop");
    strcpy(p->ipv4, "192.0.2.7");
    p->tcp_port = 5000;
    strcpy(p->key_fingerprint, std::string(64, 'a').c_str());
    strcpy(p->platform, "windows");
    // The online flag, unread count, address, port and pinned key are given non-zero values so
    // that the zero checks on the saved entry mean something.
    p->online = 1;
    p->unread_count = 4;
    memset(p->pinned_key, 0x33, 32);
    for (int i = 0; i < 128; ++i) p->display_name[i] = L'n';  // no NUL: the blob must still get one
    app_->contact_routes[3][0] = 0x77;
    ASSERT_EQ(history_save_state(app_), 1);
    uint8_t *blob = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(store_metadata_get(app_->store, "xp-peers-v1", &blob, &length), 1);
    // 323,584 is 512 entries of 632 bytes. Entries are found by slot, so slot 3 starts at byte
    // 1896.
    ASSERT_EQ(length, 323584u);
    const uint8_t *e = blob + 3 * 632;
    EXPECT_EQ(e[0], 1);
    EXPECT_EQ(e[4], 9);
    EXPECT_EQ(e[20], 'n');
    // The name takes 128 two-byte characters from byte 20 on, so its last character is at 20 +
    // 254. It was filled with 'n' and must come out as the terminator.
    EXPECT_EQ(e[20 + 254], 0);
    EXPECT_EQ(e[276], 0);        // IPv4 text
    EXPECT_EQ(e[292], 0);        // port
    EXPECT_EQ(e[294], 'a');      // fingerprint
    EXPECT_EQ(e[424], 'w');      // platform
    for (int i = 457; i < 632; ++i) ASSERT_EQ(e[i], 0) << i;
    free(blob);
    ASSERT_EQ(store_metadata_get(app_->store, "xp-contact-routes-v1", &blob, &length), 1);
    // 36 bytes are 4 ahead of the id, 16 of id and 16 of route: a single entry, for the one peer
    // that was given a route.
    ASSERT_EQ(length, 36u);
    EXPECT_EQ(blob[0], 1);
    EXPECT_EQ(blob[4], 9);
    EXPECT_EQ(blob[20], 0x77);
    free(blob);
    // the next open accepts what was saved
    ASSERT_TRUE(restart());
    // Only the last of the 128 characters is lost to the terminator; the one before it survives
    // the save and the reload.
    EXPECT_EQ(app_->peers[3].display_name[126], L'n');
    EXPECT_EQ(app_->peers[3].display_name[127], 0);
    EXPECT_EQ(app_->contact_routes[3][0], 0x77);
}

}  // namespace

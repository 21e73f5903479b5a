// The SQLite layer of the history store: schema, results, epochs, transactions, outbox states,
// receipts, resets and manifests, checked through the store and a second connection.
#include <gtest/gtest.h>

#include "tests/store/store_fixture.h"

namespace {

// Calls the store's functions on a real SQLite file, with a new folder and database for each test.
// Helpers build payloads and recipient keys from one repeated byte, so a test can tell contents
// apart by a single value. A second connection to the same file counts rows directly, damages them
// or installs triggers that make a chosen step fail. Rows and items the store hands out own their
// payloads and are freed with store_record_free. Success is compared with STORE_DONE or with 1,
// which are the same value here.
class StoreDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = folder_.file("history-xp-v2.sqlite");
        ASSERT_EQ(store_open(StoreFolder::wide(path_).c_str(), &store_), 1);
    }
    // Runs before the fixture's members are destroyed, so the database is closed before folder_
    // goes.
    void TearDown() override { store_close(store_); }
    void reopen()
    {
        store_close(store_);
        // Cleared before the open, so that a failed open cannot leave the closed pointer for
        // TearDown to close again.
        store_ = nullptr;
        ASSERT_EQ(store_open(StoreFolder::wide(path_).c_str(), &store_), 1);
    }
    // With update 0 an existing row under the key is left alone and reported as present; with 1 a
    // different payload replaces it. Epoch 0 suits a peer that has not been reset yet.
    int put(const StoredRecordKey &key, uint8_t fill, int64_t epoch = 0, size_t length = 10320, int update = 0,
            int64_t *seq = nullptr)
    {
        std::vector<uint8_t> payload = bytes_of(length, fill);
        return store_put_record(store_, &key, epoch, payload.data(), (uint32_t)payload.size(), update, seq);
    }
    // Writes a record together with its outbox row. The default recipient equals the one in
    // set_state(), so later state changes match unless a test passes another.
    int enqueue(const StoredRecordKey &key, uint8_t fill, uint8_t recipient = 0x35, int64_t epoch = 0,
                int64_t *seq = nullptr)
    {
        std::vector<uint8_t> payload = bytes_of(10320, fill);
        uint8_t rk[32];
        memset(rk, recipient, sizeof(rk));
        return store_outbox_enqueue(store_, &key, epoch, rk, payload.data(), (uint32_t)payload.size(), seq);
    }
    // Changes the state only if the entry is in state from and the recipient key and epoch match
    // too; a mismatch gives STORE_CONFLICT.
    int set_state(const StoredRecordKey &key, int32_t from, int32_t to, uint8_t recipient = 0x35, int64_t epoch = 0)
    {
        uint8_t rk[32];
        memset(rk, recipient, sizeof(rk));
        return store_outbox_update_state(store_, &key, epoch, rk, from, to, 0);
    }
    // Lists pending entries, oldest first, whose seq is greater than after. The caller frees them
    // with free_items().
    std::vector<OutboxItem> due(const uint8_t *peer = nullptr, int64_t after = 0)
    {
        std::vector<OutboxItem> items(200);
        uint32_t n = 0;
        EXPECT_EQ(store_outbox_list_due(store_, peer, after, items.data(), 200, &n), 1);
        items.resize(n);
        return items;
    }
    // Leaves the vector filled, so callers assign a new list to it or let it go afterwards.
    static void free_items(std::vector<OutboxItem> &items)
    {
        for (OutboxItem &item : items) store_record_free(&item.record);
    }
    // Returns a copy of the payload and frees the row, so callers have nothing to release.
    std::vector<uint8_t> stored_payload(const StoredRecordKey &key)
    {
        StoredRecord row;
        std::vector<uint8_t> bytes;
        EXPECT_EQ(store_get_record(store_, &key, &row), STORE_DONE);
        if (row.payload != nullptr) bytes.assign(row.payload, row.payload + row.payload_length);
        store_record_free(&row);
        return bytes;
    }
    int64_t epoch_of(uint8_t peer)
    {
        uint8_t p[16] = {peer};
        // Starts at -1, so a failed read cannot pass for the valid epoch 0.
        int64_t epoch = -1;
        EXPECT_EQ(store_get_epoch(store_, p, &epoch), 1);
        return epoch;
    }

    StoreFolder folder_;
    std::string path_;
    QH_STORE_s *store_ = nullptr;
};

TEST_F(StoreDb, NewDatabaseHasVersionOneAndEveryTable)
{
    OtherConnection other(path_);
    EXPECT_EQ(other.scalar("PRAGMA user_version"), 1);
    EXPECT_EQ(other.text("PRAGMA journal_mode"), "delete");
    const char *names[] = {"records", "epochs", "metadata", "hidden_records", "outbox", "incoming_receipts",
                           "transfer_manifests", "transfer_manifest_entries", "peer_order", "outbox_peer_order"};
    for (const char *name : names) {
        // Looked up by name without a type filter, since sqlite_master lists indexes as well as
        // tables.
        std::string sql = std::string("SELECT count(*) FROM sqlite_master WHERE name='") + name + "'";
        EXPECT_EQ(other.scalar(sql.c_str()), 1) << name;
    }
    // SQLite keeps the text of the CREATE statement, so even a change of spacing in the schema
    // fails this comparison.
    EXPECT_EQ(other.text("SELECT sql FROM sqlite_master WHERE name='epochs'"),
              "CREATE TABLE epochs(peer BLOB PRIMARY KEY,epoch INTEGER NOT NULL)");
}

TEST_F(StoreDb, LaterOrForeignDatabasesAreRefusedAndLeftUnchanged)
{
    // The name also serves as the file name and decides below whether the file's bytes are
    // compared.
    struct Case {
        const char *name;
        const char *setup;  // run by another connection on a fresh file; null: garbage bytes
    } cases[] = {
        {"version 2", "CREATE TABLE records(x); PRAGMA user_version=2;"},
        {"version 7 in WAL mode", "PRAGMA journal_mode=WAL; CREATE TABLE t(x); PRAGMA user_version=7;"},
        {"not a database", nullptr},
        {"version 1 with an outbox lacking columns",
         "CREATE TABLE records(seq INTEGER PRIMARY KEY AUTOINCREMENT,peer BLOB,kind INTEGER,id BLOB,item "
         "INTEGER,payload BLOB); CREATE TABLE epochs(peer BLOB PRIMARY KEY,epoch INTEGER NOT NULL); CREATE TABLE "
         "metadata(name TEXT PRIMARY KEY,payload BLOB NOT NULL); CREATE TABLE outbox(seq INTEGER PRIMARY KEY,peer "
         "BLOB); PRAGMA user_version=1;"},
    };
    for (const Case &c : cases) {
        std::string path = folder_.file((std::string(c.name) + ".sqlite").c_str());
        if (c.setup != nullptr) {
            // Lives only in this block, so the connection is closed before the file is read. For
            // the WAL case, closing the last connection normally moves the log's contents into the
            // main file.
            OtherConnection other(path);
            ASSERT_TRUE(other.exec(c.setup)) << c.name;
        } else {
            std::vector<uint8_t> junk = bytes_of(4096, 0x5A);
            ASSERT_TRUE(StoreFolder::write(path, junk.data(), junk.size()));
        }
        std::vector<uint8_t> before = StoreFolder::read(path);
        // Preset to a value that is not null, so the check below proves that a refused open clears
        // the pointer.
        QH_STORE_s *store = reinterpret_cast<QH_STORE_s *>(1);
        EXPECT_EQ(store_open(StoreFolder::wide(path).c_str(), &store), 0) << c.name;
        EXPECT_EQ(store, nullptr) << c.name;
        // The version 1 case is checked for refusal alone. The test goes by the words in the name,
        // so renaming a case can change what is compared.
        if (c.setup == nullptr || strstr(c.name, "version 1") == nullptr) {
            EXPECT_EQ(StoreFolder::read(path), before) << c.name;
        }
    }
}

TEST_F(StoreDb, VersionOneWithoutLaterTablesGainsThem)
{
    std::string path = folder_.file("old.sqlite");
    {
        // The inner block closes this connection before the store opens the file.
        OtherConnection other(path);
        ASSERT_TRUE(other.exec(
            "CREATE TABLE records(seq INTEGER PRIMARY KEY AUTOINCREMENT,peer BLOB NOT NULL CHECK(length(peer)=16),"
            "kind INTEGER NOT NULL,id BLOB NOT NULL CHECK(length(id)=16),item INTEGER NOT NULL,payload BLOB NOT "
            "NULL,UNIQUE(peer,kind,id,item)); CREATE TABLE epochs(peer BLOB PRIMARY KEY,epoch INTEGER NOT NULL); "
            "CREATE TABLE metadata(name TEXT PRIMARY KEY,payload BLOB NOT NULL); PRAGMA user_version=1;"));
    }
    QH_STORE_s *store = nullptr;
    ASSERT_EQ(store_open(StoreFolder::wide(path).c_str(), &store), 1);
    store_close(store);
    OtherConnection other(path);
    // Five later tables are missing from the file built above, and opening adds them while the
    // version stays 1.
    EXPECT_EQ(other.scalar("SELECT count(*) FROM sqlite_master WHERE name IN ('outbox','hidden_records',"
                           "'incoming_receipts','transfer_manifests','transfer_manifest_entries')"),
              5);
    EXPECT_EQ(other.scalar("PRAGMA user_version"), 1);
}

TEST_F(StoreDb, PutRecordHonoursEpochKeyAndUpdateFlag)
{
    StoredRecordKey key = make_key(1, 10, 1);
    int64_t seq = 0;
    EXPECT_EQ(put(key, 0xA1, 1), STORE_CONFLICT);  // epoch 1 while the peer is at 0
    StoredRecord row;
    EXPECT_EQ(store_get_record(store_, &key, &row), STORE_NOT_FOUND);
    ASSERT_EQ(put(key, 0xA1, 0, 10320, 0, &seq), STORE_DONE);
    EXPECT_EQ(seq, 1);

    int64_t again = 0;
    // Without the update flag the different payload is not written, and the caller gets the seq of
    // the existing row.
    EXPECT_EQ(put(key, 0xB2, 0, 10320, 0, &again), STORE_PRESENT);
    EXPECT_EQ(again, 1);

    // byte-equal with the flag: done without any write (a write would hit the trigger)
    OtherConnection other(path_);
    ASSERT_TRUE(other.exec("CREATE TRIGGER no_update BEFORE UPDATE ON records BEGIN SELECT RAISE(ABORT,'x'); END"));
    // Being done under this trigger also shows that the row still holds 0xA1, so the put of 0xB2
    // above changed nothing.
    EXPECT_EQ(put(key, 0xA1, 0, 10320, 1), STORE_DONE);
    // A different payload does need a write, and the trigger turns it into a failure.
    EXPECT_EQ(put(key, 0xB2, 0, 10320, 1), STORE_FAILED);
    ASSERT_TRUE(other.exec("DROP TRIGGER no_update"));
    EXPECT_EQ(put(key, 0xB2, 0, 10320, 1), STORE_DONE);
    ASSERT_EQ(store_get_record(store_, &key, &row), STORE_DONE);
    // The row was updated in place: a delete and a new insert would have given it another seq.
    EXPECT_EQ(row.seq, 1);
    EXPECT_EQ(row.payload[0], 0xB2);
    store_record_free(&row);
}

TEST_F(StoreDb, BadArgumentsFailWithoutTouchingTheStore)
{
    StoredRecordKey key = make_key(1, 11, 1);
    // One byte above the largest payload allowed.
    std::vector<uint8_t> big(STORE_PAYLOAD_MAX + 1, 1);
    uint8_t one = 1;
    EXPECT_EQ(store_put_record(store_, &key, 0, &one, 0, 0, nullptr), STORE_FAILED);
    EXPECT_EQ(store_put_record(store_, &key, 0, big.data(), (uint32_t)big.size(), 0, nullptr), STORE_FAILED);
    EXPECT_EQ(store_put_record(store_, &key, -1, &one, 1, 0, nullptr), STORE_FAILED);
    EXPECT_EQ(store_metadata_put(store_, "x", &one, 0), 0);
    StoredRecord rows[1];
    // Starts at 7, so the 0 expected below must have been written by the refused listings.
    uint32_t n = 7;
    // Room for 0 or for 201 rows is refused, and so is a negative cursor.
    EXPECT_EQ(store_list_records(store_, nullptr, 0, rows, 0, &n), 0);
    EXPECT_EQ(store_list_records(store_, nullptr, 0, rows, 201, &n), 0);
    EXPECT_EQ(store_list_records(store_, nullptr, -1, rows, 1, &n), 0);
    EXPECT_EQ(n, 0u);
    uint8_t rk[32] = {0};
    // State 4 is final and cannot be left, 6 is no valid target, and the last argument may not be
    // negative. These count as bad arguments and give STORE_FAILED, where a row in another state
    // gives STORE_CONFLICT.
    EXPECT_EQ(store_outbox_update_state(store_, &key, 0, rk, 4, 1, 0), STORE_FAILED);
    EXPECT_EQ(store_outbox_update_state(store_, &key, 0, rk, 0, 6, 0), STORE_FAILED);
    EXPECT_EQ(store_outbox_update_state(store_, &key, 0, rk, 0, 1, -5), STORE_FAILED);
    OtherConnection other(path_);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM records"), 0);
}

TEST_F(StoreDb, CallsJoinTheCallersTransaction)
{
    StoredRecordKey a = make_key(1, 1, 1), b = make_key(1, 2, 1);
    ASSERT_EQ(store_begin(store_), 1);
    // The refused second begin leaves the first transaction usable, as the writes below show.
    EXPECT_EQ(store_begin(store_), 0);  // one transaction at a time
    EXPECT_EQ(put(a, 1), STORE_DONE);
    EXPECT_EQ(enqueue(b, 2), STORE_DONE);
    // Undoes the plain record as well as the enqueue's record and outbox row, so neither call
    // committed by itself.
    store_rollback(store_);
    StoredRecord row;
    EXPECT_EQ(store_get_record(store_, &a, &row), STORE_NOT_FOUND);
    EXPECT_EQ(store_get_record(store_, &b, &row), STORE_NOT_FOUND);
    EXPECT_TRUE(due().empty());
    EXPECT_EQ(store_commit(store_), 0);  // nothing open

    // A failing enqueue inside the caller's transaction leaves the caller's other writes.
    OtherConnection other(path_);
    ASSERT_TRUE(other.exec("CREATE TRIGGER fail_queue_insert BEFORE INSERT ON outbox BEGIN SELECT "
                           "RAISE(ABORT,'fixture'); END"));
    ASSERT_EQ(store_begin(store_), 1);
    EXPECT_EQ(put(a, 1), STORE_DONE);
    // The record is written along with the outbox row, so when that row fails the enqueue has to
    // undo its own part, yet not the caller's earlier put.
    EXPECT_EQ(enqueue(b, 2), STORE_FAILED);
    EXPECT_EQ(store_commit(store_), 1);
    EXPECT_EQ(store_get_record(store_, &a, &row), STORE_DONE);
    store_record_free(&row);
    EXPECT_EQ(store_get_record(store_, &b, &row), STORE_NOT_FOUND);  // its record went with it
    ASSERT_TRUE(other.exec("DROP TRIGGER fail_queue_insert"));
}

TEST_F(StoreDb, HeadReadsAndImageReplacementKeepOrDropTheTrailer)
{
    StoredRecordKey key = make_key(1, 3, 3);
    std::vector<uint8_t> payload = bytes_of(3 * 1024 * 1024, 0x77);
    // The first 10320 bytes differ from the rest, which makes the border between image and trailer
    // visible.
    memset(payload.data(), 0x11, 10320);
    ASSERT_EQ(store_put_record(store_, &key, 0, payload.data(), (uint32_t)payload.size(), 0, nullptr), STORE_DONE);

    StoredRecord head;
    uint32_t stored = 0;
    // Reads 10332 bytes, 12 past that border, so the comparison covers both fills. The full stored
    // length comes back separately.
    ASSERT_EQ(store_get_record_head(store_, &key, 10332, &head, &stored), STORE_DONE);
    EXPECT_EQ(head.payload_length, 10332u);
    EXPECT_EQ(stored, payload.size());
    EXPECT_EQ(memcmp(head.payload, payload.data(), 10332), 0);
    store_record_free(&head);

    std::vector<uint8_t> image = bytes_of(10320, 0x22);
    // Epoch 1 is refused while the peer is still at 0.
    EXPECT_EQ(store_replace_record_image(store_, &key, 1, image.data(), 10320, 1), STORE_CONFLICT);
    // The last argument 1 replaces the front and keeps the trailer; the call with 0 further down
    // cuts the row to the image alone.
    ASSERT_EQ(store_replace_record_image(store_, &key, 0, image.data(), 10320, 1), STORE_DONE);
    StoredRecord row;
    ASSERT_EQ(store_get_record(store_, &key, &row), STORE_DONE);
    ASSERT_EQ(row.payload_length, payload.size());
    EXPECT_EQ(row.payload[0], 0x22);
    // Bytes 10319 and 10320 lie on either side of the border, so an image written one byte too
    // long or too short would show.
    EXPECT_EQ(row.payload[10319], 0x22);
    EXPECT_EQ(row.payload[10320], 0x77);
    EXPECT_EQ(row.payload[payload.size() - 1], 0x77);
    store_record_free(&row);

    ASSERT_EQ(store_replace_record_image(store_, &key, 0, image.data(), 10320, 0), STORE_DONE);
    ASSERT_EQ(store_get_record(store_, &key, &row), STORE_DONE);
    EXPECT_EQ(row.payload_length, 10320u);
    store_record_free(&row);

    StoredRecordKey absent = make_key(1, 4, 3), small = make_key(1, 5, 1);
    EXPECT_EQ(store_replace_record_image(store_, &absent, 0, image.data(), 10320, 1), STORE_NOT_FOUND);
    ASSERT_EQ(put(small, 1, 0, 100), STORE_DONE);
    // A row of 100 bytes is shorter than the image and gets the same answer as a row that does not
    // exist.
    EXPECT_EQ(store_replace_record_image(store_, &small, 0, image.data(), 10320, 1), STORE_NOT_FOUND);
}

// Payloads of every length keep their trailer byte for byte, odd lengths included: the database
// is UTF-16 (opened with sqlite3_open16), where SQLite's text concatenation drops an odd last byte.
TEST_F(StoreDb, ImageReplacementKeepsTrailersOfAnyLength)
{
    // Behind the 10320-byte image these leave trailers of 1, 23, 24, 6009 and 3135409 bytes, all
    // odd but the third.
    const uint32_t lengths[] = {10321, 10343, 10344, 10328 + 6001, 3 * 1024 * 1024 + 1};
    uint8_t id = 40;
    for (uint32_t length : lengths) {
        SCOPED_TRACE(length);
        StoredRecordKey key = make_key(1, id++, 1);
        std::vector<uint8_t> payload(length);
        // Neighbouring bytes differ and the pattern repeats only after 256, so a dropped or
        // shifted byte shows up.
        for (uint32_t i = 0; i < length; ++i) payload[i] = (uint8_t)(i * 7 + 3);
        ASSERT_EQ(store_put_record(store_, &key, 0, payload.data(), length, 0, nullptr), STORE_DONE);
        std::vector<uint8_t> image = bytes_of(10320, 0x5A);
        ASSERT_EQ(store_replace_record_image(store_, &key, 0, image.data(), 10320, 1), STORE_DONE);
        memcpy(payload.data(), image.data(), 10320);
        EXPECT_TRUE(stored_payload(key) == payload);
        // an image that is already there changes nothing
        ASSERT_EQ(store_replace_record_image(store_, &key, 0, image.data(), 10320, 1), STORE_DONE);
        EXPECT_TRUE(stored_payload(key) == payload);
    }
}

TEST_F(StoreDb, ListingsPageNewestFirstAndLeaveHiddenRowsOut)
{
    ASSERT_EQ(store_begin(store_), 1);
    // Even i goes to peer 1 and odd i to peer 2; multiples of 3 get kind 3, the others kind 1.
    // Since the file is new, row i gets seq i + 1.
    for (int i = 0; i < 250; ++i) ASSERT_EQ(put(make_key((uint8_t)(1 + i % 2), (uint8_t)i, i % 3 == 0 ? 3 : 1), 1, 0, 64), 1);
    ASSERT_EQ(store_commit(store_), 1);
    std::vector<StoredRecord> rows(200);
    uint32_t n = 0;
    ASSERT_EQ(store_list_records(store_, nullptr, 0, rows.data(), 200, &n), 1);
    ASSERT_EQ(n, 200u);
    EXPECT_EQ(rows[0].seq, 250);
    // 200 of the 250 rows fit, so the page runs from 250 down to 51.
    EXPECT_EQ(rows[199].seq, 51);
    for (uint32_t i = 0; i < n; ++i) store_record_free(&rows[i]);
    // The cursor is the last seq already seen and is itself left out: passing 51 goes on with 50
    // and yields the remaining 50 rows.
    ASSERT_EQ(store_list_records(store_, nullptr, 51, rows.data(), 200, &n), 1);
    EXPECT_EQ(n, 50u);
    EXPECT_EQ(rows[0].seq, 50);
    for (uint32_t i = 0; i < n; ++i) store_record_free(&rows[i]);

    uint8_t peer2[16] = {2};
    ASSERT_EQ(store_list_records_by_kind(store_, peer2, 3, 0, rows.data(), 200, &n), 1);
    // Larger than the seq of a listed row, so the first comparison passes and each later one
    // checks the falling order.
    int64_t previous = INT64_MAX;
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(rows[i].key.peer[0], 2);
        EXPECT_EQ(rows[i].key.kind, 3);
        EXPECT_LT(rows[i].seq, previous);
        previous = rows[i].seq;
        store_record_free(&rows[i]);
    }
    EXPECT_EQ(n, 42u);  // i odd and a multiple of 3, below 250

    // Hiding: a pending outbox row protects its record; once delivered it can be hidden.
    StoredRecordKey sent = make_key(2, 251, 3);
    int64_t seq = 0;
    ASSERT_EQ(enqueue(sent, 9, 0x35, 0, &seq), 1);
    // Reports success although the pending entry keeps the record visible, so callers learn the
    // outcome from store_is_visible.
    ASSERT_EQ(store_hide_record(store_, &sent, seq), 1);
    int visible = -1;
    ASSERT_EQ(store_is_visible(store_, &sent, &visible), 1);
    EXPECT_EQ(visible, 1);
    // Delivery needs an attempt first, so the entry passes through state 1 before 4.
    ASSERT_EQ(set_state(sent, 0, 1), 1);
    ASSERT_EQ(set_state(sent, 1, 4), 1);
    EXPECT_EQ(store_hide_record_if_sent(store_, &sent, seq, 1), 0);  // wrong kind
    ASSERT_EQ(store_hide_record(store_, &sent, seq), 1);
    ASSERT_EQ(store_hide_record(store_, &sent, seq), 1);  // stays hidden
    ASSERT_EQ(store_is_visible(store_, &sent, &visible), 1);
    EXPECT_EQ(visible, 0);
    int64_t count = 0;
    ASSERT_EQ(store_count_visible(store_, peer2, &count), 1);
    // Peer 2 has 126 records, 125 from the loop and the sent one, which is hidden and not counted.
    EXPECT_EQ(count, 125);
    uint8_t owner[16];
    // A hidden record also drops out of the search by id and the item check, and only reading it
    // by its full key still finds it.
    EXPECT_EQ(store_find_owners(store_, 3, sent.id, owner), STORE_NOT_FOUND);
    EXPECT_EQ(store_has_item(store_, 3, sent.peer, sent.id, 0), STORE_NOT_FOUND);
    StoredRecord row;
    ASSERT_EQ(store_get_record(store_, &sent, &row), STORE_DONE);  // still readable by key
    store_record_free(&row);
    StoredRecordKey absent = make_key(9, 9, 1);
    // A missing row is told apart from a hidden one, which gives success and visible 0.
    EXPECT_EQ(store_is_visible(store_, &absent, &visible), STORE_NOT_FOUND);
}

TEST_F(StoreDb, OwnerSearchTellsOneManyAndNone)
{
    // a and b share an id under different peers, while item1 has its own id and is not item 0.
    StoredRecordKey a = make_key(1, 40, 3), b = make_key(2, 40, 3), item1 = make_key(3, 41, 3, 1);
    uint8_t owner[16] = {0};
    EXPECT_EQ(store_find_owners(store_, 3, a.id, owner), STORE_NOT_FOUND);
    ASSERT_EQ(put(a, 1), 1);
    // One owner gives STORE_DONE and fills in the peer. As soon as a second peer holds the same id
    // the answer is STORE_PRESENT, so a caller knows the id alone does not settle the peer.
    EXPECT_EQ(store_find_owners(store_, 3, a.id, owner), STORE_DONE);
    EXPECT_EQ(owner[0], 1);
    ASSERT_EQ(put(b, 1), 1);
    EXPECT_EQ(store_find_owners(store_, 3, a.id, owner), STORE_PRESENT);
    ASSERT_EQ(put(item1, 1), 1);  // only item-0 rows own an id
    EXPECT_EQ(store_find_owners(store_, 3, item1.id, owner), STORE_NOT_FOUND);
    EXPECT_EQ(store_find_owners(store_, 0, a.id, owner), STORE_FAILED);
}

TEST_F(StoreDb, MetadataRoundTripsAndReplaces)
{
    uint8_t *payload = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(store_metadata_get(store_, "xp-legacy-v1", &payload, &length), STORE_NOT_FOUND);
    ASSERT_EQ(store_metadata_put(store_, "xp-legacy-v1", "complete", 9), 1);
    // Replaces the longer value. The length 5 counts the terminating zero, which is why the result
    // can be compared as a C string.
    ASSERT_EQ(store_metadata_put(store_, "xp-legacy-v1", "done", 5), 1);
    ASSERT_EQ(store_metadata_get(store_, "xp-legacy-v1", &payload, &length), STORE_DONE);
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ((const char *)payload, "done");
    free(payload);
}

TEST_F(StoreDb, EnqueueRecognisesItsOwnRetryAndRefusesOtherContent)
{
    StoredRecordKey key = make_key(1, 10, 1);
    int64_t first = 0, second = 0;
    ASSERT_EQ(enqueue(key, 0xAA, 0x35, 0, &first), STORE_DONE);
    // The same key, payload and recipient count as a repeat of the first call: no second row is
    // made and the first seq comes back.
    EXPECT_EQ(enqueue(key, 0xAA, 0x35, 0, &second), STORE_PRESENT);
    EXPECT_EQ(second, first);
    EXPECT_EQ(enqueue(key, 0xAB), STORE_CONFLICT);             // other payload
    EXPECT_EQ(enqueue(key, 0xAA, 0x36), STORE_CONFLICT);       // other recipient key
    EXPECT_EQ(enqueue(make_key(1, 11, 1), 1, 0x35, 1), STORE_CONFLICT);  // stale epoch
    ASSERT_EQ(put(make_key(1, 12, 1), 5), 1);                  // a record without an outbox row
    // The payload is the same, but a record stored without an outbox row is not turned into a
    // queued message.
    EXPECT_EQ(enqueue(make_key(1, 12, 1), 5), STORE_CONFLICT);
    std::vector<OutboxItem> items = due();
    // Just the first enqueue left an entry behind.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state, 0);
    EXPECT_EQ(items[0].attempts, 0);
    EXPECT_EQ(items[0].record.payload_length, 10320u);
    free_items(items);
}

TEST_F(StoreDb, StateChangesAreGuardedAndCountAttempts)
{
    StoredRecordKey key = make_key(1, 10, 1);
    ASSERT_EQ(enqueue(key, 1), 1);
    EXPECT_EQ(set_state(key, 0, 4), STORE_CONFLICT);  // never attempted
    EXPECT_EQ(set_state(key, 1, 2), STORE_CONFLICT);  // not in the expected state
    EXPECT_EQ(set_state(key, 0, 1, 0x36), STORE_CONFLICT);  // other recipient key
    EXPECT_EQ(set_state(key, 0, 1, 0x35, 1), STORE_CONFLICT);  // other epoch
    ASSERT_EQ(set_state(key, 0, 1), 1);
    ASSERT_EQ(set_state(key, 1, 1), 1);  // staying in flight is no new attempt
    ASSERT_EQ(set_state(key, 1, 2), 1);
    ASSERT_EQ(set_state(key, 2, 1), 1);
    std::vector<OutboxItem> items = due();
    ASSERT_EQ(items.size(), 1u);
    // Entering state 1 from another state counts as an attempt: 0 to 1 and 2 to 1 make two, while
    // 1 to 1 and 1 to 2 add none.
    EXPECT_EQ(items[0].attempts, 2);
    EXPECT_EQ(items[0].state, 1);
    free_items(items);

    // Moves entries in state 1 to 2 and keeps them pending, so a message whose sending was cut off
    // is listed again.
    ASSERT_EQ(store_outbox_reset_inflight(store_), 1);
    items = due();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state, 2);
    EXPECT_EQ(items[0].next_attempt, 0);
    free_items(items);

    ASSERT_EQ(set_state(key, 2, 5), 1);  // cancelled is final
    // Tries each expected state that is not final, so the conflict cannot come from one wrong
    // guess about the current state.
    for (int from = 0; from <= 3; ++from) EXPECT_EQ(set_state(key, from, 4), STORE_CONFLICT) << from;
    EXPECT_TRUE(due().empty());

    // A failing update changes nothing.
    StoredRecordKey other_key = make_key(1, 11, 1);
    ASSERT_EQ(enqueue(other_key, 2), 1);
    OtherConnection other(path_);
    ASSERT_TRUE(other.exec("CREATE TRIGGER fail_queue_update BEFORE UPDATE ON outbox BEGIN SELECT "
                           "RAISE(ABORT,'fixture'); END"));
    EXPECT_EQ(set_state(other_key, 0, 1), STORE_FAILED);
    ASSERT_TRUE(other.exec("DROP TRIGGER fail_queue_update"));
    // Puts both values into one number: 0 means state 0 and no attempts, while a change that had
    // gone through would give 11.
    EXPECT_EQ(other.scalar("SELECT state*10+attempts FROM outbox WHERE id=x'0b000000000000000000000000000000'"), 0);
}

TEST_F(StoreDb, PendingListingsCountsAndLookupsSkipOtherEpochsAndFinalRows)
{
    uint8_t peer1[16] = {1}, peer2[16] = {2};
    // Ids 1 to 4 are queued for peer 1 and id 5 for peer 2; id 2 is then cancelled, so 1, 3, 4 and
    // 5 stay pending in that order.
    for (uint8_t id = 1; id <= 4; ++id) ASSERT_EQ(enqueue(make_key(1, id, 1), id), 1);
    ASSERT_EQ(enqueue(make_key(2, 5, 3), 5), 1);
    ASSERT_EQ(set_state(make_key(1, 2, 1), 0, 5), 1);

    std::vector<OutboxItem> items = due();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].record.key.id[0], 1);
    EXPECT_EQ(items[1].record.key.id[0], 3);
    EXPECT_EQ(items[3].record.key.id[0], 5);
    // The seq of id 3. Listing peer 1 after it leaves only id 4, because id 5 belongs to the other
    // peer.
    int64_t after = items[1].record.seq;
    free_items(items);
    items = due(peer1, after);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].record.key.id[0], 4);
    free_items(items);

    std::vector<OutboxItem> heads(10);
    uint32_t n = 0;
    ASSERT_EQ(store_outbox_list_heads(store_, nullptr, 0, heads.data(), 10, &n), 1);
    ASSERT_EQ(n, 4u);
    // Heads leave the payload null but report its length, so a caller can look through the queue
    // without loading the messages.
    EXPECT_EQ(heads[0].record.payload, nullptr);
    EXPECT_EQ(heads[0].record.payload_length, 10320u);
    // Fetches the payload into the item, which owns it from then on and is freed with the others
    // below.
    ASSERT_EQ(store_outbox_read_payload(store_, &heads[0]), 1);
    EXPECT_EQ(heads[0].record.payload[0], 1);
    for (uint32_t i = 0; i < n; ++i) store_record_free(&heads[i].record);

    uint32_t count = 0;
    ASSERT_EQ(store_outbox_count_pending(store_, nullptr, &count), 1);
    EXPECT_EQ(count, 4u);
    ASSERT_EQ(store_outbox_count_pending(store_, peer2, &count), 1);
    EXPECT_EQ(count, 1u);
    int32_t state = -1;
    uint8_t id3[16] = {3}, id2[16] = {2};
    EXPECT_EQ(store_outbox_find_state(store_, peer1, id3, &state), STORE_DONE);
    EXPECT_EQ(state, 0);
    EXPECT_EQ(store_outbox_find_state(store_, peer1, id2, &state), STORE_NOT_FOUND);  // cancelled

    // Rows of an earlier epoch are not pending any more.
    OtherConnection other(path_);
    // Sets the epoch directly, so the outbox rows of peer 1 stay in the table with epoch 0. A
    // reset would have deleted them.
    ASSERT_TRUE(other.exec("INSERT INTO epochs(peer,epoch) VALUES(x'01000000000000000000000000000000',3)"));
    items = due();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].record.key.peer[0], 2);
    free_items(items);
    ASSERT_EQ(store_outbox_count_pending(store_, peer1, &count), 1);
    EXPECT_EQ(count, 0u);
    // State, recipient and epoch 0 all match the row; it is refused because the peer itself is at
    // epoch 3.
    EXPECT_EQ(set_state(make_key(1, 1, 1), 0, 1), STORE_CONFLICT);
}

TEST_F(StoreDb, ReceiptsTellDuplicatesFromConflictsAcrossAReset)
{
    StoredRecordKey key = make_key(1, 30, 1);
    uint8_t k1[32], k2[32];
    memset(k1, 0x35, 32);
    memset(k2, 0x65, 32);
    std::vector<uint8_t> payload = bytes_of(10320, 7);
    // Captures by reference, so the single bits flipped in k1 and k2 below take effect in the next
    // call.
    auto receive = [&](int64_t epoch) {
        return store_receive_incoming(store_, &key, epoch, k1, k2, payload.data(), (uint32_t)payload.size());
    };
    EXPECT_EQ(receive(1), STORE_CONFLICT);  // stale epoch
    EXPECT_EQ(receive(0), STORE_DONE);
    EXPECT_EQ(receive(0), STORE_PRESENT);
    // One changed bit in either key makes the repeat a conflict. Each is flipped back, so only one
    // differs at a time.
    k1[0] ^= 1;
    EXPECT_EQ(receive(0), STORE_CONFLICT);
    k1[0] ^= 1;
    k2[0] ^= 1;
    EXPECT_EQ(receive(0), STORE_CONFLICT);
    k2[0] ^= 1;

    int64_t epoch = 0;
    // Deletes the record, which is not of the kept kind 2, and moves the peer to epoch 1. The
    // receipt stays, so the same message is still recognised as a duplicate.
    ASSERT_EQ(store_reset_peer(store_, key.peer, 2, &epoch), 1);
    EXPECT_EQ(epoch, 1);
    StoredRecord row;
    EXPECT_EQ(store_get_record(store_, &key, &row), STORE_NOT_FOUND);
    EXPECT_EQ(receive(1), STORE_PRESENT);  // still recognised after the clear

    // A record already stored under the key without a receipt is a conflict.
    StoredRecordKey other = make_key(1, 31, 1);
    ASSERT_EQ(put(other, 1, 1), 1);
    EXPECT_EQ(store_receive_incoming(store_, &other, 1, k1, k2, payload.data(), (uint32_t)payload.size()),
              STORE_CONFLICT);
}

TEST_F(StoreDb, ResetKeepsTheKeptKindAndIsAllOrNothing)
{
    uint8_t peer1[16] = {1};
    // These writes give seq 1 to 4 to peer 1 and 5 to peer 2, with a single outbox row for id 4.
    ASSERT_EQ(put(make_key(1, 1, 1), 1), 1);
    ASSERT_EQ(put(make_key(1, 2, 2), 1), 1);
    ASSERT_EQ(put(make_key(1, 3, 3), 1), 1);
    ASSERT_EQ(enqueue(make_key(1, 4, 1), 1), 1);
    ASSERT_EQ(put(make_key(2, 5, 1), 1), 1);
    uint8_t digest[32] = {9};
    StoredRecord entry;
    memset(&entry, 0, sizeof(entry));
    uint8_t text[] = "{\"index\":0}";
    entry.payload = text;
    entry.payload_length = sizeof(text);
    StoredRecordKey transfer = make_key(1, 3, 3);
    ASSERT_EQ(store_manifest_write(store_, 3, transfer.peer, transfer.id, 0, digest, &entry, 1), 1);

    // inside an open transaction and with a failing epoch write nothing changes
    ASSERT_EQ(store_begin(store_), 1);
    // A reset runs in a transaction of its own and is refused inside the caller's, unlike puts and
    // enqueues, which join it.
    EXPECT_EQ(store_reset_peer(store_, peer1, 2, nullptr), 0);
    store_rollback(store_);
    OtherConnection other(path_);
    // The peer has no epoch row yet, so its first reset inserts one, and that is the step made to
    // fail.
    ASSERT_TRUE(other.exec("CREATE TRIGGER fail_epoch BEFORE INSERT ON epochs BEGIN SELECT RAISE(ABORT,'fixture'); END"));
    EXPECT_EQ(store_reset_peer(store_, peer1, 2, nullptr), 0);
    ASSERT_TRUE(other.exec("DROP TRIGGER fail_epoch"));
    EXPECT_EQ(other.scalar("SELECT count(*) FROM records"), 5);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM outbox"), 1);
    EXPECT_EQ(epoch_of(1), 0);

    int64_t epoch = 0, last = 0;
    ASSERT_EQ(store_reset_peer_ex(store_, peer1, 2, &epoch, &last), 1);
    EXPECT_EQ(epoch, 1);
    // The last seq given out in the whole table: 5 belongs to peer 2, while the highest of peer 1
    // was 4.
    EXPECT_EQ(last, 5);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM records WHERE peer=x'01000000000000000000000000000000'"), 1);
    EXPECT_EQ(other.scalar("SELECT kind FROM records WHERE peer=x'01000000000000000000000000000000'"), 2);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM records WHERE peer=x'02000000000000000000000000000000'"), 1);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM outbox"), 0);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM transfer_manifests"), 1);  // kept with kind 2
    // Keeps kind 1 this time, which also removes the manifest and its entries, while the epoch
    // goes from 1 to 2.
    ASSERT_EQ(store_reset_peer(store_, peer1, 1, &epoch), 1);
    EXPECT_EQ(epoch, 2);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM transfer_manifests"), 0);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM transfer_manifest_entries"), 0);

    // the largest epoch cannot be advanced
    ASSERT_TRUE(other.exec("UPDATE epochs SET epoch=9223372036854775807"));
    EXPECT_EQ(store_reset_peer(store_, peer1, 2, &epoch), 0);
    ASSERT_TRUE(other.exec("UPDATE epochs SET epoch=-1"));
    int64_t got = 0;
    EXPECT_EQ(store_get_epoch(store_, peer1, &got), 0);  // a negative stored epoch is refused
}

TEST_F(StoreDb, ManifestsNeedTheirTransferAndReadBackInOrder)
{
    StoredRecordKey transfer = make_key(1, 3, 3);
    uint8_t digest[32];
    memset(digest, 0xD1, 32);
    std::vector<std::string> texts;
    for (int i = 0; i < 250; ++i) texts.push_back("{\"index\":" + std::to_string(i) + "}");
    std::vector<StoredRecord> entries(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        memset(&entries[i], 0, sizeof(StoredRecord));
        // The entries only point into texts. The strings are complete before this loop and must
        // not be moved or changed while the entries are in use, and these payloads are not for
        // store_record_free.
        entries[i].payload = (uint8_t *)texts[i].data();
        entries[i].payload_length = (uint32_t)texts[i].size();
    }
    // A manifest needs its transfer record to be stored first.
    EXPECT_EQ(store_manifest_write(store_, 3, transfer.peer, transfer.id, 0, digest, entries.data(), 250),
              STORE_NOT_FOUND);
    ASSERT_EQ(put(transfer, 1), 1);
    EXPECT_EQ(store_manifest_write(store_, 3, transfer.peer, transfer.id, 1, digest, entries.data(), 250),
              STORE_CONFLICT);
    ASSERT_EQ(store_manifest_write(store_, 3, transfer.peer, transfer.id, 0, digest, entries.data(), 250), 1);

    std::vector<StoredRecord> out(100);
    uint32_t n = 0, total = 0;
    uint8_t got_digest[32];
    // Starts at entry 200 with room for 100; 50 of the 250 are left, and total still reports 250.
    ASSERT_EQ(store_manifest_read(store_, 3, transfer.peer, transfer.id, 0, 200, out.data(), 100, &n, &total,
                                  got_digest),
              1);
    EXPECT_EQ(n, 50u);
    EXPECT_EQ(total, 250u);
    EXPECT_EQ(memcmp(got_digest, digest, 32), 0);
    // The seq of an entry is its index plus one, so index 200 comes back as 201.
    EXPECT_EQ(out[0].seq, 201);
    EXPECT_EQ(std::string((const char *)out[0].payload, out[0].payload_length), texts[200]);
    for (uint32_t i = 0; i < n; ++i) store_record_free(&out[i]);
    // Starting exactly at the total is a valid empty page, so a reader can page until it gets
    // nothing; one further, 251, is a conflict.
    EXPECT_EQ(store_manifest_read(store_, 3, transfer.peer, transfer.id, 0, 250, out.data(), 100, &n, &total,
                                  got_digest),
              1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(store_manifest_read(store_, 3, transfer.peer, transfer.id, 0, 251, out.data(), 100, &n, &total,
                                  got_digest),
              STORE_CONFLICT);

    // a shorter rewrite replaces every entry
    ASSERT_EQ(store_manifest_write(store_, 3, transfer.peer, transfer.id, 0, digest, entries.data(), 2), 1);
    OtherConnection other(path_);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM transfer_manifest_entries"), 2);

    // damaged rows are refused, not half read
    ASSERT_TRUE(other.exec("DELETE FROM transfer_manifest_entries WHERE entry_index=0"));
    EXPECT_EQ(store_manifest_read(store_, 3, transfer.peer, transfer.id, 0, 0, out.data(), 100, &n, &total,
                                  got_digest),
              STORE_FAILED);
    ASSERT_TRUE(other.exec("UPDATE transfer_manifests SET entry_count=0"));
    EXPECT_EQ(store_manifest_read(store_, 3, transfer.peer, transfer.id, 0, 0, out.data(), 100, &n, &total,
                                  got_digest),
              STORE_FAILED);
}

TEST_F(StoreDb, ManifestLimitsAreCheckedBeforeAnyWrite)
{
    StoredRecordKey transfer = make_key(1, 3, 3);
    ASSERT_EQ(put(transfer, 1), 1);
    uint8_t digest[32] = {0};
    // One byte more than a single entry may have.
    std::vector<uint8_t> big(STORE_MANIFEST_ENTRY_MAX + 1, 'x');
    StoredRecord e;
    memset(&e, 0, sizeof(e));
    e.payload = big.data();
    e.payload_length = (uint32_t)big.size();
    EXPECT_EQ(store_manifest_write(store_, 3, transfer.peer, transfer.id, 0, digest, &e, 1), STORE_FAILED);
    e.payload_length = STORE_MANIFEST_ENTRY_MAX;
    // Each entry now has the largest allowed size, and one more than fits into the total limit
    // breaks that limit alone. The copies share one buffer, so the test stays small in memory.
    std::vector<StoredRecord> many(STORE_MANIFEST_TOTAL_MAX / STORE_MANIFEST_ENTRY_MAX + 1, e);
    EXPECT_EQ(store_manifest_write(store_, 3, transfer.peer, transfer.id, 0, digest, many.data(),
                                   (uint32_t)many.size()),
              STORE_FAILED);
    e.payload_length = 0;
    EXPECT_EQ(store_manifest_write(store_, 3, transfer.peer, transfer.id, 0, digest, &e, 1), STORE_FAILED);
    EXPECT_EQ(store_manifest_write(store_, 1, transfer.peer, transfer.id, 0, digest, &e, 1), STORE_FAILED);
    OtherConnection other(path_);
    EXPECT_EQ(other.scalar("SELECT count(*) FROM transfer_manifests"), 0);
}

TEST_F(StoreDb, ReopenKeepsRowsAndSequencesAreNeverReused)
{
    StoredRecordKey a = make_key(1, 1, 1), b = make_key(1, 2, 1);
    int64_t seq_a = 0, seq_b = 0;
    ASSERT_EQ(put(a, 1, 0, 10320, 0, &seq_a), 1);
    uint8_t peer1[16] = {1};
    // Deletes the only record, so the table is empty when the store is opened again.
    ASSERT_EQ(store_reset_peer(store_, peer1, 2, nullptr), 1);
    reopen();
    ASSERT_EQ(put(b, 1, 1, 10320, 0, &seq_b), 1);
    // The numbering must remember the deleted row, because seq serves as a paging cursor. SQLite
    // would start an empty table at 1 again without AUTOINCREMENT.
    EXPECT_GT(seq_b, seq_a);
    EXPECT_EQ(epoch_of(1), 1);
}

}  // namespace

// Opening the store: first start, the one-time legacy import, the restored blobs, interrupted
// deliveries, and a failed open that leaves the application record as it was.
#include <string>
#include <vector>

#include "tests/store/history_fixture.h"

namespace {

// Each test prepares what an opening store will find, a legacy file, metadata blobs or a
// half-finished delivery, then opens or restarts and compares the application record with the
// database. Rows are counted over a second connection, which also works when the open failed and
// the application has no store handle. State carries over inside a test: the loops reuse one
// database, so each round must leave it fit for the next.
void put_u32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    // Little-endian, into bytes that must already exist: 2751 (0x0ABF) becomes BF 0A 00 00.
    for (int i = 0; i < 4; ++i) v[at + i] = (uint8_t)(x >> (8 * i));
}

// An older history file: header, 370-byte peer entries, then record images.
std::vector<uint8_t> legacy_file(uint32_t peers, const std::vector<HistoryRecord> &records, uint32_t count_field)
{
    // Two peers and four records give 16 + 740 + 41,280 = 42,036 bytes. The zero fill also
    // supplies the terminators of the strings copied in below.
    std::vector<uint8_t> file(16 + 370 * peers + 10320 * records.size(), 0);
    memcpy(file.data(), "XPH2", 4);
    put_u32(file, 4, 1);
    put_u32(file, 8, peers);
    // Separate from records.size(), so a header can claim more records than the file carries.
    put_u32(file, 12, count_field);
    for (uint32_t i = 0; i < peers; ++i) {
        // Entry i holds the device id at 0, the name at 16 in two-byte units, the 64-character
        // fingerprint at 272 and the platform at 337. Byte 336 stays zero and ends the
        // fingerprint. Ids start at 1, matching the peer numbers the tests give their records.
        uint8_t *e = file.data() + 16 + 370 * i;
        e[0] = (uint8_t)(i + 1);
        const wchar_t *name = i == 0 ? L"Legacy \u4e2d\u6587" : L"Second";
        memcpy(e + 16, name, wcslen(name) * 2);
        memcpy(e + 272, std::string(64, 'f').c_str(), 64);
        memcpy(e + 337, "windows", 7);
    }
    for (size_t i = 0; i < records.size(); ++i) memcpy(file.data() + 16 + 370 * peers + 10320 * i, &records[i], 10320);
    return file;
}

class HistoryOpen : public HistoryFixture {
protected:
    std::string legacy_path() { return folder_.file("history-xp.bin"); }
    bool write_legacy(const std::vector<uint8_t> &file)
    {
        return StoreFolder::write(legacy_path(), file.data(), file.size());
    }
    // Reads what is committed in the file, not the cache, so it can differ from history_count.
    int stored_count()
    {
        OtherConnection other(db_path_);
        return (int)other.scalar("SELECT count(*) FROM records");
    }
};

TEST_F(HistoryOpen, FirstStartWithoutLegacyFileStoresTheMarkersAndAnEmptyDirectory)
{
    ASSERT_TRUE(open());
    EXPECT_EQ(app_->history_count, 0u);
    uint8_t *blob = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(store_metadata_get(app_->store, "xp-legacy-v1", &blob, &length), 1);
    // Eight letters and the terminating NUL, which memcmp below compares too.
    ASSERT_EQ(length, 9u);
    EXPECT_EQ(memcmp(blob, "complete", 9), 0);
    free(blob);
    ASSERT_EQ(store_metadata_get(app_->store, "xp-peers-v1", &blob, &length), 1);
    // 512 slots of 632 bytes. All zero means that no slot is in use.
    ASSERT_EQ(length, 323584u);
    std::vector<uint8_t> zero(323584, 0);
    EXPECT_EQ(memcmp(blob, zero.data(), zero.size()), 0);
    free(blob);
}

TEST_F(HistoryOpen, LegacyFileIsImportedOnceDuplicatesIncludedAndLeftUnchanged)
{
    HistoryRecord text = text_record(1, 99, L"Original", 0, 0);
    HistoryRecord running = transfer_record(1, 98, TRANSFER_STATUS_TRANSFERRING);
    HistoryRecord note = text_record(2, 97, L"Note", 0, 0);
    note.kind = HISTORY_KIND_NOTE;
    // Four images but three different keys: the repeated text must neither fail the import nor add
    // a row, hence the count of 3 below.
    std::vector<uint8_t> file = legacy_file(2, {text, running, text, note}, 4);  // the text twice
    ASSERT_TRUE(write_legacy(file));
    ASSERT_TRUE(open());
    EXPECT_EQ(stored_count(), 3);
    EXPECT_EQ(app_->history_count, 3u);
    // A transfer stored as running cannot still be running after a start, so it comes back as
    // failed.
    EXPECT_EQ(history_at(app_, cached_index(1, 98))->transfer_status, (uint32_t)TRANSFER_STATUS_FAILED);
    EXPECT_TRUE(app_->peers[0].in_use && app_->peers[1].in_use);
    EXPECT_EQ(std::wstring(app_->peers[0].display_name), L"Legacy \u4e2d\u6587");
    EXPECT_EQ(std::string(app_->peers[0].platform), "windows");
    EXPECT_EQ(StoreFolder::read(legacy_path()), file);

    // Replaced by another file, it is still not read again.
    HistoryRecord extra = text_record(1, 50, L"later", 0, 0);
    std::vector<uint8_t> other = legacy_file(1, {extra}, 1);
    ASSERT_TRUE(write_legacy(other));
    ASSERT_TRUE(restart());
    EXPECT_EQ(stored_count(), 3);
    EXPECT_EQ(StoreFolder::read(legacy_path()), other);
    // The replacement file lists one peer only, so a second name can come only from the stored
    // directory.
    EXPECT_EQ(std::wstring(app_->peers[1].display_name), L"Second");
}

// Each file breaks one thing: a record count of 2,751 with one image present, a count of 3 with
// two images, a changed magic, version 2. All four run against the same database, so a failed open
// must not leave the import marked complete; otherwise the next open would skip the file and
// succeed.
TEST_F(HistoryOpen, UnreadableLegacyFilesDisableTheHistoryAndStayAsTheyAre)
{
    HistoryRecord text = text_record(1, 99, L"Original", 0, 0);
    std::vector<uint8_t> too_many = legacy_file(3, {text}, 2751);
    std::vector<uint8_t> short_read = legacy_file(1, {text, text}, 3);
    std::vector<uint8_t> bad_magic = legacy_file(1, {text}, 1);
    bad_magic[3] = '1';
    std::vector<uint8_t> bad_version = legacy_file(1, {text}, 1);
    bad_version[4] = 2;
    for (const std::vector<uint8_t> *file : {&too_many, &short_read, &bad_magic, &bad_version}) {
        ASSERT_TRUE(write_legacy(*file));
        // Cleared each round, so the 1 expected below was set by this open and not by the one
        // before.
        app_->storage_failed = 0;
        EXPECT_FALSE(open());
        EXPECT_EQ(app_->store, nullptr);
        EXPECT_EQ(app_->storage_failed, 1u);
        EXPECT_EQ(StoreFolder::read(legacy_path()), *file);
        EXPECT_EQ(stored_count(), 0);
    }
    EXPECT_NE(log().find("event=history-storage-failure code=0"), std::string::npos);
}

TEST_F(HistoryOpen, TwoThousandLegacyRecordsComeInOneTransaction)
{
    std::vector<HistoryRecord> records;
    for (int i = 0; i < 2000; ++i) {
        HistoryRecord r = text_record(1, 1, L"legacy", 0, 0);
        // The number is split over two id bytes: 1999 (0x07CF) gives CF and 07. With the low byte
        // alone only 256 ids would differ, and the repeats would be dropped as duplicates.
        r.id[1] = (uint8_t)i;
        r.id[2] = (uint8_t)(i >> 8);
        records.push_back(r);
    }
    ASSERT_TRUE(write_legacy(legacy_file(1, records, 2000)));
    ASSERT_TRUE(open());
    EXPECT_EQ(stored_count(), 2000);
    EXPECT_EQ(app_->history_count, 100u);  // the first page
}

TEST_F(HistoryOpen, MalformedBlobsFailTheOpenAndLeaveTheRecordAsItWas)
{
    ASSERT_TRUE(open());
    add_peer(0, 1, L"Known");
    add_peer(1, 2, L"Also known");
    HistoryRecord kept = text_record(1, 5, L"cached", 0, 0);
    ASSERT_EQ(history_append_cached(app_, &kept, 0, 0), 1);
    ASSERT_EQ(history_save_state(app_), 1);

    // A count word, then 32 bytes per route: the device id and the id it is routed to. {1, 7} puts
    // 1 at byte 4 and 7 at byte 20; extra adds bytes the count does not cover.
    auto routes = [](std::vector<std::pair<uint8_t, uint8_t>> entries, int extra) {
        std::vector<uint8_t> blob(4 + 32 * entries.size() + extra, 0);
        put_u32(blob, 0, (uint32_t)entries.size());
        for (size_t i = 0; i < entries.size(); ++i) {
            blob[4 + 32 * i] = entries[i].first;
            blob[4 + 32 * i + 16] = entries[i].second;
        }
        return blob;
    };
    std::vector<uint8_t> peers_bad(323584, 0);
    peers_bad[0] = 2;  // in-use word other than 0 or 1
    std::vector<uint8_t> peers_unterminated(323584, 0);
    peers_unterminated[0] = 1;
    peers_unterminated[4] = 1;
    // The fingerprint field is 65 bytes from 294, so this is its last byte, 358. The bytes before
    // it are zero, which shows that the final byte itself must be NUL and an earlier NUL is not
    // enough.
    peers_unterminated[294 + 64] = 'f';
    struct Case {
        const char *name;
        const char *blob_name;
        std::vector<uint8_t> blob;
    } cases[] = {
        {"route for an unknown device", "xp-contact-routes-v1", routes({{9, 7}}, 0)},
        {"route equal to its device", "xp-contact-routes-v1", routes({{1, 1}}, 0)},
        {"zero route", "xp-contact-routes-v1", routes({{1, 0}}, 0)},
        {"two routes for one slot", "xp-contact-routes-v1", routes({{1, 7}, {1, 8}}, 0)},
        {"routes with a trailing byte", "xp-contact-routes-v1", routes({{1, 7}}, 1)},
        {"hidden list too short", "xp-hidden-directory-v1", std::vector<uint8_t>(3, 0)},
        {"hidden count beyond its bytes", "xp-hidden-directory-v1", std::vector<uint8_t>{2, 0, 0, 0}},
        {"peers of the wrong length", "xp-peers-v1", std::vector<uint8_t>(100, 0)},
        {"peer in-use word 2", "xp-peers-v1", peers_bad},
        {"peer fingerprint without NUL", "xp-peers-v1", peers_unterminated},
    };
    for (const Case &c : cases) {
        // Written while the store is still open; the setup above or the reopening at the end of
        // the previous round provides the handle.
        ASSERT_EQ(store_metadata_put(app_->store, c.blob_name, c.blob.data(), (uint32_t)c.blob.size()), 1) << c.name;
        close();
        // what the record holds before the failed open
        app_->peer_hidden[3] = 1;
        app_->contact_routes[4][0] = 0x44;
        // Copies taken after the two marks above, which no stored blob contains. An open that
        // clears or fills any of these areas before it has checked every blob shows up as a
        // difference.
        std::vector<uint8_t> peers((uint8_t *)app_->peers, (uint8_t *)app_->peers + sizeof(app_->peers));
        std::vector<uint8_t> hidden(app_->peer_hidden, app_->peer_hidden + 512);
        std::vector<uint8_t> routes_before((uint8_t *)app_->contact_routes, (uint8_t *)app_->contact_routes + 512 * 16);
        std::vector<uint8_t> cache = cached_bytes();
        uint32_t count = app_->history_count;
        EXPECT_FALSE(open()) << c.name;
        EXPECT_EQ(app_->store, nullptr) << c.name;
        EXPECT_EQ(std::vector<uint8_t>((uint8_t *)app_->peers, (uint8_t *)app_->peers + sizeof(app_->peers)), peers)
            << c.name;
        EXPECT_EQ(std::vector<uint8_t>(app_->peer_hidden, app_->peer_hidden + 512), hidden) << c.name;
        EXPECT_EQ(std::vector<uint8_t>((uint8_t *)app_->contact_routes, (uint8_t *)app_->contact_routes + 512 * 16),
                  routes_before)
            << c.name;
        EXPECT_EQ(app_->history_count, count) << c.name;
        EXPECT_EQ(cached_bytes(), cache) << c.name;
        // repair it from outside for the next case
        app_->peer_hidden[3] = 0;
        app_->contact_routes[4][0] = 0;
        // The failed open left no handle in the application record, so the repair uses its own,
        // closed again before the reopening.
        QH_STORE_s *raw = nullptr;
        ASSERT_EQ(store_open(StoreFolder::wide(db_path_).c_str(), &raw), 1);
        // A zero count word alone is a valid empty list, for routes and for hidden devices.
        std::vector<uint8_t> good_routes = routes({}, 0), good_hidden(4, 0), good_peers(323584, 0);
        good_peers[0] = 1;
        good_peers[4] = 1;
        // Slot 1 starts at byte 632: its in-use word first, then its device id at +4. Both devices
        // are restored because the route cases refer to device 1.
        good_peers[632] = 1;
        good_peers[632 + 4] = 2;
        ASSERT_EQ(store_metadata_put(raw, "xp-contact-routes-v1", good_routes.data(), 4), 1);
        ASSERT_EQ(store_metadata_put(raw, "xp-hidden-directory-v1", good_hidden.data(), 4), 1);
        ASSERT_EQ(store_metadata_put(raw, "xp-peers-v1", good_peers.data(), 323584), 1);
        store_close(raw);
        ASSERT_TRUE(open()) << c.name;
    }
}

TEST_F(HistoryOpen, InterruptedDeliveriesAreDueAgainAndTheirDevicesListed)
{
    ASSERT_TRUE(open());
    add_peer(0, 1, L"Pending device");
    HistoryRecord r = text_record(1, 10, L"in flight");
    ASSERT_EQ(outbox_enqueue_record_text(app_, &r, recipient(0x35), wire(20)), 1);
    OutboxItem items[2];
    uint32_t n = 0;
    ASSERT_EQ(store_outbox_list_due(app_->store, nullptr, 0, items, 2, &n), 1);
    ASSERT_EQ(n, 1u);
    ASSERT_EQ(outbox_set_status(app_, &items[0], 1, 0), 1);
    // The list call hands over the record's payload, so each listed item is freed once it has been
    // used.
    store_record_free(&items[0].record);
    // A hidden list that names the device (written before the entry was queued).
    uint8_t hidden[20] = {1, 0, 0, 0, 1};
    // Count 1 and one 16-byte id, 20 bytes in all; the id is that of the device in slot 0.
    ASSERT_EQ(store_metadata_put(app_->store, "xp-hidden-directory-v1", hidden, 20), 1);
    ASSERT_EQ(history_save_state(app_), 1);

    ASSERT_TRUE(restart());
    ASSERT_EQ(store_outbox_list_due(app_->store, nullptr, 0, items, 2, &n), 1);
    ASSERT_EQ(n, 1u);
    // The restart turns state 1 into 2 and makes the entry due at once, but the attempt already
    // made stays counted.
    EXPECT_EQ(items[0].state, 2);
    EXPECT_EQ(items[0].next_attempt, 0);
    EXPECT_EQ(items[0].attempts, 1);
    store_record_free(&items[0].record);
    // The pending entry outweighs the stored hidden list: the device is shown again.
    EXPECT_EQ(app_->peer_hidden[0], 0);
    int index = cached_index(1, 10);
    ASSERT_GE(index, 0);
    EXPECT_EQ(history_at(app_, index)->text_state, TEXT_STATE_UNCERTAIN);
}

}  // namespace

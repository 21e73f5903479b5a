// Saving writes back only the cached records marked as changed. Each sequence of operations runs
// twice on a fresh store, once with the full rewrite of every cached record forced, and the
// database after every step must be the same, row for row and byte for byte.
#include <functional>
#include <string>
#include <vector>

#include "store/history_internal.h"
#include "tests/store/history_fixture.h"

namespace {

using Step = std::function<int()>;

// One private AppState with its store, as HistoryFixture makes it, for one run of a sequence.
class StoreRun {
public:
    StoreRun()
    {
        app_ = (AppState *)calloc(1, sizeof(AppState));
        InitializeCriticalSection(&app_->lock);
        app_->lock_ready = 1;
        app_->selected_peer = -1;
        SecureContextConfig config = {sizeof(SecureContextConfig), 1, app_, app_provider_random, app_provider_wipe};
        secure_context_create(&config, &app_->secure_context, nullptr);
        std::wstring folder = widen(folder_.folder());
        wcscpy(app_->data_folder, folder.c_str());
        db_path_ = folder_.file("history-xp-v2.sqlite");
        opened_ = history_open_store(app_) == 1;
        add_peer(0, 1);
        add_peer(1, 2);
    }
    ~StoreRun()
    {
        store_close(app_->store);
        secure_context_destroy(app_->secure_context);
        DeleteCriticalSection(&app_->lock);
        free(app_);
    }
    bool opened() const { return opened_; }
    AppState *app() { return app_; }
    const std::string &db() const { return db_path_; }

    void add_peer(int slot, uint8_t first)
    {
        PeerRecord *p = &app_->peers[slot];
        memset(p, 0, sizeof(*p));
        p->in_use = 1;
        p->device_id[0] = first;
        wcscpy(p->display_name, L"Write-back fixture");
    }
    int index(uint8_t peer, uint8_t id) const
    {
        for (uint32_t i = 0; i < app_->history_count; ++i) {
            if (app_->history[i].peer[0] == peer && app_->history[i].id[0] == id) return (int)i;
        }
        return -1;
    }
    int append(const HistoryRecord &r)
    {
        int64_t epoch = 0;
        return store_get_epoch(app_->store, r.peer, &epoch) && history_append_cached(app_, &r, 0, epoch);
    }
    // An in-memory change as the transfer progress makes it: marked, written by the next save.
    int change(uint8_t peer, uint8_t id, const std::function<void(HistoryRecord &)> &edit)
    {
        int i = index(peer, id);
        if (i < 0) return 0;
        edit(app_->history[i]);
        history_mark_changed(app_, (uint32_t)i);
        return 1;
    }
    // A change written back at once, as the transfer state changes are.
    int change_written(uint8_t peer, uint8_t id, const std::function<void(HistoryRecord &)> &edit)
    {
        int i = index(peer, id);
        if (i < 0) return 0;
        edit(app_->history[i]);
        return history_write_back_record(app_, (uint32_t)i);
    }
    int enqueue_text(uint8_t peer, uint8_t id, const wchar_t *text = L"queued text")
    {
        HistoryRecord r = HistoryFixture::text_record(peer, id, text);
        return outbox_enqueue_record_text(app_, &r, recipient(0x35), wire(id));
    }
    // A text longer than the image holds: stored with its "XPT1" trailer.
    int enqueue_long_text(uint8_t peer, uint8_t id)
    {
        HistoryRecord r = HistoryFixture::text_record(peer, id, L"long");
        std::string utf8(6000, 'x');
        history_set_inline_text(&r, std::wstring(6000, L'x').c_str(), 6000);
        return outbox_enqueue_text(app_, &r, utf8.c_str(), recipient(0x35), wire(id), nullptr, 0);
    }
    int enqueue_batch(uint8_t peer, uint8_t id, uint32_t files)
    {
        std::vector<HistoryRecord> records;
        for (uint32_t i = 0; i < files; ++i)
            records.push_back(HistoryFixture::transfer_record(peer, id, TRANSFER_STATUS_QUEUED));
        const char data[] = "XMP1-sealed";
        return outbox_enqueue_attachment_batch(app_, records.data(), files, recipient(0x35), 0, data,
                                               (uint32_t)sizeof(data), nullptr, 0);
    }
    // The pending entry of the record moved to a new state (an acknowledgement, a cancel...).
    int move(uint8_t peer, uint8_t id, int32_t state)
    {
        std::vector<OutboxItem> items(200);
        uint32_t n = 0;
        if (!store_outbox_list_due(app_->store, nullptr, 0, items.data(), 200, &n)) return -1;
        int result = -1;
        for (uint32_t k = 0; k < n; ++k) {
            if (items[k].record.key.peer[0] == peer && items[k].record.key.id[0] == id)
                result = outbox_set_status(app_, &items[k], state, 0);
            store_record_free(&items[k].record);
        }
        return result;
    }
    int save() { return history_save_state(app_); }
    int sql(const std::string &statement) { return OtherConnection(db_path_).exec(statement.c_str()) ? 1 : 0; }
    int reset(uint8_t peer)
    {
        uint8_t device[16] = {peer};
        int64_t epoch = 0;
        return store_reset_peer(app_->store, device, HISTORY_KIND_NOTE, &epoch);
    }
    // A restart as the program sees it: the store closed, the cache and the directory restored.
    int restart()
    {
        store_close(app_->store);
        app_->store = nullptr;
        memset(app_->history, 0, sizeof(app_->history));
        memset(app_->history_index, 0, sizeof(app_->history_index));
        app_->history_count = 0;
        memset(app_->peers, 0, sizeof(app_->peers));
        return history_open_store(app_);
    }
    // 1 when every cached record the outbox does not own is unmarked.
    int all_saved()
    {
        for (uint32_t i = 0; i < app_->history_count; ++i) {
            const HistoryIndexEntry &e = app_->history_index[i];
            int32_t state = 0;
            if (e.seq > 0 && e.changed != HISTORY_CHANGED_NONE &&
                outbox_find_entry(app_, e.key.peer, e.key.id, &state) == 0)
                return 0;
        }
        return 1;
    }

private:
    StoreFolder folder_;
    std::string db_path_;
    AppState *app_ = nullptr;
    bool opened_ = false;
};

HistoryRecord text(uint8_t peer, uint8_t id, int outgoing = 1, int32_t state = TEXT_STATE_DELIVERED)
{
    return HistoryFixture::text_record(peer, id, L"conversation text", outgoing, state);
}

HistoryRecord note(uint8_t peer, uint8_t id)
{
    HistoryRecord r = HistoryFixture::text_record(peer, id, L"First secure contact", 0, 0);
    r.kind = HISTORY_KIND_NOTE;
    return r;
}

struct Sequence {
    const char *name;
    std::function<std::vector<Step>(StoreRun &)> steps;
};

const char k_fail_record_3[] =
    "CREATE TRIGGER injected BEFORE UPDATE ON records WHEN substr(hex(NEW.id),1,2)='03' "
    "BEGIN SELECT RAISE(ABORT,'fixture'); END";
const char k_fail_directory[] =
    "CREATE TRIGGER injected BEFORE UPDATE ON metadata WHEN NEW.name='xp-peers-v1' "
    "BEGIN SELECT RAISE(ABORT,'fixture'); END";

const Sequence k_sequences[] = {
    {"appends", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.append(text(1, 1)); }, [&] { return r.append(text(1, 2, 0)); },
                 [&] { return r.append(HistoryFixture::transfer_record(2, 3, TRANSFER_STATUS_COMPLETED)); },
                 [&] { return r.save(); }, [&] { return r.save(); }};
     }},
    {"state changes in memory and written at once", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.append(HistoryFixture::transfer_record(1, 1, TRANSFER_STATUS_OFFERED)); },
                 [&] { return r.append(text(1, 2)); },
                 [&] { return r.change_written(1, 1, [](HistoryRecord &h) { h.transfer_status = 2; }); },
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.done_bytes = 4096; }); },
                 [&] { return r.save(); },
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.done_bytes = 8192; }); },
                 [&] { return r.change(1, 2, [](HistoryRecord &h) { h.time_ms = 11; }); },
                 [&] { return r.save(); }};
     }},
    {"acknowledged texts", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.enqueue_text(1, 1); }, [&] { return r.enqueue_text(1, 2); },
                 [&] { return r.move(1, 1, OUTBOX_IN_FLIGHT); }, [&] { return r.save(); },
                 [&] { return r.move(1, 1, OUTBOX_DELIVERED); },
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.time_ms = 5; }); },
                 // owned by the outbox: the save leaves the change for later
                 [&] { return r.change(1, 2, [](HistoryRecord &h) { h.time_ms = 6; }); },
                 [&] { return r.save(); }, [&] { return r.move(1, 2, OUTBOX_CANCELLED); },
                 [&] { return r.save(); }, [&] { return r.all_saved(); }};
     }},
    {"edits of records with trailers", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.enqueue_long_text(1, 1); }, [&] { return r.enqueue_batch(1, 2, 3); },
                 [&] { return r.move(1, 1, OUTBOX_DELIVERED); }, [&] { return r.move(1, 2, OUTBOX_IN_FLIGHT); },
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.time_ms = 77; }); },
                 [&] { return r.save(); }, [&] { return r.move(1, 2, OUTBOX_DELIVERED); },
                 [&] { return r.change(1, 2, [](HistoryRecord &h) { h.done_bytes = 3; }); },
                 [&] { return r.save(); }, [&] { return r.all_saved(); }};
     }},
    {"reset and clear", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.append(text(1, 1)); }, [&] { return r.append(text(2, 2)); },
                 [&] { return r.append(note(1, 3)); }, [&] { return r.enqueue_text(2, 4); },
                 [&] { return r.reset(2); },
                 [&] { return r.change(2, 2, [](HistoryRecord &h) { h.time_ms = 8; }); },
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.time_ms = 9; }); }, [&] { return r.save(); },
                 [&] { return history_clear_conversation(r.app(), 0); },
                 [&] { return r.change(1, 3, [](HistoryRecord &h) { h.time_ms = 10; }); },
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.time_ms = 12; }); }, [&] { return r.save(); },
                 [&] { return r.enqueue_text(1, 5); }, [&] { return r.all_saved(); }};
     }},
    {"a failed record write rolls back and is made by the next save", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.append(text(1, 1)); }, [&] { return r.append(text(1, 2)); },
                 [&] { return r.append(text(1, 3)); }, [&] { return r.append(text(1, 4)); },
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.time_ms = 21; }); },
                 [&] { return r.change(1, 3, [](HistoryRecord &h) { h.time_ms = 23; }); },
                 [&] { return r.change(1, 4, [](HistoryRecord &h) { h.time_ms = 24; }); },
                 [&] { return r.sql(k_fail_record_3); }, [&] { return r.save(); },
                 [&] { return r.enqueue_text(1, 5); },   // saves first, so fails too
                 [&] { return r.sql("DROP TRIGGER injected"); }, [&] { return r.save(); },
                 [&] { return r.all_saved(); }};
     }},
    {"a failed commit after the records keeps them marked", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.append(text(1, 1)); }, [&] { return r.append(text(2, 2)); },
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.text_state = TEXT_STATE_FAILED; }); },
                 [&] { return r.change(2, 2, [](HistoryRecord &h) { h.time_ms = 31; }); },
                 [&] { return r.sql(k_fail_directory); }, [&] { return r.save(); },
                 [&] { return r.sql("DROP TRIGGER injected"); },
                 [&] { return r.change(2, 2, [](HistoryRecord &h) { h.done_bytes = 1; }); },
                 [&] { return r.save(); }, [&] { return r.all_saved(); }};
     }},
    {"a restart with pending and interrupted records", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.enqueue_text(1, 1); },
                 [&] { return r.append(HistoryFixture::transfer_record(1, 2, TRANSFER_STATUS_TRANSFERRING)); },
                 [&] { return r.append(text(1, 3, 1, TEXT_STATE_SENDING)); }, [&] { return r.move(1, 1, OUTBOX_RETRY_WAIT); },
                 [&] { return r.save(); }, [&] { return r.restart(); }, [&] { return r.save(); },
                 [&] { return r.move(1, 1, OUTBOX_DELIVERED); }, [&] { return r.save(); },
                 [&] { return r.all_saved(); }};
     }},
};

// Every row of every table with every column quoted (blobs as hex), tables by name, rows by rowid
// or primary key order as SQLite keeps them, plus the sequence counters.
std::string all_rows(const std::string &db_path)
{
    OtherConnection other(db_path);
    sqlite3 *db = other.db();
    if (db == nullptr) return "<no database>";
    std::vector<std::string> tables;
    sqlite3_stmt *list = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &list,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(list) == SQLITE_ROW) tables.push_back((const char *)sqlite3_column_text(list, 0));
    }
    sqlite3_finalize(list);
    std::string all;
    for (const std::string &table : tables) {
        all += "[" + table + "]\n";
        sqlite3_stmt *rows = nullptr;
        std::string query = "SELECT * FROM \"" + table + "\"";
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &rows, nullptr) != SQLITE_OK) {
            all += "<unreadable>\n";
            continue;
        }
        int columns = sqlite3_column_count(rows);
        while (sqlite3_step(rows) == SQLITE_ROW) {
            for (int c = 0; c < columns; ++c) {
                int type = sqlite3_column_type(rows, c);
                if (type == SQLITE_NULL) {
                    all += "NULL";
                } else if (type == SQLITE_BLOB) {
                    const unsigned char *bytes = (const unsigned char *)sqlite3_column_blob(rows, c);
                    int n = sqlite3_column_bytes(rows, c);
                    // raw bytes behind their length: compared exactly, shown in hex only on a difference
                    all += "blob " + std::to_string(n) + ":";
                    all.append((const char *)bytes, (size_t)n);
                } else {
                    all += (const char *)sqlite3_column_text(rows, c);
                }
                all += c + 1 < columns ? "," : "\n";
            }
        }
        sqlite3_finalize(rows);
    }
    return all;
}

// Result and database contents after every step.
std::vector<std::string> run_sequence(const Sequence &sequence, int full_rewrite)
{
    history_set_full_rewrite(full_rewrite);
    std::vector<std::string> states;
    {
        StoreRun run;
        EXPECT_TRUE(run.opened()) << sequence.name;
        std::vector<Step> steps = sequence.steps(run);
        for (size_t i = 0; i < steps.size(); ++i) {
            int result = steps[i]();
            states.push_back("step " + std::to_string(i) + " gave " + std::to_string(result) + "\n" +
                             all_rows(run.db()));
        }
    }
    history_set_full_rewrite(0);
    return states;
}

// "" when equal, else the first line that differs in each (cut short: a row holds whole images).
std::string first_difference(const std::string &marked, const std::string &full)
{
    if (marked == full) return "";
    size_t at = 0;
    while (at < marked.size() && at < full.size() && marked[at] == full[at]) ++at;
    auto line_at = [at](const std::string &s) {
        size_t start = s.rfind('\n', at == 0 ? 0 : at - 1);
        start = start == std::string::npos ? 0 : start + 1;
        size_t end = s.find('\n', at);
        std::string line = s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t table = s.rfind("\n[", start);
        std::string name = table == std::string::npos ? s.substr(0, s.find('\n')) : s.substr(table + 1, s.find('\n', table + 1) - table - 1);
        size_t from = at - start > 16 ? at - start - 16 : 0;
        std::string shown;
        static const char digits[] = "0123456789abcdef";
        for (unsigned char c : line.substr(from, 48)) {
            shown += digits[c >> 4];
            shown += digits[c & 15];
        }
        return name + " at byte " + std::to_string(at - start) + " of its row: ..." + shown + "...";
    };
    return "marked: " + line_at(marked) + "\nfull:   " + line_at(full);
}

TEST(HistoryWriteBack, MarkedRecordsOnlyGiveTheDatabaseOfTheFullRewrite)
{
    for (const Sequence &sequence : k_sequences) {
        std::vector<std::string> full = run_sequence(sequence, 1);
        std::vector<std::string> marked = run_sequence(sequence, 0);
        ASSERT_EQ(full.size(), marked.size()) << sequence.name;
        for (size_t i = 0; i < full.size(); ++i)
            EXPECT_EQ(first_difference(marked[i], full[i]), "") << sequence.name << ", step " << i;
    }
}

// What the sequences rely on: the steps change what they say they change.
TEST(HistoryWriteBack, ChangesReachTheStoreOnlyThroughASave)
{
    StoreRun run;
    ASSERT_TRUE(run.opened());
    ASSERT_EQ(run.append(text(1, 1)), 1);
    ASSERT_EQ(run.append(text(1, 2)), 1);
    ASSERT_EQ(run.save(), 1);
    std::string saved = all_rows(run.db());
    ASSERT_EQ(run.change(1, 2, [](HistoryRecord &h) { h.time_ms = 42; }), 1);
    EXPECT_EQ(all_rows(run.db()), saved);
    EXPECT_EQ(run.all_saved(), 0);
    ASSERT_EQ(run.save(), 1);
    EXPECT_NE(all_rows(run.db()), saved);
    EXPECT_EQ(run.all_saved(), 1);
    StoredRecordKey key = make_key(1, 2, HISTORY_KIND_TEXT);
    StoredRecord row;
    ASSERT_EQ(store_get_record(run.app()->store, &key, &row), 1);
    HistoryRecord back;
    memcpy(&back, row.payload, sizeof(back));
    store_record_free(&row);
    EXPECT_EQ(back.time_ms, 42u);
    // an unmarked change in memory is not written: only the marks choose
    run.app()->history[run.index(1, 1)].time_ms = 43;
    saved = all_rows(run.db());
    ASSERT_EQ(run.save(), 1);
    EXPECT_EQ(all_rows(run.db()), saved);
}

// The file change counter of the database header: every committed write transaction moves it.
uint32_t change_counter(const std::string &db)
{
    FILE *f = fopen(db.c_str(), "rb");
    uint8_t header[28] = {0};
    size_t got = f != nullptr ? fread(header, 1, sizeof(header), f) : 0;
    if (f != nullptr) fclose(f);
    if (got != sizeof(header)) return 0;
    return (uint32_t)header[24] << 24 | (uint32_t)header[25] << 16 | (uint32_t)header[26] << 8 | header[27];
}

std::vector<uint8_t> metadata(AppState *app, const char *name)
{
    uint8_t *payload = nullptr;
    uint32_t length = 0;
    std::vector<uint8_t> value;
    if (store_metadata_get(app->store, name, &payload, &length) == STORE_DONE) value.assign(payload, payload + length);
    free(payload);
    return value;
}

// Every enqueue saves first: a save with nothing to change commits nothing, and any change of
// the directory, the routes, a record or the stored values themselves is still written.
TEST(HistoryWriteBack, ASaveWithNothingToChangeCommitsNothing)
{
    StoreRun run;
    ASSERT_TRUE(run.opened());
    AppState *app = run.app();
    ASSERT_EQ(run.append(text(1, 1)), 1);
    ASSERT_EQ(run.save(), 1);
    uint32_t counter = change_counter(run.db());
    ASSERT_NE(counter, 0u);
    app->storage_failed = 1;
    ASSERT_EQ(run.save(), 1);
    EXPECT_EQ(change_counter(run.db()), counter);
    EXPECT_EQ(app->storage_failed, 0);

    struct Change {
        const char *what;
        std::function<int()> make;
    };
    const Change changes[] = {
        {"a device name", [&] { wcscpy(app->peers[1].display_name, L"Renamed"); return 1; }},
        {"a new device", [&] { run.add_peer(7, 9); return 1; }},
        {"a contact route", [&] { app->contact_routes[0][3] = 0x44; return 1; }},
        {"a marked record", [&] { return run.change(1, 1, [](HistoryRecord &h) { h.time_ms = 77; }); }},
        {"the stored directory changed from outside",
         [&] { return run.sql("UPDATE metadata SET payload=zeroblob(16) WHERE name='xp-peers-v1'"); }},
        {"the stored routes removed from outside",
         [&] { return run.sql("DELETE FROM metadata WHERE name='xp-contact-routes-v1'"); }},
    };
    for (const Change &change : changes) {
        ASSERT_EQ(change.make(), 1) << change.what;
        ASSERT_EQ(run.save(), 1) << change.what;
        uint32_t after = change_counter(run.db());
        EXPECT_NE(after, counter) << change.what;
        counter = after;
        EXPECT_EQ(run.all_saved(), 1) << change.what;
        ASSERT_EQ(run.save(), 1) << change.what;
        EXPECT_EQ(change_counter(run.db()), counter) << change.what << ": the second save";
    }
    // what the saves left is the program's state, byte for byte
    std::vector<uint8_t> peers(PEERS_BLOB_BYTES);
    history_fill_peers_blob(app, peers.data());
    EXPECT_EQ(metadata(app, "xp-peers-v1"), peers);
    std::vector<uint8_t> routes = metadata(app, "xp-contact-routes-v1");
    ASSERT_EQ(routes.size(), 36u);
    EXPECT_EQ(routes[0], 1);
    EXPECT_EQ(routes[4], 1);
    EXPECT_EQ(routes[20 + 3], 0x44);

    // a record the outbox owns stays marked and does not make the save write
    ASSERT_EQ(run.enqueue_text(1, 5), 1);
    counter = change_counter(run.db());
    ASSERT_EQ(run.change(1, 5, [](HistoryRecord &h) { h.time_ms = 78; }), 1);
    ASSERT_EQ(run.save(), 1);
    EXPECT_EQ(change_counter(run.db()), counter);
}

}  // namespace

// Saving writes back only the cached records marked as changed. Each sequence of operations runs
// twice on a fresh store, once with the full rewrite of every cached record forced, and the
// database after every step must be the same, row for row and byte for byte.
#include <algorithm>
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
            if (history_at(app_, i)->peer[0] == peer && history_at(app_, i)->id[0] == id) return (int)i;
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
        edit(*history_at(app_, i));
        history_mark_changed(app_, (uint32_t)i);
        return 1;
    }
    // A change written back at once, as the transfer state changes are.
    int change_written(uint8_t peer, uint8_t id, const std::function<void(HistoryRecord &)> &edit)
    {
        int i = index(peer, id);
        if (i < 0) return 0;
        edit(*history_at(app_, i));
        return history_write_back_record(app_, (uint32_t)i);
    }
    // Finished texts of the peer in one transaction, ids (filler, n, n >> 8) for n from first up.
    int fill(uint8_t peer, uint32_t first, uint32_t count)
    {
        if (!store_begin(app_->store)) return 0;
        int ok = 1;
        for (uint32_t n = first; ok && n < first + count; ++n) {
            HistoryRecord r = HistoryFixture::text_record(peer, k_filler, L"filler", 1, TEXT_STATE_DELIVERED);
            r.id[1] = (uint8_t)n;
            r.id[2] = (uint8_t)(n >> 8);
            ok = append(r);
        }
        if (ok && store_commit(app_->store)) return 1;
        store_rollback(app_->store);
        return 0;
    }
    static const uint8_t k_filler = 200;
    int filler_index(uint8_t peer, uint32_t n) const
    {
        for (uint32_t i = 0; i < app_->history_count; ++i) {
            const HistoryRecord &h = *history_at(app_, i);
            if (h.peer[0] == peer && h.id[0] == k_filler && h.id[1] == (uint8_t)n && h.id[2] == (uint8_t)(n >> 8))
                return (int)i;
        }
        return -1;
    }
    // A step that checks what the sequence relies on: both forms must see it hold.
    int check(bool holds, const char *what)
    {
        EXPECT_TRUE(holds) << what;
        return holds ? 1 : 0;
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
        history_clear_slots(app_);
        memset(app_->history_index, 0, sizeof(app_->history_index));
        app_->history_count = 0;
        memset(app_->peers, 0, sizeof(app_->peers));
        return history_open_store(app_);
    }
    // Lines of the diagnostics log naming the event.
    int logged(const char *event) const
    {
        std::vector<uint8_t> bytes = StoreFolder::read(folder_.file("diagnostics-xp.log"));
        std::string log(bytes.begin(), bytes.end()), wanted = std::string("event=") + event + " ";
        int n = 0;
        for (size_t at = log.find(wanted); at != std::string::npos; at = log.find(wanted, at + 1)) ++n;
        return n;
    }
    // The cache as the program sees it: records, index entries with their marks, and the count.
    std::string cache() const
    {
        std::string image;
        for (uint32_t i = 0; i < app_->history_count; ++i)
            image.append((const char *)history_at(app_, i), sizeof(HistoryRecord));
        image.append((const char *)app_->history_index, app_->history_count * sizeof(HistoryIndexEntry));
        return image + std::to_string(app_->history_count);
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

const char k_fail_entry[] =
    "CREATE TRIGGER injected BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT,'fixture'); END";
const char k_fail_frame_key[] =
    "CREATE TRIGGER injected BEFORE INSERT ON metadata WHEN NEW.name LIKE 'xp-outbox-frame-%' "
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
    {"enqueues after changes, after none, and after a directory change", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.append(text(1, 1)); }, [&] { return r.append(text(2, 2)); }, [&] { return r.save(); },
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.time_ms = 41; }); },
                 [&] { return r.enqueue_text(1, 3); },  // the save writes: committed before the entry
                 [&] { return r.enqueue_text(2, 4); },  // nothing to save: one transaction
                 [&] { wcscpy(r.app()->peers[1].display_name, L"Renamed"); return r.enqueue_batch(2, 5, 2); },
                 [&] { return r.change(2, 2, [](HistoryRecord &h) { h.done_bytes = 7; }); },
                 [&] { return r.enqueue_long_text(1, 6); }, [&] { return r.all_saved(); }};
     }},
    {"a failed entry rolls back alone; the save before it stays", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.append(text(1, 1)); }, [&] { return r.append(text(1, 2)); }, [&] { return r.save(); },
                 [&] { return r.sql(k_fail_entry); },
                 [&] { return r.enqueue_text(1, 3); },  // nothing to save, the entry fails
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.time_ms = 51; }); },
                 [&] { return r.enqueue_batch(1, 4, 3); },  // the save commits, the entry fails
                 [&] { return r.sql("DROP TRIGGER injected"); }, [&] { return r.sql(k_fail_frame_key); },
                 [&] { return r.change(1, 2, [](HistoryRecord &h) { h.time_ms = 52; }); },
                 [&] { return r.enqueue_text(1, 5); },  // the frame key after the entry fails
                 [&] { return r.sql("DROP TRIGGER injected"); }, [&] { return r.enqueue_text(1, 5); },
                 [&] { return r.all_saved(); }};
     }},
    // A full cache drops its oldest finished record for each new one, skipping active ones, on
    // appends and on enqueues; a marked record dropped before a save is written by neither form.
    {"a full cache evicts its oldest finished records", [](StoreRun &r) -> std::vector<Step> {
         return {[&] { return r.append(text(1, 1)); },
                 [&] { return r.append(HistoryFixture::transfer_record(1, 2, TRANSFER_STATUS_OFFERED)); },
                 [&] { return r.fill(1, 0, APP_HISTORY_CAPACITY - 3); }, [&] { return r.enqueue_text(1, 3); },
                 [&] { return r.check(r.app()->history_count == APP_HISTORY_CAPACITY, "the cache is full"); },
                 [&] { return r.change(1, 1, [](HistoryRecord &h) { h.time_ms = 81; }); },
                 [&] { return r.change(1, 2, [](HistoryRecord &h) { h.done_bytes = 82; }); },
                 [&] { return r.append(text(2, 4)); },
                 [&] {
                     return r.check(r.index(1, 1) < 0 && r.index(1, 2) == 0 && r.filler_index(1, 0) == 1 &&
                                        r.app()->history_count == APP_HISTORY_CAPACITY,
                                    "the oldest finished record went, the older active one stayed");
                 },
                 [&] { return r.save(); }, [&] { return r.change(2, 4, [](HistoryRecord &h) { h.time_ms = 84; }); },
                 [&] { return r.enqueue_text(2, 5); },  // saves (2, 4) first, then caches (2, 5)
                 [&] {
                     return r.check(r.filler_index(1, 0) < 0 && r.filler_index(1, 1) == 1 &&
                                        r.index(2, 5) == (int)APP_HISTORY_CAPACITY - 1,
                                    "the enqueue evicted the oldest filler");
                 },
                 [&] { return r.move(1, 3, OUTBOX_IN_FLIGHT); }, [&] { return r.move(1, 3, OUTBOX_DELIVERED); },
                 [&] { return r.change(1, 3, [](HistoryRecord &h) { h.time_ms = 85; }); },
                 [&] { return r.fill(2, 0, 2); },
                 [&] {
                     return r.check(r.filler_index(1, 2) < 0 && r.filler_index(1, 3) == 1 && r.index(1, 3) >= 0 &&
                                        r.filler_index(2, 1) == (int)APP_HISTORY_CAPACITY - 1,
                                    "two more fillers evicted, the delivered text kept");
                 },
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
    history_at(run.app(), run.index(1, 1))->time_ms = 43;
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
        {"the stored directory changed from outside in its last byte only",
         [&] {
             OtherConnection other(run.db());
             long long rowid = other.scalar("SELECT rowid FROM metadata WHERE name='xp-peers-v1'");
             sqlite3_blob *blob = nullptr;
             const uint8_t one = 1;
             int ok = rowid > 0 && sqlite3_blob_open(other.db(), "main", "metadata", "payload", rowid, 1, &blob) ==
                                       SQLITE_OK &&
                      sqlite3_blob_bytes(blob) == PEERS_BLOB_BYTES &&
                      sqlite3_blob_write(blob, &one, 1, PEERS_BLOB_BYTES - 1) == SQLITE_OK;
             sqlite3_blob_close(blob);
             return ok;
         }},
        {"the stored directory made text of the same bytes from outside",
         [&] {
             return run.sql("UPDATE metadata SET payload=CAST(zeroblob(323584) AS TEXT) WHERE name='xp-peers-v1'");
         }},
        {"the stored routes removed from outside",
         [&] { return run.sql("DELETE FROM metadata WHERE name='xp-contact-routes-v1'"); }},
    };
    std::vector<uint8_t> peers(PEERS_BLOB_BYTES);
    for (const Change &change : changes) {
        ASSERT_EQ(change.make(), 1) << change.what;
        counter = change_counter(run.db());  // moved already by a change from outside
        ASSERT_EQ(run.save(), 1) << change.what;
        uint32_t after = change_counter(run.db());
        EXPECT_NE(after, counter) << change.what;
        counter = after;
        history_fill_peers_blob(app, peers.data());
        EXPECT_TRUE(metadata(app, "xp-peers-v1") == peers) << change.what;
        EXPECT_EQ(run.all_saved(), 1) << change.what;
        ASSERT_EQ(run.save(), 1) << change.what;
        EXPECT_EQ(change_counter(run.db()), counter) << change.what << ": the second save";
    }
    // what the saves left is the program's state, byte for byte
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

// A save compares the stored directory with pieces made entry by entry, never the whole blob:
// every piece, at the store's 8 KB borders and at odd ones, holds the whole blob's bytes, also
// where an entry's name or fingerprint spans a border; a change there is written, and then
// nothing more.
TEST(HistoryWriteBack, TheDirectoryMadeInPiecesIsTheWholeBlob)
{
    StoreRun run;
    ASSERT_TRUE(run.opened());
    AppState *app = run.app();
    // the 12th 8 KB border falls in slot 155's fingerprint, the 16th in slot 207's name
    const int slots[] = {155, 207, 511};
    for (int slot : slots) {
        run.add_peer(slot, (uint8_t)slot);
        PeerRecord *p = &app->peers[slot];
        for (int i = 0; i < 127; ++i) p->display_name[i] = (wchar_t)(0x0430 + (i + slot) % 32);
        p->display_name[127] = 0;
        for (int i = 0; i < 64; ++i) p->key_fingerprint[i] = "0123456789abcdef"[(i + slot) % 16];
        p->key_fingerprint[64] = 0;
        strcpy(p->platform, "windows-xp-x86");
    }
    std::vector<uint8_t> whole(PEERS_BLOB_BYTES);
    auto pieces_match = [&](uint32_t step) {
        history_fill_peers_blob(app, whole.data());
        for (uint32_t at = 0; at < PEERS_BLOB_BYTES; at += step) {
            uint32_t n = PEERS_BLOB_BYTES - at < step ? PEERS_BLOB_BYTES - at : step;
            std::vector<uint8_t> piece(n, 0xEE);
            history_fill_peers_range(app, at, piece.data(), n);
            if (!std::equal(piece.begin(), piece.end(), whole.begin() + at)) {
                ADD_FAILURE() << "piece at " << at << " of " << n << " bytes";
                return false;
            }
        }
        return true;
    };
    const uint32_t steps[] = {8192, 1000, 1};
    for (uint32_t step : steps) EXPECT_TRUE(pieces_match(step)) << "pieces of " << step;

    ASSERT_EQ(run.save(), 1);
    history_fill_peers_blob(app, whole.data());
    EXPECT_TRUE(metadata(app, "xp-peers-v1") == whole);
    uint32_t counter = change_counter(run.db());
    // slot 207's name runs across the 16th border; unit 114 is the first past it
    app->peers[207].display_name[114] = L'Z';
    ASSERT_EQ(run.save(), 1);
    EXPECT_NE(change_counter(run.db()), counter);
    history_fill_peers_blob(app, whole.data());
    EXPECT_TRUE(metadata(app, "xp-peers-v1") == whole);
    counter = change_counter(run.db());
    ASSERT_EQ(run.save(), 1);
    EXPECT_EQ(change_counter(run.db()), counter);
}

// An enqueue checks the outbox limit, saves and adds the entry in one transaction when the save
// has nothing to write; what the save does write is still committed on its own first.
TEST(HistoryWriteBack, AnEnqueueCommitsTheSaveApartOnlyWhenItWrites)
{
    StoreRun run;
    ASSERT_TRUE(run.opened());
    AppState *app = run.app();
    ASSERT_EQ(run.append(text(1, 1)), 1);
    ASSERT_EQ(run.save(), 1);
    struct Case {
        const char *what;
        std::function<int()> before;
        uint32_t commits;
    };
    const Case cases[] = {
        {"nothing changed", [] { return 1; }, 1},
        {"a marked record", [&] { return run.change(1, 1, [](HistoryRecord &h) { h.time_ms = 61; }); }, 2},
        {"a device name", [&] { wcscpy(app->peers[0].display_name, L"Renamed"); return 1; }, 2},
        {"a contact route", [&] { app->contact_routes[1][0] = 0x51; return 1; }, 2},
        {"nothing changed again", [] { return 1; }, 1},
    };
    uint8_t id = 10;
    for (const Case &c : cases) {
        ASSERT_EQ(c.before(), 1) << c.what;
        uint32_t counter = change_counter(run.db());
        ASSERT_EQ(run.enqueue_text(1, id), 1) << c.what;
        EXPECT_EQ(change_counter(run.db()) - counter, c.commits) << c.what;
        EXPECT_EQ(run.all_saved(), 1) << c.what;
        int index = run.index(1, id);
        ASSERT_GE(index, 0) << c.what;
        EXPECT_EQ(history_at(app, index)->text_state, TEXT_STATE_QUEUED) << c.what;
        EXPECT_EQ(app->history_index[index].changed, HISTORY_CHANGED) << c.what;  // the outbox owns it
        counter = change_counter(run.db());
        ASSERT_EQ(run.enqueue_batch(2, (uint8_t)(id + 1), 2), 1) << c.what;
        EXPECT_EQ(change_counter(run.db()) - counter, 1u) << c.what;  // saved by the text's enqueue
        id = (uint8_t)(id + 2);
    }
    EXPECT_EQ(app->storage_failed, 0);
    EXPECT_EQ(run.logged("history-storage-failure"), 0);
}

// A failure anywhere in the enqueue's transaction leaves the database, the cache and the marks
// as they were, apart from a save that wrote and committed before the entry; it is logged as
// the separate steps log it. A full outbox writes nothing, not even what the save would write.
TEST(HistoryWriteBack, AFailedEnqueueLeavesCacheAndDatabaseAsBefore)
{
    struct Case {
        const char *what;
        const char *trigger;  // null: the outbox filled to its limit instead
        bool marked;          // a record is marked for the save
        bool rename;          // and the directory changed
        bool batch;
        uint32_t commits;     // the save's, when it wrote
        int failures;         // "history-storage-failure" lines
        int full;             // "outbox-full" lines
    };
    const Case cases[] = {
        {"the entry, nothing to save", k_fail_entry, false, false, false, 0, 1, 0},
        {"the entry of a batch, nothing to save", k_fail_entry, false, false, true, 0, 1, 0},
        {"the frame key, nothing to save", k_fail_frame_key, false, false, false, 0, 1, 0},
        {"the entry after a save that wrote", k_fail_entry, true, false, false, 1, 1, 0},
        {"the entry of a batch after a save that wrote", k_fail_entry, true, true, true, 1, 1, 0},
        {"the frame key after a save that wrote", k_fail_frame_key, true, false, false, 1, 1, 0},
        // the save itself: the record's log line, the save's own and the enqueue's
        {"the save's record", k_fail_record_3, true, false, false, 0, 3, 0},
        {"the save's directory", k_fail_directory, true, true, false, 0, 2, 0},
        {"a full outbox with a marked record", nullptr, true, true, false, 0, 0, 1},
        {"a full outbox, a batch", nullptr, true, false, true, 0, 0, 1},
    };
    for (const Case &c : cases) {
        StoreRun run;
        ASSERT_TRUE(run.opened()) << c.what;
        AppState *app = run.app();
        ASSERT_EQ(run.append(text(1, 3)), 1) << c.what;
        ASSERT_EQ(run.enqueue_text(1, 4), 1) << c.what;
        ASSERT_EQ(run.save(), 1) << c.what;
        if (c.trigger == nullptr) {
            ASSERT_EQ(store_begin(app->store), 1);
            HistoryRecord filler = text(2, 9);
            for (int i = 1; i < OUTBOX_PENDING_MAX; ++i) {
                filler.id[1] = (uint8_t)i;
                StoredRecordKey key;
                HistoryFixture::key_of(filler, &key);
                ASSERT_EQ(store_outbox_enqueue(app->store, &key, 0, recipient(0x35), &filler, sizeof(filler),
                                               nullptr), 1);
            }
            ASSERT_EQ(store_commit(app->store), 1);
        } else {
            ASSERT_EQ(run.sql(c.trigger), 1) << c.what;
        }
        if (c.marked) {
            // on a directory failure the record is rolled back with it
            ASSERT_EQ(run.change(1, 3, [](HistoryRecord &h) { h.time_ms = 71; }), 1) << c.what;
        }
        if (c.rename) wcscpy(app->peers[0].display_name, L"Renamed");
        std::string rows = all_rows(run.db()), cache = run.cache();
        uint32_t counter = change_counter(run.db());
        int failures = run.logged("history-storage-failure"), full = run.logged("outbox-full");
        app->storage_failed = 0;
        int result = c.batch ? run.enqueue_batch(1, 5, 3) : run.enqueue_text(1, 5);
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_EQ(change_counter(run.db()) - counter, c.commits) << c.what;
        EXPECT_EQ(run.logged("history-storage-failure") - failures, c.failures) << c.what;
        EXPECT_EQ(run.logged("outbox-full") - full, c.full) << c.what;
        EXPECT_EQ(app->storage_failed, c.failures > 0 ? 1u : 0u) << c.what;
        EXPECT_EQ(run.index(1, 5), -1) << c.what;
        int index = run.index(1, 3);
        ASSERT_GE(index, 0) << c.what;
        if (c.commits == 0) {
            EXPECT_EQ(first_difference(all_rows(run.db()), rows), "") << c.what;
            EXPECT_EQ(run.cache(), cache) << c.what;  // the marks too
        } else {
            // the save's commit stands: the record is stored as changed and no longer marked
            EXPECT_EQ(app->history_index[index].changed, HISTORY_CHANGED_NONE) << c.what;
            StoredRecordKey key = make_key(1, 3, HISTORY_KIND_TEXT);
            StoredRecord row;
            ASSERT_EQ(store_get_record(app->store, &key, &row), 1) << c.what;
            HistoryRecord back;
            memcpy(&back, row.payload, sizeof(back));
            store_record_free(&row);
            EXPECT_EQ(back.time_ms, 71u) << c.what;
            EXPECT_EQ(memcmp(history_at(app, index), &back, sizeof(back)), 0) << c.what;
        }
        uint8_t peer[16] = {1}, id[16] = {5};
        int32_t state = 0;
        EXPECT_EQ(outbox_find_entry(app, peer, id, &state), 0) << c.what;
        if (c.trigger != nullptr) {
            // once the fault is gone the same enqueue goes through
            ASSERT_EQ(run.sql("DROP TRIGGER injected"), 1) << c.what;
            EXPECT_EQ(c.batch ? run.enqueue_batch(1, 5, 3) : run.enqueue_text(1, 5), 1) << c.what;
            EXPECT_GE(run.index(1, 5), 0) << c.what;
            EXPECT_EQ(run.all_saved(), 1) << c.what;
        }
    }
}

// A state change reads its record back inside its own transaction: a failure in it leaves the
// database and the cache as they were; once it succeeds the cache shows what is stored.
TEST(HistoryWriteBack, AFailedStateChangeLeavesCacheAndDatabaseAsBefore)
{
    struct Case {
        const char *what;
        const char *trigger;
        bool batch;
        int32_t state;
    };
    const Case cases[] = {
        {"a text's record", "CREATE TRIGGER injected BEFORE UPDATE ON records BEGIN SELECT RAISE(ABORT,'fixture'); END",
         false, OUTBOX_IN_FLIGHT},
        {"a text's entry", "CREATE TRIGGER injected BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT,'fixture'); END",
         false, OUTBOX_DELIVERED},
        {"a batch's last item",
         "CREATE TRIGGER injected BEFORE UPDATE ON records WHEN NEW.item=2 BEGIN SELECT RAISE(ABORT,'fixture'); END",
         true, OUTBOX_CANCELLED},
    };
    for (const Case &c : cases) {
        StoreRun run;
        ASSERT_TRUE(run.opened()) << c.what;
        AppState *app = run.app();
        ASSERT_EQ(c.batch ? run.enqueue_batch(1, 7, 3) : run.enqueue_text(1, 7), 1) << c.what;
        if (c.state == OUTBOX_DELIVERED) {
            ASSERT_EQ(run.move(1, 7, OUTBOX_IN_FLIGHT), 1) << c.what;
        }
        ASSERT_EQ(run.sql(c.trigger), 1) << c.what;
        std::string rows = all_rows(run.db()), cache = run.cache();
        int failures = run.logged("history-storage-failure");
        EXPECT_EQ(run.move(1, 7, c.state), 0) << c.what;
        EXPECT_EQ(first_difference(all_rows(run.db()), rows), "") << c.what;
        EXPECT_EQ(run.cache(), cache) << c.what;
        EXPECT_EQ(run.logged("history-storage-failure") - failures, 1) << c.what;
        ASSERT_EQ(run.sql("DROP TRIGGER injected"), 1) << c.what;
        ASSERT_EQ(run.move(1, 7, c.state), 1) << c.what;
        int index = run.index(1, 7);
        ASSERT_GE(index, 0) << c.what;
        StoredRecordKey key = make_key(1, 7, c.batch ? HISTORY_KIND_TRANSFER : HISTORY_KIND_TEXT);
        StoredRecord row;
        ASSERT_EQ(store_get_record(app->store, &key, &row), 1) << c.what;
        EXPECT_GE(row.payload_length, sizeof(HistoryRecord)) << c.what;
        EXPECT_EQ(memcmp(history_at(app, index), row.payload, sizeof(HistoryRecord)), 0) << c.what;
        store_record_free(&row);
        int32_t shown = c.batch ? (int32_t)history_at(app, index)->transfer_status : history_at(app, index)->text_state;
        int32_t wanted = c.batch ? (int32_t)TRANSFER_STATUS_CANCELLED
                                 : c.state == OUTBOX_DELIVERED ? TEXT_STATE_DELIVERED : TEXT_STATE_SENDING;
        EXPECT_EQ(shown, wanted) << c.what;
    }
}

}  // namespace

/*
 * Builds a zeroed application state around a temporary folder, so each test works on its own
 * database, and offers record builders and ways to look at the result. SetUp prepares the lock,
 * the secure context and the paths but leaves the store closed; a test calls open() when its files
 * and peers are ready. From there it can compare the in-memory cache with what a second connection
 * reads from the database, and restart() shows what survives when only the files remain. TearDown
 * releases the store before the folder is deleted.
 */
#pragma once
// A private AppState with its own data folder and history store, for the Windows store tests.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "app/app_events.h"
#include "app/app_state.h"
#include "store/history.h"
#include "store/outbox.h"
#include "secure/secure_context.h"
#include "ui/window_messages.h"
#include "tests/store/store_fixture.h"

inline std::wstring widen(const std::string &s) { return std::wstring(s.begin(), s.end()); }

class HistoryFixture : public ::testing::Test {
public:
    // Only the first byte of peer and id is set, so two calls with the same pair describe the same
    // record. The time is fixed, so it can't tell records apart or order them.
    static HistoryRecord text_record(uint8_t peer, uint8_t id, const wchar_t *text, int outgoing = 1,
                                     int32_t state = TEXT_STATE_QUEUED)
    {
        HistoryRecord r;
        memset(&r, 0, sizeof(r));
        r.peer[0] = peer;
        r.id[0] = id;
        r.kind = HISTORY_KIND_TEXT;
        r.outgoing = (uint32_t)outgoing;
        r.text_state = state;
        r.time_ms = 1792454400123ull;
        wcsncpy(r.text, text, HISTORY_INLINE_TEXT_UNITS);
        return r;
    }
    static HistoryRecord transfer_record(uint8_t peer, uint8_t id, uint32_t status, const wchar_t *name = L"file.bin")
    {
        HistoryRecord r;
        memset(&r, 0, sizeof(r));
        r.peer[0] = peer;
        r.id[0] = id;
        r.kind = HISTORY_KIND_TRANSFER;
        r.outgoing = 1;
        r.transfer_status = status;
        wcsncpy(r.text, name, HISTORY_INLINE_TEXT_UNITS);
        wcscpy(r.local_path, L"C:\\fixture\\file.bin");
        return r;
    }
    static void key_of(const HistoryRecord &r, StoredRecordKey *key, int32_t item = 0)
    {
        memset(key, 0, sizeof(*key));
        memcpy(key->peer, r.peer, 16);
        memcpy(key->id, r.id, 16);
        key->kind = (int32_t)r.kind;
        key->item = item;
    }

protected:
    void SetUp() override
    {
        app_ = (AppState *)calloc(1, sizeof(AppState));
        ASSERT_NE(app_, nullptr);
        InitializeCriticalSection(&app_->lock);
        app_->lock_ready = 1;
        app_->selected_peer = -1;
        // record ids come from the secure context's random source, as after app_init
        SecureContextConfig config = {sizeof(SecureContextConfig), 1, app_, app_provider_random, app_provider_wipe};
        ASSERT_EQ(secure_context_create(&config, &app_->secure_context, nullptr), SECURE_OK);
        std::wstring folder = widen(folder_.folder());
        wcscpy(app_->data_folder, folder.c_str());
        // snapshot() opens this path itself, so the name has to match the file the store keeps in
        // data_folder.
        db_path_ = folder_.file("history-xp-v2.sqlite");
    }
    void TearDown() override
    {
        app_events_register(nullptr);   // a case may have registered the window's side
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the allocation may have
        // failed.
        if (app_ == nullptr) return;
        // The store is closed before folder_ is destroyed, because Windows normally refuses to
        // delete a file that is still open.
        store_close(app_->store);
        secure_context_destroy(app_->secure_context);
        DeleteCriticalSection(&app_->lock);
        free(app_);
    }
    bool open() { return history_open_store(app_) == 1; }
    void close()
    {
        store_close(app_->store);
        // Cleared so that TearDown doesn't close the same store a second time.
        app_->store = nullptr;
    }
    // A restart as the program sees it: the store closed, the cache and the directory empty.
    bool restart()
    {
        // The lock, the secure context and the selected peer stay as they were. Peers, hidden
        // flags and routes are wiped, so whatever they hold afterwards was put there by open(); a
        // test that needs other peers must add them again.
        close();
        history_clear_slots(app_);
        memset(app_->history_index, 0, sizeof(app_->history_index));
        app_->history_count = 0;
        memset(app_->peers, 0, sizeof(app_->peers));
        memset(app_->peer_hidden, 0, sizeof(app_->peer_hidden));
        memset(app_->contact_routes, 0, sizeof(app_->contact_routes));
        return open();
    }
    void add_peer(int slot, uint8_t first, const wchar_t *name)
    {
        PeerRecord *p = &app_->peers[slot];
        // Reusing a slot leaves nothing of the peer that was there before.
        memset(p, 0, sizeof(*p));
        p->in_use = 1;
        p->device_id[0] = first;
        wcsncpy(p->display_name, name, 127);
    }
    // Compares just the first byte of peer and id and ignores the kind. If several records match,
    // the first in cache order wins; -1 means none does.
    int cached_index(uint8_t peer, uint8_t id) const
    {
        for (uint32_t i = 0; i < app_->history_count; ++i) {
            if (history_at(app_, i)->peer[0] == peer && history_at(app_, i)->id[0] == id) return (int)i;
        }
        return -1;
    }
    // The cached records in cache order, byte for byte.
    std::vector<uint8_t> cached_bytes() const
    {
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < app_->history_count; ++i) {
            const uint8_t *r = (const uint8_t *)history_at(app_, i);
            // Whole structures are copied, unused text space included, so comparing two results is
            // stricter than comparing fields.
            bytes.insert(bytes.end(), r, r + sizeof(HistoryRecord));
        }
        return bytes;
    }
    std::string log() const
    {
        // A log that doesn't exist yet reads as an empty string.
        std::vector<uint8_t> bytes = StoreFolder::read(folder_.file("diagnostics-xp.log"));
        return std::string(bytes.begin(), bytes.end());
    }
    // Every table's content, for "nothing changed" checks.
    std::string snapshot()
    {
        // A fresh connection sees only committed data, so changes inside an open transaction don't
        // show.
        OtherConnection other(db_path_);
        static const char *const queries[] = {
            "SELECT group_concat(seq||':'||hex(peer)||':'||kind||':'||hex(id)||':'||item||':'||hex(payload),'|') "
            "FROM (SELECT * FROM records ORDER BY seq)",
            "SELECT group_concat(seq||':'||state||':'||attempts||':'||next_attempt||':'||epoch,'|') FROM (SELECT * "
            "FROM outbox ORDER BY seq)",
            "SELECT group_concat(hex(peer)||':'||epoch,'|') FROM (SELECT * FROM epochs ORDER BY peer)",
            "SELECT group_concat(name||':'||hex(payload),'|') FROM (SELECT * FROM metadata ORDER BY name)",
            "SELECT group_concat(seq,'|') FROM (SELECT * FROM hidden_records ORDER BY seq)",
        };
        std::string all;
        for (const char *q : queries) all += other.text(q) + "\n";
        return all;
    }

    StoreFolder folder_;
    std::string db_path_;
    AppState *app_ = nullptr;
};

// The buffer is static and shared by all callers: after recipient(1) and recipient(2) both
// pointers see 32 bytes of 2. Copy the key if two are needed at once.
inline uint8_t *recipient(uint8_t fill)
{
    static uint8_t key[32];
    memset(key, fill, 32);
    return key;
}

// Has the same shared-buffer rule as recipient(), but its own buffer, so one result of each can go
// into the same call.
inline uint8_t *wire(uint8_t first)
{
    static uint8_t id[16];
    memset(id, 0, 16);
    id[0] = first;
    return id;
}

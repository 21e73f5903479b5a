// "--outbox-self-test" and step 9 of "--self-test": the durable outbox in a private database,
// first in first out, cancellation, an in-flight text recovered after a restart with its stable
// wire id and identical CHAT, rolled-back failures, receipts across a conversation clear, kept
// devices with pending texts, and a 1 MiB text through hold, restart, retry and delivery.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <sqlite3.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "app/utf8_validate.h"
#include "net/app_messages.h"
#include "selftest/selftest.h"
#include "store/history.h"
#include "store/outbox.h"
#include "store/store_db.h"

namespace {

// Drives the outbox through a real database in a temp folder of its own, in numbered steps that
// build on one another. selftest_outbox owns the fixture, run_checks sets up the folder and
// AppState, run_short_checks covers steps 2 to 10 and run_long_checks takes over the emptied queue
// for steps 11 to 14. The fixture carries state between steps, mainly the latest listing and the
// CHAT kept for comparison. Restarts are imitated by closing the store and clearing the memory it
// should refill. A failed check returns straight away, so whatever needs releasing sits in the
// fixture or is released before the check.
enum { LIST_MAX = 4, CHAT_BUFFER = 2048, LONG_BYTES = 1048576 };
const uint64_t k_time_short = 1792454400123ULL;
const uint64_t k_time_long = 1800000000000ULL;
const char k_own_id[] = "00112233-4455-4677-8899-aabbccddeeff";

// Allocated on the heap because the three path arrays alone take 196608 bytes. It owns the item
// records, the three text buffers, the app and the second connection, and selftest_outbox releases
// them.
struct Fixture {
    wchar_t folder[32768];
    wchar_t database[32768];
    wchar_t log[32768];
    AppState *app;
    sqlite3 *second;
    OutboxItem items[LIST_MAX];
    uint32_t count;
    HistoryRecord record;
    char kept_chat[CHAT_BUFFER];
    char chat[CHAT_BUFFER];
    uint8_t k1[32], k2[32];
    char *long_text;
    char *scratch_text;
    wchar_t *wide;
};

// Prints the step number it is given and returns 0 from the function that uses it. A local that
// owns memory must therefore be freed before the check, as step 13 does with its row.
#define CHECK(number, cond)                                              \
    do {                                                                 \
        if (!(cond)) {                                                   \
            fprintf(stderr, "XP outbox failed line %d\n", (number));     \
            fflush(stderr);                                              \
            return 0;                                                    \
        }                                                                \
    } while (0)

// Builds ids that differ in their first byte alone, so the checks can compare just that byte: 10
// to 13 for records, 20 to 23 for their wire ids.
void id_of(uint8_t out[16], uint8_t first)
{
    memset(out, 0, 16);
    out[0] = first;
}

// Clears items and count after freeing, so a second call finds nothing to free. References into
// items must not be used afterwards.
void free_listing(Fixture *fx)
{
    for (uint32_t i = 0; i < fx->count; ++i) store_record_free(&fx->items[i].record);
    memset(fx->items, 0, sizeof(fx->items));
    fx->count = 0;
}

// Replaces the previous listing, so references into the old items go stale. The steps keep at most
// three entries pending, below the limit of LIST_MAX.
int list_all(Fixture *fx)
{
    free_listing(fx);
    return store_outbox_list_due(fx->app->store, NULL, 0, fx->items, LIST_MAX, &fx->count);
}

// Slot 0 gets a device id starting with 1 and slot 1 one starting with 2; the records below use
// the same bytes as their peer.
void set_up_peers(AppState *app)
{
    for (int i = 0; i < 2; ++i) {
        PeerRecord &peer = app->peers[i];
        peer.in_use = 1;
        peer.device_id[0] = (uint8_t)(i + 1);
        wcscpy(peer.display_name, i == 0 ? L"Queue fixture" : L"Other fixture");
    }
}

// Drops the peers, hidden flags and history held in memory, so whatever shows up after reopening
// must have come from the database. The lock, identity and data folder stay, since reopening needs
// the same folder.
void restart_state(AppState *app)
{
    store_close(app->store);
    app->store = NULL;
    memset(app->peers, 0, sizeof(app->peers));
    memset(app->peer_hidden, 0, sizeof(app->peer_hidden));
    history_clear_slots(app);
    memset(app->history_index, 0, sizeof(app->history_index));
    app->history_count = 0;
}

// The returned pointer refers to the history held in app, so it does not survive restart_state.
const HistoryRecord *cached(AppState *app, uint8_t peer_first, uint8_t id_first)
{
    for (uint32_t i = 0; i < app->history_count; ++i) {
        const HistoryRecord &r = *history_at(app, i);
        if (r.peer[0] == peer_first && r.id[0] == id_first) return &r;
    }
    return NULL;
}

// The CHAT rebuilt from a listed entry's stored record with its stored wire id.
int rebuild_chat(Fixture *fx, const OutboxItem *item, int *in_payload)
{
    uint8_t wire[16];
    if (!outbox_read_wire_id(fx->app, item->record.key.id, wire)) return 0;
    char *text = history_record_text_utf8(&item->record);
    if (text == NULL || item->record.payload_length < HISTORY_RECORD_BYTES) {
        free(text);
        return 0;
    }
    HistoryRecord head;
    // Copied out instead of cast, after the length check above. The stored time goes into the
    // message, because the current time would make the result differ from the CHAT kept in step 2.
    memcpy(&head, item->record.payload, sizeof(head));
    int ok = chat_build_message(fx->app, wire, item->record.key.id, text, head.time_ms, fx->chat, sizeof(fx->chat),
                                in_payload);
    free(text);
    return ok;
}

// Reads the text state from the database, not from memory, and writes *out just on success. The
// row is freed on both paths.
int stored_text_state(Fixture *fx, const StoredRecordKey *key, int32_t *out)
{
    StoredRecord row;
    memset(&row, 0, sizeof(row));
    int ok = store_get_record(fx->app->store, key, &row) == STORE_DONE && row.payload_length >= HISTORY_RECORD_BYTES;
    if (ok) *out = ((const HistoryRecord *)row.payload)->text_state;
    store_record_free(&row);
    return ok;
}

int run_short_checks(Fixture *fx)
{
    AppState *app = fx->app;
    HistoryRecord &t = fx->record;
    uint8_t wire[16];

    // 2
    memset(&t, 0, sizeof(t));
    t.peer[0] = 1;
    t.id[0] = 10;
    t.kind = HISTORY_KIND_TEXT;
    t.outgoing = 1;
    t.text_state = TEXT_STATE_QUEUED;
    t.time_ms = k_time_short;
    wcscpy(t.text, L"Persistent small message");
    id_of(wire, 20);
    CHECK(2, outbox_enqueue_record_text(app, &t, fx->k1, wire));
    // Starts at 1 so that the 0 expected below shows the call really set it; a short text belongs
    // in the message itself.
    int in_payload = 1;
    CHECK(2, chat_build_message(app, wire, t.id, "Persistent small message", t.time_ms, fx->kept_chat,
                                sizeof(fx->kept_chat), &in_payload) && in_payload == 0);
    // Reuses the record with new ids. The queue then holds 10 and 11 for peer 1 and 12 for peer 2.
    t.id[0] = 11;
    id_of(wire, 21);
    CHECK(2, outbox_enqueue_record_text(app, &t, fx->k1, wire));
    t.peer[0] = 2;
    t.id[0] = 12;
    id_of(wire, 22);
    CHECK(2, outbox_enqueue_record_text(app, &t, fx->k1, wire));

    // 3
    CHECK(3, list_all(fx) && fx->count == 3);
    // Entries for the same peer must come back in the order they were queued.
    CHECK(3, fx->items[0].record.key.id[0] == 10 && fx->items[1].record.key.id[0] == 11);

    // 4
    OutboxItem entry11 = fx->items[1];
    CHECK(4, outbox_set_status(app, &entry11, OUTBOX_CANCELLED, 0));
    // Cancelled is final: a delivery reported later must not revive the entry.
    CHECK(4, !outbox_set_status(app, &entry11, OUTBOX_DELIVERED, 0));
    CHECK(4, outbox_set_status(app, &fx->items[0], OUTBOX_IN_FLIGHT, 0));

    // 5
    CHECK(5, directory_reset_devices(app));
    CHECK(5, app->peer_hidden[0] == 0 && app->peer_hidden[1] == 0);

    // 6: restart with the text in flight
    restart_state(app);
    CHECK(6, history_open_store(app));
    CHECK(6, app->peers[0].in_use && app->peer_hidden[0] == 0);
    // Entry 11 was cancelled, which leaves 10 and 12.
    CHECK(6, list_all(fx) && fx->count == 2);
    // Stays valid through steps 7 to 9, because the listing is not refreshed before step 10.
    const OutboxItem &first = fx->items[0];
    // An entry caught in flight returns as waiting for a retry, with its one attempt still
    // counted.
    CHECK(6, first.record.key.id[0] == 10 && first.state == OUTBOX_RETRY_WAIT && first.attempts == 1);
    int32_t state = -1;
    uint8_t id10[16];
    id_of(id10, 10);
    CHECK(6, outbox_find_entry(app, first.record.key.peer, id10, &state) == 1 && state == OUTBOX_RETRY_WAIT);
    // The wire id must be 20 followed by zeros; the tail of id10 serves as the fifteen zero bytes
    // to compare with.
    CHECK(6, outbox_read_wire_id(app, id10, wire) && wire[0] == 20 && memcmp(wire + 1, id10 + 1, 15) == 0);
    CHECK(6, rebuild_chat(fx, &first, &in_payload) && strcmp(fx->chat, fx->kept_chat) == 0);
    const HistoryRecord *shown = cached(app, 1, 10);
    // The sender cannot know whether the interrupted text arrived, so the history must show it as
    // uncertain.
    CHECK(6, shown != NULL && shown->text_state == TEXT_STATE_UNCERTAIN);

    // 7: a failed state change leaves the entry and its record as they were
    CHECK(7, sqlite3_open16(fx->database, &fx->second) == SQLITE_OK);
    // The trigger becomes part of the database schema, so one created over the second connection
    // also hits the store's own updates. RAISE(ABORT) makes the update statement fail.
    CHECK(7, sqlite3_exec(fx->second,
                          "CREATE TRIGGER fail_queue_update BEFORE UPDATE ON outbox BEGIN SELECT "
                          "RAISE(ABORT,'fixture'); END",
                          NULL, NULL, NULL) == SQLITE_OK);
    CHECK(7, !outbox_set_status(app, &first, OUTBOX_DELIVERED, 0));
    // The outbox entry and the history record must change together: with the entry's update
    // refused, the record must not say delivered.
    CHECK(7, stored_text_state(fx, &first.record.key, &state) && state != TEXT_STATE_DELIVERED);
    CHECK(7, sqlite3_exec(fx->second, "DROP TRIGGER fail_queue_update", NULL, NULL, NULL) == SQLITE_OK);
    CHECK(7, outbox_set_status(app, &first, OUTBOX_DELIVERED, 0));
    CHECK(7, stored_text_state(fx, &first.record.key, &state) && state == TEXT_STATE_DELIVERED);

    // 8: a failed insert takes its record with it
    int64_t visible = -1, visible_after = -2;
    uint8_t peer1[16];
    id_of(peer1, 1);
    CHECK(8, store_count_visible(app->store, peer1, &visible));
    CHECK(8, sqlite3_exec(fx->second,
                          "CREATE TRIGGER fail_queue_insert BEFORE INSERT ON outbox BEGIN SELECT "
                          "RAISE(ABORT,'fixture'); END",
                          NULL, NULL, NULL) == SQLITE_OK);
    // The record still holds peer 2 from the third enqueue, while the count above was taken for
    // peer 1.
    t.peer[0] = 1;
    t.id[0] = 13;
    id_of(wire, 23);
    CHECK(8, !outbox_enqueue_record_text(app, &t, fx->k1, wire));
    // An unchanged count shows that the record was not left behind without its outbox entry.
    CHECK(8, store_count_visible(app->store, peer1, &visible_after) && visible_after == visible);
    CHECK(8, sqlite3_exec(fx->second, "DROP TRIGGER fail_queue_insert", NULL, NULL, NULL) == SQLITE_OK);

    // 9: receipts outlive a conversation clear and guard key and content
    StoredRecordKey key;
    memset(&key, 0, sizeof(key));
    key.peer[0] = 1;
    key.id[0] = 30;
    key.kind = HISTORY_KIND_TEXT;
    HistoryRecord incoming;
    memset(&incoming, 0, sizeof(incoming));
    incoming.peer[0] = 1;
    incoming.id[0] = 30;
    incoming.kind = HISTORY_KIND_TEXT;
    wcscpy(incoming.text, L"Received fixture");
    // The first arrival is stored and an identical one is reported as present. After the clear the
    // answer is still present although the record itself is gone, so a resent message does not
    // reappear.
    CHECK(9, store_receive_incoming(app->store, &key, 0, fx->k1, fx->k2, &incoming, sizeof(incoming)) == STORE_DONE);
    CHECK(9, store_receive_incoming(app->store, &key, 0, fx->k1, fx->k2, &incoming, sizeof(incoming)) ==
                 STORE_PRESENT);
    CHECK(9, history_clear_conversation(app, 0));
    CHECK(9, store_receive_incoming(app->store, &key, 1, fx->k1, fx->k2, &incoming, sizeof(incoming)) ==
                 STORE_PRESENT);
    StoredRecord row;
    memset(&row, 0, sizeof(row));
    CHECK(9, store_get_record(app->store, &key, &row) == STORE_NOT_FOUND);
    store_record_free(&row);
    // Changes one value at a time: 0x35 becomes 0xCA and the second XOR restores it. The step thus
    // shows that a difference in either k1 or k2 alone is a conflict.
    fx->k1[0] ^= 0xFF;
    CHECK(9, store_receive_incoming(app->store, &key, 1, fx->k1, fx->k2, &incoming, sizeof(incoming)) ==
                 STORE_CONFLICT);
    fx->k1[0] ^= 0xFF;
    fx->k2[0] ^= 0xFF;
    CHECK(9, store_receive_incoming(app->store, &key, 1, fx->k1, fx->k2, &incoming, sizeof(incoming)) ==
                 STORE_CONFLICT);
    fx->k2[0] ^= 0xFF;

    // 10
    CHECK(10, list_all(fx) && fx->count == 1 && fx->items[0].record.key.peer[0] == 2 &&
                  fx->items[0].record.key.id[0] == 12);
    // Empties the queue, because the long-text steps expect to find exactly one entry.
    CHECK(10, outbox_set_status(app, &fx->items[0], OUTBOX_CANCELLED, 0));
    return 1;
}

int full_text_is(Fixture *fx, const StoredRecord *row)
{
    char *text = history_record_text_utf8(row);
    int same = text != NULL && strcmp(text, fx->long_text) == 0;
    free(text);
    return same;
}

int run_long_checks(Fixture *fx)
{
    AppState *app = fx->app;
    // 11: 1 MiB of UTF-8 exactly, multi-byte characters and a line feed at its start
    static const char head[] = "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80\n";
    CHECK(11, sizeof(head) - 1 == 12);
    // One byte more than the text and its terminator need, so that step 14 can lengthen it by a
    // character in place.
    fx->long_text = (char *)malloc(LONG_BYTES + 2);
    CHECK(11, fx->long_text != NULL);
    memcpy(fx->long_text, head, 12);
    memset(fx->long_text + 12, 'x', LONG_BYTES - 12);
    fx->long_text[LONG_BYTES] = 0;
    uint32_t units = 0;
    // 6 + 1048564 = 1048570 units for 1048576 bytes.
    CHECK(11, text_validate_utf8(fx->long_text, LONG_BYTES, &units) && units == 6 + (LONG_BYTES - 12));
    HistoryRecord &r = fx->record;
    memset(&r, 0, sizeof(r));
    r.peer[0] = 2;
    r.id[0] = 61;
    r.kind = HISTORY_KIND_TEXT;
    r.outgoing = 1;
    r.text_state = TEXT_STATE_QUEUED;
    r.time_ms = k_time_long;
    // The inline text is all x and does not match the start of the long text, so a later match
    // with long_text cannot come from this field.
    wmemset(r.text, L'x', HISTORY_INLINE_TEXT_UNITS);
    uint8_t wire[16];
    id_of(wire, 71);
    CHECK(11, outbox_enqueue_text(app, &r, fx->long_text, fx->k1, wire, NULL, 0));
    CHECK(11, list_all(fx) && fx->count == 1 && full_text_is(fx, &fx->items[0].record));

    // 12: held for a peer without long texts, then a restart
    CHECK(12, outbox_set_status_ex(app, &fx->items[0], OUTBOX_HELD, 0, 1));
    restart_state(app);
    CHECK(12, history_open_store(app));
    // Held must survive the restart as it is, unlike in flight, which step 6 saw turned into a
    // retry.
    CHECK(12, list_all(fx) && fx->count == 1 && fx->items[0].state == OUTBOX_HELD);
    HistoryRecord stored;
    CHECK(12, fx->items[0].record.payload_length >= HISTORY_RECORD_BYTES);
    memcpy(&stored, fx->items[0].record.payload, sizeof(stored));
    CHECK(12, stored.text_state == TEXT_STATE_TOO_LONG);
    fx->wide = history_record_text_wide(app, &stored);
    CHECK(12, fx->wide != NULL && wcslen(fx->wide) == units);
    // Four bytes per unit plus a terminator, 4194281 bytes here, is more than the conversion can
    // need.
    fx->scratch_text = (char *)malloc((size_t)units * 4 + 1);
    CHECK(12, fx->scratch_text != NULL);
    CHECK(12, text_wide_to_utf8(fx->wide, fx->scratch_text, (int)units * 4 + 1) &&
                  strcmp(fx->scratch_text, fx->long_text) == 0);
    uint8_t id61[16];
    id_of(id61, 61);
    CHECK(12, outbox_read_wire_id(app, id61, wire) && wire[0] == 71);
    int in_payload = 0;
    CHECK(12, rebuild_chat(fx, &fx->items[0], &in_payload) && in_payload == 1);
    // A long text travels as payload, so the message names text_payload_v1 and has no "text"
    // field; it has to fit the 2048-byte chat buffer.
    CHECK(12, strstr(fx->chat, "text_payload_v1") != NULL && strstr(fx->chat, "\"text\"") == NULL);

    // 13: retried and delivered, the text still whole
    CHECK(13, outbox_set_status(app, &fx->items[0], OUTBOX_QUEUED, 0));
    // Listed again before each change, so the next step starts from the stored state and not from
    // an outdated item.
    CHECK(13, list_all(fx) && fx->count == 1 && outbox_set_status(app, &fx->items[0], OUTBOX_IN_FLIGHT, 0));
    CHECK(13, list_all(fx) && fx->count == 1 && outbox_set_status(app, &fx->items[0], OUTBOX_DELIVERED, 0));
    StoredRecord row;
    memset(&row, 0, sizeof(row));
    StoredRecordKey key = fx->items[0].record.key;
    int found = store_get_record(app->store, &key, &row) == STORE_DONE;
    // The verdict is kept in a variable so that the row can be freed before CHECK may return.
    int whole = found && full_text_is(fx, &row);
    store_record_free(&row);
    CHECK(13, whole);

    // 14
    fx->long_text[LONG_BYTES] = 'x';
    fx->long_text[LONG_BYTES + 1] = 0;
    CHECK(14, !text_validate_utf8(fx->long_text, LONG_BYTES + 1, NULL));
    // The length is passed explicitly, so the zero byte inside the three bytes reaches the
    // validator and must be refused.
    CHECK(14, !text_validate_utf8("x\0y", 3, NULL));
    // C0 AF is an overlong form of "/", which valid UTF-8 does not allow.
    CHECK(14, !text_validate_utf8("\xc0\xaf", 2, NULL));
    return 1;
}

int run_checks(Fixture *fx)
{
    // 1
    wchar_t temp[32768];
    DWORD n = GetTempPathW(32768, temp);
    // Keeps the later paths short: 189 characters, at most 42 for the folder name and 21 for the
    // database name make 252, below the classic limit of 260.
    CHECK(1, n > 0 && n <= 189);
    swprintf(fx->folder, 32768, L"%lsQuorvesti-Outbox-Own-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    CHECK(1, CreateDirectoryW(fx->folder, NULL));
    swprintf(fx->database, 32768, L"%ls\\history-xp-v2.sqlite", fx->folder);
    swprintf(fx->log, 32768, L"%ls\\diagnostics-xp.log", fx->folder);
    fx->app = (AppState *)calloc(1, sizeof(AppState));
    CHECK(1, fx->app != NULL);
    AppState *app = fx->app;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    wcscpy(app->data_folder, fx->folder);
    strcpy(app->device_id_text, k_own_id);
    CHECK(1, uuid_parse_text(k_own_id, app->identity_keys.device_id));
    set_up_peers(app);
    CHECK(1, history_open_store(app));
    memset(fx->k1, 0x35, 32);
    memset(fx->k2, 0x65, 32);

    // The order matters, because the long checks rely on the queue that step 10 has emptied.
    if (!run_short_checks(fx) || !run_long_checks(fx)) return 0;

    // 15
    fprintf(stderr, "PASS XP long text: 1 MiB original, Unicode, protected restart, legacy pause/retry, stable wire "
                    "ID, full reader, status updates, oversize rejection\n");
    fprintf(stderr, "PASS XP outbox: original wire after reopen, FIFO, cancel, receipt after clear, key/content "
                    "guard, transaction rollback, pending contact retention\n");
    fflush(stderr);
    return 1;
}

}  // namespace

// Single place of cleanup for passed and failed runs alike. It relies on the zeroed fixture to
// tell what was created.
int selftest_outbox(void)
{
    Fixture *fx = (Fixture *)calloc(1, sizeof(Fixture));
    if (fx == NULL) {
        fprintf(stderr, "XP outbox failed line %d\n", 1);
        return 0;
    }
    int passed = run_checks(fx);
    free_listing(fx);
    free(fx->long_text);
    free(fx->scratch_text);
    free(fx->wide);
    // Both connections are closed before the database file is deleted, since Windows may refuse to
    // delete a file that is still open.
    if (fx->second != NULL) sqlite3_close(fx->second);
    if (fx->app != NULL) {
        store_close(fx->app->store);
        if (fx->app->lock_ready) DeleteCriticalSection(&fx->app->lock);
        free(fx->app);
    }
    // After a failure the folder stays on disk with its database. The process id and tick count in
    // its name keep it apart from later runs.
    if (passed) {
        DeleteFileW(fx->database);
        DeleteFileW(fx->log);
        RemoveDirectoryW(fx->folder);
    }
    free(fx);
    return passed;
}

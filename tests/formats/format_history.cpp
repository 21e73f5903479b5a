// "history-xp-v2.sqlite": the fixture's rows through the store's writers (receipt, insert,
// outbox texts and batch, state moves, directory blobs); read back through its readers; written
// again from what was read and compared row by row, blob by blob.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <sqlite3.h>

#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "secure/data_protect.h"
#include "secure/secure_keys.h"
#include "store/history_internal.h"
#include "store/outbox.h"
#include "tests/formats/format_steps.h"

// Builds one set of fixture rows and carries it through a history store in both directions.
// write_history fills the peer directory, raises one peer's epoch, stores the rows in fixture
// order and then saves the directory. check_history opens that store twice, through the program's
// readers and through a raw read-only SQLite handle, and compares directory, rows and outbox with
// the fixture. rewrite_store then copies everything into a second store, which must be closed
// before compare_stores dumps both databases table by table. Failures and mismatches collect in
// the shared Report, and the checks carry on past a bad row where they can.
int transfer_snapshot_seal(const OutgoingTransfer *transfer, const wchar_t *description, uint8_t **out,
                           uint32_t *out_length);

namespace {

// Reaches the seal only through fixture_sealed_snapshot, which serves both the write and the
// check, so both sides seal with the same text.
const wchar_t k_batch_description[] = L"Quorvesti queued attachments";

// The rows the store holds for every table, as text, in a fixed order.
const char *const k_tables[][2] = {
    {"records", "SELECT seq,hex(peer),kind,hex(id),item,hex(payload) FROM records ORDER BY seq"},
    {"outbox", "SELECT seq,hex(peer),kind,hex(id),item,hex(recipient_key),epoch,state,attempts,next_attempt "
               "FROM outbox ORDER BY seq"},
    {"incoming_receipts", "SELECT hex(peer),kind,hex(id),item,hex(sender_key),hex(content_digest) FROM "
                          "incoming_receipts ORDER BY peer,kind,id,item"},
    {"metadata", "SELECT name,hex(payload) FROM metadata ORDER BY name"},
    {"epochs", "SELECT hex(peer),epoch FROM epochs ORDER BY peer"},
    {"hidden_records", "SELECT seq FROM hidden_records ORDER BY seq"},
};

// Opens read-only, so a missing database is an error and no empty one gets created. The caller
// closes the handle; NULL means the path did not fit, did not convert or did not open.
sqlite3 *open_raw(const wchar_t *folder)
{
    wchar_t path[FX_PATH_UNITS];
    // Three bytes a unit are enough: a single UTF-16 unit needs at most 3 in UTF-8, and a
    // surrogate pair needs 4 for its two units. The buffer is static, so calls must not overlap.
    static char utf8[FX_PATH_UNITS * 3];
    sqlite3 *db = NULL;
    if (!fx_join(folder, L"history-xp-v2.sqlite", path) || !text_wide_to_utf8(path, utf8, sizeof(utf8))) return NULL;
    if (sqlite3_open_v2(utf8, &db, SQLITE_OPEN_READONLY, NULL) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it has to be closed too;
        // closing NULL does nothing.
        sqlite3_close(db);
        return NULL;
    }
    return db;
}

// Turns each row into one string with its columns joined by '|', so an epochs row reads like "<hex
// peer>|3". Rows are appended to what the vector already holds, and on a failure part way the rows
// read so far stay in it.
int dump(sqlite3 *db, const char *sql, std::vector<std::string> *rows)
{
    sqlite3_stmt *stmt = NULL;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) != SQLITE_OK) return 0;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
            const unsigned char *text = sqlite3_column_text(stmt, c);
            if (c) row += '|';
            // SQLite returns a null pointer for an SQL NULL, which cannot be appended to a string,
            // so the word NULL takes its place.
            row += text ? (const char *)text : "NULL";
        }
        rows->push_back(row);
    }
    sqlite3_finalize(stmt);
    // The loop also ends on an error such as a busy or damaged database; only SQLITE_DONE proves
    // that the listing is complete.
    return rc == SQLITE_DONE;
}

// The stored receipt of a row: 1 found.
int read_receipt(sqlite3 *db, const StoredRecordKey *key, uint8_t sender[32], uint8_t digest[32])
{
    sqlite3_stmt *stmt = NULL;
    int found = 0;
    // Each step runs only if the one before it worked, so a missing row, an SQL error and a blob
    // that is not exactly 32 bytes all come out as 0. SQLITE_STATIC makes SQLite use the key's own
    // memory, which stays valid because the statement is finalized before returning.
    if (sqlite3_prepare_v2(db,
                           "SELECT sender_key,content_digest FROM incoming_receipts WHERE peer=?1 AND kind=?2 AND "
                           "id=?3 AND item=?4",
                           -1, &stmt, NULL) == SQLITE_OK &&
        sqlite3_bind_blob(stmt, 1, key->peer, 16, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_int(stmt, 2, key->kind) == SQLITE_OK &&
        sqlite3_bind_blob(stmt, 3, key->id, 16, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_int(stmt, 4, key->item) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW &&
        sqlite3_column_bytes(stmt, 0) == 32 && sqlite3_column_bytes(stmt, 1) == 32) {
        memcpy(sender, sqlite3_column_blob(stmt, 0), 32);
        memcpy(digest, sqlite3_column_blob(stmt, 1), 32);
        found = 1;
    }
    // Also reached when the prepare failed; finalizing a NULL statement does nothing.
    sqlite3_finalize(stmt);
    return found;
}

// Goes field by field so that a mismatch is reported under its own name and any structure padding
// stays out of the comparison. The reserved fields are included, so a stray value there shows up
// as well.
void compare_record(const char *name, const HistoryRecord &got, const HistoryRecord &want, Report *report)
{
    expect_bytes(report, field("%s.peer", name), got.peer, want.peer, 16);
    expect_bytes(report, field("%s.id", name), got.id, want.id, 16);
    expect_u64(report, field("%s.kind", name), got.kind, want.kind);
    expect_u64(report, field("%s.outgoing", name), got.outgoing, want.outgoing);
    expect_i64(report, field("%s.text_state", name), got.text_state, want.text_state);
    expect_u64(report, field("%s.reserved1", name), got.reserved1, want.reserved1);
    expect_u64(report, field("%s.time_ms", name), got.time_ms, want.time_ms);
    expect_units(report, field("%s.text", name), got.text, want.text, HISTORY_TEXT_UNITS);
    expect_units(report, field("%s.local_path", name), got.local_path, want.local_path, HISTORY_PATH_UNITS);
    expect_u64(report, field("%s.total_bytes", name), got.total_bytes, want.total_bytes);
    expect_u64(report, field("%s.done_bytes", name), got.done_bytes, want.done_bytes);
    expect_u64(report, field("%s.transfer_status", name), got.transfer_status, want.transfer_status);
    expect_u64(report, field("%s.reserved2", name), got.reserved2, want.reserved2);
}

// The fixture's sealed snapshot, as the stand-in seals it.
int fixture_sealed_snapshot(uint8_t **out, uint32_t *out_length)
{
    OutgoingTransfer *t = transfer_outgoing_new(NULL);
    if (t == NULL) return 0;
    fx_snapshot(t);
    // On success the sealed bytes belong to the caller, who releases them with data_protect_free.
    // The transfer itself is freed whether or not sealing worked.
    int ok = transfer_snapshot_seal(t, k_batch_description, out, out_length);
    transfer_outgoing_free(t);
    return ok;
}

// Puts fixture peer i into slot i, and check_directory expects it back in that same slot. The
// route and the hidden flag live in arrays beside the peer records, under the same index.
void fill_directory(AppState *app, const FixturePeer *peers)
{
    for (int i = 0; i < FX_PEERS; ++i) {
        PeerRecord *p = &app->peers[i];
        memset(p, 0, sizeof(*p));
        p->in_use = 1;
        memcpy(p->device_id, peers[i].device_id, 16);
        // Copies at most 127 units, so the last of the 128 stays zero and the name is terminated
        // even when it is cut.
        wcsncpy(p->display_name, peers[i].name, 127);
        uint8_t fingerprint[32];
        secure_fingerprint(peers[i].key, fingerprint, NULL);
        // The directory keeps the fingerprint of the key rather than the key: 32 bytes become 64
        // lower-case hex digits and a terminator.
        hex_encode_lower(fingerprint, 32, p->key_fingerprint);
        strncpy(p->platform, peers[i].platform, 32);
        memcpy(app->contact_routes[i], peers[i].route, 16);
        app->peer_hidden[i] = peers[i].hidden;
    }
}

// Moves the pending entry of `key` through the outbox's guarded change.
int move_entry(AppState *app, const StoredRecordKey *key, int32_t state, int64_t next_attempt)
{
    OutboxItem items[STORE_LIST_MAX];
    uint32_t n = 0;
    // Lists the peer's entries anew for each move, so outbox_set_status gets the entry as it
    // stands now and not as it was before an earlier move.
    if (!store_outbox_list_heads(app->store, key->peer, 0, items, STORE_LIST_MAX, &n)) return 0;
    // Stays 0 when no listed entry matches, so moving an entry that does not exist counts as a
    // failure.
    int ok = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // The list was asked for this peer alone, so id, kind and item are enough to single out
        // the entry. The item number matters because the items of a batch share one id.
        const StoredRecordKey &k = items[i].record.key;
        if (memcmp(k.id, key->id, 16) == 0 && k.kind == key->kind && k.item == key->item)
            ok = outbox_set_status(app, &items[i], state, next_attempt);
    }
    return ok;
}

// An entry listed as read reaches its state again the way the sender moves it: each attempt an
// in-flight turn and a retry wait, then the final state.
int replay_moves(AppState *app, const OutboxItem *item)
{
    // With attempts 2, state OUTBOX_RETRY_WAIT and next_attempt 5000, this makes in-flight, wait,
    // in-flight, wait, and the last move below then sets the 5000.
    for (int64_t a = 0; a < item->attempts; ++a) {
        if (!move_entry(app, &item->record.key, OUTBOX_IN_FLIGHT, 0) ||
            !move_entry(app, &item->record.key, OUTBOX_RETRY_WAIT, 0))
            return 0;
    }
    // Where the loop left the entry: a freshly enqueued one with no attempts is still queued.
    int32_t now = item->attempts > 0 ? OUTBOX_RETRY_WAIT : OUTBOX_QUEUED;
    // With the state reached and no retry time to set, a further move would change nothing. An
    // entry with 0 attempts, queued and with next_attempt 0 therefore gets no move at all.
    if (now == item->state && item->next_attempt == 0) return 1;
    return move_entry(app, &item->record.key, item->state, item->next_attempt);
}

// Stops at the first row that fails, because later rows would otherwise take other seq numbers
// than the fixture expects. Returns 1 only when every row was written and moved to its state.
int write_rows(AppState *app, const FixtureRow *rows, Report *report)
{
    uint8_t *sealed = NULL;
    uint32_t sealed_length = 0;
    char *long_text = fx_long_text_utf8();
    char *utf8 = (char *)malloc(HISTORY_UTF8_BUFFER);
    int ok = long_text != NULL && utf8 != NULL && fixture_sealed_snapshot(&sealed, &sealed_length);
    for (int i = 0; ok && i < FX_RECORDS; ++i) {
        const FixtureRow *r = &rows[i];
        int done = 0;
        history_lock(app);
        switch (r->how) {
        case FX_WRITE_RECEIVED:
            // The record's bytes go in as the payload as they are, and the peer key and digest
            // become the receipt that check_rows reads back.
            done = store_receive_incoming(app->store, &r->key, r->epoch, r->peer_key, r->digest, &r->written,
                                          HISTORY_RECORD_BYTES) == STORE_DONE;
            break;
        case FX_WRITE_INSERT:
            done = history_store_insert(app, &r->written, r->epoch, NULL, NULL) == STORE_DONE;
            break;
        case FX_WRITE_OUTBOX_TEXT: {
            const char *text = utf8;
            // A long row takes its text from the fixture's UTF-8 buffer, the others from the
            // record. A failed conversion leaves the switch with done still 0, so the row is
            // reported.
            if (r->long_text) text = long_text;
            else if (!text_wide_to_utf8(r->written.text, utf8, HISTORY_UTF8_BUFFER)) break;
            done = outbox_enqueue_text(app, &r->written, text, r->peer_key, r->wire_id, NULL, 0);
            break;
        }
        case FX_WRITE_OUTBOX_BATCH: {
            // Takes this row and the one after it as the two items of the batch, so the fixture
            // must place the FX_WRITE_BATCH_ITEM row directly behind its batch row, and a batch
            // row can never be the last.
            HistoryRecord items[2] = {r->written, rows[i + 1].written};
            done = outbox_enqueue_attachment_batch(app, items, 2, r->peer_key, r->epoch, sealed, sealed_length, NULL,
                                                   0);
            break;
        }
        case FX_WRITE_BATCH_ITEM: done = 1; break;  // written with its batch
        }
        history_unlock(app);
        // Makes a single in-flight turn however high the attempts are, while replay_moves makes
        // one for each attempt. Rows with 0 attempts stay as they were enqueued.
        if (done && r->attempts > 0) {
            done = move_entry(app, &r->key, OUTBOX_IN_FLIGHT, 0) &&
                   move_entry(app, &r->key, r->state, r->next_attempt);
        }
        if (!done) {
            report_failure(report, field("history row %d (writer %u)", i, r->how), 0);
            ok = 0;
        }
    }
    free(long_text);
    free(utf8);
    data_protect_free(sealed);
    return ok;
}

}  // namespace

// The epochs have to be in place before the rows, and the directory is saved only once all rows
// are in. Returns 1 when everything was written; the first step that fails is reported and stops
// the rest.
int write_history(const wchar_t *folder, Report *report)
{
    FixtureRandom random;
    AppState *app = fx_app_new(folder, &random);
    FixtureRow *rows = fx_rows_new();
    int ok = app != NULL && rows != NULL && history_open_store(app);
    if (!ok) report_failure(report, "history_open_store", 0);
    if (ok) {
        FixturePeer peers[FX_PEERS];
        fx_peers(peers);
        fill_directory(app, peers);
        int64_t epoch = 0;
        // No writer sets an epoch directly, so the second peer gets one reset for each step up to
        // FX_EPOCH_B. The other peers are never reset and stay at 0.
        for (int64_t i = 0; ok && i < FX_EPOCH_B; ++i) ok = store_reset_peer(app->store, peers[1].device_id, 2, &epoch);
        if (!ok) report_failure(report, "store_reset_peer", 0);
        ok = ok && write_rows(app, rows, report);
        if (ok && (!history_save_state(app) || !history_save_hidden_directory(app, 0))) {
            report_failure(report, "history_save_state", 0);
            ok = 0;
        }
    }
    free(rows);
    fx_app_free(app);
    return ok;
}

namespace {

// Works out the expected values from the fixture in the same way as fill_directory. It needs
// history_open_store to have run, since that is what loads app->peers from the database.
void check_directory(AppState *app, Report *report)
{
    FixturePeer peers[FX_PEERS];
    fx_peers(peers);
    for (int i = 0; i < FX_PEERS; ++i) {
        const PeerRecord &got = app->peers[i];
        wchar_t name[128];
        // Zeroed first so that the units behind the name have a known value when all 128 are
        // compared.
        memset(name, 0, sizeof(name));
        wcsncpy(name, peers[i].name, 127);
        uint8_t fingerprint[32];
        char hex[65];
        secure_fingerprint(peers[i].key, fingerprint, NULL);
        hex_encode_lower(fingerprint, 32, hex);
        expect_u64(report, field("directory[%d].in_use", i), got.in_use, 1);
        expect_bytes(report, field("directory[%d].device_id", i), got.device_id, peers[i].device_id, 16);
        expect_units(report, field("directory[%d].display_name", i), got.display_name, name, 128);
        expect_text(report, field("directory[%d].key_fingerprint", i), got.key_fingerprint, hex);
        expect_text(report, field("directory[%d].platform", i), got.platform, peers[i].platform);
        expect_bytes(report, field("directory[%d].contact_route", i), app->contact_routes[i], peers[i].route, 16);
        expect_u64(report, field("directory[%d].hidden", i), app->peer_hidden[i], peers[i].hidden);
        // Starts at -1, which is no expected epoch, so a failed read also shows as a mismatch.
        int64_t epoch = -1;
        if (!store_get_epoch(app->store, peers[i].device_id, &epoch)) report_failure(report, "store_get_epoch", 0);
        expect_i64(report, field("directory[%d].epoch", i), epoch, i == 1 ? FX_EPOCH_B : 0);
    }
    uint32_t more = 0;
    // Counts the used slots past the fixture's peers; a directory that came back with an
    // additional peer would otherwise pass.
    for (int i = FX_PEERS; i < APP_PEER_SLOTS; ++i) more += app->peers[i].in_use;
    expect_u64(report, "directory.extra_slots", more, 0);
}

// Looks up every fixture row by its key and reports a missing or unreadable one without giving up
// on the others. What each row must carry besides the record depends on the writer that made it.
void check_rows(AppState *app, sqlite3 *raw, const FixtureRow *rows, Report *report)
{
    char *long_text = fx_long_text_utf8();
    uint8_t *sealed = NULL;
    uint32_t sealed_length = 0;
    // The snapshot is sealed again here to get the expected bytes, which works only while sealing
    // the same snapshot twice gives the same result.
    if (long_text == NULL || !fixture_sealed_snapshot(&sealed, &sealed_length)) {
        report_failure(report, "fixture texts", 0);
        free(long_text);
        return;
    }
    for (int i = 0; i < FX_RECORDS; ++i) {
        const FixtureRow *r = &rows[i];
        char name[32];
        snprintf(name, sizeof(name), "history.row[%d]", i);
        StoredRecord row;
        history_lock(app);
        int found = store_get_record(app->store, &r->key, &row);
        history_unlock(app);
        if (found != STORE_DONE) {
            report_failure(report, field("%s not found", name), (unsigned long)found);
            continue;
        }
        expect_i64(report, field("%s.seq", name), row.seq, r->seq);
        HistoryRecord got;
        if (!history_decode_row_payload(&got, &row)) {
            report_failure(report, field("%s does not decode (%u bytes)", name, row.payload_length), 0);
            store_record_free(&row);
            continue;
        }
        // The comparison is with r->stored and not r->written, because the fixture keeps the
        // record expected back apart from the one handed to the writer.
        compare_record(name, got, r->stored, report);
        if (r->how == FX_WRITE_OUTBOX_TEXT) {
            char *text = history_record_text_utf8(&row);
            char *want = (char *)malloc(HISTORY_UTF8_BUFFER);
            int long_one = r->long_text;
            if (want != NULL && !long_one) text_wide_to_utf8(r->written.text, want, HISTORY_UTF8_BUFFER);
            expect_text(report, field("%s.full_text", name), text, long_one ? long_text : want);
            // A short text leaves the payload at the fixed record size. A long one makes it the
            // trailer head plus the UTF-8 bytes of the text: a text of 5000 bytes gives
            // HISTORY_TEXT_TRAILER_HEAD + 5000.
            expect_u64(report, field("%s.payload_length", name), row.payload_length,
                       long_one ? (uint64_t)HISTORY_TEXT_TRAILER_HEAD + strlen(long_text) : (uint64_t)HISTORY_RECORD_BYTES);
            uint8_t wire[16];
            expect_u64(report, field("%s.wire_id_found", name), outbox_read_wire_id(app, r->written.id, wire), 1);
            expect_bytes(report, field("%s.wire_id", name), wire, r->wire_id, 16);
            free(text);
            free(want);
        } else if (r->how == FX_WRITE_OUTBOX_BATCH) {
            const uint8_t *data = NULL;
            uint32_t data_length = 0, files = 0;
            if (!outbox_parse_attachment_batch(&row, &data, &data_length, &files)) {
                report_failure(report, field("%s: no batch trailer", name), row.payload_length);
            } else {
                expect_u64(report, field("%s.batch_files", name), files, 2);
                expect_u64(report, field("%s.batch_sealed_length", name), data_length, sealed_length);
                // The bytes are compared only when the lengths agree, since reading sealed_length
                // bytes from a shorter blob would run past its end.
                if (data_length == sealed_length)
                    expect_bytes(report, field("%s.batch_sealed", name), data, sealed, sealed_length);
            }
        } else {
            expect_u64(report, field("%s.payload_length", name), row.payload_length, HISTORY_RECORD_BYTES);
        }
        // The receipt is read with plain SQL through the raw handle, so this part does not depend
        // on the store's own readers.
        if (r->how == FX_WRITE_RECEIVED) {
            uint8_t sender[32], digest[32];
            if (!read_receipt(raw, &r->key, sender, digest)) {
                report_failure(report, field("%s: no receipt", name), 0);
            } else {
                expect_bytes(report, field("%s.receipt_sender_key", name), sender, r->peer_key, 32);
                expect_bytes(report, field("%s.receipt_digest", name), digest, r->digest, 32);
            }
        }
        store_record_free(&row);
    }
    StoredRecord *all = (StoredRecord *)calloc(STORE_LIST_MAX, sizeof(StoredRecord));
    uint32_t count = 0;
    // Lists across all peers and up to the highest seq. The lookups by key above cannot notice
    // surplus rows; this count does.
    if (all != NULL && store_list_records(app->store, NULL, INT64_MAX, all, STORE_LIST_MAX, &count))
        expect_u64(report, "history.row_count", count, FX_RECORDS);
    else
        report_failure(report, "store_list_records", 0);
    for (uint32_t i = 0; all != NULL && i < count; ++i) store_record_free(&all[i]);
    free(all);
    free(long_text);
    data_protect_free(sealed);
}

// Expects the due list in the order of the fixture's rows, because entries are matched by position
// and not by key.
void check_outbox(AppState *app, const FixtureRow *rows, Report *report)
{
    OutboxItem *items = (OutboxItem *)calloc(STORE_LIST_MAX, sizeof(OutboxItem));
    uint32_t n = 0;
    if (items == NULL || !store_outbox_list_due(app->store, NULL, 0, items, STORE_LIST_MAX, &n)) {
        report_failure(report, "store_outbox_list_due", 0);
        free(items);
        return;
    }
    expect_u64(report, "outbox.count", n, FX_OUTBOX);
    // Moves on only for rows that have an outbox entry. If row 0 was received, row 1 is a text and
    // row 2 a batch, then items[0] belongs to row 1 and items[1] to row 2.
    uint32_t at = 0;
    for (int i = 0; i < FX_RECORDS && at < n; ++i) {
        const FixtureRow *r = &rows[i];
        if (r->how != FX_WRITE_OUTBOX_TEXT && r->how != FX_WRITE_OUTBOX_BATCH) continue;
        const OutboxItem &got = items[at];
        char name[32];
        snprintf(name, sizeof(name), "outbox[%u]", at);
        expect_i64(report, field("%s.seq", name), got.record.seq, r->seq);
        expect_bytes(report, field("%s.key", name), &got.record.key, &r->key, sizeof(StoredRecordKey));
        expect_bytes(report, field("%s.recipient_key", name), got.recipient_key, r->peer_key, 32);
        expect_i64(report, field("%s.epoch", name), got.epoch, r->epoch);
        expect_i64(report, field("%s.state", name), got.state, r->state);
        expect_i64(report, field("%s.attempts", name), got.attempts, r->attempts);
        expect_i64(report, field("%s.next_attempt", name), got.next_attempt, r->next_attempt);
        if (r->how == FX_WRITE_OUTBOX_BATCH) {
            // the sealed snapshot as the sender reads it back from the outbox
            OutgoingTransfer *t = transfer_unseal_snapshot(app, 0, &got);
            if (t == NULL) {
                report_failure(report, field("%s: transfer_unseal_snapshot", name), 0);
            } else {
                // A transfer has no header of its own, so one is put together from its counts to
                // suit the comparison shared with the snapshot file.
                TransferSnapshotHeader header = {t->top_count, t->entry_count, t->total_bytes};
                char prefix[48];
                snprintf(prefix, sizeof(prefix), "%s.snapshot", name);
                compare_snapshot(prefix, &header, t->top_paths, t->entries, report);
                transfer_outgoing_free(t);
            }
        }
        ++at;
    }
    // Covers all n listed entries, including any the loop above did not reach.
    for (uint32_t i = 0; i < n; ++i) store_record_free(&items[i].record);
    free(items);
}

// Writes what `from` holds into the empty store of `to`, through the same writers, in seq order.
int rewrite_store(AppState *from, sqlite3 *raw, AppState *to, Report *report)
{
    StoredRecord *rows = (StoredRecord *)calloc(STORE_LIST_MAX, sizeof(StoredRecord));
    OutboxItem *items = (OutboxItem *)calloc(STORE_LIST_MAX, sizeof(OutboxItem));
    uint32_t count = 0, pending = 0;
    int ok = rows != NULL && items != NULL &&
             store_list_records(from->store, NULL, INT64_MAX, rows, STORE_LIST_MAX, &count) &&
             store_outbox_list_heads(from->store, NULL, 0, items, STORE_LIST_MAX, &pending);
    if (!ok) report_failure(report, "rewrite: listing the store", 0);
    // the epochs first: each one a conversation reset, as the program makes them
    for (int i = 0; ok && i < APP_PEER_SLOTS; ++i) {
        // An epoch of 3 takes three resets (e = 0, 1, 2), and a peer at epoch 0 takes none.
        int64_t epoch = 0, now = 0;
        if (!from->peers[i].in_use) continue;
        ok = store_get_epoch(from->store, from->peers[i].device_id, &epoch);
        for (int64_t e = 0; ok && e < epoch; ++e) ok = store_reset_peer(to->store, from->peers[i].device_id, 2, &now);
        if (!ok) report_failure(report, field("rewrite: epoch of slot %d", i), 0);
    }
    // listed newest first
    for (uint32_t k = count; ok && k-- > 0;) {
        const StoredRecord *row = &rows[k];
        HistoryRecord record;
        int64_t epoch = 0;
        if (!history_decode_row_payload(&record, row) || !store_get_epoch(from->store, row->key.peer, &epoch)) {
            report_failure(report, field("rewrite: row %lld", (long long)row->seq), 0);
            ok = 0;
            break;
        }
        // Stays NULL for a row that is no longer pending, or never was; such a row gets no outbox
        // entry in the new store.
        const OutboxItem *item = NULL;
        for (uint32_t j = 0; j < pending; ++j)
            if (items[j].record.seq == row->seq) item = &items[j];
        uint8_t sender[32], digest[32];
        int done = 0;
        // The writer is chosen from what the row left behind: a receipt means it was received, a
        // pending entry means an outbox text or batch, and anything else is a plain insert.
        if (read_receipt(raw, &row->key, sender, digest)) {
            history_lock(to);
            done = store_receive_incoming(to->store, &row->key, epoch, sender, digest, row->payload,
                                          row->payload_length) == STORE_DONE;
            history_unlock(to);
        } else if (item != NULL && row->key.kind == HISTORY_KIND_TEXT) {
            // The text comes from the whole row and not from the decoded record, so a long text is
            // carried over in full.
            char *text = history_record_text_utf8(row);
            uint8_t wire[16];
            // The wire id is read from the old store and passed on, so the new entry keeps the id
            // of the old one.
            done = text != NULL && outbox_read_wire_id(from, record.id, wire) &&
                   outbox_enqueue_text(to, &record, text, item->recipient_key, wire, NULL, 0);
            free(text);
        } else if (item != NULL && row->key.kind == HISTORY_KIND_TRANSFER) {
            const uint8_t *data = NULL;
            uint32_t data_length = 0, files = 0;
            HistoryRecord *batch = NULL;
            if (outbox_parse_attachment_batch(row, &data, &data_length, &files) &&
                (batch = (HistoryRecord *)calloc(files, sizeof(HistoryRecord))) != NULL) {
                batch[0] = record;
                done = 1;
                // With k = 7 and files = 3, the items must be rows[6] with item 1 and rows[5] with
                // item 2, since a newer row has a lower index. The test k >= f comes first and
                // keeps k - f from wrapping below zero.
                for (uint32_t f = 1; done && f < files; ++f) {
                    // the batch's other items are written with it: they follow it in seq order
                    done = k >= f && rows[k - f].key.item == (int32_t)f &&
                           memcmp(rows[k - f].key.id, row->key.id, 16) == 0 &&
                           history_decode_row_payload(&batch[f], &rows[k - f]);
                }
                done = done && outbox_enqueue_attachment_batch(to, batch, files, item->recipient_key, epoch, data,
                                                               data_length, NULL, 0);
                // Skips the items just written with the batch: from k = 7 with 3 files it goes to
                // 5, and the loop goes on at 4. Row and item were picked earlier, so the moves and
                // reports below still refer to the batch's first row.
                if (done) k -= files - 1;
            }
            free(batch);
        } else {
            history_lock(to);
            done = history_store_insert(to, &record, epoch, NULL, NULL) == STORE_DONE;
            history_unlock(to);
        }
        if (done && item != NULL) done = replay_moves(to, item);
        if (!done) {
            report_failure(report, field("rewrite: row %lld", (long long)row->seq), 0);
            ok = 0;
        }
    }
    if (ok) {
        // The directory is copied in memory and then saved through the program's own writers, and
        // only after every row was rewritten.
        memcpy(to->peers, from->peers, sizeof(to->peers));
        memcpy(to->contact_routes, from->contact_routes, sizeof(to->contact_routes));
        memcpy(to->peer_hidden, from->peer_hidden, sizeof(to->peer_hidden));
        ok = history_save_state(to) && history_save_hidden_directory(to, 0);
        if (!ok) report_failure(report, "rewrite: history_save_state", 0);
    }
    for (uint32_t i = 0; rows != NULL && i < count; ++i) store_record_free(&rows[i]);
    free(rows);
    free(items);
    return ok;
}

// Compares what SQLite holds and not what the readers make of it, so it also sees columns that the
// readers leave out.
void compare_stores(const wchar_t *folder, const wchar_t *rewritten, Report *report)
{
    sqlite3 *a = open_raw(folder), *b = open_raw(rewritten);
    if (a == NULL || b == NULL) {
        report_failure(report, "the two databases cannot be opened", 0);
    } else {
        for (const auto &table : k_tables) {
            std::vector<std::string> read, again;
            if (!dump(a, table[1], &read) || !dump(b, table[1], &again)) {
                report_failure(report, field("db.%s cannot be listed", table[0]), 0);
                continue;
            }
            // A difference in row count is reported here once; the loop below then compares only
            // the rows that both sides have.
            expect_u64(report, field("db.%s.rewritten_rows", table[0]), again.size(), read.size());
            for (size_t i = 0; i < read.size() && i < again.size(); ++i) {
                const char *name = field("db.%s.rewritten[%u]", table[0], (unsigned)i);
                // Rows of unequal length are reported by their sizes, as a byte comparison needs
                // the same length on both sides.
                if (again[i].size() != read[i].size())
                    expect_u64(report, name, again[i].size(), read[i].size());
                else
                    expect_bytes(report, name, again[i].data(), read[i].data(), read[i].size());
            }
        }
    }
    sqlite3_close(a);
    sqlite3_close(b);
}

}  // namespace

// Rewrites and compares the databases only if the stores open, but the directory, row and outbox
// checks do not have to pass first.
void check_history(const wchar_t *folder, const wchar_t *rewritten, Report *report)
{
    FixtureRandom random, random_again;
    AppState *app = fx_app_new(folder, &random);
    AppState *again = fx_app_new(rewritten, &random_again);
    FixtureRow *rows = fx_rows_new();
    sqlite3 *raw = open_raw(folder);
    // The raw handle was opened before the store, so a missing database ends the check here;
    // history_open_store would create a new one, as it does for write_history.
    if (app == NULL || again == NULL || rows == NULL || raw == NULL || !history_open_store(app)) {
        report_failure(report, "history_open_store", 0);
    } else {
        check_directory(app, report);
        check_rows(app, raw, rows, report);
        check_outbox(app, rows, report);
        if (!history_open_store(again)) report_failure(report, "history_open_store (rewrite)", 0);
        else if (rewrite_store(app, raw, again, report)) {
            // Closed before the dump so that the comparison sees the finished file, and set to
            // NULL so that no closed store is left for fx_app_free.
            store_close(again->store);
            again->store = NULL;
            compare_stores(folder, rewritten, report);
        }
    }
    sqlite3_close(raw);
    free(rows);
    fx_app_free(again);
    fx_app_free(app);
}

#pragma once
// Conversation history: the stored record format with its trailers, the 2,048-record cache of
// AppState with paging, and the opening and saving of the store with its metadata blobs.
// Everything runs under the application lock; the calls that take it may be called holding it.
#include <stddef.h>
#include <stdint.h>

#include "app/history_record.h"
#include "store/history_codec.h"
#include "store/store_db.h"

struct AppState;

enum {
    HISTORY_PAGE_ROWS = 100,
    HISTORY_UTF8_BUFFER = 16384,
};

// Text states of outgoing texts.
enum {
    TEXT_STATE_FAILED = -1,
    TEXT_STATE_SENDING = 0,
    TEXT_STATE_DELIVERED = 1,
    TEXT_STATE_QUEUED = 2,
    TEXT_STATE_UNCERTAIN = 3,
    TEXT_STATE_ATTENTION = 4,
    TEXT_STATE_CANCELLED = 5,
    TEXT_STATE_TOO_LONG = 6,
};

// Transfer statuses of kind-3 records.
enum {
    TRANSFER_STATUS_UNKNOWN = 0,
    TRANSFER_STATUS_OFFERED = 1,
    TRANSFER_STATUS_TRANSFERRING = 2,
    TRANSFER_STATUS_COMPLETED = 3,
    TRANSFER_STATUS_FAILED = 4,
    TRANSFER_STATUS_REJECTED = 5,
    TRANSFER_STATUS_CANCELLED = 6,
    TRANSFER_STATUS_QUEUED = 7,
    TRANSFER_STATUS_ATTENTION = 8,
};

// Slot value of history_load_page meaning "all peers".
enum { HISTORY_ALL_PEERS = 512 };

// Record format.
int history_record_is_active(const HistoryRecord *record);
int history_decode_row_payload(HistoryRecord *out, const StoredRecord *row);
// Decodes from the first `have` bytes of a payload whose stored length is `stored_length`: an
// "XPQ1" batch needs only its head, an "XPT1" text needs the whole payload.
int history_decode_payload_head(HistoryRecord *out, const StoredRecordKey *key, const uint8_t *bytes,
                                uint32_t have, uint32_t stored_length);
// Copies at most 4,095 units of the text into the record's text field, never ending it with the
// high half of a surrogate pair; returns the units copied.
uint32_t history_set_inline_text(HistoryRecord *record, const wchar_t *text, size_t length);
// The row's full UTF-8 text, heap (free), or null.
char *history_record_text_utf8(const StoredRecord *row);
// The record's full UTF-16 text, heap (free), or null.
wchar_t *history_record_text_wide(AppState *app, const HistoryRecord *record);
// The stored payload of a text record: the image, with an "XPT1" trailer holding the whole text
// when it has more than 4,095 UTF-16 units. Heap (free), or null.
uint8_t *history_build_text_record(const HistoryRecord *record, const char *utf8, size_t utf8_length,
                                   uint32_t *out_length);

// Storing and caching.
int history_store_insert(AppState *app, const HistoryRecord *record, int64_t epoch, int64_t *out_seq,
                         StoredRecordKey *out_key);
int history_append_cached(AppState *app, const HistoryRecord *record, int count_unread, int64_t epoch);
int history_store_and_append(AppState *app, const HistoryRecord *record, int count_unread);
int history_add_system_note(AppState *app, int slot, const wchar_t *text);
int history_cache_insert_row(AppState *app, const StoredRecord *row, int at_load);
void history_refresh_record(AppState *app, const StoredRecord *row);
void history_remove_cached(AppState *app, uint32_t index);
void history_cache_sort(AppState *app);
// Cache index of the record stored under that seq, or -1.
int history_cache_find_seq(const AppState *app, int64_t seq);
int history_load_page(AppState *app, int slot, int continue_older);
int history_rewrite_record(AppState *app, const StoredRecordKey *key, int64_t epoch, const HistoryRecord *record);
int history_write_back_record(AppState *app, uint32_t index);
// Marks of HistoryIndexEntry.changed. Every path that changes a cached record marks it, so that
// history_save_state writes back only the marked ones; a mark stays until a save commits it, or
// a write-back of the record commits on its own. A transfer's progress is not marked: it stays
// in memory.
enum { HISTORY_CHANGED_NONE = 0, HISTORY_CHANGED = 1, HISTORY_CHANGED_WRITING = 2 };
void history_mark_changed(AppState *app, uint32_t index);
int history_check_storage(AppState *app, int status);
// Reads a stored row for the cache: the whole payload of a text, only the head of a batch.
int history_read_row_for_cache(AppState *app, const StoredRecordKey *key, StoredRecord *out,
                               uint32_t *out_stored_length);

// Opening, legacy import and saved state.
int history_open_store(AppState *app);
void history_cache_mark_interrupted(AppState *app);
int history_save_state(AppState *app);
// Test switch, off in the product: on, history_save_state rewrites every cached record whatever
// its mark, the form the marked write-back must match byte for byte.
void history_set_full_rewrite(int on);
int history_save_hidden_directory(AppState *app, int all);

// The application lock, when the record has one.
void history_lock(AppState *app);
void history_unlock(AppState *app);
// Sets storage_failed and logs "history-storage-failure" with the code.
void history_note_storage_failure(AppState *app, unsigned long code);

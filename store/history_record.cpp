// The stored form of a conversation record and its "XPT1" and "XPQ1" trailers.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/text_convert.h"
#include "app/utf8_validate.h"
#include "store/history.h"

// Turns stored payloads into HistoryRecord structures and text, and decides which records are
// still active. Payloads are checked against their key before they are copied, and a long text
// kept in a trailer takes precedence over the inline text of the record. history_record_text_wide
// joins these parts: it reads the row under the lock, gets its UTF-8 through
// history_record_text_utf8 and converts that to wide characters. The text functions return malloc
// memory that the caller frees, or NULL on failure. Paging uses the active test to choose what
// stays cached.
int history_record_is_active(const HistoryRecord *record)
{
    if (record == NULL) return 0;
    // An incoming text is never active, whatever its state.
    if (record->kind == HISTORY_KIND_TEXT && record->outgoing) {
        int32_t s = record->text_state;
        return s == TEXT_STATE_SENDING || s == TEXT_STATE_QUEUED || s == TEXT_STATE_UNCERTAIN ||
               s == TEXT_STATE_ATTENTION || s == TEXT_STATE_TOO_LONG;
    }
    if (record->kind == HISTORY_KIND_TRANSFER) {
        uint32_t s = record->transfer_status;
        return s == TRANSFER_STATUS_UNKNOWN || s == TRANSFER_STATUS_OFFERED || s == TRANSFER_STATUS_TRANSFERRING ||
               s == TRANSFER_STATUS_QUEUED || s == TRANSFER_STATUS_ATTENTION;
    }
    return 0;
}

// The caller may hold only the first `have` bytes of a payload of stored_length bytes. The check
// has to accept them before the copy, which takes one whole record; on refusal `out` is left
// untouched.
int history_decode_payload_head(HistoryRecord *out, const StoredRecordKey *key, const uint8_t *bytes,
                                uint32_t have, uint32_t stored_length)
{
    if (out == NULL || !history_payload_check(key, bytes, have, stored_length)) return 0;
    memcpy(out, bytes, sizeof(*out));
    return 1;
}

int history_decode_row_payload(HistoryRecord *out, const StoredRecord *row)
{
    if (row == NULL || row->payload == NULL) return 0;
    return history_decode_payload_head(out, &row->key, row->payload, row->payload_length, row->payload_length);
}

// Returns the units kept, so a result below `length` tells the caller that the text was cut.
uint32_t history_set_inline_text(HistoryRecord *record, const wchar_t *text, size_t length)
{
    if (record == NULL) return 0;
    size_t n = length < (size_t)HISTORY_INLINE_TEXT_UNITS ? length : (size_t)HISTORY_INLINE_TEXT_UNITS;
    // A cut right after a high surrogate would leave half a pair: cut before it.
    if (n > 0 && n < length && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    if (n > 0) memcpy(record->text, text, n * sizeof(wchar_t));
    // Clears what a longer earlier text may have left behind the new one.
    memset(record->text + n, 0, (HISTORY_TEXT_UNITS - n) * sizeof(wchar_t));
    return (uint32_t)n;
}

char *history_record_text_utf8(const StoredRecord *row)
{
    if (row == NULL || row->payload == NULL || row->key.kind != HISTORY_KIND_TEXT) return NULL;
    const uint8_t *p = row->payload;
    uint32_t n = row->payload_length;
    const char *long_text = NULL;
    uint32_t length = 0;
    int trailer = history_payload_long_text(p, n, &long_text, &length);
    // Negative refuses the payload, positive means a long text was found, and zero falls through
    // to the inline text.
    if (trailer < 0) return NULL;
    if (trailer > 0) {
        // The length comes without a terminator, so one byte is added for the NUL set below.
        char *text = (char *)malloc((size_t)length + 1);
        if (text == NULL) return NULL;
        memcpy(text, long_text, length);
        text[length] = 0;
        return text;
    }
    // With no trailer the payload must be exactly one record.
    if (n != HISTORY_RECORD_BYTES) return NULL;
    HistoryRecord record;
    // Copied out, since the payload bytes need not be aligned for the structure.
    memcpy(&record, p, sizeof(record));
    // A zero in the last unit makes sure the conversion stops inside the field.
    if (record.kind != HISTORY_KIND_TEXT || record.text[HISTORY_TEXT_UNITS - 1] != 0) return NULL;
    char *text = (char *)malloc(HISTORY_UTF8_BUFFER);
    if (text == NULL) return NULL;
    if (!text_wide_to_utf8(record.text, text, HISTORY_UTF8_BUFFER)) {
        free(text);
        return NULL;
    }
    return text;
}

static wchar_t *copy_wide(const wchar_t *text, size_t length)
{
    wchar_t *copy = (wchar_t *)malloc((length + 1) * sizeof(wchar_t));
    if (copy == NULL) return NULL;
    memcpy(copy, text, length * sizeof(wchar_t));
    copy[length] = 0;
    return copy;
}

wchar_t *history_record_text_wide(AppState *app, const HistoryRecord *record)
{
    if (record == NULL) return NULL;
    // The scan is bounded, so a text without a terminator does not run past its field.
    size_t own_length = wcsnlen(record->text, HISTORY_TEXT_UNITS - 1);
    // Without a store, or for a record that is not a text, the cached text is all there is.
    if (app == NULL || app->store == NULL || record->kind != HISTORY_KIND_TEXT) return copy_wide(record->text, own_length);

    StoredRecordKey key;
    memset(&key, 0, sizeof(key));
    memcpy(key.peer, record->peer, 16);
    memcpy(key.id, record->id, 16);
    key.kind = HISTORY_KIND_TEXT;
    StoredRecord row;
    // The lock covers only the read; the row is decoded and freed after it is released.
    history_lock(app);
    int found = store_get_record(app->store, &key, &row);
    history_unlock(app);
    // A row that is gone falls back to the cached text. Any other failure returns NULL, so that a
    // possibly cut inline text is not passed off as the whole.
    if (found == STORE_NOT_FOUND) return copy_wide(record->text, own_length);
    if (found != STORE_DONE) return NULL;

    wchar_t *result = NULL;
    char *utf8 = history_record_text_utf8(&row);
    store_record_free(&row);
    uint32_t units = 0;
    // The validation also counts the wide units, which size the buffer: a two-byte character such
    // as é needs 1 unit, a four-byte one needs 2.
    if (utf8 != NULL && text_validate_utf8(utf8, strlen(utf8), &units)) {
        result = (wchar_t *)malloc(((size_t)units + 1) * sizeof(wchar_t));
        if (result != NULL && !text_utf8_to_wide(utf8, result, (int)units + 1)) {
            free(result);
            result = NULL;
        }
        // A length other than the counted one means the conversion did not give the whole text,
        // and the result is dropped.
        if (result != NULL && wcslen(result) != units) {
            free(result);
            result = NULL;
        }
    }
    free(utf8);
    return result;
}

uint8_t *history_build_text_record(const HistoryRecord *record, const char *utf8, size_t utf8_length,
                                   uint32_t *out_length)
{
    return history_payload_build_text(record, utf8, utf8_length, out_length);
}

uint8_t *history_build_batch_payload(const HistoryRecord *record, uint32_t file_count, const void *data,
                                     uint32_t data_length, uint32_t *out_length)
{
    return history_payload_build_batch(record, file_count, data, data_length, out_length);
}

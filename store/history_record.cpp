// The stored form of a conversation record and its "XPT1" and "XPQ1" trailers.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/text_convert.h"
#include "app/utf8_validate.h"
#include "store/history.h"

static const char k_text_magic[4] = {'X', 'P', 'T', '1'};
static const char k_batch_magic[4] = {'X', 'P', 'Q', '1'};

static uint32_t read_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static void write_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

int history_record_is_active(const HistoryRecord *record)
{
    if (record == NULL) return 0;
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

// Length checks of the trailers; the text's UTF-8 is checked separately.
static int batch_trailer_ok(const uint8_t *bytes, uint32_t have, uint32_t stored_length)
{
    if (stored_length < HISTORY_BATCH_TRAILER_HEAD || have < HISTORY_BATCH_TRAILER_HEAD) return 0;
    if (memcmp(bytes + HISTORY_RECORD_BYTES, k_batch_magic, 4) != 0) return 0;
    uint32_t files = read_u32(bytes + 10324);
    uint32_t data = read_u32(bytes + 10328);
    if (files < 1 || files > HISTORY_BATCH_FILES_MAX || data < 1 || data > HISTORY_BATCH_DATA_MAX) return 0;
    return stored_length == HISTORY_BATCH_TRAILER_HEAD + data;
}

static int text_trailer_ok(const uint8_t *bytes, uint32_t have, uint32_t stored_length)
{
    if (stored_length < HISTORY_TEXT_TRAILER_HEAD || have != stored_length) return 0;
    if (memcmp(bytes + HISTORY_RECORD_BYTES, k_text_magic, 4) != 0) return 0;
    uint32_t length = read_u32(bytes + 10324);
    if (length > HISTORY_LONG_TEXT_MAX || stored_length != HISTORY_TEXT_TRAILER_HEAD + length) return 0;
    return text_validate_utf8((const char *)bytes + HISTORY_TEXT_TRAILER_HEAD, length, NULL);
}

int history_decode_payload_head(HistoryRecord *out, const StoredRecordKey *key, const uint8_t *bytes,
                                uint32_t have, uint32_t stored_length)
{
    if (out == NULL || key == NULL || bytes == NULL || have < HISTORY_RECORD_BYTES || have > stored_length)
        return 0;
    if (stored_length != HISTORY_RECORD_BYTES) {
        int ok = 0;
        if (key->kind == HISTORY_KIND_TRANSFER && key->item == 0 && stored_length >= HISTORY_BATCH_TRAILER_HEAD)
            ok = batch_trailer_ok(bytes, have, stored_length);
        else if (key->kind == HISTORY_KIND_TEXT && stored_length >= HISTORY_TEXT_TRAILER_HEAD)
            ok = text_trailer_ok(bytes, have, stored_length);
        if (!ok) return 0;
    }
    HistoryRecord record;
    memcpy(&record, bytes, sizeof(record));
    if (memcmp(record.peer, key->peer, 16) != 0 || memcmp(record.id, key->id, 16) != 0) return 0;
    if ((int32_t)record.kind != key->kind || record.kind < 1 || record.kind > 3) return 0;
    if (record.text[HISTORY_TEXT_UNITS - 1] != 0 || record.local_path[HISTORY_PATH_UNITS - 1] != 0) return 0;
    *out = record;
    return 1;
}

int history_decode_row_payload(HistoryRecord *out, const StoredRecord *row)
{
    if (row == NULL || row->payload == NULL) return 0;
    return history_decode_payload_head(out, &row->key, row->payload, row->payload_length, row->payload_length);
}

uint32_t history_set_inline_text(HistoryRecord *record, const wchar_t *text, size_t length)
{
    if (record == NULL) return 0;
    size_t n = length < (size_t)HISTORY_INLINE_TEXT_UNITS ? length : (size_t)HISTORY_INLINE_TEXT_UNITS;
    // A cut right after a high surrogate would leave half a pair: cut before it.
    if (n > 0 && n < length && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    if (n > 0) memcpy(record->text, text, n * sizeof(wchar_t));
    memset(record->text + n, 0, (HISTORY_TEXT_UNITS - n) * sizeof(wchar_t));
    return (uint32_t)n;
}

char *history_record_text_utf8(const StoredRecord *row)
{
    if (row == NULL || row->payload == NULL || row->key.kind != HISTORY_KIND_TEXT) return NULL;
    const uint8_t *p = row->payload;
    uint32_t n = row->payload_length;
    if (n > HISTORY_TEXT_TRAILER_HEAD - 1 && memcmp(p + HISTORY_RECORD_BYTES, k_text_magic, 4) == 0) {
        if (!text_trailer_ok(p, n, n)) return NULL;
        uint32_t length = read_u32(p + 10324);
        char *text = (char *)malloc((size_t)length + 1);
        if (text == NULL) return NULL;
        memcpy(text, p + HISTORY_TEXT_TRAILER_HEAD, length);
        text[length] = 0;
        return text;
    }
    if (n != HISTORY_RECORD_BYTES) return NULL;
    HistoryRecord record;
    memcpy(&record, p, sizeof(record));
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
    size_t own_length = wcsnlen(record->text, HISTORY_TEXT_UNITS - 1);
    if (app == NULL || app->store == NULL || record->kind != HISTORY_KIND_TEXT) return copy_wide(record->text, own_length);

    StoredRecordKey key;
    memset(&key, 0, sizeof(key));
    memcpy(key.peer, record->peer, 16);
    memcpy(key.id, record->id, 16);
    key.kind = HISTORY_KIND_TEXT;
    StoredRecord row;
    history_lock(app);
    int found = store_get_record(app->store, &key, &row);
    history_unlock(app);
    if (found == STORE_NOT_FOUND) return copy_wide(record->text, own_length);
    if (found != STORE_DONE) return NULL;

    wchar_t *result = NULL;
    char *utf8 = history_record_text_utf8(&row);
    store_record_free(&row);
    uint32_t units = 0;
    if (utf8 != NULL && text_validate_utf8(utf8, strlen(utf8), &units)) {
        result = (wchar_t *)malloc(((size_t)units + 1) * sizeof(wchar_t));
        if (result != NULL && !text_utf8_to_wide(utf8, result, (int)units + 1)) {
            free(result);
            result = NULL;
        }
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
    if (out_length == NULL) return NULL;
    *out_length = 0;
    if (record == NULL || utf8 == NULL) return NULL;
    uint32_t units = 0;
    if (utf8_length > HISTORY_LONG_TEXT_MAX || !text_validate_utf8(utf8, utf8_length, &units)) return NULL;
    uint32_t length = units > HISTORY_INLINE_TEXT_UNITS ? HISTORY_TEXT_TRAILER_HEAD + (uint32_t)utf8_length
                                                        : (uint32_t)HISTORY_RECORD_BYTES;
    uint8_t *payload = (uint8_t *)malloc(length);
    if (payload == NULL) return NULL;
    memcpy(payload, record, HISTORY_RECORD_BYTES);
    if (length > HISTORY_RECORD_BYTES) {
        memcpy(payload + HISTORY_RECORD_BYTES, k_text_magic, 4);
        write_u32(payload + 10324, (uint32_t)utf8_length);
        memcpy(payload + HISTORY_TEXT_TRAILER_HEAD, utf8, utf8_length);
    }
    *out_length = length;
    return payload;
}

// Builds item 0's payload of a queued batch: the image and an "XPQ1" trailer.
uint8_t *history_build_batch_payload(const HistoryRecord *record, uint32_t file_count, const void *data,
                                     uint32_t data_length, uint32_t *out_length)
{
    *out_length = 0;
    if (file_count < 1 || file_count > HISTORY_BATCH_FILES_MAX || data == NULL || data_length < 1 ||
        data_length > HISTORY_BATCH_DATA_MAX)
        return NULL;
    uint32_t length = HISTORY_BATCH_TRAILER_HEAD + data_length;
    uint8_t *payload = (uint8_t *)malloc(length);
    if (payload == NULL) return NULL;
    memcpy(payload, record, HISTORY_RECORD_BYTES);
    memcpy(payload + HISTORY_RECORD_BYTES, k_batch_magic, 4);
    write_u32(payload + 10324, file_count);
    write_u32(payload + 10328, data_length);
    memcpy(payload + HISTORY_BATCH_TRAILER_HEAD, data, data_length);
    *out_length = length;
    return payload;
}

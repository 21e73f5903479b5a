#pragma once
// The stored bytes of a conversation record: the record image checked against its row key, the
// "XPT1" long-text trailer and the "XPQ1" batch trailer, and the writers of both. The image is
// read at its fixed offsets with 16-bit text units, never through HistoryRecord, so this file
// has no platform calls and builds on the host too.
#include <stddef.h>
#include <stdint.h>

#include "app/history_record.h"

enum {
    HISTORY_RECORD_BYTES = 10320,
    HISTORY_TEXT_UNITS = 4096,
    HISTORY_INLINE_TEXT_UNITS = 4095,
    HISTORY_PATH_UNITS = 1024,
    HISTORY_LONG_TEXT_MAX = 1048576,        // "XPT1": UTF-8 bytes
    HISTORY_TEXT_TRAILER_HEAD = 10328,      // image + "XPT1" + u32 length
    HISTORY_BATCH_TRAILER_HEAD = 10332,     // image + "XPQ1" + u32 files + u32 length
    HISTORY_BATCH_FILES_MAX = 64,
    HISTORY_BATCH_DATA_MAX = 25165824,
};

enum { HISTORY_KIND_TEXT = 1, HISTORY_KIND_NOTE = 2, HISTORY_KIND_TRANSFER = 3 };

// 1 when the first `have` bytes of a payload stored with `stored_length` bytes make a record of
// that key: an "XPQ1" batch needs only its head, an "XPT1" text the whole payload.
int history_payload_check(const StoredRecordKey *key, const uint8_t *bytes, uint32_t have, uint32_t stored_length);
// The UTF-8 text of a whole payload's "XPT1" trailer: 1 with the text (inside the payload),
// 0 when the payload is an image without a trailer, -1 when the trailer is broken.
int history_payload_long_text(const uint8_t *bytes, uint32_t length, const char **utf8, uint32_t *utf8_length);
// A text record's payload from its image: the image alone, or with an "XPT1" trailer holding
// the whole text when it has more than 4,095 UTF-16 units. Heap (free), or null.
uint8_t *history_payload_build_text(const void *image, const char *utf8, size_t utf8_length, uint32_t *out_length);
// Item 0's payload of a queued batch: the image and an "XPQ1" trailer. Heap (free), or null.
uint8_t *history_payload_build_batch(const void *image, uint32_t file_count, const void *data, uint32_t data_length,
                                     uint32_t *out_length);

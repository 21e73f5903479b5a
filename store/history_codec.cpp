// The stored form of a conversation record and its "XPT1" and "XPQ1" trailers, as bytes.
#include "store/history_codec.h"

#include <stdlib.h>
#include <string.h>

#include "app/utf8_validate.h"

namespace {

// Checks payload bytes against their row key and builds new payloads, working on plain bytes at
// fixed offsets. A payload is the 10,320-byte image, optionally followed by a trailer: a four-byte
// magic, then a little-endian number at 10324, which is the text length or the file count, and for
// a batch the data length at 10328. history_payload_check accepts or refuses a payload,
// history_payload_long_text finds the text inside one, and the two builders write what those
// checks accept.
const char k_text_magic[4] = {'X', 'P', 'T', '1'};
const char k_batch_magic[4] = {'X', 'P', 'Q', '1'};

// offsets inside the record image (HistoryRecord's layout on Windows)
const uint32_t k_kind_at = 32;
const uint32_t k_text_at = 56;
// Follows from the text field: 56 + 4,096 units of 2 bytes = 8,248. These offsets must change
// together with HistoryRecord.
const uint32_t k_path_at = 8248;

uint32_t read_u32(const uint8_t *p)
{
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit. The bytes 01 02 00 00 give 513.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void write_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

int unit_is_zero(const uint8_t *image, uint32_t field_at, uint32_t index)
{
    // The index counts 16-bit units: unit 4,095 of the text is bytes 8,246 and 8,247.
    return image[field_at + 2 * index] == 0 && image[field_at + 2 * index + 1] == 0;
}

// Length checks of the trailers; the text's UTF-8 is checked separately.
int batch_trailer_ok(const uint8_t *bytes, uint32_t have, uint32_t stored_length)
{
    if (stored_length < HISTORY_BATCH_TRAILER_HEAD || have < HISTORY_BATCH_TRAILER_HEAD) return 0;
    if (memcmp(bytes + HISTORY_RECORD_BYTES, k_batch_magic, 4) != 0) return 0;
    uint32_t files = read_u32(bytes + 10324);
    uint32_t data = read_u32(bytes + 10328);
    // The data length is limited before it is added below, so the 32-bit sum cannot wrap.
    if (files < 1 || files > HISTORY_BATCH_FILES_MAX || data < 1 || data > HISTORY_BATCH_DATA_MAX) return 0;
    // 100 bytes of data need a stored length of exactly 10,432; the data itself need not be
    // present.
    return stored_length == HISTORY_BATCH_TRAILER_HEAD + data;
}

int text_trailer_ok(const uint8_t *bytes, uint32_t have, uint32_t stored_length)
{
    // Unlike a batch, a text must be here in full, because its UTF-8 is checked to the last byte.
    if (stored_length < HISTORY_TEXT_TRAILER_HEAD || have != stored_length) return 0;
    if (memcmp(bytes + HISTORY_RECORD_BYTES, k_text_magic, 4) != 0) return 0;
    uint32_t length = read_u32(bytes + 10324);
    if (length > HISTORY_LONG_TEXT_MAX || stored_length != HISTORY_TEXT_TRAILER_HEAD + length) return 0;
    return text_validate_utf8((const char *)bytes + HISTORY_TEXT_TRAILER_HEAD, length, NULL);
}

}  // namespace

int history_payload_check(const StoredRecordKey *key, const uint8_t *bytes, uint32_t have, uint32_t stored_length)
{
    // At least a whole image is required, which keeps every fixed offset read below inside the
    // buffer.
    if (key == NULL || bytes == NULL || have < HISTORY_RECORD_BYTES || have > stored_length) return 0;
    // A bare image is allowed for each kind. Anything longer must carry the trailer of its kind,
    // so a note can never be longer, nor can a transfer with an item other than 0.
    if (stored_length != HISTORY_RECORD_BYTES) {
        int ok = 0;
        if (key->kind == HISTORY_KIND_TRANSFER && key->item == 0 && stored_length >= HISTORY_BATCH_TRAILER_HEAD)
            ok = batch_trailer_ok(bytes, have, stored_length);
        else if (key->kind == HISTORY_KIND_TEXT && stored_length >= HISTORY_TEXT_TRAILER_HEAD)
            ok = text_trailer_ok(bytes, have, stored_length);
        if (!ok) return 0;
    }
    if (memcmp(bytes, key->peer, 16) != 0 || memcmp(bytes + 16, key->id, 16) != 0) return 0;
    uint32_t kind = read_u32(bytes + k_kind_at);
    if ((int32_t)kind != key->kind || kind < 1 || kind > 3) return 0;
    // A zero last unit guarantees that the text and the path both end inside their fields.
    if (!unit_is_zero(bytes, k_text_at, HISTORY_TEXT_UNITS - 1) || !unit_is_zero(bytes, k_path_at, HISTORY_PATH_UNITS - 1))
        return 0;
    return 1;
}

int history_payload_long_text(const uint8_t *bytes, uint32_t length, const char **utf8, uint32_t *utf8_length)
{
    // A batch payload also gives 0 here, as its magic differs. The two outputs are written only
    // when 1 is returned.
    if (bytes == NULL || length < HISTORY_TEXT_TRAILER_HEAD || memcmp(bytes + HISTORY_RECORD_BYTES, k_text_magic, 4) != 0)
        return 0;
    if (!text_trailer_ok(bytes, length, length)) return -1;
    *utf8 = (const char *)bytes + HISTORY_TEXT_TRAILER_HEAD;
    *utf8_length = read_u32(bytes + 10324);
    return 1;
}

uint8_t *history_payload_build_text(const void *image, const char *utf8, size_t utf8_length, uint32_t *out_length)
{
    if (out_length == NULL) return NULL;
    *out_length = 0;
    if (image == NULL || utf8 == NULL) return NULL;
    uint32_t units = 0;
    if (utf8_length > HISTORY_LONG_TEXT_MAX || !text_validate_utf8(utf8, utf8_length, &units)) return NULL;
    // The test counts UTF-16 units, not bytes: 2,000 characters of three bytes each stay inline,
    // while 4,096 ASCII letters give 10,328 + 4,096 = 14,424 bytes.
    uint32_t length = units > HISTORY_INLINE_TEXT_UNITS ? HISTORY_TEXT_TRAILER_HEAD + (uint32_t)utf8_length
                                                        : (uint32_t)HISTORY_RECORD_BYTES;
    uint8_t *payload = (uint8_t *)malloc(length);
    if (payload == NULL) return NULL;
    // The image is copied as given, so the caller must already have set its inline text.
    memcpy(payload, image, HISTORY_RECORD_BYTES);
    if (length > HISTORY_RECORD_BYTES) {
        memcpy(payload + HISTORY_RECORD_BYTES, k_text_magic, 4);
        write_u32(payload + 10324, (uint32_t)utf8_length);
        memcpy(payload + HISTORY_TEXT_TRAILER_HEAD, utf8, utf8_length);
    }
    *out_length = length;
    return payload;
}

uint8_t *history_payload_build_batch(const void *image, uint32_t file_count, const void *data, uint32_t data_length,
                                     uint32_t *out_length)
{
    *out_length = 0;
    if (image == NULL || file_count < 1 || file_count > HISTORY_BATCH_FILES_MAX || data == NULL || data_length < 1 ||
        data_length > HISTORY_BATCH_DATA_MAX)
        return NULL;
    // At most 10,332 + 25,165,824 = 25,176,156, well inside 32 bits.
    uint32_t length = HISTORY_BATCH_TRAILER_HEAD + data_length;
    uint8_t *payload = (uint8_t *)malloc(length);
    if (payload == NULL) return NULL;
    memcpy(payload, image, HISTORY_RECORD_BYTES);
    memcpy(payload + HISTORY_RECORD_BYTES, k_batch_magic, 4);
    write_u32(payload + 10324, file_count);
    write_u32(payload + 10328, data_length);
    memcpy(payload + HISTORY_BATCH_TRAILER_HEAD, data, data_length);
    *out_length = length;
    return payload;
}

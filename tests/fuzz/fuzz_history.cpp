// The history record decoder: a stored payload checked against its row key, its "XPT1" long
// text and its "XPQ1" batch trailer. The first byte builds the key and the read: bits 0-1 the
// key's kind, bit 2 item 1 (else 0), bit 3 only the batch head read (as the cache reads a
// batch), bit 4 a key of another record (else the payload's own peer and id).
// The rest is the payload in short: the decoder reads only a few bytes of the 10,320-byte image,
// so the input carries those (the first 56 bytes, the last units of the text and of the path
// and the last 24 bytes) and the trailer after the image; the image's other bytes are a pattern.
// A whole image in every input made each run copy 10 KiB and ran at a few hundred a second.
// The bytes after those read are poisoned, so a read past them is a finding. What the decoder
// accepts the writers write back equal.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sanitizer/asan_interface.h>

#include "store/history_codec.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// where the input's image bytes go: [at, at + length)
struct Piece {
    uint32_t at, length;
};
const Piece k_pieces[] = {{0, 56}, {8246, 2}, {10294, 2}, {10296, 24}};
const uint32_t k_short_image = 56 + 2 + 2 + 24;
const size_t k_trailer_max = 65536;
uint8_t g_pattern[HISTORY_RECORD_BYTES];
alignas(8) uint8_t g_buffer[8 + HISTORY_RECORD_BYTES + k_trailer_max];

uint32_t read_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + k_short_image || size - 1 - k_short_image > k_trailer_max) return 0;
    if (g_pattern[0] == 0)
        for (uint32_t i = 0; i < HISTORY_RECORD_BYTES; ++i) g_pattern[i] = (uint8_t)(i * 7 + 1);
    ASAN_UNPOISON_MEMORY_REGION(g_buffer, sizeof(g_buffer));
    uint8_t how = data[0];
    uint32_t stored = (uint32_t)(HISTORY_RECORD_BYTES + (size - 1 - k_short_image));
    uint32_t have = (how & 8) && stored > HISTORY_BATCH_TRAILER_HEAD ? (uint32_t)HISTORY_BATCH_TRAILER_HEAD : stored;
    // the poison starts on an 8-byte boundary, so the first byte past those read is poisoned
    uint8_t *payload = g_buffer + (8 - have % 8) % 8;
    memcpy(payload, g_pattern, HISTORY_RECORD_BYTES);
    const uint8_t *in = data + 1;
    for (const Piece &p : k_pieces) {
        memcpy(payload + p.at, in, p.length);
        in += p.length;
    }
    memcpy(payload + HISTORY_RECORD_BYTES, in, size - 1 - k_short_image);
    StoredRecordKey key;
    memset(&key, 0, sizeof(key));
    if (how & 16) {
        memset(key.peer, 0x11, 16);
        memset(key.id, 0x22, 16);
    } else {
        memcpy(key.peer, payload, 16);
        memcpy(key.id, payload + 16, 16);
    }
    key.kind = how & 3;
    key.item = (how >> 2) & 1;
    ASAN_POISON_MEMORY_REGION(payload + have, (size_t)(g_buffer + sizeof(g_buffer) - (payload + have)));
    const uint8_t *bytes = payload;

    int ok = history_payload_check(&key, bytes, have, stored);
    const char *text = nullptr;
    uint32_t text_length = 0;
    int long_text = have == stored ? history_payload_long_text(bytes, have, &text, &text_length) : 0;
    if (long_text > 0) {
        FUZZ_CHECK(text >= (const char *)bytes + HISTORY_TEXT_TRAILER_HEAD);
        FUZZ_CHECK((size_t)(text - (const char *)bytes) + text_length == have);
    }
    if (!ok) return 0;
    FUZZ_CHECK(have >= HISTORY_RECORD_BYTES && have <= stored);
    FUZZ_CHECK(memcmp(bytes, key.peer, 16) == 0 && memcmp(bytes + 16, key.id, 16) == 0);
    FUZZ_CHECK((int32_t)read_u32(bytes + 32) == key.kind && key.kind >= 1);
    if (stored == HISTORY_RECORD_BYTES) {
        FUZZ_CHECK(long_text == 0);
        return 0;
    }
    uint32_t length = 0;
    if (key.kind == HISTORY_KIND_TEXT) {
        // a text record with a trailer: read whole, and the writer makes it again
        FUZZ_CHECK(have == stored && long_text == 1);
        uint8_t *again = history_payload_build_text(bytes, text, text_length, &length);
        FUZZ_CHECK(again != nullptr);
        // a text of at most 4,095 UTF-16 units goes inline: the writer then keeps only the image
        FUZZ_CHECK(length == stored || length == HISTORY_RECORD_BYTES);
        FUZZ_CHECK(memcmp(again, bytes, length) == 0);
        free(again);
        return 0;
    }
    FUZZ_CHECK(key.kind == HISTORY_KIND_TRANSFER && key.item == 0 && have >= HISTORY_BATCH_TRAILER_HEAD);
    uint32_t files = read_u32(bytes + 10324), data_length = read_u32(bytes + 10328);
    FUZZ_CHECK(stored == HISTORY_BATCH_TRAILER_HEAD + data_length);
    if (have < stored) return 0;
    uint8_t *again = history_payload_build_batch(bytes, files, bytes + HISTORY_BATCH_TRAILER_HEAD,
                                                 data_length, &length);
    FUZZ_CHECK(again != nullptr && length == stored && memcmp(again, bytes, length) == 0);
    free(again);
    return 0;
}

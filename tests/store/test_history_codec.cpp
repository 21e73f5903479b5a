// The stored record's bytes on the host: the image checked at its Windows offsets, the reads of
// only a batch's head, the long-text trailer's three answers and the writers' round trip.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "store/history_codec.h"

namespace {

// Record images are built byte by byte at fixed offsets, optionally given a trailer or one altered
// byte, and passed to the payload check with a key that should or should not match. The helpers
// take and return buffers by value, so calls nest and each case owns its bytes. The second test
// goes the other way: the writers build payloads, the check and the trailer reader take them
// apart, and the test frees what the writers returned.
typedef std::vector<uint8_t> Bytes;

void put_u32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
}

// peer 0x11.., id 0x22.., the kind, "hi" as text; the rest zero
Bytes image(uint32_t kind)
{
    Bytes b(HISTORY_RECORD_BYTES, 0);
    memset(b.data(), 0x11, 16);
    memset(b.data() + 16, 0x22, 16);
    put_u32(b, 32, kind);
    // Text starts at byte 56 in two-byte units, so these are the low bytes of two letters and
    // their high bytes stay zero.
    b[56] = 'h';
    b[58] = 'i';
    return b;
}

StoredRecordKey key(int32_t kind, int32_t item = 0)
{
    StoredRecordKey k;
    memset(&k, 0, sizeof(k));
    memset(k.peer, 0x11, 16);
    memset(k.id, 0x22, 16);
    k.kind = kind;
    k.item = item;
    return k;
}

// A text trailer has 8 bytes before its data (magic, length), a batch trailer 12 (magic, files,
// length). The words are the caller's, so nothing here makes the length agree with data.
Bytes trailer(Bytes b, const char *magic, std::vector<uint32_t> words, const std::string &data)
{
    b.insert(b.end(), magic, magic + 4);
    for (uint32_t w : words) {
        b.resize(b.size() + 4);
        put_u32(b, b.size() - 4, w);
    }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

Bytes with(Bytes b, size_t at, uint8_t value)
{
    b[at] = value;
    return b;
}

}  // namespace

TEST(HistoryCodec, ChecksTheImageAtItsOffsetsAndOnlyTheBytesRead)
{
    const std::string text(5000, 'x');
    // Text fills bytes 56 to 8247 and the path 8248 to 10295; the last unit of each must be zero
    // even when the string ends earlier. A byte set at 8247 or 10294 is refused, while 10292
    // belongs to the unit before and passes. A text trailer needs every stored byte, a batch
    // trailer only its 10,332-byte head.
    struct Case {
        const char *name;
        StoredRecordKey key;
        Bytes payload;
        uint32_t have;   // 0: the whole payload
        int want;
    } cases[] = {
        {"text image", key(1), image(1), 0, 1},
        {"note image", key(2), image(2), 0, 1},
        {"other peer", key(1), with(image(1), 15, 0x12), 0, 0},
        {"other id", key(1), with(image(1), 16, 0x23), 0, 0},
        {"kind not the key's", key(2), image(1), 0, 0},
        {"kind 4", key(4), image(4), 0, 0},
        {"last text unit set (high byte)", key(1), with(image(1), 8247, 1), 0, 0},
        {"last path unit set (low byte)", key(3), with(image(3), 10294, 1), 0, 0},
        {"the unit before the last path unit", key(3), with(image(3), 10292, 1), 0, 1},
        {"XPT1 read whole", key(1), trailer(image(1), "XPT1", {5000}, text), 0, 1},
        {"XPT1 from a head only", key(1), trailer(image(1), "XPT1", {5000}, text), HISTORY_BATCH_TRAILER_HEAD, 0},
        {"XPQ1 read whole", key(3), trailer(image(3), "XPQ1", {2, 5}, "XMP1!"), 0, 1},
        {"XPQ1 from its head only", key(3), trailer(image(3), "XPQ1", {2, 5}, "XMP1!"), HISTORY_BATCH_TRAILER_HEAD, 1},
        {"XPQ1 from less than its head", key(3), trailer(image(3), "XPQ1", {2, 5}, "XMP1!"),
         HISTORY_BATCH_TRAILER_HEAD - 1, 0},
        {"XPQ1 on item 1", key(3, 1), trailer(image(3), "XPQ1", {2, 5}, "XMP1!"), 0, 0},
        {"less than the image", key(1), image(1), HISTORY_RECORD_BYTES - 1, 0},
    };
    for (const Case &c : cases) {
        uint32_t stored = (uint32_t)c.payload.size();
        uint32_t have = c.have ? c.have : stored;
        // only the bytes read are in the buffer: a read past them shows under the sanitizer
        Bytes read(c.payload.begin(), c.payload.begin() + have);
        EXPECT_EQ(history_payload_check(&c.key, read.data(), have, stored), c.want) << c.name;
    }
}

TEST(HistoryCodec, LongTextTrailerAndTheWritersRoundTrip)
{
    // Three bytes for the first character, a space and 4,200 letters: 4,204 bytes but 4,202 UTF-16
    // units, past the 4,095 that fit inline.
    const std::string text = "\xE4\xB8\xAD " + std::string(4200, 'x');
    uint32_t length = 0;
    uint8_t *payload = history_payload_build_text(image(1).data(), text.data(), text.size(), &length);
    ASSERT_NE(payload, nullptr);
    ASSERT_EQ(length, HISTORY_TEXT_TRAILER_HEAD + text.size());
    const char *got = nullptr;
    uint32_t got_length = 0;
    ASSERT_EQ(history_payload_long_text(payload, length, &got, &got_length), 1);
    EXPECT_EQ(std::string(got, got_length), text);
    StoredRecordKey k = key(1);
    EXPECT_EQ(history_payload_check(&k, payload, length, length), 1);
    uint32_t again_length = 0;
    // The input already ends in a trailer; equal length and bytes show that it is replaced, not
    // added to.
    uint8_t *again = history_payload_build_text(payload, got, got_length, &again_length);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again_length, length);
    EXPECT_EQ(memcmp(again, payload, length), 0);
    free(again);
    // a broken trailer is told apart from none
    payload[HISTORY_TEXT_TRAILER_HEAD] = 0xC0;
    // 0xC0 has replaced the lead byte 0xE4, and it occurs in no valid UTF-8.
    EXPECT_EQ(history_payload_long_text(payload, length, &got, &got_length), -1);
    free(payload);
    EXPECT_EQ(history_payload_long_text(image(1).data(), HISTORY_RECORD_BYTES, &got, &got_length), 0);
    // a short text stays inline: the image alone
    payload = history_payload_build_text(image(1).data(), "hi", 2, &length);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(length, (uint32_t)HISTORY_RECORD_BYTES);
    free(payload);

    payload = history_payload_build_batch(image(3).data(), 2, "XMP1!", 5, &length);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(length, HISTORY_BATCH_TRAILER_HEAD + 5u);
    k = key(3);
    EXPECT_EQ(history_payload_check(&k, payload, length, length), 1);
    free(payload);
    // 65 files are refused: there is no buffer to free, and length becomes 0 instead of keeping
    // the previous batch's 10,337.
    EXPECT_EQ(history_payload_build_batch(image(3).data(), 65, "XMP1!", 5, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

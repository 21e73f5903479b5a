// The stored record format: decoding with its trailers, long texts, and the inline cut.
#include <string>
#include <vector>

#include "tests/store/history_fixture.h"

namespace {

// Payloads are put together from in-memory records and decoded without a database, by way of
// hand-filled rows that borrow the test's buffers. The cases change one property at a time, so a
// refusal points to the rule behind it. Two limits recur: the image is 10,320 bytes, and its text
// field holds 4,095 UTF-16 units plus a NUL. Longer texts keep a cut copy in the image and their
// full UTF-8 in a trailer.
std::vector<uint8_t> image_of(const HistoryRecord &r)
{
    const uint8_t *p = (const uint8_t *)&r;
    return std::vector<uint8_t>(p, p + sizeof(r));
}

void append_u32(std::vector<uint8_t> &v, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v.push_back((uint8_t)(x >> (8 * i)));
}

std::vector<uint8_t> with_trailer(std::vector<uint8_t> v, const char *magic, std::vector<uint32_t> words,
                                  const std::string &data)
{
    v.insert(v.end(), magic, magic + 4);
    for (uint32_t w : words) append_u32(v, w);
    v.insert(v.end(), data.begin(), data.end());
    return v;
}

// payload is a by-value copy that lives until the return, so row can point into it and must not be
// freed as a stored record. Only the verdict is returned; the decoded record is dropped.
int decode(const StoredRecordKey &key, std::vector<uint8_t> payload)
{
    StoredRecord row;
    memset(&row, 0, sizeof(row));
    row.key = key;
    row.payload = payload.data();
    row.payload_length = (uint32_t)payload.size();
    HistoryRecord out;
    return history_decode_row_payload(&out, &row);
}

TEST(HistoryRecordFormat, DecodingChecksTheKeyTheTextsAndEveryTrailer)
{
    HistoryRecord text = HistoryFixture::text_record(1, 10, L"hello");
    HistoryRecord transfer = HistoryFixture::transfer_record(1, 11, TRANSFER_STATUS_QUEUED);
    StoredRecordKey tk, xk, xk1;
    HistoryFixture::key_of(text, &tk);
    HistoryFixture::key_of(transfer, &xk);
    // Same record, but item 1 of a batch: its bare image is valid, while a batch trailer belongs
    // to item 0 only.
    HistoryFixture::key_of(transfer, &xk1, 1);
    std::string long_text = "\xE4\xB8\xAD " + std::string(5000, 'x');
    HistoryRecord unterminated = text;
    // The string still ends after "hello"; it is the field's last unit that has to be zero.
    unterminated.text[4095] = L'x';
    HistoryRecord no_path_nul = transfer;
    no_path_nul.local_path[1023] = L'x';
    HistoryRecord other_peer = text;
    other_peer.peer[0] = 2;
    HistoryRecord kind_zero = text;
    kind_zero.kind = 0;
    // The key is given kind 0 as well, so the refusal comes from the kind itself and not from a
    // mismatch with the key.
    StoredRecordKey k0 = tk;
    k0.kind = 0;

    // A trailer's length word must equal the bytes that follow: 5,004 passes for the long text and
    // 5,005 does not. Its text must be valid UTF-8 without NUL and at most 1 MiB, so 1,048,577
    // bytes are one too many. C0 AF is a two-byte spelling of "/", which UTF-8 forbids. The "a\0b"
    // string needs its explicit length, or it would stop at the NUL.
    struct Case {
        const char *name;
        StoredRecordKey key;
        std::vector<uint8_t> payload;
        int want;
    } cases[] = {
        {"bare text", tk, image_of(text), 1},
        {"bare transfer item 1", xk1, image_of(transfer), 1},
        {"one byte more", tk, [&] { auto v = image_of(text); v.push_back(0); return v; }(), 0},
        {"one byte less", tk, [&] { auto v = image_of(text); v.pop_back(); return v; }(), 0},
        {"another peer than the key", tk, image_of(other_peer), 0},
        {"kind 0", k0, image_of(kind_zero), 0},
        {"text without its NUL", tk, image_of(unterminated), 0},
        {"path without its NUL", xk, image_of(no_path_nul), 0},
        {"XPT1", tk, with_trailer(image_of(text), "XPT1", {(uint32_t)long_text.size()}, long_text), 1},
        {"XPT1 length off by one", tk, with_trailer(image_of(text), "XPT1", {(uint32_t)long_text.size() + 1}, long_text), 0},
        {"XPT1 with a NUL byte", tk, with_trailer(image_of(text), "XPT1", {3}, std::string("a\0b", 3)), 0},
        {"XPT1 overlong form", tk, with_trailer(image_of(text), "XPT1", {2}, "\xC0\xAF"), 0},
        {"XPT1 above 1 MiB", tk,
         with_trailer(image_of(text), "XPT1", {1048577}, std::string(1048577, 'y')), 0},
        {"XPT1 on a transfer", xk, with_trailer(image_of(transfer), "XPT1", {1}, "a"), 0},
        {"XPQ1", xk, with_trailer(image_of(transfer), "XPQ1", {3, 5}, "XMP1!"), 1},
        {"XPQ1 on item 1", xk1, with_trailer(image_of(transfer), "XPQ1", {3, 5}, "XMP1!"), 0},
        {"XPQ1 of 0 files", xk, with_trailer(image_of(transfer), "XPQ1", {0, 5}, "XMP1!"), 0},
        {"XPQ1 of 65 files", xk, with_trailer(image_of(transfer), "XPQ1", {65, 5}, "XMP1!"), 0},
        {"XPQ1 data length off", xk, with_trailer(image_of(transfer), "XPQ1", {3, 6}, "XMP1!"), 0},
        {"XPQ1 on a text", tk, with_trailer(image_of(text), "XPQ1", {1, 1}, "z"), 0},
        {"unknown trailer", tk, with_trailer(image_of(text), "XPZ1", {1}, "a"), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(decode(c.key, c.payload), c.want) << c.name;
}

// The cut falls after unit 4094. A pair at 4094 would leave its high half behind, so only 4,094
// units are kept; a pair at 4093 ends exactly at the cut and stays whole.
TEST(HistoryRecordFormat, InlineTextNeverEndsInHalfASurrogatePair)
{
    struct Case {
        const char *name;
        size_t pair_at;  // index of the high half, or (size_t)-1 for none
        size_t length;
        uint32_t want;
    } cases[] = {
        {"short text", (size_t)-1, 10, 10},
        {"exactly 4,095 units", (size_t)-1, 4095, 4095},
        {"pair across the cut", 4094, 5000, 4094},
        {"pair just inside", 4093, 5000, 4095},
        {"pair ends the whole text", 4093, 4095, 4095},
    };
    for (const Case &c : cases) {
        std::wstring text(c.length, L'a');
        if (c.pair_at != (size_t)-1) {
            text[c.pair_at] = 0xD83D;
            if (c.pair_at + 1 < text.size()) text[c.pair_at + 1] = 0xDE00;
        }
        HistoryRecord r;
        // Non-zero filling, so the zeros checked below must have been written by the call.
        memset(&r, 0x7F, sizeof(r));
        uint32_t n = history_set_inline_text(&r, text.data(), text.size());
        EXPECT_EQ(n, c.want) << c.name;
        EXPECT_EQ(r.text[n], 0) << c.name;
        EXPECT_EQ(r.text[4095], 0) << c.name;
        if (n > 0) {
            // A high half at the end is wrong only when the cut put it there, that is when n is
            // less than the full length.
            EXPECT_FALSE(r.text[n - 1] >= 0xD800 && r.text[n - 1] <= 0xDBFF && n < text.size()) << c.name;
        }
    }
}

// The limit counts UTF-16 units, not bytes. With 4,094 letters and a pair there are 4,096 units,
// so a trailer of 4,098 bytes follows; with 4,093 letters and a pair there are 4,095 units and no
// trailer, although the text is 4,097 bytes long.
TEST(HistoryRecordFormat, TextPayloadsGetATrailerOnlyAbove4095Units)
{
    HistoryRecord r = HistoryFixture::text_record(1, 10, L"x");
    struct Case {
        const char *name;
        std::string text;
        uint32_t want_length;
    } cases[] = {
        {"4,095 units", std::string(4095, 'x'), 10320},
        {"4,096 units", std::string(4096, 'x'), 10328 + 4096},
        {"4,094 units and one pair", std::string(4094, 'x') + "\xF0\x9F\x98\x80", 10328 + 4098},
        {"4,093 units and one pair", std::string(4093, 'x') + "\xF0\x9F\x98\x80", 10320},
    };
    for (const Case &c : cases) {
        uint32_t length = 0;
        // The builder copies r's image as it is and does not put the text into it; the caller sets
        // the inline text. That is why a short text reads back as "x" below.
        uint8_t *payload = history_build_text_record(&r, c.text.data(), c.text.size(), &length);
        ASSERT_NE(payload, nullptr) << c.name;
        EXPECT_EQ(length, c.want_length) << c.name;
        StoredRecord row;
        memset(&row, 0, sizeof(row));
        HistoryFixture::key_of(r, &row.key);
        row.payload = payload;
        row.payload_length = length;
        char *back = history_record_text_utf8(&row);
        if (length > 10320) {
            ASSERT_NE(back, nullptr) << c.name;
            EXPECT_EQ(std::string(back), c.text) << c.name;
        } else {
            EXPECT_STREQ(back, "x") << c.name;  // a bare image reads its own text field
        }
        free(back);
        free(payload);
    }
    // Starts non-zero, so the final 0 shows that a refused text resets the length. Refused are a
    // text of blanks only and ED A0 80, the UTF-8 form of a lone surrogate.
    uint32_t length = 7;
    EXPECT_EQ(history_build_text_record(&r, "   ", 3, &length), nullptr);
    EXPECT_EQ(history_build_text_record(&r, "a\xED\xA0\x80", 4, &length), nullptr);
    EXPECT_EQ(length, 0u);
}

// Texts count only when outgoing and in state 0, 2, 3, 4 or 6. Notes do not count. Transfers count
// in both directions with status 0, 1, 2, 7 or 8, and stop with 3 to 6. A full cache skips active
// records when it evicts, so a wrong answer here could drop one still in delivery.
TEST(HistoryRecordFormat, ActiveRecordsAreTheOnesDeliveryCanStillChange)
{
    struct Case {
        uint32_t kind, outgoing;
        int32_t text_state;
        uint32_t status;
        int want;
    } cases[] = {
        {1, 1, 0, 0, 1}, {1, 1, 2, 0, 1}, {1, 1, 3, 0, 1}, {1, 1, 4, 0, 1}, {1, 1, 6, 0, 1},
        {1, 1, 1, 0, 0}, {1, 1, 5, 0, 0}, {1, 1, -1, 0, 0}, {1, 0, 0, 0, 0}, {2, 1, 0, 0, 0},
        {3, 1, 0, 0, 1}, {3, 0, 0, 1, 1}, {3, 1, 0, 2, 1}, {3, 1, 0, 7, 1}, {3, 1, 0, 8, 1},
        {3, 1, 0, 3, 0}, {3, 1, 0, 4, 0}, {3, 1, 0, 5, 0}, {3, 1, 0, 6, 0},
    };
    for (const Case &c : cases) {
        HistoryRecord r;
        // Everything else is zero, so the answer depends on these four fields alone.
        memset(&r, 0, sizeof(r));
        r.kind = c.kind;
        r.outgoing = c.outgoing;
        r.text_state = c.text_state;
        r.transfer_status = c.status;
        EXPECT_EQ(history_record_is_active(&r), c.want) << c.kind << "/" << c.text_state << "/" << c.status;
    }
}

TEST(HistoryRecordFormat, BatchTrailerParsesOnlyOnItemZero)
{
    HistoryRecord t = HistoryFixture::transfer_record(1, 11, TRANSFER_STATUS_QUEUED);
    std::vector<uint8_t> payload = with_trailer(image_of(t), "XPQ1", {2, 5}, "XMP1!");
    StoredRecord row;
    memset(&row, 0, sizeof(row));
    HistoryFixture::key_of(t, &row.key);
    row.payload = payload.data();
    row.payload_length = (uint32_t)payload.size();
    const uint8_t *data = nullptr;
    uint32_t length = 0, files = 0;
    ASSERT_EQ(outbox_parse_attachment_batch(&row, &data, &length, &files), 1);
    EXPECT_EQ(files, 2u);
    EXPECT_EQ(std::string((const char *)data, length), "XMP1!");
    // The payload is unchanged; the item number in the key alone makes the parse fail.
    row.key.item = 1;
    EXPECT_EQ(outbox_parse_attachment_batch(&row, &data, &length, &files), 0);
    // Item 0 without a trailer is also answered with 0, so that result does not tell a single file
    // from a later batch item.
    std::vector<uint8_t> bare = image_of(t);
    row.key.item = 0;
    row.payload = bare.data();
    row.payload_length = (uint32_t)bare.size();
    EXPECT_EQ(outbox_parse_attachment_batch(&row, &data, &length, &files), 0);
}

}  // namespace

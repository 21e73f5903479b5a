/*
 * Checks the conversions between bytes and lower-case hex, and between 16-byte ids and their
 * 36-character hyphenated text. What the parsers refuse is pinned as firmly as what they accept.
 * The round-trip test feeds formatted text straight back to the parser, so a change to one side's
 * layout has to be made on both.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "app/hex_uuid.h"

TEST(Hex, EncodeAndDecodeLowerCaseOnly)
{
    const uint8_t bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
    char text[9];
    hex_encode_lower(bytes, 4, text);
    EXPECT_STREQ(text, "00ab7fff");
    uint8_t back[4];
    ASSERT_EQ(hex_decode_lower(text, back, 4), 1);
    EXPECT_EQ(memcmp(back, bytes, 4), 0);

    // count is the number of bytes wanted, so the text must hold exactly twice as many digits:
    // "abc" is too long for 1 byte, and "00ab7f" gives 3 bytes where 4 are asked for.
    struct { const char *text; size_t count; } bad[] = {
        {"AB", 1}, {"abc", 1}, {"a", 1}, {"zz", 1}, {"00ab7f", 4}, {"", 1},
    };
    for (auto &b : bad) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(hex_decode_lower(b.text, back, b.count), 0);
    }
    EXPECT_EQ(hex_digit_value('F'), -1);
}

TEST(Uuid, ParseRefusesMalformedText)
{
    uint8_t id[16];
    const char *bad[] = {
        "00112233-4455-4677-8899-AABBCCDDEEFF",   // upper case
        "00112233-4455-4677-8899aabbccddeeff0",   // hyphen missing
        "00112233-4455-4677-8899-aabbccddeef",    // 35 characters
        "00112233-4455-4677-8899-aabbccddeeff0",  // 37 characters
        "00000000-0000-0000-0000-000000000000",   // nil
        "0011223-34455-4677-8899-aabbccddeeff",   // hyphen moved
        "00112233-4455-4677-8899-aabbccddeefg",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(uuid_parse_text(text, id), 0);
    }
}

TEST(Uuid, FormatThenParseRoundTrips)
{
    uint8_t id[16];
    for (int round = 0; round < 64; ++round) {
        // Neighbouring bytes differ by 11, so no round yields the nil id, which the parser
        // refuses. Version bits are not set: round 1 has 0x68 in id[6], and it must still parse.
        for (int i = 0; i < 16; ++i) id[i] = (uint8_t)(round * 37 + i * 11 + 1);
        char text[37];
        uuid_format_text(id, text);
        ASSERT_EQ(strlen(text), 36u);
        uint8_t back[16];
        ASSERT_EQ(uuid_parse_text(text, back), 1) << text;
        EXPECT_EQ(memcmp(back, id, 16), 0);
    }
    const uint8_t fixed[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77,
                               0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    char text[37];
    uuid_format_text(fixed, text);
    EXPECT_STREQ(text, "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, VersionFourBits)
{
    uint8_t id[16];
    // Starting from all ones shows that the unwanted bits are cleared; the all-zero start below
    // shows that the wanted ones are set.
    memset(id, 0xFF, 16);
    uuid_set_v4_bits(id);
    EXPECT_EQ(id[6] >> 4, 4);
    EXPECT_EQ(id[8] & 0xC0, 0x80);
    memset(id, 0x00, 16);
    uuid_set_v4_bits(id);
    EXPECT_EQ(id[6], 0x40);
    EXPECT_EQ(id[8], 0x80);
}

/*
 * Checks the builders of outgoing messages, mostly by reading their JSON back with the wire_json
 * readers, so that writer and reader must agree on keys, escaping and number forms. It also covers
 * timestamp formatting and the refusals for bad text, late times and small buffers.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/wire_json.h"
#include "net/wire_messages.h"

namespace {
// These are the same 16 bytes that k_device spells out as text.
const uint8_t k_id_a[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x46, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
const uint8_t k_id_b[16] = {0xa1, 0, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
const char k_device[] = "00112233-4455-4677-8899-aabbccddeeff";
const char k_nonce[] = "0000000000000000000000000000000000000000000000000000000000000001";
}  // namespace

TEST(WireMessages, Timestamps)
{
    // The format is always 24 characters, plus the terminating NUL.
    char out[25];
    ASSERT_EQ(wire_format_timestamp(0, out), 1);
    EXPECT_STREQ(out, "1970-01-01T00:00:00.000Z");
    ASSERT_EQ(wire_format_timestamp(951782400123ULL, out), 1);  // leap day 2000
    EXPECT_STREQ(out, "2000-02-29T00:00:00.123Z");
    ASSERT_EQ(wire_format_timestamp(253402300799999ULL, out), 1);
    EXPECT_STREQ(out, "9999-12-31T23:59:59.999Z");
    // One millisecond later the year would be 10000, which does not fit the four-digit field.
    EXPECT_EQ(wire_format_timestamp(253402300800000ULL, out), 0);
}

TEST(WireMessages, HelloFlagsFollowTheStore)
{
    char json[512];
    ASSERT_EQ(wire_build_hello(k_id_a, k_device, k_nonce, 1, json, sizeof(json)), 1);
    uint32_t flag = 0;
    ASSERT_EQ(wire_json_get_flag(json, "durable_ack_v1", &flag), 1);
    EXPECT_EQ(flag, 1u);
    char text[80];
    ASSERT_EQ(wire_json_get_string(json, "device_id", text, sizeof(text)), 1);
    EXPECT_STREQ(text, k_device);
    ASSERT_EQ(wire_build_hello(k_id_a, k_device, k_nonce, 0, json, sizeof(json)), 1);
    // The key is left out, not sent as 0. wire_json_get_flag would read 0 in either case, so only
    // wire_json_has_key can tell them apart.
    EXPECT_EQ(wire_json_has_key(json, "durable_ack_v1"), 0);
    EXPECT_EQ(wire_json_has_key(json, "long_text_v1"), 0);
    ASSERT_EQ(wire_json_get_flag(json, "screen_audio_v1", &flag), 1);
    EXPECT_EQ(flag, 1u);
    // A buffer too small for the message is a failure, not a shortened message.
    EXPECT_EQ(wire_build_hello(k_id_a, k_device, k_nonce, 1, json, 100), 0);
}

TEST(WireMessages, ChatInlineOrPayload)
{
    static char json[25088];
    // Starting at -1, which is neither answer, shows that the builder really sets it.
    int in_payload = -1;
    std::string text = "line one\nsecond \"quoted\" \xE4\xBD\xA0";
    ASSERT_EQ(wire_build_chat(k_id_a, k_device, k_id_b, text.c_str(), 1000, json, sizeof(json), &in_payload), 1);
    EXPECT_EQ(in_payload, 0);
    static char back[32769];
    ASSERT_EQ(wire_json_get_string(json, "text", back, sizeof(back)), 1);
    EXPECT_EQ(std::string(back), text);

    // The switch to the payload comes at 4,096: 4,095 characters still travel inside the JSON, and
    // one more leaves the "text" key out altogether. ASCII keeps bytes and UTF-16 units equal
    // here.
    std::string units4095(4095, 'x'), units4096(4096, 'x');
    ASSERT_EQ(wire_build_chat(k_id_a, k_device, k_id_b, units4095.c_str(), 1000, json, sizeof(json), &in_payload), 1);
    EXPECT_EQ(in_payload, 0);
    ASSERT_EQ(wire_build_chat(k_id_a, k_device, k_id_b, units4096.c_str(), 1000, json, sizeof(json), &in_payload), 1);
    EXPECT_EQ(in_payload, 1);
    EXPECT_EQ(wire_json_has_key(json, "text"), 0);

    // A control character, blank text and a time past the year 9999 each refuse the whole message.
    EXPECT_EQ(wire_build_chat(k_id_a, k_device, k_id_b, "bell\x07", 1000, json, sizeof(json), &in_payload), 0);
    EXPECT_EQ(wire_build_chat(k_id_a, k_device, k_id_b, "   ", 1000, json, sizeof(json), &in_payload), 0);
    EXPECT_EQ(wire_build_chat(k_id_a, k_device, k_id_b, "x", 253402300800000ULL, json, sizeof(json), &in_payload), 0);
}

TEST(WireMessages, AckAndPong)
{
    char json[512];
    ASSERT_EQ(wire_build_chat_ack(k_id_a, k_device, k_id_b, k_id_a, json, sizeof(json)), 1);
    char text[40];
    ASSERT_EQ(wire_json_get_string(json, "correlation_id", text, sizeof(text)), 1);
    // The correlation id is the third argument, k_id_b, written as lowercase hex in groups of 8,
    // 4, 4, 4 and 12 digits.
    EXPECT_STREQ(text, "a1000000-0000-4000-8000-000000000001");
    // The largest 64-bit value must survive as a bare number, since wire_json_get_u64 refuses a
    // quoted one.
    ASSERT_EQ(wire_build_pong(18446744073709551615ULL, json, 128), 1);
    uint64_t ping = 0;
    ASSERT_EQ(wire_json_get_u64(json, "ping_id", &ping), 1);
    EXPECT_EQ(ping, 18446744073709551615ULL);
}

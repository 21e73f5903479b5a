/*
 * Checks the frame encoder and the piecewise assembler against each other. A frame is an 8-byte
 * header, holding the JSON length and then the payload length in big-endian order, followed by the
 * JSON and the payload. The helpers encode a frame and push it back in random pieces: an assembler
 * is initialised, pushed until it reports done or failed, asked for the frame and released.
 * Further tests cover the size limits, bytes beyond a frame's end and NULs in the JSON.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "net/wire_frame.h"

namespace {

std::vector<uint8_t> encode(const std::string &json, const std::vector<uint8_t> &payload)
{
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(wire_encode_frame(json.c_str(), payload.empty() ? nullptr : payload.data(), (uint32_t)payload.size(),
                                &bytes, &length),
              1);
    // The encoder hands over a heap buffer that the caller must free, so it is copied first. If
    // encoding failed and left the outputs untouched, the range is empty and free gets null.
    std::vector<uint8_t> out(bytes, bytes + length);
    free(bytes);
    return out;
}

// Feeds the frame in pieces no larger than a transport message, cut at random places.
int feed(const std::vector<uint8_t> &bytes, std::mt19937 &rng, WireFrame *frame)
{
    WireFrameAssembler a;
    wire_assembler_init(&a);
    size_t pos = 0;
    int state = WIRE_ASSEMBLY_MORE;
    while (pos < bytes.size() && state == WIRE_ASSEMBLY_MORE) {
        size_t left = bytes.size() - pos;
        size_t n = std::uniform_int_distribution<size_t>(1, std::min<size_t>(left, WIRE_PIECE_MAX))(rng);
        state = wire_assembler_push(&a, bytes.data() + pos, (uint32_t)n);
        pos += n;
    }
    // Done alone is not enough: if the assembler finished early, pos would stop short of the end
    // and the feed counts as failed. The frame is taken only when both checks hold.
    int ok = state == WIRE_ASSEMBLY_DONE && pos == bytes.size() && wire_assembler_take(&a, frame);
    // The taken frame outlives the assembler: callers read it after this release and free it
    // themselves.
    wire_assembler_release(&a);
    return ok;
}

}  // namespace

TEST(WireFrame, EverySizeClassSurvivesRandomCuts)
{
    std::mt19937 rng(1234);
    struct { size_t json; size_t payload; } sizes[] = {{2, 0}, {100, 1}, {WIRE_JSON_MAX, 0}, {2, WIRE_PAYLOAD_MAX},
                                                        {WIRE_JSON_MAX, WIRE_PAYLOAD_MAX}};
    for (auto &s : sizes) {
        std::string json = "{" + std::string(s.json - 2, ' ') + "}";
        std::vector<uint8_t> payload(s.payload);
        // The pattern runs 3, 10, 17 and repeats only every 256 bytes, so a piece copied to a
        // slightly wrong offset shows up in the memcmp.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 7 + 3);
        std::vector<uint8_t> bytes = encode(json, payload);
        ASSERT_EQ(bytes.size(), 8 + s.json + s.payload);
        for (int round = 0; round < 4; ++round) {
            WireFrame frame;
            ASSERT_EQ(feed(bytes, rng, &frame), 1) << s.json << "/" << s.payload;
            EXPECT_EQ(frame.json_length, s.json);
            EXPECT_EQ(std::string(frame.json), json);
            ASSERT_EQ(frame.payload_length, s.payload);
            if (s.payload) {
                EXPECT_EQ(memcmp(frame.payload, payload.data(), s.payload), 0);
            } else {
                EXPECT_EQ(frame.payload, nullptr);
            }
            wire_free_frame(&frame);
        }
    }
}

TEST(WireFrame, LimitsAreRefused)
{
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    // One brace, WIRE_JSON_MAX - 1 spaces and the other brace make WIRE_JSON_MAX + 1 characters,
    // one over the limit.
    std::string big_json = "{" + std::string(WIRE_JSON_MAX - 1, ' ') + "}";
    std::vector<uint8_t> big_payload(WIRE_PAYLOAD_MAX + 1);
    EXPECT_EQ(wire_encode_frame(big_json.c_str(), nullptr, 0, &bytes, &length), 0);
    EXPECT_EQ(wire_encode_frame("{}", big_payload.data(), WIRE_PAYLOAD_MAX + 1, &bytes, &length), 0);
    EXPECT_EQ(wire_encode_frame("", nullptr, 0, &bytes, &length), 0);
    EXPECT_EQ(wire_encode_frame("{}", nullptr, 5, &bytes, &length), 0);
    // None of the four refusals may leave a buffer behind, as the caller would not know to free
    // it.
    EXPECT_EQ(bytes, nullptr);

    // a header announcing one byte too many of JSON or payload fails as soon as it is read
    const uint8_t too_much_json[8] = {0, 1, 0, 1, 0, 0, 0, 0};
    // Bytes 4 to 7 read 0x00100001, or 1,048,577 payload bytes, while the JSON length of 2 is
    // acceptable, so only the payload can cause the refusal.
    const uint8_t too_much_payload[8] = {0, 0, 0, 2, 0, 0x10, 0, 1};
    const uint8_t no_json[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (const uint8_t *header : {too_much_json, too_much_payload, no_json}) {
        WireFrameAssembler a;
        wire_assembler_init(&a);
        EXPECT_EQ(wire_assembler_push(&a, header, 8), WIRE_ASSEMBLY_FAILED);
        wire_assembler_release(&a);
    }
}

TEST(WireFrame, MessageCarryingTheNextFrameIsRefused)
{
    std::vector<uint8_t> first = encode("{}", {1, 2, 3});
    std::vector<uint8_t> second = encode("{\"a\":1}", {});
    std::vector<uint8_t> both = first;
    // The first frame is 8 + 2 + 3 = 13 bytes, so this single push carries 17, the last four being
    // the start of the second header.
    both.insert(both.end(), second.begin(), second.begin() + 4);
    WireFrameAssembler a;
    wire_assembler_init(&a);
    EXPECT_EQ(wire_assembler_push(&a, both.data(), (uint32_t)both.size()), WIRE_ASSEMBLY_FAILED);
    wire_assembler_release(&a);

    // pieces after a complete frame are refused too
    wire_assembler_init(&a);
    ASSERT_EQ(wire_assembler_push(&a, first.data(), (uint32_t)first.size()), WIRE_ASSEMBLY_DONE);
    EXPECT_EQ(wire_assembler_push(&a, second.data(), 1), WIRE_ASSEMBLY_FAILED);
    wire_assembler_release(&a);
}

// The readers measure the JSON with strlen: a NUL inside it would hide whatever follows from
// the syntax check, so the frame is refused whole. A NUL in the payload is just a byte.
TEST(WireFrame, JsonHoldingANulIsRefused)
{
    const std::string ping = "{\"major\":2,\"type\":\"PING\",\"ping_id\":7}";
    struct Case {
        const char *what;
        std::string json;
    };
    const Case cases[] = {
        {"after a whole PING, then other bytes", ping + std::string(1, '\0') + ",\"x\":1}"},
        {"as the last byte", ping + std::string(1, '\0')},
        {"as the only byte", std::string(1, '\0')},
        {"as the first byte", std::string(1, '\0') + ping},
        {"inside a string", "{\"major\":2,\"type\":\"PI" + std::string(1, '\0') + "NG\",\"ping_id\":7}"},
        {"at the end of the largest JSON", "{" + std::string(WIRE_JSON_MAX - 2, ' ') + std::string(1, '\0')},
    };
    std::mt19937 rng(99);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The frame is built by hand because wire_encode_frame takes a C string and has no length
        // to carry a NUL. Only the first four bytes are filled, so the payload length stays zero;
        // a 38-byte JSON gives 0, 0, 0, 38.
        std::vector<uint8_t> bytes(8);
        uint32_t n = (uint32_t)c.json.size();
        for (int i = 0; i < 4; ++i) bytes[i] = (uint8_t)(n >> (24 - 8 * i));
        bytes.insert(bytes.end(), c.json.begin(), c.json.end());
        WireFrame frame;
        // The junk fill proves that the refusal clears the frame. Since feed touches the frame
        // only through wire_assembler_take, these cases must assemble completely and be refused
        // there.
        memset(&frame, 0x5a, sizeof(frame));
        EXPECT_EQ(feed(bytes, rng, &frame), 0);
        EXPECT_EQ(frame.json, nullptr);
        EXPECT_EQ(frame.json_length, 0u);
        EXPECT_EQ(frame.payload, nullptr);
    }
    std::vector<uint8_t> zeros(300, 0);
    std::vector<uint8_t> bytes = encode(ping, zeros);
    WireFrame frame;
    ASSERT_EQ(feed(bytes, rng, &frame), 1);
    EXPECT_EQ(std::string(frame.json, frame.json_length), ping);
    ASSERT_EQ(frame.payload_length, 300u);
    EXPECT_EQ(frame.payload[299], 0);
    wire_free_frame(&frame);
}

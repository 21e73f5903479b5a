// Step 2 of the self-test battery: the wire readers, UUID and escape helpers, the frame layout
// and the announce parser, on fixed cases and then on 4,096 deterministic pseudo-random inputs.
#include <stdlib.h>
#include <string.h>

#include "app/hex_uuid.h"
#include "app/json_escape.h"
#include "net/announce.h"
#include "net/wire_frame.h"
#include "net/wire_json.h"
#include "selftest/selftest.h"

namespace {

// Checks the wire helpers in two stages: fixed_cases compares known inputs with known results,
// then selftest_wire feeds parsers and encoder mutated announces and random text. Both stages
// share the announce text and the three-byte payload below. One generator state runs through the
// whole second stage, so each run repeats the same sequence of inputs. The first mismatch ends the
// step with 0.
const char k_template[] =
    "{\"magic\":\"QUORVESTI_DISCOVERY\",\"wire_major\":2,\"wire_minor\":0,\"device_id\":\"00112233-4455-4677-8899-"
    "aabbccddeeff\",\"display_name\":\"XP test\",\"tcp_port\":53317,\"secure_channel\":\"quorguard-v1\","
    "\"public_key_fingerprint\":\"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\","
    "\"process_nonce\":\"1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100\",\"capabilities\":15,"
    "\"sequence\":1,\"platform\":\"windows\"}";
// The mutation range in selftest_wire is written out as 412, one less than this, so a longer or
// shorter template needs both numbers changed.
const size_t k_template_length = 413;
static_assert(sizeof(k_template) == k_template_length + 1, "announce template length");
const uint8_t k_payload[3] = {1, 2, 3};

// The sequence relies on unsigned arithmetic wrapping modulo 2^32. The new value is both stored
// and returned, so a caller may step the state and then read its bits directly.
uint32_t next(uint32_t *state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state;
}

// The encoded frame belongs to the caller, so it is freed here once the two bytes are copied out.
// When encoding fails, byte3 and byte7 stay as they were.
bool frame_length_is(const char *json, size_t expected, uint8_t *byte3, uint8_t *byte7)
{
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    if (!wire_encode_frame(json, k_payload, 3, &bytes, &length)) return false;
    bool ok = length == expected;
    if (byte3) *byte3 = bytes[3];
    if (byte7) *byte7 = bytes[7];
    free(bytes);
    return ok;
}

bool fixed_cases()
{
    // Starting at 9 shows that a missing key writes 0 instead of leaving the variable alone.
    uint32_t flag = 9;
    if (!wire_json_get_flag("{}", "durable_ack_v1", &flag) || flag != 0) return false;
    if (!wire_json_get_flag("{\"durable_ack_v1\":1}", "durable_ack_v1", &flag) || flag != 1) return false;
    if (wire_json_get_flag("{\"durable_ack_v1\":true}", "durable_ack_v1", &flag)) return false;
    if (wire_json_get_flag("{\"durable_ack_v1\":1,\"durable_ack_v1\":1}", "durable_ack_v1", &flag)) return false;

    uint8_t id[16];
    char text[37];
    if (!uuid_parse_text("00112233-4455-4677-8899-aabbccddeeff", id)) return false;
    uuid_format_text(id, text);
    if (strcmp(text, "00112233-4455-4677-8899-aabbccddeeff") != 0) return false;

    char escaped[64];
    if (!json_escape_string("a\n\"b", escaped, sizeof(escaped)) || strcmp(escaped, "a\\n\\\"b") != 0) return false;

    char value[32];
    if (!wire_json_get_string("{\"type\":\"CHAT\"}", "type", value, sizeof(value)) || strcmp(value, "CHAT") != 0)
        return false;
    uint64_t n = 0;
    if (!wire_json_get_u64("{\"n\":18446744073709551615}", "n", &n) || n != 18446744073709551615ULL) return false;
    if (wire_json_get_u64("{\"n\":1,\"n\":2}", "n", &n)) return false;
    if (wire_json_get_string("{\"x\":\"a\",\"x\":\"b\"}", "x", value, sizeof(value))) return false;

    uint8_t byte3 = 0, byte7 = 0;
    // 8 header bytes, 15 of JSON and 3 of payload make 26. Bytes 3 and 7 are the low ends of the
    // two big-endian lengths.
    if (!frame_length_is("{\"type\":\"CHAT\"}", 26, &byte3, &byte7) || byte3 != 15 || byte7 != 3) return false;

    AnnounceInfo info;
    if (!discovery_parse_announce(k_template, k_template_length, &info) || info.tcp_port != 53317) return false;
    // The comparison covers the final zero, so a longer name that begins with "XP test" fails.
    static const uint16_t name[] = {'X', 'P', ' ', 't', 'e', 's', 't', 0};
    return memcmp(info.display_name, name, sizeof(name)) == 0;
}

}  // namespace

int selftest_wire(void)
{
    if (!fixed_cases()) return 0;
    uint32_t state = ('Q' << 24) | ('u' << 16) | ('o' << 8) | 'r';
    char work[k_template_length + 1];
    char random_text[257];
    for (int iteration = 0; iteration < 4096; ++iteration) {
        next(&state);
        memcpy(work, k_template, sizeof(work));
        uint32_t mutations = (state & 7) + 1;
        for (uint32_t m = 0; m < mutations; ++m) {
            // Positions run from 1 to 412: the opening brace survives, while the closing one may
            // be overwritten.
            size_t pos = 1 + next(&state) % 412;
            work[pos] = (char)(next(&state) & 0x7F);
        }
        AnnounceInfo info;
        // A mutated announce may be accepted or refused, but an accepted one must still carry a
        // port and two 64-character fields.
        if (discovery_parse_announce(work, k_template_length, &info)) {
            if (info.tcp_port == 0 || strlen(info.key_fingerprint) != 64 || strlen(info.process_nonce) != 64) return 0;
        }

        size_t length = (next(&state) & 255) + 1;
        // Values run from 1 to 126, so no zero cuts the text short and its string length equals
        // length, which the frame check below depends on.
        for (size_t i = 0; i < length; ++i) random_text[i] = (char)(next(&state) % 126 + 1);
        random_text[length] = '\0';
        char value[32];
        uint64_t n = 0;
        discovery_parse_announce(random_text, length, &info);
        wire_json_get_string(random_text, "type", value, sizeof(value));
        wire_json_get_u64(random_text, "major", &n);

        uint8_t *bytes = nullptr;
        uint32_t frame_length = 0;
        if (wire_encode_frame(random_text, k_payload, 3, &bytes, &frame_length)) {
            // The 11 is the 8-byte header plus the 3-byte payload.
            bool ok = frame_length == length + 11;
            free(bytes);
            if (!ok) return 0;
        }
    }
    return 1;
}

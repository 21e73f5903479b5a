/*
 * Checks the parser and the formatter of discovery announces against each other and against
 * hand-built JSON. One valid announce is the base; the refusal cases are mostly that text with a
 * single piece replaced, so a refusal points at one rule. The fuzz test damages valid announces,
 * and for each one still accepted it formats the parsed fields again, parses the result and
 * compares the two records.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "app/hex_uuid.h"
#include "app/utf_lenient.h"
#include "net/announce.h"

namespace {

const char k_device[] = "00112233-4455-4677-8899-aabbccddeeff";
const std::string k_fp(64, 'a');
const std::string k_nonce = std::string(63, '0') + "1";

// The default name is JSON text with its escapes in place: Desk \"7\" on the wire, which the
// parser must turn into Desk "7".
std::string announce(const std::string &name = "Desk \\\"7\\\"", uint64_t seq = 1)
{
    char buf[8193];
    // the name here is already escaped text, so build the JSON by hand like a peer would
    snprintf(buf, sizeof(buf),
             "{\"magic\":\"QUORVESTI_DISCOVERY\",\"wire_major\":2,\"wire_minor\":0,\"device_id\":\"%s\","
             "\"display_name\":\"%s\",\"tcp_port\":4321,\"secure_channel\":\"quorguard-v1\","
             "\"public_key_fingerprint\":\"%s\",\"process_nonce\":\"%s\",\"capabilities\":15,"
             "\"sequence\":%llu,\"platform\":\"windows\"}",
             k_device, name.c_str(), k_fp.c_str(), k_nonce.c_str(), (unsigned long long)seq);
    return buf;
}

int parse(const std::string &text, AnnounceInfo *info) { return discovery_parse_announce(text.c_str(), text.size(), info); }

// Fails the test when the piece to replace is missing; otherwise a changed base text would leave a
// case unmodified without anyone noticing.
std::string replace(std::string s, const std::string &from, const std::string &to)
{
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Compares whole records, including any padding and the bytes after each string's terminator, so
// the parser has to fill those the same way each time.
bool same(const AnnounceInfo &a, const AnnounceInfo &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

}  // namespace

TEST(Announce, ValidAndEachRuleBroken)
{
    AnnounceInfo info;
    ASSERT_EQ(parse(announce(), &info), 1);
    EXPECT_EQ(info.tcp_port, 4321);
    EXPECT_EQ(info.sequence, 1u);
    EXPECT_EQ(std::u16string((const char16_t *)info.display_name), u"Desk \"7\"");
    EXPECT_STREQ(info.platform, "windows");

    const std::string base = announce();
    // Limits are tried at their edge: port 65536 is one above the largest 16-bit value, and a name
    // of 128 units is refused while the 127 units further down pass.
    struct { const char *label; std::string text; } bad[] = {
        {"wire_minor 1", replace(base, "\"wire_minor\":0", "\"wire_minor\":1")},
        {"wire_major 1", replace(base, "\"wire_major\":2", "\"wire_major\":1")},
        {"magic", replace(base, "QUORVESTI_DISCOVERY", "QUORVESTI_DISCOVERX")},
        {"channel", replace(base, "quorguard-v1", "quorguard-v2")},
        {"nil device", replace(base, k_device, "00000000-0000-0000-0000-000000000000")},
        {"upper-case device", replace(base, "aabbccddeeff", "AABBCCDDEEFF")},
        {"port 0", replace(base, "\"tcp_port\":4321", "\"tcp_port\":0")},
        {"port 65536", replace(base, "\"tcp_port\":4321", "\"tcp_port\":65536")},
        {"short fingerprint", replace(base, k_fp, k_fp.substr(1))},
        {"upper-case nonce", replace(base, k_nonce, std::string(63, '0') + "A")},
        {"missing sequence", replace(base, ",\"sequence\":1", "")},
        {"repeated sequence", replace(base, "\"sequence\":1", "\"sequence\":1,\"sequence\":2")},
        {"platform too long", replace(base, "\"platform\":\"windows\"", "\"platform\":\"" + std::string(33, 'w') + "\"")},
        {"name of 128 units", announce(std::string(128, 'n'))},
        {"name with bad utf-8", announce("\xC0\x80")},
        {"trailing comma", replace(base, "\"windows\"}", "\"windows\",}")},
    };
    for (auto &b : bad) {
        SCOPED_TRACE(b.label);
        EXPECT_EQ(parse(b.text, &info), 0);
    }
    EXPECT_EQ(parse(announce(""), &info), 1);  // an empty name is fine
    EXPECT_EQ(parse(announce(std::string(127, 'n')), &info), 1);
    std::string with_nul = base;
    // Index 10 is the first letter of the magic value. The size is passed separately, so the
    // parser is still told about the bytes after the NUL.
    with_nul[10] = '\0';
    EXPECT_EQ(discovery_parse_announce(with_nul.c_str(), with_nul.size(), &info), 0);
}

TEST(Announce, FormatParsesBack)
{
    char buf[8193];
    // The name is given unescaped here, so the formatter must escape the quotes itself. The
    // sequence is the largest 64-bit value, which a signed or floating-point conversion would
    // damage.
    ASSERT_EQ(discovery_format_announce(k_device, "Kitchen \"PC\" \xE4\xBD\xA0", 53000, k_fp.c_str(), k_nonce.c_str(),
                                        18446744073709551615ULL, buf, sizeof(buf)),
              1);
    AnnounceInfo info;
    ASSERT_EQ(discovery_parse_announce(buf, strlen(buf), &info), 1);
    EXPECT_EQ(std::u16string((const char16_t *)info.display_name), u"Kitchen \"PC\" \u4F60");
    EXPECT_EQ(info.sequence, 18446744073709551615ULL);
    // The fingerprint and the nonce alone take 128 characters, so 100 bytes cannot hold an
    // announce; the failure must leave an empty string, not a cut one.
    EXPECT_EQ(discovery_format_announce(k_device, "x", 1, k_fp.c_str(), k_nonce.c_str(), 1, buf, 100), 0);
    EXPECT_EQ(buf[0], '\0');
}

// Random damage to valid announces: whatever the parser accepts must rebuild, field for field,
// into an announce that parses to the same values.
TEST(Announce, FuzzedInputKeepsTheRebuildOracle)
{
    // The fixed seed and plain remainders give the same 4096 texts on each run, so a failure can
    // be repeated.
    std::mt19937 rng(7);
    const std::string seeds[] = {announce(), announce("\\u0041"), announce("a\\/b\\\\c", 99), announce("")};
    const char alphabet[] = "{}[]:,\"\\0123456789-+.eE truefalsn\x80\xC3\xE4";
    int accepted = 0;
    for (int i = 0; i < 4096; ++i) {
        std::string text = seeds[i % 4];
        int edits = 1 + (int)(rng() % 4);
        // Erasing can empty the text, and the remainder by its size would then divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            size_t at = rng() % text.size();
            switch (rng() % 4) {
            // The array size counts the literal's terminator; subtracting 1 keeps it out of the
            // choice.
            case 0: text[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            case 1: text.erase(at, 1 + rng() % 8); break;
            case 2: text.insert(at, 1, alphabet[rng() % (sizeof(alphabet) - 1)]); break;
            // Copies up to 23 characters from elsewhere in the text, which can produce repeated
            // keys or nested pieces.
            case 3: text.insert(at, text.substr(rng() % text.size(), rng() % 24)); break;
            }
        }
        AnnounceInfo info;
        if (!parse(text, &info)) continue;
        ++accepted;
        char device[37], name[512], rebuilt[8193];
        uuid_format_text(info.device_id, device);
        // The formatter takes UTF-8 while the record holds UTF-16. The returned count includes the
        // terminator, so an empty name still gives more than 0.
        ASSERT_GT(utf16_to_utf8_lenient(info.display_name, name, sizeof(name)), 0u);
        ASSERT_EQ(discovery_format_announce(device, name, info.tcp_port, info.key_fingerprint, info.process_nonce,
                                            info.sequence, rebuilt, sizeof(rebuilt)),
                  1)
            << text;
        AnnounceInfo again;
        ASSERT_EQ(discovery_parse_announce(rebuilt, strlen(rebuilt), &again), 1) << rebuilt;
        // our own announces always say "windows"; every other field must come back unchanged
        ASSERT_STREQ(again.platform, "windows");
        memcpy(again.platform, info.platform, sizeof(again.platform));
        EXPECT_TRUE(same(info, again)) << text;
    }
    // the damage leaves some announces valid (for example a changed digit), so the oracle runs
    EXPECT_GT(accepted, 0);
}

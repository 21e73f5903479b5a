/*
 * Checks the readers that pull single top-level values out of a message's JSON text. A table runs
 * the type, flag and number readers over the same text, showing which faults spoil the whole
 * message and which spoil one value. Separate tests cover string decoding and capacity, numbers
 * carried as strings, key presence and the limit on tokens.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/wire_json.h"

namespace {

// What each reader gives for one message text.
struct ReaderCase {
    const char *label;
    const char *json;
    int type_ok;          // wire_json_get_type
    const char *type;     // its value when read
    // An absent flag is a successful read of 0, so this is 0 only when the key is repeated, its
    // value is unsuitable or the text is unreadable.
    int flag_ok;          // wire_json_get_flag("f")
    uint32_t flag;
    // Unlike a flag, an absent number is a failed read, so a caller can tell it from a real 0.
    int u64_ok;           // wire_json_get_u64("n")
    uint64_t n;
};

// Broken syntax makes all three readers fail, even for keys that are fine: 007 under "n" also
// loses the type. A well-formed but unsuitable value fails only its own reader: with "n":1.5 the
// type still reads as "A" and the absent flag as 0. Spaces are accepted inside the object but not
// before or after it.
const ReaderCase k_cases[] = {
    {"plain", R"({"type":"PING","f":1,"n":42})", 1, "PING", 1, 1, 1, 42},
    {"absent flag and number", R"({"type":"PING"})", 1, "PING", 1, 0, 0, 0},
    {"nested keys do not count", R"({"type":"A","x":{"type":"B","n":5,"f":1}})", 1, "A", 1, 0, 0, 0},
    {"repeated type", R"({"type":"A","type":"A"})", 0, "", 1, 0, 0, 0},
    {"repeated flag", R"({"type":"A","f":1,"f":1})", 1, "A", 0, 0, 0, 0},
    {"flag true", R"({"type":"A","f":true})", 1, "A", 0, 0, 0, 0},
    {"flag 2", R"({"type":"A","f":2})", 1, "A", 0, 0, 0, 0},
    {"flag as string", R"({"type":"A","f":"1"})", 1, "A", 0, 0, 0, 0},
    {"leading zero", R"({"type":"A","n":007})", 0, "", 0, 0, 0, 0},
    {"zero", R"({"type":"A","n":0})", 1, "A", 1, 0, 1, 0},
    {"negative", R"({"type":"A","n":-1})", 1, "A", 1, 0, 0, 0},
    {"fraction", R"({"type":"A","n":1.5})", 1, "A", 1, 0, 0, 0},
    {"exponent", R"({"type":"A","n":1e3})", 1, "A", 1, 0, 0, 0},
    {"largest u64", R"({"type":"A","n":18446744073709551615})", 1, "A", 1, 0, 1, 18446744073709551615ULL},
    {"u64 overflow", R"({"type":"A","n":18446744073709551616})", 1, "A", 1, 0, 0, 0},
    {"number as string", R"({"type":"A","n":"5"})", 1, "A", 1, 0, 0, 0},
    {"type as number", R"({"type":5})", 0, "", 1, 0, 0, 0},
    {"space before", R"( {"type":"A"})", 0, "", 0, 0, 0, 0},
    {"space after", R"({"type":"A"} )", 0, "", 0, 0, 0, 0},
    {"inner spaces are fine", R"({ "type" : "A" , "n" : 3 })", 1, "A", 1, 0, 1, 3},
    {"key without value", R"({"type"})", 0, "", 0, 0, 0, 0},
    {"trailing key without value", R"({"a":1,"type"})", 0, "", 0, 0, 0, 0},
    {"trailing comma", R"({"type":"A",})", 0, "", 0, 0, 0, 0},
    {"leading comma", R"({,"type":"A"})", 0, "", 0, 0, 0, 0},
    {"missing comma", R"({"type":"A" "n":1})", 0, "", 0, 0, 0, 0},
    {"bad literal", R"({"type":"A","f":tru})", 0, "", 0, 0, 0, 0},
    {"bad number", R"({"type":"A","n":1.})", 0, "", 0, 0, 0, 0},
    {"minus alone", R"({"type":"A","n":-})", 0, "", 0, 0, 0, 0},
    {"two values", R"({"type":"A"}{"type":"B"})", 0, "", 0, 0, 0, 0},
    {"array root", R"(["type","A"])", 0, "", 0, 0, 0, 0},
    {"unterminated", R"({"type":"A")", 0, "", 0, 0, 0, 0},
    {"control char in string", "{\"type\":\"A\x01\"}", 0, "", 0, 0, 0, 0},
    {"empty", "", 0, "", 0, 0, 0, 0},
};

}  // namespace

TEST(WireJson, ReaderTable)
{
    for (const ReaderCase &c : k_cases) {
        SCOPED_TRACE(c.label);
        char type[32];
        EXPECT_EQ(wire_json_get_type(c.json, type, sizeof(type)), c.type_ok);
        if (c.type_ok) {
            EXPECT_STREQ(type, c.type);
        }
        // No row expects 99 here or for n below, so a reader that reports success without storing
        // a value is caught.
        uint32_t flag = 99;
        EXPECT_EQ(wire_json_get_flag(c.json, "f", &flag), c.flag_ok);
        if (c.flag_ok) {
            EXPECT_EQ(flag, c.flag);
        }
        uint64_t n = 99;
        EXPECT_EQ(wire_json_get_u64(c.json, "n", &n), c.u64_ok);
        if (c.u64_ok) {
            EXPECT_EQ(n, c.n);
        }
    }
}

TEST(WireJson, StringEscapesAndCapacity)
{
    char out[16];
    // The raw string holds JSON escapes for a slash, a quote, a backslash and a newline, which
    // decode to the eight characters compared below.
    EXPECT_EQ(wire_json_get_string(R"({"s":"a\/b\"c\\d\n"})", "s", out, sizeof(out)), 1);
    EXPECT_STREQ(out, "a/b\"c\\d\n");
    // Unicode escapes and \b are valid JSON, yet this reader refuses them rather than decoding
    // them.
    EXPECT_EQ(wire_json_get_string(R"({"s":"\u0041"})", "s", out, sizeof(out)), 0);
    EXPECT_EQ(wire_json_get_string(R"({"s":"\b"})", "s", out, sizeof(out)), 0);
    EXPECT_EQ(wire_json_get_string(R"({"s":""})", "s", out, sizeof(out)), 1);
    EXPECT_STREQ(out, "");
    // capacity - 1 characters fit, one more does not
    EXPECT_EQ(wire_json_get_string(R"({"s":"0123456789abcde"})", "s", out, 16), 1);
    EXPECT_EQ(wire_json_get_string(R"({"s":"0123456789abcdef"})", "s", out, 16), 0);
    // A value of another type and a missing key both fail, whereas an empty string above is a
    // successful read.
    EXPECT_EQ(wire_json_get_string(R"({"s":1})", "s", out, sizeof(out)), 0);
    EXPECT_EQ(wire_json_get_string(R"({"t":"x"})", "s", out, sizeof(out)), 0);
}

TEST(WireJson, U64StringsAndHasKey)
{
    uint64_t v = 0;
    EXPECT_EQ(wire_json_get_u64_string(R"({"size":"1048576"})", "size", &v), 1);
    EXPECT_EQ(v, 1048576u);
    EXPECT_EQ(wire_json_get_u64_string(R"({"size":"0"})", "size", &v), 1);
    EXPECT_EQ(v, 0u);
    // The quoted form must be plain decimal digits without sign, space or leading zero, and must
    // fit in 64 bits. The bare 5 is refused here just as wire_json_get_u64 refuses "5", so the two
    // readers are not interchangeable.
    const char *bad[] = {R"({"size":"007"})", R"({"size":""})", R"({"size":"+5"})", R"({"size":" 5"})",
                         R"({"size":"-5"})", R"({"size":5})", R"({"size":"18446744073709551616"})",
                         R"({"size":"1","size":"1"})"};
    for (const char *json : bad) {
        SCOPED_TRACE(json);
        EXPECT_EQ(wire_json_get_u64_string(json, "size", &v), 0);
    }
    // Only top-level keys count. Because unreadable text answers 1, a result of 0 means both that
    // the text was readable and that the key is absent.
    EXPECT_EQ(wire_json_has_key(R"({"text":"x"})", "text"), 1);
    EXPECT_EQ(wire_json_has_key(R"({"a":{"text":"x"}})", "text"), 0);
    EXPECT_EQ(wire_json_has_key(R"({"a":1,})", "text"), 1);  // unreadable counts as present
}

TEST(WireJson, TokenLimit)
{
    std::string json = "{\"type\":\"A\"";
    // The object is one token and each pair adds two, so "type" and these 126 keys make 127 pairs.
    for (int i = 0; i < 126; ++i) json += ",\"k" + std::to_string(i) + "\":1";
    json += "}";
    char type[32];
    EXPECT_EQ(wire_json_get_type(json.c_str(), type, sizeof(type)), 1);  // 1 + 2 * 127 = 255 tokens
    // Inserting before the closing brace keeps the JSON valid, so the failure below comes from the
    // token count and not from syntax. A flat object like this always has an odd count, which
    // makes 257 the next one after 255.
    json.insert(json.size() - 1, ",\"z\":1");
    EXPECT_EQ(wire_json_get_type(json.c_str(), type, sizeof(type)), 0);  // 257 tokens
}

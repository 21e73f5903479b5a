// The strict wire readers against an independent parser: a value a reader hands out must be the
// one root value of that key, with the same text or number. The first byte picks the key (each
// reader tokenizes the whole text again: all ten keys in every run made 50 readings of up to
// 16 KiB and ran under 2,000 times a second); the rest is the JSON text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_other_json.h"

#include "app/utf8_validate.h"
#include "net/json_syntax.h"
#include "net/wire_frame.h"
#include "net/wire_json.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

const char *const k_keys[] = {"type", "magic", "device_id", "display_name", "sequence", "tcp_port",
                              "text", "store_open", "id", ""};

// How often the key occurs at the root; the other parser keeps only one of repeated keys.
int root_key_count(const char *json, const char *name)
{
    jsmntok_t tokens[WIRE_JSON_TOKENS];
    int count = wire_json_tokenize(json, strlen(json), tokens);
    int n = 0;
    for (int i = 1; i < count; ++i)
        if (tokens[i].parent == 0 && wire_json_key_equals(json, &tokens[i], name)) ++n;
    return n;
}

// The readers match keys as written and the other parser after unescaping: the two agree only
// on texts whose root keys have no escapes. 0 when the text does not tokenize.
int root_keys_plain(const char *json, size_t *key_count)
{
    jsmntok_t tokens[WIRE_JSON_TOKENS];
    int count = wire_json_tokenize(json, strlen(json), tokens);
    *key_count = 0;
    if (count == 0) return 0;
    for (int i = 1; i < count; ++i) {
        if (tokens[i].parent != 0) continue;
        ++*key_count;
        if (memchr(json + tokens[i].start, '\\', (size_t)(tokens[i].end - tokens[i].start)) != nullptr) return 0;
    }
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 > WIRE_JSON_MAX) return 0;
    const char *key = k_keys[data[0] % (sizeof(k_keys) / sizeof(k_keys[0]))];
    std::string json((const char *)data + 1, size - 1);  // the readers take NUL-terminated text
    const char *text = json.c_str();
    size_t length = strlen(text);
    int syntax_ok = json_syntax_is_object(text, length);
    uint32_t units = 0;
    int visible = 0;
    bool comparable = syntax_ok && utf8_check_strict(text, length, &units, &visible);
    nlohmann::json other;
    if (comparable) {
        bool judged = true;
        other = other_parse(text, length, &judged);
        if (judged) FUZZ_CHECK(other.is_object());
        comparable = judged;
    }
    size_t key_count = 0;
    int tokenized = comparable && root_keys_plain(text, &key_count);
    // repeated root keys: the other parser keeps one, the readers refuse the key
    bool distinct = tokenized && key_count == other.size();
    comparable = tokenized && distinct;
    {
        char buffer[256];
        memset(buffer, 'x', sizeof(buffer));
        int got = wire_json_get_string(text, key, buffer, sizeof(buffer));
        FUZZ_CHECK(memchr(buffer, 0, sizeof(buffer)) != nullptr);
        if (!got) FUZZ_CHECK(buffer[0] == 0);
        // no reader hands out a value from a text the syntax check refuses
        if (got) FUZZ_CHECK(syntax_ok);
        if (got && comparable) {
            FUZZ_CHECK(root_key_count(text, key) == 1);
            FUZZ_CHECK(other.contains(key) && other[key].is_string());
            FUZZ_CHECK(other[key].get<std::string>() == std::string(buffer));
        }
        uint64_t number = 0;
        got = wire_json_get_u64(text, key, &number);
        if (got) FUZZ_CHECK(syntax_ok);
        if (got && comparable) {
            FUZZ_CHECK(other[key].is_number_unsigned());
            FUZZ_CHECK(other[key].get<uint64_t>() == number);
        }
        uint32_t flag = 7;
        got = wire_json_get_flag(text, key, &flag);
        if (got) {
            FUZZ_CHECK(flag == 0 || flag == 1);
            FUZZ_CHECK(syntax_ok);
            if (comparable && flag == 1) FUZZ_CHECK(other[key].is_number_unsigned() && other[key].get<uint64_t>() == 1);
            if (comparable && flag == 0 && other.contains(key))
                FUZZ_CHECK(other[key].is_number_unsigned() && other[key].get<uint64_t>() == 0);
        }
        got = wire_json_get_u64_string(text, key, &number);
        if (got) FUZZ_CHECK(syntax_ok);
        if (got && comparable) FUZZ_CHECK(other[key].is_string() && std::to_string(number) == other[key].get<std::string>());
        int has = wire_json_has_key(text, key);
        if (comparable) FUZZ_CHECK((has != 0) == other.contains(key));
    }
    return 0;
}

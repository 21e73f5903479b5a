/*
 * Validates a received message's JSON in full, then reads single root values from it. The getters
 * reach their value through find_root_value, which tokenizes the text afresh on each call, so
 * nothing is kept between reads and their order is free. Values are returned only after the root
 * object and the key's uniqueness have been checked. The getters return 0 on failure, whereas
 * wire_json_has_key answers 1 for a text it can't read.
 */
#include "net/wire_json.h"

#include <string.h>

#include "net/json_syntax.h"

int wire_json_tokenize(const char *text, size_t length, jsmntok_t tokens[WIRE_JSON_TOKENS])
{
    if (text == nullptr || length == 0 || !json_syntax_is_object(text, length)) return 0;
    jsmn_parser parser;
    jsmn_init(&parser);
    int count = jsmn_parse(&parser, text, length, tokens, WIRE_JSON_TOKENS);
    if (count < 1) return 0;
    // The root object must span the whole text, so even a space before or after it is refused.
    // More than 256 tokens make jsmn return a negative count, already refused above.
    if (tokens[0].type != JSMN_OBJECT || tokens[0].start != 0 || (size_t)tokens[0].end != length) return 0;
    return count;
}

int wire_json_key_equals(const char *text, const jsmntok_t *token, const char *name)
{
    if (token->type != JSMN_STRING) return 0;
    size_t len = strlen(name);
    return (size_t)(token->end - token->start) == len && memcmp(text + token->start, name, len) == 0;
}

namespace {

// The value token of the one root key equal to `name`: its index, 0 when the key is absent,
// -1 when the text is invalid, the key repeats or its value is missing.
int find_root_value(const char *json, const char *name, jsmntok_t *tokens, int *count_out)
{
    if (json == nullptr || name == nullptr) return -1;
    int count = wire_json_tokenize(json, strlen(json), tokens);
    if (count_out) *count_out = count;
    if (count == 0) return -1;
    int found = 0;
    // A root key has parent 0 and its value has the key as parent. In {"a":{"b":1}} the token b
    // has parent 2, the inner object, so a search for b finds nothing. The loop goes on after a
    // match to catch a repeated key.
    for (int i = 1; i < count; ++i) {
        if (tokens[i].parent != 0 || !wire_json_key_equals(json, &tokens[i], name)) continue;
        if (found) return -1;
        if (i + 1 >= count || tokens[i + 1].parent != i) return -1;
        found = i + 1;
    }
    return found;
}

// With 1844674407370955161 read so far, a last digit 5 gives the largest uint64_t, while 6 is
// refused. A lone 0 passes, 07 doesn't, and a sign, point or exponent fails as a non-digit.
int digits_to_u64(const char *text, size_t len, uint64_t *out)
{
    if (len == 0 || len > 31) return 0;
    if (len > 1 && text[0] == '0') return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < len; ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        uint64_t digit = (uint64_t)(text[i] - '0');
        // values beyond 2^64 - 1 are refused rather than saturated
        if (value > (UINT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    *out = value;
    return 1;
}

}  // namespace

int wire_json_has_key(const char *json, const char *name)
{
    jsmntok_t tokens[WIRE_JSON_TOKENS];
    // Unreadable input counts as having the key, so a 0 from here means the text was valid and the
    // key absent.
    if (json == nullptr || name == nullptr) return 1;
    int count = wire_json_tokenize(json, strlen(json), tokens);
    if (count == 0) return 1;
    for (int i = 1; i < count; ++i) {
        if (tokens[i].parent == 0 && wire_json_key_equals(json, &tokens[i], name)) return 1;
    }
    return 0;
}

int wire_json_get_string(const char *json, const char *name, char *buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0) return 0;
    buffer[0] = '\0';
    jsmntok_t tokens[WIRE_JSON_TOKENS];
    int value = find_root_value(json, name, tokens, nullptr);
    if (value <= 0 || tokens[value].type != JSMN_STRING) return 0;
    size_t out = 0;
    for (int i = tokens[value].start; i < tokens[value].end; ++i) {
        char ch = json[i];
        if (ch == '\\') {
            if (i + 1 >= tokens[value].end) return 0;
            char esc = json[++i];
            switch (esc) {
            case '"': ch = '"'; break;
            case '/': ch = '/'; break;
            case '\\': ch = '\\'; break;
            case 'n': ch = '\n'; break;
            case 'r': ch = '\r'; break;
            case 't': ch = '\t'; break;
            default: buffer[0] = '\0'; return 0;
            }
        }
        // One byte stays reserved for the NUL: a capacity of 4 holds 3 bytes. A longer value is
        // refused, not cut.
        if (out + 1 >= capacity) {
            buffer[0] = '\0';
            return 0;
        }
        buffer[out++] = ch;
    }
    buffer[out] = '\0';
    return 1;
}

int wire_json_get_type(const char *json, char *buffer, size_t capacity)
{
    return wire_json_get_string(json, "type", buffer, capacity);
}

int wire_json_get_flag(const char *json, const char *name, uint32_t *out)
{
    if (out == nullptr) return 0;
    jsmntok_t tokens[WIRE_JSON_TOKENS];
    int value = find_root_value(json, name, tokens, nullptr);
    if (value < 0) return 0;
    // An absent flag reads as 0 and succeeds; a repeated key or invalid text gave -1 and failed
    // above.
    if (value == 0) {
        *out = 0;
        return 1;
    }
    const jsmntok_t &t = tokens[value];
    if (t.type != JSMN_PRIMITIVE || t.end - t.start != 1) return 0;
    char ch = json[t.start];
    if (ch != '0' && ch != '1') return 0;
    *out = (uint32_t)(ch - '0');
    return 1;
}

int wire_json_get_u64(const char *json, const char *name, uint64_t *out)
{
    if (out == nullptr) return 0;
    jsmntok_t tokens[WIRE_JSON_TOKENS];
    int value = find_root_value(json, name, tokens, nullptr);
    if (value <= 0 || tokens[value].type != JSMN_PRIMITIVE) return 0;
    return digits_to_u64(json + tokens[value].start, (size_t)(tokens[value].end - tokens[value].start), out);
}

int wire_json_get_u64_string(const char *json, const char *name, uint64_t *out)
{
    if (out == nullptr) return 0;
    char text[32];
    if (!wire_json_get_string(json, name, text, sizeof(text))) return 0;
    return digits_to_u64(text, strlen(text), out);
}

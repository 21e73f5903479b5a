/*
 * Checks that a text is exactly one well-formed JSON object, without building values or
 * allocating. A recursive descent moves one shared cursor forward; each parser consumes what it
 * accepts, and the first false ends the whole check, so nothing ever backs up. Meaning is left to
 * others: repeated keys, number ranges and UTF-8 validity are not looked at.
 */
#include "net/json_syntax.h"

namespace {

// Limits the recursion, and so the stack, for deeply nested input. The outer object is level 1, so
// 64 nested containers pass and a 65th fails.
const int k_max_depth = 64;

struct Cursor {
    const char *text;
    size_t length;
    size_t pos;
};

bool at_end(const Cursor &c) { return c.pos >= c.length; }
// The '\0' at the end matches no token, so parsers need no separate end check. It cannot be
// mistaken for input, since json_syntax_is_object refuses texts that contain one.
char peek(const Cursor &c) { return at_end(c) ? '\0' : c.text[c.pos]; }

void skip_space(Cursor &c)
{
    while (!at_end(c)) {
        char ch = c.text[c.pos];
        if (ch != ' ' && ch != '\t' && ch != '\n' && ch != '\r') break;
        ++c.pos;
    }
}

bool is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }
bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool parse_string(Cursor &c)
{
    if (peek(c) != '"') return false;
    ++c.pos;
    while (!at_end(c)) {
        // Unsigned, because UTF-8 bytes from 0x80 up could be negative as plain char and would
        // then fail the control character test below.
        unsigned char ch = (unsigned char)c.text[c.pos++];
        if (ch == '"') return true;
        if (ch < 0x20) return false;
        if (ch == '\\') {
            if (at_end(c)) return false;
            char esc = c.text[c.pos++];
            switch (esc) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
            case 'u':
                // Exactly four hex digits must follow; whether surrogates come in pairs is not
                // checked.
                for (int i = 0; i < 4; ++i) {
                    if (at_end(c) || !is_hex(c.text[c.pos])) return false;
                    ++c.pos;
                }
                break;
            default: return false;
            }
        }
    }
    return false;
}

bool parse_number(Cursor &c)
{
    if (peek(c) == '-') ++c.pos;
    // A leading zero ends the integer part: of "012" only the 0 is consumed, and the caller then
    // rejects the 1. A lone "-", "1." and "1e" fail here for want of a digit.
    if (peek(c) == '0') {
        ++c.pos;
    } else if (is_digit(peek(c))) {
        while (is_digit(peek(c))) ++c.pos;
    } else {
        return false;
    }
    if (peek(c) == '.') {
        ++c.pos;
        if (!is_digit(peek(c))) return false;
        while (is_digit(peek(c))) ++c.pos;
    }
    if (peek(c) == 'e' || peek(c) == 'E') {
        ++c.pos;
        if (peek(c) == '+' || peek(c) == '-') ++c.pos;
        if (!is_digit(peek(c))) return false;
        while (is_digit(peek(c))) ++c.pos;
    }
    return true;
}

// Does not look past the word: for "truex" it succeeds, and the caller fails on the x where a
// comma or bracket is due.
bool parse_literal(Cursor &c, const char *word)
{
    for (const char *w = word; *w; ++w) {
        if (peek(c) != *w) return false;
        ++c.pos;
    }
    return true;
}

bool parse_value(Cursor &c, int depth);

bool parse_object(Cursor &c, int depth)
{
    if (depth > k_max_depth || peek(c) != '{') return false;
    ++c.pos;
    skip_space(c);
    if (peek(c) == '}') {
        ++c.pos;
        return true;
    }
    for (;;) {
        skip_space(c);
        if (!parse_string(c)) return false;
        skip_space(c);
        if (peek(c) != ':') return false;
        ++c.pos;
        skip_space(c);
        if (!parse_value(c, depth + 1)) return false;
        skip_space(c);
        if (peek(c) == ',') {
            // The loop then demands another key, so a trailing comma as in {"a":1,} is rejected.
            ++c.pos;
            continue;
        }
        if (peek(c) == '}') {
            ++c.pos;
            return true;
        }
        return false;
    }
}

bool parse_array(Cursor &c, int depth)
{
    if (depth > k_max_depth || peek(c) != '[') return false;
    ++c.pos;
    skip_space(c);
    if (peek(c) == ']') {
        ++c.pos;
        return true;
    }
    for (;;) {
        skip_space(c);
        if (!parse_value(c, depth + 1)) return false;
        skip_space(c);
        if (peek(c) == ',') {
            // After a trailing comma as in [1,] the bracket reaches parse_number, which refuses
            // it.
            ++c.pos;
            continue;
        }
        if (peek(c) == ']') {
            ++c.pos;
            return true;
        }
        return false;
    }
}

bool parse_value(Cursor &c, int depth)
{
    switch (peek(c)) {
    case '{': return parse_object(c, depth);
    case '[': return parse_array(c, depth);
    case '"': return parse_string(c);
    case 't': return parse_literal(c, "true");
    case 'f': return parse_literal(c, "false");
    case 'n': return parse_literal(c, "null");
    // Takes every other character, including the end of the text; parse_number rejects what does
    // not start a number.
    default: return parse_number(c);
    }
}

}  // namespace

int json_syntax_is_object(const char *text, size_t length)
{
    if (text == nullptr || length == 0) return 0;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '\0') return 0;
    }
    Cursor c = {text, length, 0};
    if (!parse_object(c, 1)) return 0;
    // The object must begin at the first byte and end at the last. For "{} " the cursor stops at 2
    // of 3, so the answer is 0.
    return c.pos == length ? 1 : 0;
}

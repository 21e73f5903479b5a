/*
 * Converts bytes to lower-case hex and back, both as plain digit runs and as dashed UUID text.
 * Both writers share one digit table and both parsers share hex_digit_value, so upper-case digits
 * are rejected in either form. The parsers return 1 or 0 and demand the exact text length before
 * reading digits.
 */
#include "app/hex_uuid.h"

#include <string.h>

static const char k_hex_digits[] = "0123456789abcdef";

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

void hex_encode_lower(const uint8_t *bytes, size_t count, char *out)
{
    for (size_t i = 0; i < count; ++i) {
        // High half first: 0xA7 becomes "a7".
        out[2 * i] = k_hex_digits[bytes[i] >> 4];
        out[2 * i + 1] = k_hex_digits[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
}

int hex_decode_lower(const char *text, uint8_t *out, size_t count)
{
    if (text == NULL || out == NULL) return 0;
    if (strlen(text) != 2 * count) return 0;
    for (size_t i = 0; i < count; ++i) {
        int hi = hex_digit_value(text[2 * i]);
        int lo = hex_digit_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        // Bytes are stored as they are decoded, so a bad digit later on returns 0 with the front
        // of out already changed.
        out[i] = (uint8_t)((hi << 4) | lo);
    }
    return 1;
}

void uuid_format_text(const uint8_t id[16], char out[37])
{
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the ones
        // uuid_parse_text checks.
        if (i == 4 || i == 6 || i == 8 || i == 10) out[pos++] = '-';
        out[pos++] = k_hex_digits[id[i] >> 4];
        out[pos++] = k_hex_digits[id[i] & 0x0F];
    }
    out[pos] = '\0';
}

int uuid_parse_text(const char *text, uint8_t out[16])
{
    if (text == NULL || out == NULL) return 0;
    if (strlen(text) != 36) return 0;
    uint8_t bytes[16];
    size_t n = 0;
    uint8_t any = 0;
    for (size_t pos = 0; pos < 36;) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            if (text[pos] != '-') return 0;
            ++pos;
            continue;
        }
        int hi = hex_digit_value(text[pos]);
        int lo = hex_digit_value(text[pos + 1]);
        if (hi < 0 || lo < 0) return 0;
        // a group boundary cannot fall between the two digits of a byte
        if (pos + 1 == 8 || pos + 1 == 13 || pos + 1 == 18 || pos + 1 == 23) return 0;
        bytes[n] = (uint8_t)((hi << 4) | lo);
        any |= bytes[n];
        ++n;
        pos += 2;
    }
    // The all-zero UUID is refused even though its form is valid.
    if (n != 16 || any == 0) return 0;
    // Copied only after every check, so a failed parse leaves out untouched.
    memcpy(out, bytes, 16);
    return 1;
}

void uuid_set_v4_bits(uint8_t id[16])
{
    // The random low bits survive: 0xFF becomes 0x4F here and 0xBF in byte 8.
    id[6] = (uint8_t)((id[6] & 0x0F) | 0x40);
    id[8] = (uint8_t)((id[8] & 0x3F) | 0x80);
}

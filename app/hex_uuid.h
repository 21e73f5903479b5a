#pragma once
#include <stddef.h>
#include <stdint.h>

// Lower-case hex and UUID text. No platform calls: also built natively.
int hex_digit_value(char c);
void hex_encode_lower(const uint8_t *bytes, size_t count, char *out);   // out: 2*count+1
int hex_decode_lower(const char *text, uint8_t *out, size_t count);
void uuid_format_text(const uint8_t id[16], char out[37]);
int uuid_parse_text(const char *text, uint8_t out[16]);
// Sets the version-4 and RFC 4122 variant bits of 16 random bytes.
void uuid_set_v4_bits(uint8_t id[16]);

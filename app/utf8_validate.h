#pragma once
#include <stddef.h>
#include <stdint.h>

// 1 when the bytes (1 to 1,048,576 of them) are strict UTF-8 without U+0000 and hold at least one
// character that is not white space; the UTF-16 length is returned when asked for. No platform calls.
int text_validate_utf8(const void *bytes, size_t length, uint32_t *utf16_length);
// The same check without the length and blank rules: 1 when strict UTF-8 without U+0000.
int utf8_check_strict(const void *bytes, size_t length, uint32_t *utf16_length, int *has_visible);

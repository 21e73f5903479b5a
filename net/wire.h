#pragma once
// Wire frames and messages.
#include <stddef.h>
#include <stdint.h>

// 1 when the bytes are strict UTF-8 (1 to 1,048,576 bytes, no NUL, no overlong form, surrogate
// or code point above U+10FFFF) and not blank; the UTF-16 length goes to the out value when given.
int text_validate_utf8(const char *bytes, size_t length, uint32_t *out_utf16_length);

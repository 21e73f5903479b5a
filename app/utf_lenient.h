#pragma once
#include <stddef.h>
#include <stdint.h>

// Lenient UTF conversions used where the system lacks the strict flags (Windows XP):
// unpaired surrogates and malformed UTF-8 become U+FFFD. Both convert up to and including the
// terminating NUL and return the units written (NUL included), or 0 when the output is too small.
// No platform calls.
size_t utf16_to_utf8_lenient(const uint16_t *text, char *out, size_t capacity);
size_t utf8_to_utf16_lenient(const char *text, uint16_t *out, size_t capacity);

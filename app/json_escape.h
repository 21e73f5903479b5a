#pragma once
#include <stddef.h>

// Copies UTF-8 text for use inside a JSON string; fails on control bytes JSON cannot carry
// and when the output (with its NUL) does not fit. No platform calls.
int json_escape_string(const char *text, char *out, size_t capacity);

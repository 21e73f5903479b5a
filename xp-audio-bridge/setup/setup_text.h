// Output lines, and the small string helpers of the tool (no locale, no allocation).
#pragma once
#include <windows.h>

#define SETUP_PATH_CHARS 260

void setup_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void setup_print_failure(const char *stage, DWORD win32_error);
void setup_print_usage();

// A UTF-16 string as UTF-8, for %s fields (the only %ls values are validated ASCII names).
const char *setup_narrow(const wchar_t *text);

size_t setup_wlen(const wchar_t *text);
// Copies `a` then `b` into `out` when the whole fits below `capacity` characters.
bool setup_wjoin(wchar_t *out, size_t capacity, const wchar_t *a, const wchar_t *b);
// A-Z and a-z compared without case; every other character exactly.
bool setup_equal_nocase(const wchar_t *a, const wchar_t *b);

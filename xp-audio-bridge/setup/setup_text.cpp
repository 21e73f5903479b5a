/*
 * Formats the tool's output lines and handles wide strings in fixed buffers. Results and failures
 * go through setup_printf to standard write_out, while the usage text goes to write_err.
 */
#include "setup_text.h"

#include <stdarg.h>
#include <stdio.h>

#include "setup_os.h"

void setup_printf(const char *format, ...)
{
    // vsnprintf cuts a longer line at 1023 bytes plus the null, which can lose its final newline.
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    os().write_out(line);
}

void setup_print_failure(const char *stage, DWORD win32_error)
{
    setup_printf("stage=%s result=failed win32_error=%lu\n", stage, (unsigned long)win32_error);
}

void setup_print_usage()
{
    os().write_err("Usage: quorvesti-xp-audio-setup status | install <full INF path> --lab-test | "
                   "remove --lab-test | cleanup <oemNN.inf> --lab-test\n");
}

const char *setup_narrow(const wchar_t *text)
{
    // Shared by all calls: the next call overwrites the result, so one setup_printf cannot take
    // two of them.
    static char out[4 * SETUP_PATH_CHARS];
    size_t n = 0;
    // Leaves room for a three-byte sequence and the null, so long text is cut between characters.
    for (; *text && n + 4 < sizeof out; ++text) {
        unsigned c = *text;
        if (c >= 0xD800 && c <= 0xDFFF) c = '?';  // names never hold surrogates
        if (c < 0x80) {
            out[n++] = (char)c;
        } else if (c < 0x800) {
            out[n++] = (char)(0xC0 | (c >> 6));
            out[n++] = (char)(0x80 | (c & 0x3F));
        } else {
            // U+97F3 becomes E9 9F B3.
            out[n++] = (char)(0xE0 | (c >> 12));
            out[n++] = (char)(0x80 | ((c >> 6) & 0x3F));
            out[n++] = (char)(0x80 | (c & 0x3F));
        }
    }
    out[n] = 0;
    return out;
}

size_t setup_wlen(const wchar_t *text)
{
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}

bool setup_wjoin(wchar_t *out, size_t capacity, const wchar_t *a, const wchar_t *b)
{
    size_t la = setup_wlen(a), lb = setup_wlen(b);
    // The null needs a place: with capacity 260, 259 characters fit and 260 are refused, leaving
    // out untouched.
    if (la + lb >= capacity) return false;
    for (size_t i = 0; i < la; ++i) out[i] = a[i];
    for (size_t i = 0; i < lb; ++i) out[la + i] = b[i];
    out[la + lb] = 0;
    return true;
}

static wchar_t fold(wchar_t c) { return c >= L'A' && c <= L'Z' ? (wchar_t)(c - L'A' + L'a') : c; }

bool setup_equal_nocase(const wchar_t *a, const wchar_t *b)
{
    for (;; ++a, ++b) {
        if (fold(*a) != fold(*b)) return false;
        // Both characters matched, so a null here ends both strings.
        if (!*a) return true;
    }
}

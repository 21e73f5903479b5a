/*
 * Escapes text byte by byte into a bounded buffer; bytes from 0x20 up, UTF-8 sequences included,
 * pass unchanged except the quote and the backslash. After a failure out may hold an unterminated
 * part.
 */
#include "app/json_escape.h"

int json_escape_string(const char *text, char *out, size_t capacity)
{
    if (text == NULL || out == NULL || capacity == 0) return 0;
    size_t pos = 0;
    for (const unsigned char *p = (const unsigned char *)text; *p; ++p) {
        char esc = 0;
        switch (*p) {
        case '\t': esc = 't'; break;
        case '\n': esc = 'n'; break;
        case '\r': esc = 'r'; break;
        case '"': esc = '"'; break;
        case '\\': esc = '\\'; break;
        default:
            if (*p < 0x20) return 0;
        }
        size_t need = esc ? 2 : 1;
        // The extra 1 reserves the NUL: an escaped quote at position 0 needs a capacity of 3.
        if (pos + need + 1 > capacity) return 0;
        if (esc) {
            out[pos++] = '\\';
            out[pos++] = esc;
        } else {
            out[pos++] = (char)*p;
        }
    }
    out[pos] = '\0';
    return 1;
}

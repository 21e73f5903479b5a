/*
 * Converts NUL-terminated text between UTF-16 and UTF-8, one code point at a time, putting U+FFFD
 * where the input is malformed. Each loop decodes a code point, writes it only if all its units
 * fit, and stops after the terminator itself has been written. The two directions share no state,
 * and the UTF-8 side writes through one encoder that advances the output position.
 */
#include "app/utf_lenient.h"

// Returns 0 with nothing written when the whole sequence does not fit, so no character is cut in
// half. U+20AC takes the three-byte branch and becomes E2 82 AC.
static int put_utf8(uint32_t cp, char *out, size_t capacity, size_t *pos)
{
    unsigned char buf[4];
    size_t n;
    if (cp < 0x80) {
        buf[0] = (unsigned char)cp;
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = (unsigned char)(0xC0 | (cp >> 6));
        buf[1] = (unsigned char)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = (unsigned char)(0xE0 | (cp >> 12));
        buf[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = (unsigned char)(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = (unsigned char)(0xF0 | (cp >> 18));
        buf[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = (unsigned char)(0x80 | (cp & 0x3F));
        n = 4;
    }
    if (*pos + n > capacity) return 0;
    for (size_t i = 0; i < n; ++i) out[(*pos)++] = (char)buf[i];
    return 1;
}

size_t utf16_to_utf8_lenient(const uint16_t *text, char *out, size_t capacity)
{
    size_t pos = 0;
    for (size_t i = 0;; ++i) {
        uint32_t u = text[i];
        uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
            // Reading one unit ahead stays inside the text: u is not the NUL, so the next unit is
            // at worst the terminator.
            uint32_t next = text[i + 1];
            if (next >= 0xDC00 && next <= 0xDFFF) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            } else {
                cp = 0xFFFD;
            }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (!put_utf8(cp, out, capacity, &pos)) return 0;
        if (u == 0) return pos;
    }
}

size_t utf8_to_utf16_lenient(const char *text, uint16_t *out, size_t capacity)
{
    const unsigned char *p = (const unsigned char *)text;
    size_t pos = 0;
    for (size_t i = 0;;) {
        uint32_t c = p[i];
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            size_t need = 0;
            uint32_t min = 0;
            // Stray continuation bytes, C0, C1 and F5 to FF match no branch and leave need at 0,
            // which is rejected below.
            if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; min = 0x80; }
            else if (c >= 0xE0 && c <= 0xEF) { need = 2; cp = c & 0x0F; min = 0x800; }
            else if (c >= 0xF0 && c <= 0xF4) { need = 3; cp = c & 0x07; min = 0x10000; }
            size_t k = 0;
            for (; k < need; ++k) {
                uint32_t b = p[i + 1 + k];
                // The terminating NUL fails this test too, so a sequence cut off by the end of the
                // text is never read past it.
                if ((b & 0xC0) != 0x80) break;
                cp = (cp << 6) | (b & 0x3F);
            }
            // min rejects overlong forms: E0 80 80 decodes to 0, below 0x800. ED A0 80 decodes to
            // the surrogate D800, and F4 90 80 80 to 0x110000, above the last code point.
            if (need == 0 || k < need || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                // one replacement for the lead byte; what follows is read again on its own
                cp = 0xFFFD;
                len = 1;
            } else {
                len = 1 + need;
            }
        }
        if (cp >= 0x10000) {
            // Both halves of a pair must fit, or neither is written.
            if (pos + 2 > capacity) return 0;
            cp -= 0x10000;
            out[pos++] = (uint16_t)(0xD800 + (cp >> 10));
            out[pos++] = (uint16_t)(0xDC00 + (cp & 0x3FF));
        } else {
            if (pos + 1 > capacity) return 0;
            out[pos++] = (uint16_t)cp;
        }
        if (c == 0) return pos;
        i += len;
    }
}

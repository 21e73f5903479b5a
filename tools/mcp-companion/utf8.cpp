/*
 * Checks whether a byte string is well-formed UTF-8 by decoding it sequence by sequence and
 * stopping at the first bad one; empty text passes.
 */
#include "tools/mcp-companion/agent_pipe_client.h"

bool companion_utf8_valid(const std::string& text)
{
    const unsigned char* p = (const unsigned char*)text.data();
    size_t n = text.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        size_t len;
        unsigned min, cp;
        if (c < 0x80) { i++; continue; }
        // min is the smallest code point that needs this length, so C0 80, which decodes to 0,
        // fails at the range test below.
        if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; cp = c & 0x07; }
        else return false;
        if (n - i < len) return false;
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

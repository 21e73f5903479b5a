// Test doubles for what the store calls of modules not in this build yet, so the store's own
// code can be tested now. The program links "not available" stubs in their place; once the wire
// codec, the peer directory and the random source land, these tests should link the real ones.
#include <string.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "net/peer_directory.h"
#include "net/wire.h"

// Strict UTF-8 by the published rule: 1 to 1,048,576 bytes, shortest forms, no surrogates, nothing
// above U+10FFFF, no U+0000, and at least one character that is not white space.
int text_validate_utf8(const char *text, size_t length, uint32_t *out_utf16_length)
{
    if (out_utf16_length) *out_utf16_length = 0;
    if (text == NULL || length < 1 || length > 1048576) return 0;
    const unsigned char *p = (const unsigned char *)text;
    uint32_t units = 0;
    int visible = 0;
    size_t i = 0;
    while (i < length) {
        unsigned c = p[i];
        uint32_t cp;
        size_t n;
        if (c < 0x80) cp = c, n = 1;
        else if (c >= 0xC2 && c <= 0xDF) cp = c & 0x1F, n = 2;
        else if (c >= 0xE0 && c <= 0xEF) cp = c & 0x0F, n = 3;
        else if (c >= 0xF0 && c <= 0xF4) cp = c & 0x07, n = 4;
        else return 0;
        if (i + n > length) return 0;
        for (size_t k = 1; k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ||
            cp == 0)
            return 0;
        int blank = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                    (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                    cp == 0x205F || cp == 0x3000;
        if (!blank) visible = 1;
        units += cp > 0xFFFF ? 2 : 1;
        i += n;
    }
    if (!visible) return 0;
    if (out_utf16_length) *out_utf16_length = units;
    return 1;
}

int directory_find_by_device(AppState *app, const uint8_t device_id[16])
{
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        if (app->peers[i].in_use && memcmp(app->peers[i].device_id, device_id, 16) == 0) return i;
    }
    return -1;
}

// Distinct version-4 ids from a counter; the tests need distinct ids, not secret ones.
int uuid_generate_v4(AppState *, uint8_t out[16])
{
    static volatile LONG counter;
    LONG n = InterlockedIncrement(&counter);
    memset(out, 0xA5, 16);
    memcpy(out, &n, sizeof(n));
    uuid_set_v4_bits(out);
    return 1;
}

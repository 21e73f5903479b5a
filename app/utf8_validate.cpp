/*
 * Decodes UTF-8 by hand, refusing malformed input and counting the UTF-16 units the text would
 * take. The strict check does the decoding; text_validate_utf8 adds a length limit and asks for at
 * least one character that is not blank.
 */
#include "app/utf8_validate.h"

static int is_blank(uint32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

int text_validate_utf8(const void *bytes, size_t length, uint32_t *utf16_length)
{
    if (bytes == nullptr || length == 0 || length > 0x100000) return 0;
    int visible = 0;
    uint32_t units = 0;
    // Three spaces are valid UTF-8 but are refused here, since nothing in them is visible.
    if (!utf8_check_strict(bytes, length, &units, &visible) || !visible) return 0;
    if (utf16_length) *utf16_length = units;
    return 1;
}

int utf8_check_strict(const void *bytes, size_t length, uint32_t *utf16_length, int *has_visible)
{
    // Empty input passes with 0 units and nothing visible, even with a null pointer.
    if (bytes == nullptr && length > 0) return 0;
    const unsigned char *p = (const unsigned char *)bytes;
    uint32_t units = 0;
    int visible = 0;
    for (size_t i = 0; i < length;) {
        unsigned char lead = p[i];
        uint32_t cp;
        size_t need;
        uint32_t min;
        if (lead < 0x80) {
            cp = lead;
            need = 0;
            min = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            cp = lead & 0x1F;
            need = 1;
            min = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            cp = lead & 0x0F;
            need = 2;
            min = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            cp = lead & 0x07;
            need = 3;
            min = 0x10000;
        } else {
            return 0;
        }
        // Keeps the loop below within the buffer: a lead byte 0xE2 in last place needs 2 more
        // bytes and has 0.
        if (need > length - i - 1) return 0;
        for (size_t k = 1; k <= need; ++k) {
            unsigned char b = p[i + k];
            if ((b & 0xC0) != 0x80) return 0;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        // The lead byte alone cannot rule these out: E0 80 80 is overlong, ED A0 80 is the
        // surrogate 0xD800 and F4 90 80 80 gives 0x110000. Refusing 0 keeps terminators out of
        // accepted text.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) return 0;
        units += cp >= 0x10000 ? 2 : 1;
        if (!is_blank(cp)) visible = 1;
        i += need + 1;
    }
    if (utf16_length) *utf16_length = units;
    if (has_visible) *has_visible = visible;
    return 1;
}

// Strict UTF-8 against a decoder written from the table of well-formed byte sequences, and
// through the lenient converters: what the strict check accepts converts to UTF-16 and back
// byte for byte.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "app/utf8_validate.h"
#include "app/utf_lenient.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// The rows of the well-formed sequences: the second byte's range depends on the first.
bool reference_check(const uint8_t *p, size_t n, uint32_t *units, bool *visible)
{
    *units = 0;
    *visible = false;
    size_t i = 0;
    while (i < n) {
        uint8_t b0 = p[i];
        size_t len;
        uint8_t lo = 0x80, hi = 0xBF;
        if (b0 == 0) return false;
        if (b0 <= 0x7F) len = 1;
        else if (in(b0, 0xC2, 0xDF)) len = 2;
        else if (b0 == 0xE0) { len = 3; lo = 0xA0; }
        else if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF)) len = 3;
        else if (b0 == 0xED) { len = 3; hi = 0x9F; }
        else if (b0 == 0xF0) { len = 4; lo = 0x90; }
        else if (in(b0, 0xF1, 0xF3)) len = 4;
        else if (b0 == 0xF4) { len = 4; hi = 0x8F; }
        else return false;
        if (n - i < len) return false;
        if (len > 1 && !in(p[i + 1], lo, hi)) return false;
        for (size_t k = 2; k < len; ++k)
            if (!in(p[i + k], 0x80, 0xBF)) return false;
        uint32_t cp = len == 1 ? b0 : len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        bool blank = (cp >= 9 && cp <= 13) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                     (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                     cp == 0x205F || cp == 0x3000;
        if (!blank) *visible = true;
        *units += len == 4 ? 2 : 1;
        i += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint32_t units = 0xFFFFFFFFu;
    int visible = -1;
    int strict = utf8_check_strict(data, size, &units, &visible);
    uint32_t ref_units = 0;
    bool ref_visible = false;
    bool ref = reference_check(data, size, &ref_units, &ref_visible);
    FUZZ_CHECK((strict != 0) == ref);
    if (strict) {
        FUZZ_CHECK(units == ref_units);
        FUZZ_CHECK((visible != 0) == ref_visible);
    }
    uint32_t text_units = 0;
    int text_ok = text_validate_utf8(data, size, &text_units);
    FUZZ_CHECK((text_ok != 0) == (ref && ref_visible && size >= 1 && size <= 0x100000));
    if (text_ok) FUZZ_CHECK(text_units == ref_units);
    if (!strict) return 0;

    // accepted text converts losslessly both ways (no NUL inside, so the converters see it all)
    std::vector<char> utf8(data, data + size);
    utf8.push_back(0);
    std::vector<uint16_t> utf16(units + 1);
    size_t written = utf8_to_utf16_lenient(utf8.data(), utf16.data(), utf16.size());
    FUZZ_CHECK(written == (size_t)units + 1);
    std::vector<char> back(size + 1);
    size_t back_written = utf16_to_utf8_lenient(utf16.data(), back.data(), back.size());
    FUZZ_CHECK(back_written == size + 1);
    FUZZ_CHECK(memcmp(back.data(), data, size) == 0);
    return 0;
}

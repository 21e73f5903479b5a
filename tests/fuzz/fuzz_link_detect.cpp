// Link detection and caret snapping over any UTF-16 text (the input's byte pairs, little-endian).
// Every link listed lies in the text, is found again from its own start, and copies to its URL.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ui/text_layout.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

bool is_high(ui_utf16 u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(ui_utf16 u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Ties three calls together for one range: the prefix match, a repeated search and the URL copy
// must all agree on it.
void check_link(const std::vector<ui_utf16> &text, const LinkRange &range)
{
    uint32_t count = (uint32_t)text.size();
    const ui_utf16 *t = text.data();
    // The start is compared before the subtraction, so count - range.start cannot wrap, as start +
    // length could.
    FUZZ_CHECK(range.length > 0 && range.start < count && range.length <= count - range.start);
    FUZZ_CHECK(range.www_flag == 0 || range.www_flag == 1);
    const char *prefix = range.www_flag ? "www." : nullptr;
    if (!prefix) prefix = links_match_prefix(t + range.start, range.length, "https://") ? "https://" : "http://";
    FUZZ_CHECK(links_match_prefix(t + range.start, range.length, prefix));
    FUZZ_CHECK(range.length > strlen(prefix) || range.www_flag);
    for (uint32_t i = range.start; i < range.start + range.length; ++i) FUZZ_CHECK(t[i] > 0x20 && t[i] != '<' && t[i] != '>');

    LinkRange again;
    FUZZ_CHECK(links_find_next(t, count, range.start, &again) == 1);
    FUZZ_CHECK(again.start == range.start && again.length == range.length && again.www_flag == range.www_flag);

    uint32_t scheme = range.www_flag ? LINK_WWW_SCHEME_UNITS : 0;
    uint32_t need = links_copy_url(t, count, &range, nullptr, 0);
    FUZZ_CHECK(need == scheme + range.length + 1);
    // Four spare units keep the fill value, so a write just past need shows up at url[need].
    std::vector<ui_utf16> url(need + 4, (ui_utf16)0x5A5A);
    FUZZ_CHECK(links_copy_url(t, count, &range, url.data(), need - 1) == need);  // too small: size only
    FUZZ_CHECK(url[0] == 0x5A5A || url[0] == 0);
    FUZZ_CHECK(links_copy_url(t, count, &range, url.data(), need) == need);
    FUZZ_CHECK(url[need - 1] == 0 && url[need] == 0x5A5A);
    if (range.www_flag) FUZZ_CHECK(links_match_prefix(url.data(), need, "https://"));
    FUZZ_CHECK(memcmp(url.data() + scheme, t + range.start, range.length * sizeof(ui_utf16)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 2 * 8192) return 0;
    std::vector<ui_utf16> text(size / 2);
    // Bytes 3D D8 become 0xD83D; an odd last byte is dropped by size / 2.
    for (size_t i = 0; i < text.size(); ++i) text[i] = (ui_utf16)(data[2 * i] | (data[2 * i + 1] << 8));
    uint32_t count = (uint32_t)text.size();
    const ui_utf16 *t = text.data();
    if (count == 0) {
        LinkRange none;
        // data() of an empty vector may be null, so an empty literal stands in for it.
        FUZZ_CHECK(links_find_next(t ? t : u"", 0, 0, &none) == 0);
        return 0;
    }

    uint32_t from = 0, previous_end = 0;
    LinkRange range;
    while (from <= count && links_find_next(t, count, from, &range)) {
        FUZZ_CHECK(range.start >= from && range.start >= previous_end);
        check_link(text, range);
        // check_link has already refused a zero length, so from grows on each pass and the loop
        // ends.
        previous_end = from = range.start + range.length;
    }

    // the caret never rests inside a surrogate pair or CR LF
    for (uint32_t i = 0; i <= count + 1; ++i) {
        for (int forward = 0; forward <= 1; ++forward) {
            uint32_t at = text_snap_caret(t, count, i, forward);
            FUZZ_CHECK(at <= count);
            if (i > count) FUZZ_CHECK(at == count);
            // At 0 or count there is no unit on one side, so only inner positions can split a
            // pair.
            if (at > 0 && at < count) {
                FUZZ_CHECK(!(is_high(t[at - 1]) && is_low(t[at])));
                FUZZ_CHECK(!(t[at - 1] == '\r' && t[at] == '\n'));
            }
            // With text CR LF and i = 1, forward must give 2 and backward 0.
            if (i <= count) FUZZ_CHECK(forward ? at >= i : at <= i);
        }
    }
    return 0;
}

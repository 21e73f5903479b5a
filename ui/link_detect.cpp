// Web links in UTF-16 text: where one starts, where it ends, and the URL it opens.
#include "ui/text_layout.h"

namespace {

// Units after which a scheme or "www." is part of a longer word, path or address.
bool link_joins_previous(uint32_t unit)
{
    return (unit < 0x80 && links_is_ascii_alnum((ui_utf16)unit)) || unit == '.' || unit == '/' ||
           unit == ':' || unit == '@' || unit == '_';
}

bool link_is_stop_unit(uint32_t unit)
{
    if (unit <= 0x20) return true;
    switch (unit) {
    case 0x22: case 0x27: case '<': case '>': case '\\': case 0x7F:
    case 0x2018: case 0x2019: case 0x201C: case 0x201D:
    case 0x3000: case 0x3001: case 0x3002: case 0x3010: case 0x3011:
    case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
        return true;
    default:
        return false;
    }
}

bool link_is_trailing_punctuation(uint32_t unit)
{
    return unit == '!' || unit == ',' || unit == '.' || unit == ':' || unit == ';' || unit == '?';
}

// The opening partner of a closing bracket, or 0.
uint32_t link_opening_partner(uint32_t unit)
{
    if (unit == ')') return '(';
    if (unit == ']') return '[';
    if (unit == '}') return '{';
    return 0;
}

// End of the link whose body is text[body, end): trailing punctuation and unbalanced closing
// brackets dropped. Returns body when nothing is left.
uint32_t link_trim_end(const ui_utf16 *text, uint32_t body, uint32_t end)
{
    while (end > body) {
        uint32_t last = (uint32_t)text[end - 1];
        if (link_is_trailing_punctuation(last)) {
            --end;
            continue;
        }
        uint32_t opening = link_opening_partner(last);
        if (opening == 0) break;
        uint32_t opened = 0, closed = 0;
        for (uint32_t i = body; i < end; ++i) {
            uint32_t unit = (uint32_t)text[i];
            if (unit == opening) ++opened;
            else if (unit == last) ++closed;
        }
        if (opened >= closed) break;
        --end;
    }
    return end;
}

// Whether the candidate at p (body from body, trimmed end) is offered as a link.
bool link_candidate_accepted(const ui_utf16 *text, uint32_t p, uint32_t body, uint32_t end,
                             uint32_t www_flag)
{
    uint32_t first = (uint32_t)text[body];
    bool first_ok = (first < 0x80 && links_is_ascii_alnum((ui_utf16)first)) || first == '[' ||
                    first >= 0x80;
    if (!first_ok) return false;
    if (www_flag && end - p <= 4) return false;
    // A user name before the path is never offered: "https://user@host" can mislead.
    for (uint32_t i = body; i < end; ++i) {
        uint32_t unit = (uint32_t)text[i];
        if (unit == '#' || unit == '/' || unit == '?') break;
        if (unit == '@') return false;
    }
    return true;
}

}  // namespace

bool links_is_ascii_alnum(ui_utf16 unit)
{
    uint32_t c = (uint32_t)unit;
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int links_match_prefix(const ui_utf16 *text, uint32_t count, const char *pattern)
{
    if (!text || !pattern) return 0;
    for (uint32_t i = 0; pattern[i] != 0; ++i) {
        if (i >= count) return 0;
        uint32_t c = (uint32_t)text[i];
        if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
        if (c != (uint32_t)(unsigned char)pattern[i]) return 0;
    }
    return 1;
}

int links_find_next(const ui_utf16 *text, uint32_t count, uint32_t from, LinkRange *out)
{
    if (!text || !out) return 0;
    for (uint32_t p = from; p < count; ++p) {
        if (p > 0 && link_joins_previous((uint32_t)text[p - 1])) continue;
        uint32_t body;
        uint32_t www_flag = 0;
        const ui_utf16 *at = text + p;
        uint32_t rest = count - p;
        if (links_match_prefix(at, rest, "https://")) {
            body = p + 8;
        } else if (links_match_prefix(at, rest, "http://")) {
            body = p + 7;
        } else if (links_match_prefix(at, rest, "www.")) {
            body = p;
            www_flag = 1;
        } else {
            continue;
        }
        if (body >= count) continue;
        uint32_t end = body;
        while (end < count && !link_is_stop_unit((uint32_t)text[end])) ++end;
        end = link_trim_end(text, body, end);
        if (end == body) continue;
        if (!link_candidate_accepted(text, p, body, end, www_flag)) continue;
        out->start = p;
        out->length = end - p;
        out->www_flag = www_flag;
        return 1;
    }
    return 0;
}

uint32_t links_copy_url(const ui_utf16 *text, uint32_t count, const LinkRange *range,
                        ui_utf16 *buffer, uint32_t capacity)
{
    if (!text || !range) return 0;
    if (range->start > count || range->length > count - range->start) return 0;
    // The text may have changed since the range was found: only a range that is still
    // exactly the link at its start is copied.
    LinkRange found;
    if (!links_find_next(text, count, range->start, &found)) return 0;
    if (found.start != range->start || found.length != range->length ||
        found.www_flag != range->www_flag)
        return 0;
    uint64_t prefix = range->www_flag ? LINK_WWW_SCHEME_UNITS : 0;
    uint64_t needed = prefix + (uint64_t)range->length + 1;
    if (needed > 0xFFFFFFFFull) return 0;
    if (!buffer || capacity < needed) return (uint32_t)needed;
    static const char scheme[] = "https://";
    uint32_t w = 0;
    for (uint32_t i = 0; i < prefix; ++i) buffer[w++] = (ui_utf16)scheme[i];
    for (uint32_t i = 0; i < range->length; ++i) buffer[w++] = text[range->start + i];
    buffer[w] = 0;
    return (uint32_t)needed;
}

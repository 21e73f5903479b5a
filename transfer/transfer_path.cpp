// The relative-path validator and the manifest timestamp reader and writer.
#include <string.h>

#include "transfer/transfer_codec.h"

namespace {

// One strict UTF-8 sequence: its code point and length, 0 on a malformed, overlong or
// surrogate sequence.
int utf8_next(const unsigned char *p, size_t left, uint32_t *cp)
{
    if (left == 0) return 0;
    unsigned char c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    int n;
    uint32_t v, min;
    // The high bits of the lead byte give the length, and the remaining bits start the value: 0xC3
    // is 110 00011, so n is 2 and v begins as 3. min is the smallest code point that needs this
    // length. A stray continuation byte such as 0x80 fits no pattern and is refused.
    if ((c & 0xE0) == 0xC0) {
        n = 2; v = c & 0x1F; min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3; v = c & 0x0F; min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4; v = c & 0x07; min = 0x10000;
    } else {
        return 0;
    }
    // Tested before the loop, so a sequence cut off at the end of the text is never read past
    // left.
    if ((size_t)n > left) return 0;
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is
        // U+20AC.
        v = (v << 6) | (p[i] & 0x3F);
    }
    // C0 AF would decode to 0x2F, a slash, but 0x2F is below the two-byte minimum of 0x80, so a
    // separator cannot arrive in a longer spelling.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? (char)(c - 32) : c; }

// Only the stem is folded to upper case, so name must already be upper case.
bool stem_is(const char *stem, size_t length, const char *name)
{
    if (strlen(name) != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (ascii_upper(stem[i]) != name[i]) return false;
    return true;
}

// Whether Windows opens a device for this component. It looks only at the stem before the
// first "." with its trailing spaces dropped, so "CON .txt" is the console as "CON" is, and it
// counts the superscript digits (UTF-8 C2 B9, C2 B2, C2 B3) after COM and LPT.
bool reserved_device(const char *c, size_t length)
{
    size_t stem = 0;
    while (stem < length && c[stem] != '.') ++stem;
    while (stem > 0 && c[stem - 1] == ' ') --stem;
    static const char *const names[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); ++i)
        if (stem_is(c, stem, names[i])) return true;
    // A bare "COM" or "LPT" is an ordinary name; a device needs a digit after it.
    if (stem < 4 || !(stem_is(c, 3, "COM") || stem_is(c, 3, "LPT"))) return false;
    if (stem == 4) return c[3] >= '0' && c[3] <= '9';
    // The stem has at least five bytes here, so c[4] still lies inside the component.
    unsigned char lead = (unsigned char)c[3], tail = (unsigned char)c[4];
    return stem == 5 && lead == 0xC2 && (tail == 0xB9 || tail == 0xB2 || tail == 0xB3);
}

// Rules for one component (bytes between separators).
bool component_ok(const char *c, size_t length)
{
    if (length == 0) return false;
    if (length == 1 && c[0] == '.') return false;
    if (length == 2 && c[0] == '.' && c[1] == '.') return false;
    // Windows drops trailing dots and spaces from a name, so "a." and "a" would reach the same
    // file.
    if (c[length - 1] == '.' || c[length - 1] == ' ') return false;
    return !reserved_device(c, length);
}

bool is_leap(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table.
uint32_t month_days(uint32_t year, uint32_t month)
{
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (month == 2 && is_leap(year)) ? 29u : days[month - 1];
}

// Days from 1601-01-01 to the given date (valid input).
uint64_t days_since_1601(uint32_t year, uint32_t month, uint32_t day)
{
    // A year before 1601 would wrap around in this unsigned subtraction; the parser rejects it
    // first.
    uint64_t y = year - 1601;
    // 1601 opens a 400-year leap cycle, so the divisions count the leap days of the full years
    // passed. For 2001, y is 400 and the sum is 146000 + 100 - 4 + 1 = 146097.
    uint64_t days = y * 365 + y / 4 - y / 100 + y / 400;
    for (uint32_t m = 1; m < month; ++m) days += month_days(year, m);
    return days + day - 1;
}

bool read_digits(const char *text, int count, uint32_t *out)
{
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + (uint32_t)(text[i] - '0');
    }
    *out = v;
    return true;
}

// Ticks are the 100-nanosecond units of a Windows FILETIME.
const uint64_t k_ticks_per_ms = 10000;
const uint64_t k_ticks_per_day = 864000000000ull;

}  // namespace

// Writes the path as UTF-16 with backslashes and returns 1. The capacity counts 16-bit units,
// terminator included. Once the arguments pass, every refusal leaves out as an empty string.
int path_validate_relative(const char *utf8_path, TransferChar16 *out, size_t capacity)
{
    if (utf8_path == nullptr || out == nullptr || capacity == 0) return 0;
    out[0] = 0;
    size_t length = strlen(utf8_path);
    if (length == 0 || length > 1024 || utf8_path[0] == '/') return 0;
    const unsigned char *p = (const unsigned char *)utf8_path;
    size_t units = 0;
    for (size_t i = 0; i < length;) {
        uint32_t cp = 0;
        int n = utf8_next(p + i, length - i, &cp);
        if (n == 0) {
            out[0] = 0;
            return 0;
        }
        // A backslash is refused because slashes become backslashes below, and one inside a name
        // would turn into a separator. The colon would allow drive prefixes and alternate data
        // streams.
        if (cp < 0x20 || cp == ':' || cp == '<' || cp == '>' || cp == '"' || cp == '\\' || cp == '|' ||
            cp == '?' || cp == '*') {
            out[0] = 0;
            return 0;
        }
        size_t need = cp >= 0x10000 ? 2 : 1;
        if (units + need + 1 > capacity) {
            out[0] = 0;
            return 0;
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here, which splits into the surrogates 0xD83D and 0xDE00.
            cp -= 0x10000;
            out[units++] = (TransferChar16)(0xD800 + (cp >> 10));
            out[units++] = (TransferChar16)(0xDC00 + (cp & 0x3FF));
        } else {
            out[units++] = (TransferChar16)(cp == '/' ? '\\' : cp);
        }
        i += (size_t)n;
    }
    out[units] = 0;
    size_t start = 0;
    // Running up to and including length checks the last component too. "a//b" and "a/" both yield
    // an empty component and fail.
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || utf8_path[i] == '/') {
            if (!component_ok(utf8_path + start, i - start)) {
                out[0] = 0;
                return 0;
            }
            start = i + 1;
        }
    }
    return 1;
}

int time_parse_iso8601(const char *text, uint64_t *out_filetime)
{
    if (text == nullptr || out_filetime == nullptr) return 0;
    // The exact length makes every fixed index below readable.
    if (strlen(text) != TRANSFER_TIMESTAMP_LENGTH) return 0;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != '.' || text[23] != 'Z')
        return 0;
    uint32_t year, month, day, hour, minute, second, ms;
    if (!read_digits(text, 4, &year) || !read_digits(text + 5, 2, &month) || !read_digits(text + 8, 2, &day) ||
        !read_digits(text + 11, 2, &hour) || !read_digits(text + 14, 2, &minute) ||
        !read_digits(text + 17, 2, &second) || !read_digits(text + 20, 3, &ms))
        return 0;
    // The month range is tested before month_days uses it as an index. A leap second, written as
    // 60, is refused.
    if (year < 1601 || month < 1 || month > 12 || day < 1 || day > month_days(year, month) || hour > 23 ||
        minute > 59 || second > 59)
        return 0;
    uint64_t ticks = days_since_1601(year, month, day) * k_ticks_per_day;
    ticks += ((uint64_t)hour * 3600 + minute * 60 + second) * 1000 * k_ticks_per_ms;
    ticks += (uint64_t)ms * k_ticks_per_ms;
    *out_filetime = ticks;
    return 1;
}

// Ticks below a millisecond are dropped, so formatting and parsing again can give a slightly
// smaller value.
int time_format_iso8601(uint64_t filetime, char out[25])
{
    if (out == nullptr) return 0;
    out[0] = '\0';
    uint64_t days = filetime / k_ticks_per_day;
    uint64_t rest_ms = (filetime % k_ticks_per_day) / k_ticks_per_ms;
    uint32_t year = 1601;
    // Whole years are taken off until the rest fits in one. Past 9999 the year would need a fifth
    // digit, so the call fails with out empty.
    for (;;) {
        uint32_t in_year = is_leap(year) ? 366u : 365u;
        if (days < in_year) break;
        days -= in_year;
        if (++year > 9999) return 0;
    }
    uint32_t month = 1;
    while (days >= month_days(year, month)) days -= month_days(year, month++);
    uint32_t fields[7] = {year, month, (uint32_t)days + 1, (uint32_t)(rest_ms / 3600000),
                          (uint32_t)(rest_ms / 60000 % 60), (uint32_t)(rest_ms / 1000 % 60),
                          (uint32_t)(rest_ms % 1000)};
    static const int widths[7] = {4, 2, 2, 2, 2, 2, 3};
    static const char after[7] = {'-', '-', 'T', ':', ':', '.', 'Z'};
    int pos = 0;
    for (int f = 0; f < 7; ++f) {
        uint32_t v = fields[f];
        // Digits go in from the right, which pads with zeros: month 7 with width 2 becomes "07".
        for (int d = widths[f] - 1; d >= 0; --d) {
            out[pos + d] = (char)('0' + v % 10);
            v /= 10;
        }
        pos += widths[f];
        out[pos++] = after[f];
    }
    out[pos] = '\0';
    return pos == TRANSFER_TIMESTAMP_LENGTH;
}

#pragma once
// Link detection and text layout of message texts (word wrap, hit test, width).
#include <windows.h>
#include <stdint.h>

struct LinkRange {
    uint32_t start;   // first unit of the link
    uint32_t length;  // units, its "https://", "http://" or "www." included
    uint32_t www;     // 1 when it began with "www." and has no scheme
};

enum {
    TEXT_LAYOUT_MAX_LINES = 514,
    TEXT_LAYOUT_MAX_UNITS = 513,
};

struct TextLayoutLine {
    uint32_t start;
    uint32_t length;
    int32_t width;
};

struct TextLayout {
    TextLayoutLine lines[TEXT_LAYOUT_MAX_LINES];
    uint32_t line_count;
    uint32_t text_length;
    int32_t line_height;
};

int links_find_next(const wchar_t *text, uint32_t count, uint32_t from, LinkRange *out);
uint32_t links_copy_url(const wchar_t *text, uint32_t count, const LinkRange *range, wchar_t *buffer,
                        uint32_t capacity);
int links_match_prefix(const wchar_t *text, uint32_t count, const char *pattern);
bool links_is_ascii_alnum(wchar_t unit);
uint32_t text_snap_caret(const wchar_t *text, uint32_t count, uint32_t index, int forward);
int ui_textlayout_wrap(HDC dc, const wchar_t *text, int max_width, TextLayout *out);
uint32_t ui_textlayout_hit_test(HDC dc, const wchar_t *text, const TextLayout *layout, int x, int y, int *inside);
int ui_textlayout_width(HDC dc, const wchar_t *text, int count);

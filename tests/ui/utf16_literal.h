#pragma once
// UTF-16 literals for tests built both for Windows (wchar_t) and for the host (char16_t).
#include <string>

#include "ui/text_layout.h"

#ifdef _WIN32
#define U16(s) L##s
#else
#define U16(s) u##s
#endif

typedef std::basic_string<ui_utf16> u16text;

inline uint32_t u16_count(const ui_utf16 *text)
{
    uint32_t n = 0;
    while (text[n]) ++n;
    return n;
}

// Safe leaf names for files the program writes under names chosen by another program.
#include <wchar.h>

#include "ui/attachment_drop.h"

// Decides whether a name supplied by another program may become the leaf name of a file written
// here. drop_is_safe_file_name first refuses bad lengths, endings and characters, then takes the
// part before the first dot and compares it, with ASCII letters folded to upper case, against
// device names that Windows reserves.
static wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? (wchar_t)(c - 32) : c; }

static bool same_ascii(const wchar_t *a, size_t length, const wchar_t *b)
{
    if (wcslen(b) != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (upper(a[i]) != b[i]) return false;
    return true;
}

bool drop_is_safe_file_name(const wchar_t *name)
{
    if (name == NULL) return false;
    size_t length = wcslen(name);
    if (length < 1 || length > 259) return false;
    if (name[length - 1] == L'.' || name[length - 1] == L' ') return false;
    for (size_t i = 0; i < length; ++i)
        if (name[i] < 0x20 || wcschr(L"\\/:*?\"<>|", name[i]) != NULL) return false;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) return false;
    // Trailing spaces do not hide a device name: for "con .txt" the stem shrinks from 4 to 3 and
    // still matches CON.
    size_t stem = 0;
    while (stem < length && name[stem] != L'.') ++stem;
    while (stem > 0 && name[stem - 1] == L' ') --stem;
    if (stem > 15) return true;
    static const wchar_t *const reserved[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CLOCK$"};
    for (const wchar_t *word : reserved)
        if (same_ascii(name, stem, word)) return false;
    if (stem == 4 && (same_ascii(name, 3, L"COM") || same_ascii(name, 3, L"LPT"))) {
        wchar_t d = name[3];
        if ((d >= L'0' && d <= L'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3) return false;
    }
    return true;
}

#pragma once
#include <windows.h>

// XP's headers hide this flag and XP itself refuses it; Wine accepts it.
#ifndef WC_ERR_INVALID_CHARS
#define WC_ERR_INVALID_CHARS 0x00000080
#endif

// Strict UTF-16 <-> UTF-8 for NUL-terminated text; lenient (U+FFFD) when the system lacks the
// strict flag. Capacity is in bytes for UTF-8 and in UTF-16 units for UTF-16. 1 ok, 0 failure.
int text_wide_to_utf8(const wchar_t *text, char *out, int capacity);
int text_utf8_to_wide(const char *text, wchar_t *out, int capacity);

// Seam over the two system conversions so that a test can take the XP path under Wine.
struct TextCodecCalls {
    int(WINAPI *wide_to_multi)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);
    int(WINAPI *multi_to_wide)(UINT, DWORD, LPCCH, int, LPWSTR, int);
};
// Null restores the system calls.
void text_set_codec_calls(const TextCodecCalls *calls);

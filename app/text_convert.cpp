/*
 * Converts text by trying the system's strict conversion first and turning to the lenient routines
 * only when the system refuses the strict flag. Both directions go through one shared table of
 * calls, which a test can replace.
 */
#include "app/text_convert.h"

#include "app/utf_lenient.h"

static TextCodecCalls g_calls = {WideCharToMultiByte, MultiByteToWideChar};

void text_set_codec_calls(const TextCodecCalls *calls)
{
    if (calls) {
        g_calls = *calls;
    } else {
        g_calls.wide_to_multi = WideCharToMultiByte;
        g_calls.multi_to_wide = MultiByteToWideChar;
    }
}

int text_wide_to_utf8(const wchar_t *text, char *out, int capacity)
{
    if (text == NULL || out == NULL || capacity <= 0) return 0;
    // Length -1 includes the terminator, so even empty text gives a count above 0 on success.
    int n = g_calls.wide_to_multi(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out, capacity, NULL, NULL);
    if (n > 0) return 1;
    // Other errors, such as malformed text or too small a buffer, are final and never reach the
    // lenient conversion.
    if (GetLastError() != ERROR_INVALID_FLAGS) return 0;
    // XP: its own conversion without the flag does not promise replacement characters
    return utf16_to_utf8_lenient((const uint16_t *)text, out, (size_t)capacity) > 0 ? 1 : 0;
}

int text_utf8_to_wide(const char *text, wchar_t *out, int capacity)
{
    if (text == NULL || out == NULL || capacity <= 0) return 0;
    int n = g_calls.multi_to_wide(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, capacity);
    if (n > 0) return 1;
    if (GetLastError() != ERROR_INVALID_FLAGS) return 0;
    return utf8_to_utf16_lenient(text, (uint16_t *)out, (size_t)capacity) > 0 ? 1 : 0;
}

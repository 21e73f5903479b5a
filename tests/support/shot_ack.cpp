// Screenshot acknowledgements of the shot programs (see shot_ack.h).
#include <windows.h>
#include <wchar.h>

#include "shot_ack.h"

// Looks for marker files in one shared folder, which has to be set before the first look, and
// swaps seven system colours for a contrast set and back.
static wchar_t g_folder[MAX_PATH];

void shot_ack_set_folder(const wchar_t *folder)
{
    lstrcpynW(g_folder, folder, MAX_PATH);
}

int shot_acked(const char *name)
{
    wchar_t path[MAX_PATH + 64];
    _snwprintf(path, MAX_PATH + 63, L"%ls\\%hs.ack", g_folder, name);
    // _snwprintf leaves a buffer it fills completely without a terminator, so the last element is
    // closed by hand.
    path[MAX_PATH + 63] = 0;
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

static const int k_elements[7] = {COLOR_WINDOW, COLOR_WINDOWTEXT, COLOR_BTNFACE, COLOR_BTNTEXT, COLOR_HIGHLIGHT,
                                  COLOR_HIGHLIGHTTEXT, COLOR_GRAYTEXT};
static COLORREF g_saved[7];
static int g_scheme_set;

void shot_set_contrast_scheme(void)
{
    static const COLORREF contrast[7] = {RGB(0, 0, 0),       RGB(255, 255, 255), RGB(0, 0, 0),   RGB(255, 255, 255),
                                         RGB(26, 235, 255), RGB(0, 0, 0),       RGB(63, 242, 63)};
    // Saves on the first call only: a second call before the restore would otherwise save the
    // contrast colours as the ones to put back.
    if (!g_scheme_set)
        for (int i = 0; i < 7; ++i) g_saved[i] = GetSysColor(k_elements[i]);
    g_scheme_set = 1;
    SetSysColors(7, k_elements, contrast);
}

void shot_restore_scheme(void)
{
    if (g_scheme_set) SetSysColors(7, k_elements, g_saved);
    g_scheme_set = 0;
}

int shot_wait_ack(const char *name, int seconds)
{
    for (int i = 0; i < seconds * 10; ++i) {
        if (shot_acked(name)) return 1;
        Sleep(100);
    }
    // One last look after the final sleep, which is also the single look when seconds is 0.
    return shot_acked(name);
}

// Helpers of the main window's test batteries.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "selftest/ui_battery_util.h"
#include "ui/conversation.h"
#include "ui/reader.h"
#include "ui/theme.h"
#include "ui/window_deps.h"

// Puts the main window into a known state and reads back what it shows: pending paint, clipboard,
// row and text. Validating first clears pending paint, so battery_dirty then answers for requests
// made since.
void battery_validate(AppState *app)
{
    RedrawWindow(app->main_window, NULL, NULL, RDW_VALIDATE | RDW_NOERASE | RDW_ALLCHILDREN);
}

void battery_invalidate(AppState *app)
{
    RedrawWindow(app->main_window, NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
    HWND reader = ui_reader_window();
    if (reader != NULL && IsWindow(reader)) RedrawWindow(reader, NULL, NULL, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

int battery_dirty(HWND window)
{
    // Passing FALSE leaves the update region and background alone, so asking does not change the
    // answer.
    return window != NULL && GetUpdateRect(window, NULL, FALSE) != 0;
}

void battery_set_look(AppState *app, uint32_t language, uint32_t dark)
{
    app->settings.language = language;
    app->settings.dark_theme = dark;
    ui_theme_update_brushes(app);
    ui_refresh(app, 1);
    battery_invalidate(app);
}

int battery_clipboard_equals_units(HWND window, const wchar_t *text, size_t count)
{
    if (!OpenClipboard(window)) return 0;
    int equal = 0;
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    const wchar_t *held = data != NULL ? (const wchar_t *)GlobalLock(data) : NULL;
    if (held != NULL) {
        // The block's size bounds the length search, so text without a terminator is never read
        // past its end. Text with a zero inside compares as shorter than count and fails.
        size_t limit = GlobalSize(data) / sizeof(wchar_t);
        size_t length = wcsnlen(held, limit);
        equal = length == count && wmemcmp(held, text, count) == 0;
        GlobalUnlock(data);
    }
    CloseClipboard();
    return equal;
}

int64_t battery_row_seq(AppState *app, int row)
{
    static HistoryRecord copy;
    int index = ui_get_selected_row_copy(app, row, &copy);
    // The copy is static and outlives the call, so it is wiped; only the index is wanted.
    SecureZeroMemory(&copy, sizeof(copy));
    if (index < 0) return -1;
    EnterCriticalSection(&app->lock);
    // The index is checked again under the lock, since the count may have changed after the row
    // was looked up.
    int64_t seq = (uint32_t)index < app->history_count ? app->history_index[index].seq : -1;
    LeaveCriticalSection(&app->lock);
    return seq;
}

wchar_t *battery_window_text(HWND window)
{
    int length = GetWindowTextLengthW(window);
    if (length < 0) return NULL;
    // Zeroed memory keeps the result terminated even when the window has no text.
    wchar_t *text = (wchar_t *)calloc((size_t)length + 2, sizeof(wchar_t));
    if (text != NULL) GetWindowTextW(window, text, length + 1);
    return text;
}

int battery_window_text_is(HWND window, const wchar_t *text)
{
    wchar_t *held = battery_window_text(window);
    int same = held != NULL && wcscmp(held, text) == 0;
    free(held);
    return same;
}

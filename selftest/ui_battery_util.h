#pragma once
// Helpers of the main window's test batteries; all run on the UI thread.
#include <windows.h>
#include <stdint.h>

struct AppState;

// RedrawWindow validate / invalidate of the main window with all children (and the reader).
void battery_validate(AppState *app);
void battery_invalidate(AppState *app);
// 1 when the window has something to repaint.
int battery_dirty(HWND window);
// Sets language and theme and applies them: brushes, refresh with rebuild, invalidate.
void battery_set_look(AppState *app, uint32_t language, uint32_t dark);
// 1 when the clipboard, opened for the window, holds exactly count units of CF_UNICODETEXT.
int battery_clipboard_equals_units(HWND window, const wchar_t *text, size_t count);
// The store sequence of the record a conversation row shows, or -1.
int64_t battery_row_seq(AppState *app, int row);
// The window text into a heap buffer (free), or null.
wchar_t *battery_window_text(HWND window);
// 1 when the window's text equals the text.
int battery_window_text_is(HWND window, const wchar_t *text);

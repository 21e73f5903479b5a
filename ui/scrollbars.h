#pragma once
// The three custom scroll bars (730, 731, 732) that stand in for the native ones of the
// device list, the conversation list and the composer, and the mouse wheel of those controls.
#include <windows.h>
#include <stdint.h>

struct AppState;

enum { UI_SCROLLBAR_COUNT = 3 };
extern HWND custom_scrollbars[UI_SCROLLBAR_COUNT];

// The values a bar shows for its control: count, top, page.
struct UiScrollValues {
    int minimum, maximum, page, position;
};
// Clamps raw counts to the bar's rules: page 1..count (1 for an empty control), range
// 0..count-1, position at most count - page.
UiScrollValues ui_scroll_values(int count, int top, int page);

void ui_scrollbars_sync(AppState *app);
void ui_scroll_command(AppState *app, HWND bar, uint32_t code);
// One wheel message for a control: adds to its remainder and scrolls whole notches.
void ui_scroll_wheel(AppState *app, HWND control, int delta);

LRESULT CALLBACK ui_scrollbar_paint_proc(HWND bar, UINT message, WPARAM wparam, LPARAM lparam);
LRESULT CALLBACK ui_list_subclass_proc(HWND control, UINT message, WPARAM wparam, LPARAM lparam);

// Subclasses the three bars and the three controls; saves their earlier procedures.
void ui_scrollbars_install(AppState *app, HWND bars[UI_SCROLLBAR_COUNT]);
// The lines per wheel notch (SPI_GETWHEELSCROLLLINES, 3 when the call fails); one seam.
uint32_t ui_wheel_lines(void);

// The custom scroll bars of the two lists and the composer, and their mouse wheel.
#include <windows.h>
#include <limits.h>

#include "app/app_state.h"
#include "ui/main_window.h"
#include "ui/scrollbars.h"
#include "ui/theme.h"
#include "ui/window_deps.h"

// Runs three custom-drawn scroll bars, paired by index with the device list (0), the conversation
// list (1) and the composer (2). The controls hold the real position: a bar command or wheel step
// moves the control, then ui_scrollbars_sync reads it back and updates the bars that differ. Lists
// are counted in rows and the composer in lines. ui_scrollbars_install has to come first, because
// it saves the window procedures that the two replacement procedures forward to.
HWND custom_scrollbars[UI_SCROLLBAR_COUNT];
static WNDPROC scrollbar_class_proc;                 // the class's procedure, saved from the first bar
static WNDPROC control_procs[UI_SCROLLBAR_COUNT];    // device list, conversation list, composer
// Wheel travel of less than a notch, signed and kept separately for each control.
static int wheel_remainders[UI_SCROLLBAR_COUNT];

// Gives the address of the field in app, so callers see the handle as it is now, null included.
static HWND *controls_of(AppState *app, int index)
{
    HWND *controls[UI_SCROLLBAR_COUNT] = {&app->device_list, &app->history_list, &app->composer_edit};
    return controls[index];
}

// Entries without a bar are null too, so a null handle must be refused or it would match one of
// them.
static int bar_index(HWND bar)
{
    for (int i = 0; i < UI_SCROLLBAR_COUNT; ++i)
        if (bar != NULL && custom_scrollbars[i] == bar) return i;
    return -1;
}

static int control_index(AppState *app, HWND control)
{
    for (int i = 0; i < UI_SCROLLBAR_COUNT; ++i)
        if (control != NULL && *controls_of(app, i) == control) return i;
    return -1;
}

// Forces the input into a valid range. Count 50, top 45 and page 20 give a maximum of 49 and a
// position of 30. An empty list becomes one row filling one page, for which no thumb is drawn.
UiScrollValues ui_scroll_values(int count, int top, int page)
{
    UiScrollValues v;
    if (count < 1) count = 1;
    if (page < 1) page = 1;
    if (page > count) page = count;
    v.minimum = 0;
    v.maximum = count - 1;
    v.page = page;
    if (top > count - page) top = count - page;
    if (top < 0) top = 0;
    v.position = top;
    return v;
}

static UiScrollValues read_control(AppState *app, int index)
{
    HWND control = *controls_of(app, index);
    RECT client;
    GetClientRect(control, &client);
    if (index == 2) {
        int lines = (int)SendMessageW(control, EM_GETLINECOUNT, 0, 0);
        int first = (int)SendMessageW(control, EM_GETFIRSTVISIBLELINE, 0, 0);
        int line = ui_scale(app, 20);
        return ui_scroll_values(lines, first, line > 0 ? client.bottom / line : 1);
    }
    int count = (int)SendMessageW(control, LB_GETCOUNT, 0, 0);
    int top = (int)SendMessageW(control, LB_GETTOPINDEX, 0, 0);
    // LB_GETCOUNT returns -1 on error, which is treated as an empty list.
    if (count < 0) count = 0;
    int page = 0, used = 0;
    // Rows can differ in height, so the page is the number of whole rows that fit from the current
    // top. Heights 120, 100 and 100 in a client height of 300 give 2. The page can therefore
    // change as the list scrolls.
    for (int row = top; row >= 0 && row < count; ++row) {
        int height = (int)SendMessageW(control, LB_GETITEMHEIGHT, (WPARAM)row, 0);
        if (height <= 0 || used + height > client.bottom) break;
        used += height;
        ++page;
    }
    return ui_scroll_values(count, top, page);
}

void ui_scrollbars_sync(AppState *app)
{
    for (int i = 0; i < UI_SCROLLBAR_COUNT; ++i) {
        HWND bar = custom_scrollbars[i];
        if (bar == NULL || *controls_of(app, i) == NULL) continue;
        UiScrollValues v = read_control(app, i);
        SCROLLINFO now;
        ZeroMemory(&now, sizeof(now));  // Wine answers TRUE for a control even when it filled nothing
        now.cbSize = sizeof(now);
        now.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        // A bar that already agrees is skipped, which spares a repaint on each call.
        if (GetScrollInfo(bar, SB_CTL, &now) && now.nMin == v.minimum && now.nMax == v.maximum &&
            (int)now.nPage == v.page && now.nPos == v.position)
            continue;
        SCROLLINFO info;
        info.cbSize = sizeof(info);
        info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
        info.nMin = v.minimum;
        info.nMax = v.maximum;
        info.nPage = (UINT)v.page;
        info.nPos = v.position;
        SetScrollInfo(bar, SB_CTL, &info, TRUE);
        InvalidateRect(bar, NULL, FALSE);
    }
}

void ui_scroll_command(AppState *app, HWND bar, uint32_t code)
{
    int index = bar_index(bar);
    // Codes above SB_BOTTOM (7) are dropped, among them SB_ENDSCROLL, which moves nothing.
    if (index < 0 || code > 7) return;
    SCROLLINFO info;
    ZeroMemory(&info, sizeof(info));
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    if (!GetScrollInfo(bar, SB_CTL, &info)) return;
    int pos = info.nPos;
    switch (code) {
    case SB_LINEUP: pos -= 1; break;
    case SB_LINEDOWN: pos += 1; break;
    case SB_PAGEUP: pos -= (int)info.nPage; break;
    case SB_PAGEDOWN: pos += (int)info.nPage; break;
    case SB_TOP: pos = info.nMin; break;
    case SB_BOTTOM: pos = info.nMax; break;
    case SB_THUMBPOSITION:
    case SB_THUMBTRACK: pos = info.nTrackPos; break;
    default: return;
    }
    // The highest top row leaves a full last page: a maximum of 49 with a page of 20 gives 30.
    int highest = info.nMax - (int)info.nPage + 1;
    if (pos > highest) pos = highest;
    if (pos < info.nMin) pos = info.nMin;
    HWND control = *controls_of(app, index);
    if (index == 2) {
        int first = (int)SendMessageW(control, EM_GETFIRSTVISIBLELINE, 0, 0);
        // The edit control scrolls by a distance, the list boxes below by an absolute row.
        SendMessageW(control, EM_LINESCROLL, 0, pos - first);
    } else {
        SendMessageW(control, LB_SETTOPINDEX, (WPARAM)pos, 0);
    }
    ui_scrollbars_sync(app);
    ui_video_position(app);
}

uint32_t ui_wheel_lines(void)
{
    UINT lines = 3;
    if (!SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0)) lines = 3;
    return lines;
}

void ui_scroll_wheel(AppState *app, HWND control, int delta)
{
    int index = control_index(app, control);
    if (index < 0) return;
    uint32_t lines = ui_wheel_lines();
    wheel_remainders[index] += delta;
    // Deltas of 80 and 80 add up to 160: one notch is used and 40 stays for the next message.
    // Division truncates towards zero, so -160 likewise gives -1 and keeps -40.
    int notches = wheel_remainders[index] / WHEEL_DELTA;
    wheel_remainders[index] -= notches * WHEEL_DELTA;
    HWND bar = custom_scrollbars[index];
    for (; notches != 0; notches += notches > 0 ? -1 : 1) {
        const int up = notches > 0;  // away from the user
        // WHEEL_PAGESCROLL is the largest UINT, so it must be caught before the line loop would
        // count up to it. A setting of 0 lines scrolls nothing.
        if (lines == WHEEL_PAGESCROLL) {
            ui_scroll_command(app, bar, up ? SB_PAGEUP : SB_PAGEDOWN);
            continue;
        }
        for (uint32_t i = 0; i < lines; ++i) ui_scroll_command(app, bar, up ? SB_LINEUP : SB_LINEDOWN);
    }
}

LRESULT CALLBACK ui_scrollbar_paint_proc(HWND bar, UINT message, WPARAM wparam, LPARAM lparam)
{
    AppState *app = ui_window_app();
    // In high contrast the system draws the bar. Otherwise everything but WM_PAINT still goes to
    // the class procedure, which does the tracking and the button repeat.
    if (app->high_contrast || message != WM_PAINT) {
        LRESULT result = CallWindowProcW(scrollbar_class_proc, bar, message, wparam, lparam);
        // The class procedure can draw the standard bar directly during these messages, so the
        // custom look is painted over it again.
        if (!app->high_contrast && (message == WM_ENABLE || message == WM_TIMER || message == WM_MOUSEMOVE ||
                                    message == WM_LBUTTONDOWN || message == WM_LBUTTONUP))
            InvalidateRect(bar, NULL, FALSE);
        return result;
    }
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(bar, &ps);
    RECT client;
    GetClientRect(bar, &client);
    FillRect(dc, &client, app->panel_brush);
    SCROLLINFO info;
    ZeroMemory(&info, sizeof(info));
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    const int w = client.right;
    const int track = client.bottom - 2 * w;
    if (GetScrollInfo(bar, SB_CTL, &info)) {
        const int range = info.nMax - info.nMin + 1;
        const int page = (int)info.nPage;
        // No thumb when everything fits; this test also keeps the divisor range - page above zero.
        if (page < range && track > 0) {
            // With a bar 18 wide and 336 high the track is 300. Range 50 and page 20 give a length
            // of 120, and position 15 gives an offset of 180 * 15 / 30 = 90, so the thumb runs
            // from 108 to 228. The length is at least the bar's width, unless the track is
            // shorter.
            int length = (int)((int64_t)track * page / range);
            if (length < w) length = w;
            if (length > track) length = track;
            int offset = (int)((int64_t)(track - length) * (info.nPos - info.nMin) / (range - page));
            RECT thumb = {client.left + 3, w + offset, client.right - 3, w + offset + length};
            HBRUSH brush = CreateSolidBrush(ui_theme_color(app, UI_COLOR_THUMB));
            FillRect(dc, &thumb, brush);
            DeleteObject(brush);
        }
    }
    HBRUSH arrow = CreateSolidBrush(ui_theme_color(app, UI_COLOR_ARROW));
    HGDIOBJ old_brush = SelectObject(dc, arrow);
    HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
    const int x = w / 2;
    int y = w / 2;
    POINT up[3] = {{x - 3, y + 2}, {x + 3, y + 2}, {x, y - 2}};
    Polygon(dc, up, 3);
    y = client.bottom - w / 2;
    POINT down[3] = {{x - 3, y - 2}, {x + 3, y - 2}, {x, y + 2}};
    Polygon(dc, down, 3);
    // The brush must be out of the DC before it is deleted.
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(arrow);
    EndPaint(bar, &ps);
    return 0;
}

LRESULT CALLBACK ui_list_subclass_proc(HWND control, UINT message, WPARAM wparam, LPARAM lparam)
{
    AppState *app = ui_window_app();
    int index = control_index(app, control);
    WNDPROC previous = index >= 0 ? control_procs[index] : NULL;
    // The wheel message ends here, so the control does not scroll by itself as well.
    if (message == WM_MOUSEWHEEL && index >= 0) {
        ui_scroll_wheel(app, control, GET_WHEEL_DELTA_WPARAM(wparam));
        return 0;
    }
    LRESULT result = 0;
    // A nonzero return means the message was handled and its answer is in result; otherwise it
    // goes on to the control's own procedure.
    if (index == 1 && ui_history_list_message(app, control, message, wparam, lparam, &result)) return result;
    if (index == 2 && ui_composer_message(app, control, message, wparam, lparam, &result)) return result;
    if (previous == NULL) return DefWindowProcW(control, message, wparam, lparam);
    return CallWindowProcW(previous, control, message, wparam, lparam);
}

void ui_scrollbars_install(AppState *app, HWND bars[UI_SCROLLBAR_COUNT])
{
    for (int i = 0; i < UI_SCROLLBAR_COUNT; ++i) {
        custom_scrollbars[i] = bars[i];
        wheel_remainders[i] = 0;
        if (bars[i] == NULL) continue;
        WNDPROC old = (WNDPROC)SetWindowLongPtrW(bars[i], GWLP_WNDPROC, (LONG_PTR)ui_scrollbar_paint_proc);
        // Scroll bars share their class's procedure, so the first one saved serves them all.
        if (scrollbar_class_proc == NULL) scrollbar_class_proc = old;
    }
    for (int i = 0; i < UI_SCROLLBAR_COUNT; ++i) {
        // The controls must already be stored in app. A missing one is not subclassed and its
        // saved procedure stays null.
        HWND control = *controls_of(app, i);
        control_procs[i] = control != NULL ? (WNDPROC)SetWindowLongPtrW(control, GWLP_WNDPROC,
                                                                        (LONG_PTR)ui_list_subclass_proc)
                                           : NULL;
    }
}

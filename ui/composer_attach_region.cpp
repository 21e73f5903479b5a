// The region screenshot: the whole virtual screen is copied first, then shown unchanged in a
// topmost overlay where the user drags the rectangle to keep.
#include <string.h>

#include "app/diag_log.h"
#include "ui/composer_attach.h"
#include "ui/main_window.h"

namespace {
// Lets the user cut a rectangle out of a still copy of the virtual screen. screen_capture_region
// hides the owner, copies the screen into a bitmap and passes this struct to run_overlay, whose
// window shows the bitmap and whose message loop runs until done is set. The window procedure
// reaches the same struct through GWLP_USERDATA and writes the rectangle into it; accepted tells a
// chosen area from a cancel. The rectangle is in overlay coordinates, which are also bitmap
// coordinates, so the crop uses it unconverted.
struct RegionSelection {
    HBITMAP screen;
    int width, height;
    int start_x, start_y;
    int left, top, right, bottom;
    int dragging, done, accepted;
    const wchar_t *hint;
};
const wchar_t overlay_class[] = L"Quorvesti.RegionScreenshot";

void track(RegionSelection *s, LPARAM lparam)
{
    // While the mouse is captured, coordinates can be negative: 0xFFF6 must be read as -10, which
    // the next lines clamp to 0.
    int x = (short)LOWORD(lparam), y = (short)HIWORD(lparam);
    x = x < 0 ? 0 : (x > s->width ? s->width : x);
    y = y < 0 ? 0 : (y > s->height ? s->height : y);
    // The corners are put in order, so dragging in any direction works: a start at 300 and a
    // pointer at 120 give left 120 and right 300.
    s->left = x < s->start_x ? x : s->start_x;
    s->right = x < s->start_x ? s->start_x : x;
    s->top = y < s->start_y ? y : s->start_y;
    s->bottom = y < s->start_y ? s->start_y : y;
}

void paint(HWND window, RegionSelection *s)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    HDC source = CreateCompatibleDC(dc);
    HGDIOBJ old = SelectObject(source, s->screen);
    BitBlt(dc, 0, 0, s->width, s->height, source, 0, 0, SRCCOPY);
    // A bitmap can be selected into only one DC at a time, so it is taken out before this DC goes.
    SelectObject(source, old);
    DeleteDC(source);
    if (s->hint != NULL) {
        SetTextColor(dc, RGB(255, 255, 255));
        SetBkColor(dc, RGB(20, 20, 20));
        SetBkMode(dc, OPAQUE);
        TextOutW(dc, 20, 20, s->hint, (int)wcslen(s->hint));
    }
    if (s->dragging || s->accepted) {
        HGDIOBJ pen = SelectObject(dc, GetStockObject(WHITE_PEN));
        // The null brush leaves the picture inside the frame visible. Stock objects need no
        // deletion.
        HGDIOBJ brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
        Rectangle(dc, s->left, s->top, s->right, s->bottom);
        SelectObject(dc, pen);
        SelectObject(dc, brush);
    }
    EndPaint(window, &ps);
}
}  // namespace

LRESULT CALLBACK screen_region_overlay_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(window, GWLP_USERDATA, (LONG_PTR)((CREATESTRUCTW *)lparam)->lpCreateParams);
    RegionSelection *s = (RegionSelection *)GetWindowLongPtrW(window, GWLP_USERDATA);
    // Messages that arrive before WM_NCCREATE has stored the pointer get default handling.
    if (s == NULL) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
    case WM_KEYDOWN:
        if (wparam == VK_ESCAPE) s->done = 1;
        return 0;
    case WM_CLOSE:
    case WM_RBUTTONDOWN:
        // Cancelling just sets the flag; run_overlay leaves its loop and destroys the window
        // itself.
        s->done = 1;
        return 0;
    case WM_LBUTTONDOWN:
        s->start_x = (short)LOWORD(lparam);
        s->start_y = (short)HIWORD(lparam);
        track(s, lparam);
        s->dragging = 1;
        // Capture keeps the moves and the button release coming when the pointer leaves the
        // overlay.
        SetCapture(window);
        return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP:
        if (!s->dragging) return 0;
        track(s, lparam);
        InvalidateRect(window, NULL, FALSE);
        if (message == WM_LBUTTONUP) {
            s->dragging = 0;
            ReleaseCapture();
            // A plain click or a drag one pixel wide is ignored and the overlay stays open for
            // another try; two pixels each way are enough.
            if (s->right - s->left > 1 && s->bottom - s->top > 1) {
                s->accepted = 1;
                s->done = 1;
            }
        }
        return 0;
    case WM_PAINT:
        paint(window, s);
        return 0;
    case WM_ERASEBKGND:
        // paint covers the whole window, so erasing first would only cause flicker.
        return 1;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

static int run_overlay(RegionSelection *s, int x, int y)
{
    HINSTANCE instance = GetModuleHandleW(NULL);
    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = screen_region_overlay_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(NULL, IDC_CROSS);
    wc.lpszClassName = overlay_class;
    // The class stays registered after the first screenshot, so finding it there is no error.
    if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return -1;
    HWND overlay = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, overlay_class, L"Quorvesti", WS_POPUP, x, y,
                                   s->width, s->height, NULL, NULL, instance, s);
    if (overlay == NULL) {
        diag_log_event(ui_window_app(), "screenshot-overlay-failed", GetLastError());
        return -1;
    }
    ShowWindow(overlay, SW_SHOW);
    SetForegroundWindow(overlay);
    SetFocus(overlay);
    MSG msg;
    while (!s->done) {
        BOOL got = GetMessageW(&msg, NULL, 0, 0);
        if (got == 0) {
            PostQuitMessage((int)msg.wParam);  // for the outer loop
            s->accepted = 0;
            break;
        }
        if (got == -1) {
            s->accepted = 0;
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // The window must be gone before s is, because its procedure uses the pointer and s lives on
    // the caller's stack.
    DestroyWindow(overlay);
    return s->accepted ? 1 : 0;
}

// Returns 1 with the PNG in the batch, 0 when the user cancelled and -1 on failure.
int screen_capture_region(HWND owner, const wchar_t *hint, AttachmentSet *out)
{
    memset(out, 0, sizeof(*out));
    int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    int width = GetSystemMetrics(SM_CXVIRTUALSCREEN), height = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    // The limit applies to all monitors together and is tested before the owner is touched: three
    // of 3840 x 2160 side by side make 24,883,200 pixels and pass.
    if (!composer_image_size_ok(width, height)) return -1;
    // Both states are remembered so that an owner that was hidden or disabled before is left that
    // way.
    BOOL visible = owner != NULL && IsWindowVisible(owner);
    BOOL enabled = owner != NULL && IsWindowEnabled(owner);
    if (owner != NULL) EnableWindow(owner, FALSE);
    if (visible) ShowWindow(owner, SW_HIDE);
    Sleep(350);  // lets the screen repaint without the window

    RegionSelection s;
    memset(&s, 0, sizeof(s));
    s.width = width;
    s.height = height;
    s.hint = hint;
    int result = -1;
    HDC screen = GetDC(NULL);
    HDC memory = screen ? CreateCompatibleDC(screen) : NULL;
    // The bitmap is made from the screen DC, because a new memory DC holds a monochrome bitmap and
    // would give a monochrome copy.
    s.screen = memory ? CreateCompatibleBitmap(screen, width, height) : NULL;
    if (s.screen != NULL) {
        HGDIOBJ old = SelectObject(memory, s.screen);
        // x and y are negative when a monitor lies left of or above the primary one; the bitmap
        // itself starts at 0, 0. CAPTUREBLT includes layered windows.
        BOOL copied = BitBlt(memory, 0, 0, width, height, screen, x, y, SRCCOPY | CAPTUREBLT);
        SelectObject(memory, old);
        result = copied ? run_overlay(&s, x, y) : -1;
        if (!copied) diag_log_event(ui_window_app(), "screenshot-copy-failed", GetLastError());
    }
    if (result == 1) {
        int w = s.right - s.left, h = s.bottom - s.top;
        HBITMAP crop = CreateCompatibleBitmap(screen, w, h);
        HDC from = CreateCompatibleDC(screen), to = CreateCompatibleDC(screen);
        // From here on a failure is -1; the 1 from run_overlay only meant that an area was chosen.
        result = -1;
        if (crop != NULL && from != NULL && to != NULL) {
            HGDIOBJ a = SelectObject(from, s.screen), b = SelectObject(to, crop);
            BOOL copied = BitBlt(to, 0, 0, w, h, from, s.left, s.top, SRCCOPY);
            // Both bitmaps leave their DCs before the crop is saved and either of them is deleted.
            SelectObject(from, a);
            SelectObject(to, b);
            if (copied) result = composer_save_hbitmap_png(crop, out);
        }
        if (from) DeleteDC(from);
        if (to) DeleteDC(to);
        if (crop) DeleteObject(crop);
    }
    if (s.screen) DeleteObject(s.screen);
    if (memory) DeleteDC(memory);
    if (screen) ReleaseDC(NULL, screen);
    // From the hiding of the owner on, every path runs through here, so the window comes back
    // after a failure or a cancel too.
    if (owner != NULL) EnableWindow(owner, enabled);
    if (visible) {
        ShowWindow(owner, SW_SHOW);
        SetForegroundWindow(owner);
    }
    return result;
}

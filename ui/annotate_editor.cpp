// The modal editor window: its toolbar, boxes and owner-drawn buttons, the layout, and its own
// message loop with the keyboard shortcuts of the canvas.
#include <windows.h>
#include <commdlg.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <new>

#include "app/diag_log.h"
#include "ui/annotate.h"
#include "ui/annotate_editor_internal.h"
#include "ui/main_window.h"

// Runs the annotation editor as a modal window: it builds the controls, pumps messages until done
// is set, then exports the strokes if accepted is set. Control messages go through command, which
// changes the shared AnnotationEditor and then refreshes the controls from it. Keys for the canvas
// are taken in the message loop, before dialog navigation sees them. The window procedures reach
// the editor through a pointer stored at WM_NCCREATE; it lives on the stack of
// annotate_run_editor, so the window is destroyed before that function returns.
static void (*editor_hook)(AnnotationEditor *editor, int shown);

void annotate_set_editor_hook(void (*hook)(AnnotationEditor *editor, int shown)) { editor_hook = hook; }

static const wchar_t editor_class[] = L"QuorvestiImageAnnotation";
static const wchar_t canvas_class[] = L"QuorvestiAnnotationCanvas";

// Converts a length at 96 dpi to the window's dpi, rounded by MulDiv: 12 becomes 18 at 144 dpi. A
// dpi below 96, including an unset 0, counts as 96, so nothing shrinks below its design size.
int annotate_scale(const AnnotationEditor *e, int value) { return MulDiv(value, e->dpi >= 96 ? (int)e->dpi : 96, 96); }

COLORREF annotate_background(const AnnotationEditor *e) { return e->dark ? RGB(32, 36, 43) : RGB(245, 246, 248); }
COLORREF annotate_foreground(const AnnotationEditor *e) { return e->dark ? RGB(235, 238, 245) : RGB(25, 30, 40); }

// The done colour wins over the selected one, and a disabled button changes only its text colour.
// The label is read from the control itself, so the window text is the one source for both drawing
// and measuring.
void annotate_draw_button(const AnnotationEditor *e, const DRAWITEMSTRUCT *item, bool done_colour, bool selected,
                          bool colour_swatch, bool can_disable)
{
    HDC dc = item->hDC;
    RECT r = item->rcItem;
    bool disabled = can_disable && (item->itemState & ODS_DISABLED) != 0;
    COLORREF face = done_colour ? RGB(35, 86, 216)
                                : selected ? (e->dark ? RGB(46, 77, 120) : RGB(213, 229, 253))
                                           : (e->dark ? RGB(45, 50, 59) : RGB(233, 236, 240));
    COLORREF text = disabled ? RGB(135, 140, 150)
                             : done_colour ? RGB(240, 243, 250) : (e->dark ? RGB(240, 243, 250) : RGB(25, 30, 40));
    HBRUSH brush = CreateSolidBrush(face);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
    RECT text_rect = r;
    if (colour_swatch) {
        // The swatch is a 14 pixel square centred vertically: in a button 28 high it starts 7
        // below the top. The label's area then begins 24 further right, so centred text stays
        // clear of it.
        int top = r.top + (r.bottom - r.top - 14) / 2;
        RECT swatch = {r.left + 7, top, r.left + 21, top + 14};
        // The editor keeps colours as ARGB while GDI wants red in the low byte, so the channels
        // are taken apart: 0xFF4285F4 becomes RGB(0x42, 0x85, 0xF4).
        HBRUSH fill = CreateSolidBrush(RGB((e->colour >> 16) & 255, (e->colour >> 8) & 255, e->colour & 255));
        FillRect(dc, &swatch, fill);
        DeleteObject(fill);
        FrameRect(dc, &swatch, (HBRUSH)GetStockObject(GRAY_BRUSH));
        text_rect.left += 24;
    }
    wchar_t label[128] = L"";
    GetWindowTextW(item->hwndItem, label, 128);
    HGDIOBJ old = SelectObject(dc, e->font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, text);
    DrawTextW(dc, label, -1, &text_rect, DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    SelectObject(dc, old);
    if (item->itemState & ODS_FOCUS) {
        RECT focus = r;
        InflateRect(&focus, -3, -3);
        DrawFocusRect(dc, &focus);
    }
}

static int text_width(HWND window, HFONT font, const wchar_t *text)
{
    HDC dc = GetDC(window);
    if (dc == NULL) return 0;
    // A fresh DC holds the system font, so the editor's font has to be selected for the width to
    // match what is drawn. It is deselected again before the DC is released.
    HGDIOBJ old = SelectObject(dc, font);
    SIZE size = {0, 0};
    GetTextExtentPoint32W(dc, text, (int)wcslen(text), &size);
    SelectObject(dc, old);
    ReleaseDC(window, dc);
    return size.cx;
}

static int control_text_width(AnnotationEditor *e, int id)
{
    wchar_t label[128] = L"";
    GetDlgItemTextW(e->editor_window, id, label, 128);
    return text_width(e->editor_window, e->font, label);
}

// One control of a toolbar row at x, y; a control that would end past the limit starts a new
// row 34 lower.
static void place_in_row(AnnotationEditor *e, int id, int width, int height, int gap, int limit, int *x, int *y)
{
    // At 96 dpi with a limit of 608, a control 60 wide at x 560 would end at 620, so it goes to x
    // 12 and 34 lower. The second condition leaves a control that is wider than the row where it
    // is when it already starts the row; wrapping it would only add an empty row.
    if (*x + width > limit && *x > annotate_scale(e, 12)) {
        *x = annotate_scale(e, 12);
        *y += annotate_scale(e, 34);
    }
    MoveWindow(GetDlgItem(e->editor_window, id), *x, *y, width, height, FALSE);
    *x += width + annotate_scale(e, gap);
}

// Places the two toolbar groups from the top, each wrapping as needed, and gives the canvas the
// height left above the hint and the closing buttons. With a 960 x 720 client at 96 dpi and no
// wrapping, the rows sit at y 10 and 46, canvas_top is 82 and the canvas is 936 x 568. Nothing is
// repainted here; the caller has to invalidate the window.
void annotate_layout_toolbar(AnnotationEditor *e)
{
    HWND w = e->editor_window;
    RECT client;
    GetClientRect(w, &client);
    int cw = client.right, ch = client.bottom;
    int x = annotate_scale(e, 12), y = annotate_scale(e, 10), h = annotate_scale(e, 28);
    int limit = cw - annotate_scale(e, 12);
    for (int id = 100; id <= 106; ++id) {
        int width = control_text_width(e, id) + annotate_scale(e, 24);
        width = width < annotate_scale(e, 48) ? annotate_scale(e, 48) : width;
        place_in_row(e, id, width, h, 4, limit, &x, &y);
    }
    x = annotate_scale(e, 12);
    y += annotate_scale(e, 36);
    static const int second_row[] = {200, 212, 210, 213, 211, 201, 202, 203};
    for (int id : second_row) {
        int width, height = h;
        if (id == 210 || id == 211) {
            width = annotate_scale(e, 64);
            // For a combo box this height includes the dropped list; the closed box keeps its own
            // height, so the row does not grow.
            height = annotate_scale(e, 200);
        } else if (id == 200) {
            width = control_text_width(e, id) + annotate_scale(e, 44);
            width = width < annotate_scale(e, 64) ? annotate_scale(e, 64) : width;
        } else {
            width = control_text_width(e, id) + annotate_scale(e, 20);
            width = width < annotate_scale(e, 40) ? annotate_scale(e, 40) : width;
        }
        place_in_row(e, id, width, height, 6, limit, &x, &y);
    }
    e->canvas_top = y + annotate_scale(e, 36);
    int canvas_w = cw - annotate_scale(e, 24), canvas_h = ch - e->canvas_top - annotate_scale(e, 70);
    // A small window can make the remaining size zero or negative, so the canvas keeps at least
    // one pixel each way.
    MoveWindow(e->canvas_window, annotate_scale(e, 12), e->canvas_top, canvas_w < 1 ? 1 : canvas_w,
               canvas_h < 1 ? 1 : canvas_h, FALSE);
    int hint_w = cw - annotate_scale(e, 260);
    MoveWindow(GetDlgItem(w, 214), annotate_scale(e, 12), ch - annotate_scale(e, 60),
               hint_w < annotate_scale(e, 100) ? annotate_scale(e, 100) : hint_w, annotate_scale(e, 52), FALSE);
    MoveWindow(GetDlgItem(w, 205), cw - annotate_scale(e, 230), ch - annotate_scale(e, 48), annotate_scale(e, 100),
               annotate_scale(e, 32), FALSE);
    MoveWindow(GetDlgItem(w, 204), cw - annotate_scale(e, 120), ch - annotate_scale(e, 48), annotate_scale(e, 108),
               annotate_scale(e, 32), FALSE);
}

// Shows a value rounded to a whole number, so 7.6 selects "8". A drop-down list can only show one
// of its entries, so a value that is not there yet is added first. The match must be exact, as a
// prefix search for "1" would find "12".
static void show_value(HWND box, float value)
{
    wchar_t text[32];
    _snwprintf(text, 31, L"%d", (int)floorf(value + 0.5f));
    text[31] = 0;
    LRESULT index = SendMessageW(box, CB_FINDSTRINGEXACT, (WPARAM)-1, (LPARAM)text);
    if (index == CB_ERR) index = SendMessageW(box, CB_ADDSTRING, 0, (LPARAM)text);
    // CB_SETCURSEL sends no CBN_SELCHANGE, so showing a value does not come back through command
    // as an edit.
    if (index >= 0) SendMessageW(box, CB_SETCURSEL, (WPARAM)index, 0);
}

// The canvas paints its whole area from a back buffer, and erasing it first would only flicker;
// the other children do need their background erased.
static BOOL CALLBACK invalidate_child(HWND child, LPARAM canvas)
{
    if (child == (HWND)canvas) InvalidateRect(child, NULL, FALSE);
    else InvalidateRect(child, NULL, TRUE);
    return TRUE;
}

void annotate_refresh_controls(AnnotationEditor *e)
{
    HWND w = e->editor_window;
    // The editor can be driven without a window, in which case there is nothing to refresh.
    if (w == NULL) return;
    EnableWindow(GetDlgItem(w, 201), !e->undo.empty());
    EnableWindow(GetDlgItem(w, 202), !e->redo.empty());
    EnableWindow(GetDlgItem(w, 203), e->selected >= 0);
    if (e->selected >= 0 && (size_t)e->selected < e->strokes.size()) {
        const AnnotationStroke &s = e->strokes[e->selected];
        // The selected stroke's settings become the current ones, so the next stroke drawn starts
        // with them. A newly chosen value must therefore reach the stroke before this runs, or the
        // stroke's old value would overwrite it.
        e->colour = s.colour;
        e->width = s.width;
        e->text_size = s.text_size;
        show_value(GetDlgItem(w, 210), e->width);
        show_value(GetDlgItem(w, 211), e->text_size);
    }
    EnumChildWindows(w, invalidate_child, (LPARAM)e->canvas_window);
    InvalidateRect(w, NULL, TRUE);
}

// A colour, width or text size chosen with a stroke selected also changes that stroke.
static void apply_to_selected(AnnotationEditor *e, int what)
{
    // The what argument is the id of the control that changed. annotate_begin_edit comes last in
    // the condition, so a snapshot is taken only when there is a stroke to change.
    if (e->selected < 0 || (size_t)e->selected >= e->strokes.size() || !annotate_begin_edit(e)) return;
    AnnotationStroke &s = e->strokes[e->selected];
    if (what == 200) s.colour = e->colour;
    if (what == 210) s.width = e->width;
    if (what == 211) {
        s.text_size = e->text_size;
        // A text's box depends on its text size, so it is fitted again within the same edit and
        // one undo restores both.
        if (s.tool == ANNOTATE_TEXT) annotate_fit_text_box(e, &s);
    }
    annotate_commit_edit(e);
}

static bool choose_colour(AnnotationEditor *e)
{
    static COLORREF custom[16];
    // The dialog requires an array of 16 custom colours; clearing it on each call means that
    // colours mixed earlier are not offered again.
    memset(custom, 0, sizeof(custom));
    CHOOSECOLORW cc;
    memset(&cc, 0, sizeof(cc));
    cc.lStructSize = sizeof(cc);
    cc.hwndOwner = e->editor_window;
    cc.rgbResult = RGB((e->colour >> 16) & 255, (e->colour >> 8) & 255, e->colour & 255);
    cc.lpCustColors = custom;
    cc.Flags = CC_FULLOPEN | CC_RGBINIT;
    if (!ChooseColorW(&cc)) return false;
    // A COLORREF has no alpha, so the colour is made fully opaque. Cancelling the dialog returns
    // before this and leaves the colour alone.
    e->colour = 0xFF000000u | ((uint32_t)GetRValue(cc.rgbResult) << 16) | ((uint32_t)GetGValue(cc.rgbResult) << 8) |
                GetBValue(cc.rgbResult);
    return true;
}

// Returns true when the command was handled, and false for unknown ids and for combo notifications
// other than a changed selection, which then go to DefWindowProcW.
static bool command(AnnotationEditor *e, int id, int code)
{
    if (id >= 100 && id <= 106) {
        // Choosing a tool drops the selection; otherwise the next colour or width picked for a new
        // stroke would also change the old one.
        e->selected = -1;
        e->tool = id - 100;
    } else if (id == 200) {
        if (choose_colour(e)) apply_to_selected(e, 200);
    } else if ((id == 210 || id == 211) && code == CBN_SELCHANGE) {
        wchar_t text[33] = L"";
        GetDlgItemTextW(e->editor_window, id, text, 33);
        float value = (float)_wtoi(text);
        if (id == 210) e->width = value;
        else e->text_size = value;
        apply_to_selected(e, id);
    } else if (id == 201 || id == 202) {
        annotate_undo_redo(e, id == 202);
    } else if (id == 203) {
        annotate_delete_selected(e);
    } else if (id == 204) {
        // Both flags are needed for an export. The cancel button sets done alone, and accepted is
        // then still 0.
        e->done = e->accepted = 1;
        return true;
    } else if (id == 205) {
        e->done = 1;
        return true;
    } else {
        return false;
    }
    annotate_refresh_controls(e);
    // Focus returns to the canvas because canvas_key accepts shortcuts only while the canvas has
    // it.
    SetFocus(e->canvas_window);
    return true;
}

LRESULT CALLBACK annotate_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        AnnotationEditor *created = (AnnotationEditor *)((CREATESTRUCTW *)lparam)->lpCreateParams;
        SetWindowLongPtrW(window, GWLP_USERDATA, (LONG_PTR)created);
        // Messages sent during creation already need the handle, before CreateWindowExW has
        // returned it to annotate_run_editor.
        if (created != NULL) created->editor_window = window;
    }
    AnnotationEditor *e = (AnnotationEditor *)GetWindowLongPtrW(window, GWLP_USERDATA);
    if (e == NULL) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
    // Only ends the loop. annotate_run_editor destroys the window afterwards, once the hook has
    // run.
    case WM_CLOSE: e->done = 1; return 0;
    case WM_ERASEBKGND: {
        RECT r;
        GetClientRect(window, &r);
        FillRect((HDC)wparam, &r, e->background_brush);
        return 1;
    }
    case WM_SIZE:
        // The first WM_SIZE arrives during creation, before the controls exist, so the layout
        // waits for the canvas.
        if (e->canvas_window != NULL) {
            annotate_layout_toolbar(e);
            RedrawWindow(window, NULL, NULL, RDW_ALLCHILDREN | RDW_ERASE | RDW_INVALIDATE);
        }
        return 0;
    case WM_GETMINMAXINFO:
        ((MINMAXINFO *)lparam)->ptMinTrackSize.x = annotate_scale(e, 620);
        ((MINMAXINFO *)lparam)->ptMinTrackSize.y = annotate_scale(e, 460);
        return 0;
    case WM_COMMAND:
        try {
            if (command(e, LOWORD(wparam), HIWORD(wparam))) return 0;
        } catch (const std::bad_alloc &) {
            annotate_refuse_edit(e);
            annotate_refresh_controls(e);
            return 0;
        }
        break;
    case WM_DRAWITEM: {
        const DRAWITEMSTRUCT *item = (const DRAWITEMSTRUCT *)lparam;
        if (item->CtlType != ODT_BUTTON) break;
        int id = (int)item->CtlID;
        // Tool buttons 100 to 106 stand for tools 0 to 6, so the one whose id less 100 equals the
        // current tool is drawn as selected.
        annotate_draw_button(e, item, id == 204, id >= 100 && id <= 106 && id - 100 == e->tool, id == 200, true);
        return TRUE;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORSTATIC:
        SetTextColor((HDC)wparam, annotate_foreground(e));
        SetBkColor((HDC)wparam, annotate_background(e));
        return (LRESULT)e->background_brush;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

static HWND add_control(AnnotationEditor *e, const wchar_t *cls, DWORD style, int id, const wchar_t *text, int w, int h)
{
    HWND control = CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, 0, 0, w, h, e->editor_window,
                                   (HMENU)(INT_PTR)id, GetModuleHandleW(NULL), id == 0 ? e : NULL);
    if (control != NULL) SendMessageW(control, WM_SETFONT, (WPARAM)e->font, FALSE);
    return control;
}

static void create_controls(AnnotationEditor *e)
{
    for (int id = 100; id <= 106; ++id)
        add_control(e, L"BUTTON", BS_OWNERDRAW | WS_TABSTOP, id, annotate_text(e->language, (uint32_t)(id - 99)), 50, 28);
    static const int buttons[][2] = {{200, 8}, {201, 11}, {202, 12}, {203, 13}, {204, 14}, {205, 15}};
    for (const int *b : buttons)
        add_control(e, L"BUTTON", BS_OWNERDRAW | WS_TABSTOP, b[0], annotate_text(e->language, (uint32_t)b[1]), 50, 28);
    add_control(e, L"STATIC", SS_CENTERIMAGE, 212, annotate_text(e->language, 9), 50, 28);
    add_control(e, L"STATIC", SS_CENTERIMAGE, 213, annotate_text(e->language, 10), 50, 28);
    add_control(e, L"STATIC", 0, 214, annotate_text(e->language, 16), 50, 28);
    HWND width = add_control(e, L"COMBOBOX", CBS_DROPDOWNLIST | WS_TABSTOP | WS_VSCROLL, 210, L"", 50, 28);
    HWND size = add_control(e, L"COMBOBOX", CBS_DROPDOWNLIST | WS_TABSTOP | WS_VSCROLL, 211, L"", 50, 28);
    e->canvas_window = add_control(e, canvas_class, WS_TABSTOP, 0, L"", 100, 100);
    static const wchar_t *const widths[] = {L"2", L"4", L"8", L"12"};
    static const wchar_t *const sizes[] = {L"12", L"18", L"24", L"36", L"48", L"72", L"96"};
    for (const wchar_t *t : widths) SendMessageW(width, CB_ADDSTRING, 0, (LPARAM)t);
    for (const wchar_t *t : sizes) SendMessageW(size, CB_ADDSTRING, 0, (LPARAM)t);
    // Entry 1 is "4" and entry 2 is "24". This changes only what the boxes show, not the editor's
    // width and text_size.
    SendMessageW(width, CB_SETCURSEL, 1, 0);
    SendMessageW(size, CB_SETCURSEL, 2, 0);
}

static void register_classes(void)
{
    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = annotate_window_proc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.hCursor = LoadCursorW(NULL, IDC_ARROW);
    wc.lpszClassName = editor_class;
    RegisterClassW(&wc);  // already registered by an earlier run: fine
    // Without this style the canvas would get no WM_LBUTTONDBLCLK, and a double click could not
    // open a text for editing.
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = annotate_canvas_proc;
    wc.lpszClassName = canvas_class;
    RegisterClassW(&wc);
}

// Returns true when the key was used, and the loop then drops the message. Ctrl+Z undoes, while
// Ctrl+Shift+Z and Ctrl+Y redo. Keys pressed in the toolbar controls are left to them.
static bool canvas_key(AnnotationEditor *e, const MSG &msg)
{
    if (msg.message != WM_KEYDOWN || GetFocus() != e->canvas_window) return false;
    bool ctrl = (GetKeyState(VK_CONTROL) & 0x8000) != 0, shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
    if (msg.wParam == VK_DELETE || msg.wParam == VK_BACK) {
        annotate_delete_selected(e);
        annotate_refresh_controls(e);
        return true;
    }
    if (ctrl && msg.wParam == 'Z') {
        annotate_undo_redo(e, shift);
        return true;
    }
    if (ctrl && msg.wParam == 'Y') {
        annotate_undo_redo(e, true);
        return true;
    }
    return false;
}

// Reads messages for every window of the thread, so the disabled owner still repaints. Each pass
// tries Escape first, then the canvas shortcuts, then dialog navigation with Tab, and only then
// normal dispatch.
static void message_loop(AnnotationEditor *e)
{
    MSG msg;
    while (!e->done) {
        BOOL got = GetMessageW(&msg, NULL, 0, 0);
        if (got == 0) {
            PostQuitMessage((int)msg.wParam);  // for the outer loop; the editor ends as cancelled
            e->done = 1;
            e->accepted = 0;
            break;
        }
        if (got == -1) {
            e->done = 1;
            e->accepted = 0;
            break;
        }
        // Caught ahead of everything else, so Escape cancels wherever in the editor the focus is.
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) {
            e->done = 1;
            e->accepted = 0;
            continue;
        }
        try {
            if (canvas_key(e, msg)) continue;
        } catch (const std::bad_alloc &) {
            annotate_refuse_edit(e);
            annotate_refresh_controls(e);
            continue;
        }
        if (IsDialogMessageW(e->editor_window, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

int annotate_run_editor(HWND owner, SharedPixels pixels, const StrokeList &strokes, uint32_t language, int dark,
                        AttachmentSet *out)
{
    if (!pixels) return -1;
    AnnotationEditor e;
    annotate_editor_init(&e, pixels);
    // the export's bitmap is taken now: an image too large for this process is refused before
    // the user draws on it, not after
    ExportBuffer export_buffer;
    if (!annotate_reserve_export(*pixels, &export_buffer)) {
        diag_log_event(ui_window_app(), "annotation-memory-refused", (unsigned long)(pixels->bytes.size() >> 20));
        return -1;
    }
    e.strokes = strokes;
    e.owner_window = owner;
    // Language numbers above 4 fall back to 1.
    e.language = language > 4 ? 1 : language;
    e.dark = dark ? 1 : 0;
    HDC owner_dc = GetDC(owner);
    int dpi = owner_dc != NULL ? GetDeviceCaps(owner_dc, LOGPIXELSX) : 96;
    if (owner_dc != NULL) ReleaseDC(owner, owner_dc);
    e.dpi = dpi < 96 ? 96 : (uint32_t)dpi;
    e.background_brush = CreateSolidBrush(annotate_background(&e));
    NONCLIENTMETRICSW metrics;
    memset(&metrics, 0, sizeof(metrics));
    metrics.cbSize = 500;  // the structure as XP knows it
    bool own_font = false;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, 500, &metrics, 0)) e.font = CreateFontIndirectW(&metrics.lfMessageFont);
    // own_font records whether the font was created here: the stock font used as a fallback must
    // not be deleted.
    if (e.font != NULL) own_font = true;
    else e.font = (HFONT)GetStockObject(DEFAULT_GUI_FONT);
    register_classes();
    MONITORINFO monitor;
    memset(&monitor, 0, sizeof(monitor));
    monitor.cbSize = sizeof(monitor);
    RECT work = {0, 0, 1024, 768};
    if (GetMonitorInfoW(MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST), &monitor)) work = monitor.rcWork;
    int work_w = work.right - work.left, work_h = work.bottom - work.top;
    // The window is 980 x 760 scaled, but at least 24 pixels smaller than the work area each way,
    // then centred. On a 1280 x 720 work area at 96 dpi it becomes 980 x 696, at offset (150, 12).
    int width = work_w - 24 < annotate_scale(&e, 980) ? work_w - 24 : annotate_scale(&e, 980);
    int height = work_h - 24 < annotate_scale(&e, 760) ? work_h - 24 : annotate_scale(&e, 760);
    HWND window = CreateWindowExW(WS_EX_DLGMODALFRAME, editor_class, annotate_text(e.language, 0),
                                  WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, work.left + (work_w - width) / 2,
                                  work.top + (work_h - height) / 2, width, height, owner, NULL, GetModuleHandleW(NULL), &e);
    if (window == NULL) {
        diag_log_event(ui_window_app(), "annotation-window-failed", GetLastError());
        DeleteObject(e.background_brush);
        if (own_font) DeleteObject(e.font);
        return -1;
    }
    e.editor_window = window;
    create_controls(&e);
    annotate_layout_toolbar(&e);
    annotate_refresh_controls(&e);
    // The owner may already be disabled by another modal window, so its state is remembered and it
    // is enabled afterwards only if it was enabled before.
    bool owner_enabled = owner != NULL && IsWindowEnabled(owner);
    if (owner != NULL) EnableWindow(owner, FALSE);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    SetFocus(e.canvas_window);
    if (editor_hook != NULL) editor_hook(&e, 1);
    message_loop(&e);
    if (editor_hook != NULL) editor_hook(&e, 0);
    DestroyWindow(window);
    e.editor_window = e.canvas_window = NULL;
    if (owner != NULL) {
        if (owner_enabled) EnableWindow(owner, TRUE);
        SetForegroundWindow(owner);
    }
    // The controls draw with this font and the window with this brush, so both are released only
    // after the window is gone.
    DeleteObject(e.background_brush);
    if (own_font) DeleteObject(e.font);
    if (!e.accepted) return 0;
    // Draws into the bitmap reserved before the window opened, using the strokes as the user left
    // them.
    return annotate_export_into(pixels, e.strokes, &export_buffer, out);
}

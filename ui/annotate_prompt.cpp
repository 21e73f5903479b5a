// The small modal box in which a text stroke's text is typed.
#include <string.h>

#include <new>

#include "ui/annotate.h"
#include "ui/annotate_editor_internal.h"

namespace {
// Runs a modal text box over the annotation editor with its own message loop, and replaces the
// caller's string only when the user accepts. annotate_prompt_text keeps this struct on its stack
// and passes its address to CreateWindowExW; annotate_text_proc stores it at WM_NCCREATE and
// reports the user's choice through done and accepted, which the loop checks before it fetches the
// next message. The window must be destroyed before annotate_prompt_text returns, or its user data
// would point into a dead stack frame.
struct AnnotationTextPrompt {
    HWND box;
    HWND edit;
    uint8_t done;
    uint8_t accepted;
    AnnotationEditor *editor;
};
const wchar_t prompt_class[] = L"QuorvestiAnnotationText";
}  // namespace

LRESULT CALLBACK annotate_text_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(window, GWLP_USERDATA, (LONG_PTR)((CREATESTRUCTW *)lparam)->lpCreateParams);
    AnnotationTextPrompt *p = (AnnotationTextPrompt *)GetWindowLongPtrW(window, GWLP_USERDATA);
    // Messages such as WM_GETMINMAXINFO arrive before WM_NCCREATE, while the user data is still
    // zero.
    if (p == NULL) return DefWindowProcW(window, message, wparam, lparam);
    switch (message) {
    // DefWindowProcW would destroy the window here, but the edit control is still read after the
    // loop, so only the flag is set.
    case WM_CLOSE: p->done = 1; return 0;
    case WM_COMMAND:
        // 1 is IDOK and 2 is IDCANCEL, the ids IsDialogMessageW also sends for keys. Notifications
        // from the edit control carry id 1000 and go to the default handler.
        if (LOWORD(wparam) == 1) {
            p->accepted = 1;
            p->done = 1;
            return 0;
        }
        if (LOWORD(wparam) == 2) {
            p->done = 1;
            return 0;
        }
        break;
    case WM_ERASEBKGND: {
        RECT r;
        GetClientRect(window, &r);
        FillRect((HDC)wparam, &r, p->editor->background_brush);
        return 1;
    }
    case WM_DRAWITEM: {
        const DRAWITEMSTRUCT *item = (const DRAWITEMSTRUCT *)lparam;
        if (item->CtlType != ODT_BUTTON) break;
        annotate_draw_button(p->editor, item, item->CtlID == 1, false, false, false);
        return TRUE;
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        SetTextColor((HDC)wparam, annotate_foreground(p->editor));
        SetBkColor((HDC)wparam, annotate_background(p->editor));
        // The system does not delete a brush returned from these messages, so the editor keeps
        // ownership and the same brush serves every paint.
        return (LRESULT)p->editor->background_brush;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

static HWND child(AnnotationTextPrompt *p, const wchar_t *cls, DWORD ex, DWORD style, int id, const wchar_t *text, int x,
                  int y, int w, int h)
{
    const AnnotationEditor *e = p->editor;
    HWND control = CreateWindowExW(ex, cls, text, WS_CHILD | WS_VISIBLE | style, annotate_scale(e, x), annotate_scale(e, y),
                                   annotate_scale(e, w), annotate_scale(e, h), p->box, (HMENU)(INT_PTR)id,
                                   GetModuleHandleW(NULL), NULL);
    if (control != NULL) SendMessageW(control, WM_SETFONT, (WPARAM)e->font, FALSE);
    return control;
}

bool annotate_prompt_text(AnnotationEditor *e, std::wstring *text)
{
    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = annotate_text_proc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.hCursor = LoadCursorW(NULL, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_BTNFACE + 1);
    wc.lpszClassName = prompt_class;
    // From the second prompt on this fails because the class already exists; the result is ignored
    // and the existing class is used.
    RegisterClassW(&wc);
    AnnotationTextPrompt p;
    memset(&p, 0, sizeof(p));
    p.editor = e;
    RECT at = {0, 0, 0, 0};
    GetWindowRect(e->editor_window, &at);
    p.box = CreateWindowExW(WS_EX_DLGMODALFRAME, prompt_class, annotate_text(e->language, 7), WS_CAPTION | WS_SYSMENU,
                            at.left + annotate_scale(e, 40), at.top + annotate_scale(e, 80), annotate_scale(e, 480),
                            annotate_scale(e, 280), e->editor_window, NULL, GetModuleHandleW(NULL), &p);
    if (p.box == NULL) return false;
    p.edit = child(&p, L"EDIT", WS_EX_CLIENTEDGE, WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_TABSTOP,
                   1000, text->c_str(), 12, 12, 440, 170);
    // Raises the default limit of roughly 32,000 characters. It bounds typing and pasting, and
    // does not shorten text that is already in the control.
    if (p.edit != NULL) SendMessageW(p.edit, EM_LIMITTEXT, 65536, 0);
    child(&p, L"BUTTON", 0, BS_OWNERDRAW | WS_TABSTOP, 1, annotate_text(e->language, 14), 270, 194, 85, 30);
    child(&p, L"BUTTON", 0, BS_OWNERDRAW | WS_TABSTOP, 2, annotate_text(e->language, 15), 365, 194, 85, 30);
    // Disabling the owner makes the box modal. The loop still dispatches messages for the thread's
    // other windows, so their painting and timers go on.
    EnableWindow(e->editor_window, FALSE);
    ShowWindow(p.box, SW_SHOW);
    SetFocus(p.edit);
    MSG msg;
    while (!p.done) {
        BOOL got = GetMessageW(&msg, NULL, 0, 0);
        if (got == 0) {
            // WM_QUIT was meant for an outer loop, so it is posted again with its exit code, and
            // the text counts as cancelled.
            PostQuitMessage((int)msg.wParam);
            p.accepted = 0;
            break;
        }
        if (got == -1) break;
        // Tested before IsDialogMessageW, so Escape cancels whichever window of the thread has the
        // focus.
        if (msg.message == WM_KEYDOWN && msg.wParam == VK_ESCAPE) {
            p.accepted = 0;
            break;
        }
        if (IsDialogMessageW(p.box, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    bool accepted = p.accepted != 0 && p.edit != NULL;
    if (accepted) {
        int length = GetWindowTextLengthW(p.edit);
        // One extra unit holds the terminator: for "Hi" the length is 2 and the buffer 3, and the
        // resize below cuts it back to 2. An empty box gives a buffer of 1 and an empty string,
        // which still counts as accepted.
        std::wstring typed((size_t)(length > 0 ? length : 0) + 1, L'\0');
        GetWindowTextW(p.edit, &typed[0], length + 1);
        typed.resize(wcslen(typed.c_str()));
        text->swap(typed);
    }
    DestroyWindow(p.box);
    EnableWindow(e->editor_window, TRUE);
    SetForegroundWindow(e->editor_window);
    SetFocus(e->canvas_window);
    return accepted;
}

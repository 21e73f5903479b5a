// A composer in a window of its own for the X-client tests: Ctrl+V (and Shift+Insert, WM_PASTE)
// go through the real composer paste, F5 runs the region screenshot, F6 reports, F7 puts a bitmap
// too wide for the composer on the clipboard from the Windows side, F8 opens the real add-files
// dialog between "folder-before P" and "folder-after P" (the current folder; each change of it
// while the dialog is open is printed as "folder P"). Each change of
// the staged list is printed as "staged N", one "path P" per entry, "text N" for the edit's
// length and "box TEXT" for a warning the composer showed. A pattern window stands beside it so
// that a screenshot has something to show. The window and the composer take drops through the
// composer's own drop callback; a change of the staged list by a drop is reported too. Ends when the window is closed.
#include <windows.h>
#include <ole2.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/peer_record.h"
#include "ui/annotate.h"
#include "ui/composer.h"
#include "ui/composer_attach.h"
#include "ui/message_box.h"
#include "ui/window_deps.h"

static WNDPROC edit_proc;

static void print_utf8(const char *tag, const wchar_t *text)
{
    char out[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof(out), NULL, NULL);
    if (n <= 0) out[0] = 0;
    printf("%s %s\n", tag, out);
    fflush(stdout);
}

static uint32_t reported_count;

static void report(void)
{
    reported_count = g_app.composer_path_count;
    printf("staged %u\n", g_app.composer_path_count);
    for (uint32_t i = 0; i < g_app.composer_path_count; ++i) print_utf8("path", g_app.composer_paths[i]);
    printf("text %d\n", GetWindowTextLengthW(g_app.composer_edit));
    fflush(stdout);
}

static void print_folder(const char *tag)
{
    wchar_t folder[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, folder);
    print_utf8(tag, n > 0 && n < MAX_PATH ? folder : L"?");
}

static int print_box(HWND, const wchar_t *text, const wchar_t *, UINT)
{
    print_utf8("box", text);
    return IDOK;
}

// The region screenshot opens the annotation editor: Done at once, so the staged PNG is the
// screenshot as exported without strokes.
static void press_done(AnnotationEditor *editor, int shown)
{
    if (!shown) return;
    printf("editor %ux%u\n", editor->pixels->width, editor->pixels->height);
    fflush(stdout);
    PostMessageW(editor->editor_window, WM_COMMAND, 204, 0);
}

static LRESULT CALLBACK composer_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    LRESULT result = 0;
    if (message == WM_KEYDOWN && wparam == VK_F5) {
        ui_capture_attachment(&g_app, 1);
        report();
        return 0;
    }
    if (message == WM_KEYDOWN && wparam == VK_F7) {
        // a Windows program's bitmap past the limits: Wine maps no such image from X
        HBITMAP wide = CreateBitmap(16385, 1, 1, 1, NULL);
        if (wide != NULL && OpenClipboard(window)) {
            EmptyClipboard();
            if (SetClipboardData(CF_BITMAP, wide) == NULL) DeleteObject(wide);
            CloseClipboard();
            printf("clipboard wide\n");
        }
        report();
        return 0;
    }
    if (message == WM_KEYDOWN && wparam == VK_F8) {
        print_folder("folder-before");
        ui_add_files_dialog(&g_app);
        print_folder("folder-after");
        report();
        return 0;
    }
    if (message == WM_KEYDOWN && wparam == VK_F6) {
        report();
        return 0;
    }
    uint32_t before = g_app.composer_path_count;
    if (ui_composer_message(&g_app, window, message, wparam, lparam, &result)) {
        if (g_app.composer_path_count == before) printf("paste-consumed\n");
        report();
        return result;
    }
    LRESULT r = CallWindowProcW(edit_proc, window, message, wparam, lparam);
    if (message == WM_PASTE) report();
    return r;
}

static LRESULT CALLBACK host_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_TIMER && wparam == 77) {
        // drops change the staged list from the drop layer's callback: reported here
        if (g_app.composer_path_count != reported_count) {
            report();
        }
        // the add-files dialog's modal loop runs this timer too: where it moves the current folder
        static wchar_t shown[MAX_PATH];
        wchar_t folder[MAX_PATH];
        DWORD n = GetCurrentDirectoryW(MAX_PATH, folder);
        if (n > 0 && n < MAX_PATH && wcscmp(folder, shown) != 0) {
            wcscpy(shown, folder);
            print_utf8("folder", folder);
        }
        return 0;
    }
    if (message == WM_CLOSE) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

static LRESULT CALLBACK pattern_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(window, &ps);
        // coloured bands and a gradient: a crop in the wrong place or of the wrong size shows
        for (int x = 0; x < 400; x += 4)
            for (int y = 0; y < 300; y += 4) {
                RECT r = {x, y, x + 4, y + 4};
                HBRUSH b = CreateSolidBrush(RGB((x * 255) / 400, (y * 255) / 300, ((x + y) * 7) & 255));
                FillRect(dc, &r, b);
                DeleteObject(b);
            }
        EndPaint(window, &ps);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

int wmain()
{
    memset(&g_app, 0, sizeof(g_app));
    InitializeCriticalSection(&g_app.lock);
    g_app.lock_ready = 1;
    g_app.ui_dpi = 96;
    g_app.start_mode = 1;
    g_app.settings.language = 1;
    g_app.instance = GetModuleHandleW(NULL);
    g_app.peers[0].in_use = 1;
    memset(g_app.peers[0].device_id, 0x5A, 16);
    wcscpy(g_app.peers[0].display_name, L"probe peer");
    g_app.selected_peer = 0;
    OleInitialize(NULL);
    ui_message_box_set_hook(print_box);
    annotate_set_editor_hook(press_done);

    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = host_proc;
    wc.hInstance = g_app.instance;
    wc.hCursor = LoadCursorW(NULL, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = L"QvComposerProbe";
    RegisterClassW(&wc);
    wc.lpfnWndProc = pattern_proc;
    wc.lpszClassName = L"QvComposerPattern";
    RegisterClassW(&wc);
    HWND pattern = CreateWindowExW(0, L"QvComposerPattern", L"pattern", WS_POPUP | WS_VISIBLE, 600, 300, 400, 300,
                                   NULL, NULL, g_app.instance, NULL);
    HWND host = CreateWindowExW(0, L"QvComposerProbe", L"Quorvesti composer probe", WS_OVERLAPPEDWINDOW, 40, 40, 420,
                                240, NULL, NULL, g_app.instance, NULL);
    if (host == NULL || pattern == NULL) {
        fprintf(stderr, "no window: error %lu\n", (unsigned long)GetLastError());
        return 3;
    }
    g_app.main_window = host;
    g_app.composer_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_BORDER | ES_MULTILINE, 10, 10, 380,
                                          160, host, (HMENU)1003, g_app.instance, NULL);
    edit_proc = (WNDPROC)SetWindowLongPtrW(g_app.composer_edit, GWLP_WNDPROC, (LONG_PTR)composer_proc);
    drop_register_target(host, ui_on_attachment_drop, &g_app);
    drop_register_target(g_app.composer_edit, ui_on_attachment_drop, &g_app);
    SetTimer(host, 77, 200, NULL);
    ShowWindow(host, SW_SHOW);
    SetForegroundWindow(host);
    SetFocus(g_app.composer_edit);
    printf("ready\n");
    fflush(stdout);
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    report();
    drop_revoke_target(g_app.composer_edit);
    drop_revoke_target(host);
    composer_temp_remove_all();
    return 0;
}

/*
 * Gives a test a zeroed g_app whose window handles point at plain controls of a host window, plus
 * a private folder under the temp path that stands in for local application data. SetUp fills the
 * state first, because child() needs the host window and the instance to make controls. Between
 * SetUp and TearDown a test stages peers and files, pumps messages, then reads g_composer_boxes
 * and left_over(). TearDown removes the windows, hook, override and folder, and zeroes g_app for
 * the next test.
 */
#include "tests/ui/composer_fixture.h"

#include <string.h>

#include "app/peer_record.h"
#include "tests/ui/views_fakes.h"
#include "ui/composer_attach.h"
#include "ui/message_box.h"
#include "app/ui_text.h"

std::vector<std::wstring> g_composer_boxes;

// Replaces the real box, so nothing waits for a click: the text is recorded and a question counts
// as declined.
static int answer_box(HWND, const wchar_t *text, const wchar_t *, UINT)
{
    g_composer_boxes.push_back(text);
    return IDNO;
}

static LRESULT CALLBACK host_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The variable-height owner-drawn lists ask their parent for row heights, so the host answers
    // with a fixed 40.
    if (message == WM_MEASUREITEM) {
        ((MEASUREITEMSTRUCT *)lparam)->itemHeight = 40;
        return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Works depth first, since RemoveDirectoryW only removes an empty folder. A missing folder is
// harmless, which lets SetUp call this before creating root_.
static void remove_tree(const std::wstring &folder)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = found.cFileName;
            // Following these two entries would recurse into the same folder or climb to its
            // parent.
            if (name == L"." || name == L"..") continue;
            std::wstring path = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

// Lists a folder before its contents, with paths relative to the start: A holding b.txt gives "A",
// then "A\b.txt".
static void list_tree(const std::wstring &folder, const std::wstring &prefix, std::vector<std::wstring> *out)
{
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        out->push_back(prefix + name);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) list_tree(folder + L"\\" + name, prefix + name + L"\\", out);
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

void ComposerWindow::SetUp()
{
    OleInitialize(NULL);
    app_ = &g_app;
    // Must come before the lock is initialised, as zeroing afterwards would wipe it.
    memset(app_, 0, sizeof(*app_));
    InitializeCriticalSection(&app_->lock);
    app_->lock_ready = 1;
    app_->selected_peer = -1;
    app_->ui_dpi = 96;
    app_->start_mode = 1;
    app_->settings.language = UI_LANG_EN;
    app_->instance = GetModuleHandleW(NULL);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // the process id alone repeats under Wine: a leftover of an earlier run must not be reused
    static unsigned serial;
    root_ = std::wstring(temp) + L"qv-composer-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(++serial);
    remove_tree(root_);
    CreateDirectoryW(root_.c_str(), NULL);
    composer_set_local_appdata_override(root_.c_str());
    WNDCLASSW wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = host_proc;
    wc.hInstance = app_->instance;
    wc.lpszClassName = L"ComposerTestHost";
    // Fails from the second test on because the class already exists in the process; that
    // registration is then used.
    RegisterClassW(&wc);
    for (int attempt = 0; attempt < 10 && host_ == nullptr; ++attempt) {
        host_ = CreateWindowExW(0, L"ComposerTestHost", L"composer host", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, NULL,
                                NULL, app_->instance, NULL);
        if (host_ == nullptr) Sleep(1000);
    }
    // A failure leaves SetUp here, but googletest still runs TearDown, hence its check of host_.
    ASSERT_NE(host_, nullptr) << "error " << GetLastError();
    app_->main_window = host_;
    DWORD list_style = WS_CHILD | WS_VISIBLE | WS_BORDER | LBS_NOTIFY | LBS_OWNERDRAWVARIABLE | LBS_HASSTRINGS |
                       LBS_NOINTEGRALHEIGHT;
    app_->device_list = child(L"LISTBOX", 1001, list_style, 0, 0, 280, 560);
    app_->history_list = child(L"LISTBOX", 1002, list_style, 300, 40, 480, 400);
    app_->composer_edit = child(L"EDIT", 1003, WS_CHILD | WS_VISIBLE | ES_MULTILINE, 300, 450, 480, 90);
    app_->list_title = child(L"STATIC", 0, WS_CHILD | WS_VISIBLE, 0, 0, 100, 20);
    app_->chat_title = child(L"STATIC", 0, WS_CHILD | WS_VISIBLE, 300, 0, 400, 20);
    app_->attach_button = child(L"BUTTON", 1004, WS_CHILD | WS_VISIBLE, 300, 550, 100, 30);
    app_->send_button = child(L"BUTTON", 1005, WS_CHILD | WS_VISIBLE, 600, 550, 100, 30);
    app_->older_button = child(L"BUTTON", 1217, WS_CHILD, 300, 40, 100, 30);
    app_->latest_button = child(L"BUTTON", 1218, WS_CHILD, 500, 40, 100, 30);
    ShowWindow(host_, SW_SHOWNOACTIVATE);
    fake_reset();
    g_composer_boxes.clear();
    ui_message_box_set_hook(answer_box);
}

void ComposerWindow::TearDown()
{
    composer_temp_remove_all();
    if (host_ != NULL) DestroyWindow(host_);
    pump();
    ui_message_box_set_hook(nullptr);
    composer_set_local_appdata_override(NULL);
    remove_tree(root_);
    DeleteCriticalSection(&app_->lock);
    memset(app_, 0, sizeof(*app_));
    OleUninitialize();
}

HWND ComposerWindow::child(const wchar_t *cls, int id, DWORD style, int x, int y, int w, int h)
{
    return CreateWindowExW(0, cls, L"", style, x, y, w, h, host_, (HMENU)(INT_PTR)id, app_->instance, NULL);
}

// The id is one byte repeated 16 times, so different bytes give distinct peers. A name of 127 or
// more characters gets no terminator from wcsncpy and relies on the zeroes from SetUp.
void ComposerWindow::add_peer(int slot, uint8_t id_byte, const wchar_t *name)
{
    PeerRecord *p = &app_->peers[slot];
    p->in_use = 1;
    memset(p->device_id, id_byte, 16);
    wcsncpy(p->display_name, name, 127);
}

// Only the exact top-level names are dropped: "ComposerFiles" is ignored, "ComposerFiles\x" is
// reported.
std::vector<std::wstring> ComposerWindow::left_over() const
{
    std::vector<std::wstring> out;
    list_tree(root_ + L"\\Quorvesti", L"", &out);
    std::vector<std::wstring> files;
    // the shared parents stay by design; what matters is anything inside them
    for (const std::wstring &p : out)
        if (p != L"ComposerImages" && p != L"ComposerFiles" && p != L"MessageExports") files.push_back(p);
    return files;
}

// The path is returned even if creation fails. An existing file is overwritten.
std::wstring ComposerWindow::make_file(const wchar_t *name, const std::string &bytes) const
{
    std::wstring path = root_ + L"\\" + name;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    if (f != INVALID_HANDLE_VALUE) {
        WriteFile(f, bytes.data(), (DWORD)bytes.size(), &written, NULL);
        CloseHandle(f);
    }
    return path;
}

// With ms at 0 the queue is drained once. Otherwise it keeps draining until ms have passed; the
// unsigned difference survives a tick count wrap.
void ComposerWindow::pump(DWORD ms)
{
    DWORD start = GetTickCount();
    do {
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Sleeps up to 10 ms or until input arrives, so the loop does not spin.
        if (ms) MsgWaitForMultipleObjects(0, NULL, FALSE, 10, QS_ALLINPUT);
    } while (GetTickCount() - start < ms);
}

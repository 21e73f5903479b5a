// The add-files dialog through its seam. The real dialog moves the process's current folder to
// where the user picked a file; every program the shell starts for a received file inherits it,
// and a bare program name in an association is searched for there. The dialog here does the same
// with a received folder that holds a peer's rundll32.exe.
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "tests/ui/composer_fixture.h"
#include "ui/composer.h"
#include "ui/window_deps.h"

namespace {

struct ScriptedDialog {
    std::wstring moves_to;        // made current, as the real dialog does while the user browses
    std::wstring removes;         // a folder removed once the dialog has left it (empty: none)
    std::wstring answer;          // written into the dialog's buffer, zeros included
    BOOL result = FALSE;
    int calls = 0;
    std::wstring found_while_open;  // rundll32.exe by bare name while the dialog was open
    HWND owner = NULL;
    DWORD flags = 0;
    DWORD units = 0;
};
ScriptedDialog g_dialog;

BOOL WINAPI scripted_open_dialog(LPOPENFILENAMEW ofn)
{
    ++g_dialog.calls;
    g_dialog.owner = ofn->hwndOwner;
    g_dialog.flags = ofn->Flags;
    g_dialog.units = ofn->nMaxFile;
    SetCurrentDirectoryW(g_dialog.moves_to.c_str());
    if (!g_dialog.removes.empty()) RemoveDirectoryW(g_dialog.removes.c_str());
    wchar_t found[MAX_PATH];
    DWORD n = SearchPathW(NULL, L"rundll32.exe", NULL, MAX_PATH, found, NULL);
    g_dialog.found_while_open = n > 0 && n < MAX_PATH ? found : L"";
    if (g_dialog.answer.size() < ofn->nMaxFile)
        memcpy(ofn->lpstrFile, g_dialog.answer.c_str(), (g_dialog.answer.size() + 1) * sizeof(wchar_t));
    return g_dialog.result;
}

std::wstring current_folder()
{
    wchar_t folder[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, folder);
    return n > 0 && n < MAX_PATH ? folder : L"";
}

std::wstring bare_rundll32()
{
    wchar_t found[MAX_PATH];
    DWORD n = SearchPathW(NULL, L"rundll32.exe", NULL, MAX_PATH, found, NULL);
    return n > 0 && n < MAX_PATH ? found : L"";
}

std::string read_all(const std::wstring &path)
{
    std::string bytes;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) return bytes;
    char chunk[4096];
    DWORD got = 0;
    while (ReadFile(f, chunk, sizeof(chunk), &got, NULL) && got > 0) bytes.append(chunk, got);
    CloseHandle(f);
    return bytes;
}

std::string narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

class ComposerAddFiles : public ComposerWindow {
protected:
    void SetUp() override
    {
        ComposerWindow::SetUp();
        g_dialog = ScriptedDialog();
        start_folder_ = current_folder();
        ASSERT_FALSE(start_folder_.empty());
        home_ = root_ + L"\\home";
        received_ = root_ + L"\\received";
        ASSERT_TRUE(CreateDirectoryW(home_.c_str(), NULL));
        ASSERT_TRUE(CreateDirectoryW(received_.c_str(), NULL));
        planted_ = make_file(L"received\\rundll32.exe", "MZ");
        make_file(L"received\\photo.jpg", "jpeg");
        wcsncpy(app_->data_folder, root_.c_str(), APP_PATH_CAPACITY - 1);  // the diagnostics log
        g_dialog.moves_to = received_;
        ui_composer_set_open_dialog(scripted_open_dialog);
    }
    void TearDown() override
    {
        ui_composer_set_open_dialog(nullptr);
        SetCurrentDirectoryW(start_folder_.c_str());  // out of the private folder before it goes
        ComposerWindow::TearDown();
    }
    std::vector<std::wstring> staged() const
    {
        std::vector<std::wstring> out;
        for (uint32_t i = 0; i < app_->composer_path_count; ++i) out.push_back(app_->composer_paths[i]);
        return out;
    }
    std::wstring start_folder_, home_, received_, planted_;
};

}  // namespace

TEST_F(ComposerAddFiles, TheCurrentFolderIsPutBackAfterEveryDialog)
{
    const std::wstring photo = received_ + L"\\photo.jpg";
    struct Case {
        const char *what;
        std::wstring answer;
        BOOL result;
        std::vector<std::wstring> staged_after;  // the composer after this and every earlier case
    } cases[] = {
        {"one file chosen", photo + std::wstring(1, L'\0'), TRUE, {photo}},
        {"cancelled", L"", FALSE, {photo}},
        {"two files chosen", received_ + std::wstring(1, L'\0') + L"a.txt" + std::wstring(1, L'\0') + L"b.txt" +
                                 std::wstring(1, L'\0'),
         TRUE, {photo, received_ + L"\\a.txt", received_ + L"\\b.txt"}},
    };
    ASSERT_TRUE(SetCurrentDirectoryW(home_.c_str()));
    const std::wstring before = current_folder();
    ASSERT_FALSE(before.empty());
    int calls = 0;
    for (const Case &c : cases) {
        g_dialog.answer = c.answer;
        g_dialog.result = c.result;
        ui_add_files_dialog(app_);
        ASSERT_EQ(g_dialog.calls, ++calls) << c.what;
        // the fixture holds the fault: while the dialog's folder is current, a bare rundll32.exe
        // is the peer's
        EXPECT_EQ(_wcsicmp(g_dialog.found_while_open.c_str(), planted_.c_str()), 0)
            << c.what << ": " << narrow(g_dialog.found_while_open);
        EXPECT_EQ(current_folder(), before) << c.what << ": " << narrow(current_folder());
        const std::wstring after = bare_rundll32();
        EXPECT_FALSE(after.empty()) << c.what;
        EXPECT_NE(_wcsicmp(after.c_str(), planted_.c_str()), 0) << c.what << ": " << narrow(after);
        EXPECT_EQ(staged(), c.staged_after) << c.what;
    }
    // the dialog itself is asked as before
    EXPECT_EQ(g_dialog.owner, host_);
    EXPECT_EQ(g_dialog.units, 65536u);
    EXPECT_EQ(g_dialog.flags, (DWORD)(OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_ALLOWMULTISELECT | OFN_HIDEREADONLY));
    EXPECT_EQ(read_all(root_ + L"\\diagnostics-xp.log"), "");
}

// The folder that was current is gone once the dialog returns: the change back fails and is
// logged; the choice is still staged.
TEST_F(ComposerAddFiles, AFolderThatCannotBePutBackIsLogged)
{
    const std::wstring gone = root_ + L"\\gone";
    ASSERT_TRUE(CreateDirectoryW(gone.c_str(), NULL));
    ASSERT_TRUE(SetCurrentDirectoryW(gone.c_str()));
    g_dialog.removes = gone;
    g_dialog.answer = received_ + L"\\photo.jpg" + std::wstring(1, L'\0');
    g_dialog.result = TRUE;
    ui_add_files_dialog(app_);
    ASSERT_EQ(g_dialog.calls, 1);
    EXPECT_EQ(GetFileAttributesW(gone.c_str()), INVALID_FILE_ATTRIBUTES);
    const std::string log = read_all(root_ + L"\\diagnostics-xp.log");
    const size_t at = log.find("event=composer-current-folder-not-restored code=");
    ASSERT_NE(at, std::string::npos) << log;
    const unsigned long code = strtoul(log.c_str() + at + strlen("event=composer-current-folder-not-restored code="), NULL, 10);
    EXPECT_NE(code, 0ul) << log;
    EXPECT_EQ(staged(), (std::vector<std::wstring>{received_ + L"\\photo.jpg"}));
}

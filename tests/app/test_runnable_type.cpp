// The runnable-type decision against the system's own association answers: types registered in
// this run's prefix, opened by a script host, as a program, or by an editor.
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <string>

#include "app/runnable_type.h"

namespace {

// Registers ".type" with the verb's command under a class of its own; without a verb, the type's
// key alone (no class), as types known only by their content type are.
void register_type(const wchar_t *type, const wchar_t *verb, const wchar_t *command)
{
    std::wstring klass = std::wstring(L"QuorvestiTest") + (type + 1);
    HKEY key = NULL;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, type, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL), ERROR_SUCCESS);
    if (verb != nullptr)
        RegSetValueExW(key, NULL, 0, REG_SZ, (const BYTE *)klass.c_str(), (DWORD)((klass.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    if (verb == nullptr) return;
    std::wstring path = klass + L"\\shell\\" + verb + L"\\command";
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, NULL, 0, KEY_WRITE, NULL, &key, NULL), ERROR_SUCCESS);
    RegSetValueExW(key, NULL, 0, REG_SZ, (const BYTE *)command, (DWORD)((wcslen(command) + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

void unregister_type(const wchar_t *type)
{
    SHDeleteKeyW(HKEY_CLASSES_ROOT, type);
    SHDeleteKeyW(HKEY_CLASSES_ROOT, (std::wstring(L"QuorvestiTest") + (type + 1)).c_str());
}

}  // namespace

TEST(RunnableType, TheSystemsOwnAssociationsDecide)
{
    // Wine answers "no association" in two forms: ERROR_NO_ASSOCIATION for a type without a key,
    // ERROR_FILE_NOT_FOUND for a key without a class, or a class without the verb asked for
    const wchar_t *const open = L"open", *const key_only = nullptr;
    struct Case {
        const wchar_t *type;
        const wchar_t *verb;
        const wchar_t *command;   // null: not registered
        int runnable;
    } cases[] = {
        {L".qvscript", open, L"\"C:\\windows\\system32\\wscript.exe\" \"%1\" %*", 1},
        {L".qvtool", open, L"C:\\Perl\\bin\\perl5.8.8.exe \"%1\"", 1},
        {L".qvprogram", open, L"\"%1\" %*", 1},
        {L".qvedited", L"edit", L"\"C:\\windows\\system32\\wscript.exe\" \"%1\"", 1},   // its default verb
        {L".qvdll", open, L"rundll32.exe \"%1\",Start", 1},
        {L".qvnote", open, L"\"C:\\windows\\system32\\notepad.exe\" \"%1\"", 0},
        {L".qvnoteedit", L"edit", L"\"C:\\windows\\system32\\notepad.exe\" \"%1\"", 0},
        {L".qvpicture", open, L"rundll32.exe C:\\windows\\system32\\shimgvw.dll,ImageView_Fullscreen %1", 0},
        {L".qvkeyonly", key_only, L"", 0},
        {L".qvnone", open, nullptr, 0},
    };
    for (const Case &c : cases)
        if (c.command) register_type(c.type, c.verb, c.command);
    for (const Case &c : cases) {
        std::wstring path = std::wstring(L"C:\\Received\\file") + c.type;
        EXPECT_EQ(app_path_is_runnable(path.c_str()), c.runnable) << path.c_str();
    }
    for (const Case &c : cases)
        if (c.command) unregister_type(c.type);
    // once the type is gone, nothing starts the script host for it
    EXPECT_EQ(app_path_is_runnable(L"C:\\Received\\file.qvscript"), 0);
}

HRESULT g_failure = S_OK;
BOOL WINAPI never_dangerous(LPCWSTR) { return FALSE; }
HRESULT WINAPI failing_query(DWORD, int, LPCWSTR, LPCWSTR, LPWSTR, DWORD *) { return g_failure; }

// Through the seam: a question the system could not answer refuses the open; only its answers
// for "no association" mean nothing runs.
TEST(RunnableType, AFailedAnswerRefusesTheOpen)
{
    struct Case {
        HRESULT failure;
        int runnable;
        const char *why;
    } cases[] = {
        {HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION), 0, "no association"},
        {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), 0, "no association, in the form Wine gives for a key without the verb"},
        {E_OUTOFMEMORY, 1, "out of memory"},
        {E_FAIL, 1, "a verb a shell extension handles"},
        {E_INVALIDARG, 1, "a question refused"},
        {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 1, "a class the user may not read"},
        {S_FALSE, 1, "a cut answer"},
    };
    const RunnableTypeCalls calls = {never_dangerous, failing_query};
    app_set_runnable_type_calls(&calls);
    for (const Case &c : cases) {
        g_failure = c.failure;
        EXPECT_EQ(app_path_is_runnable(L"C:\\Received\\job.qvjob"), c.runnable) << c.why;
    }
    app_set_runnable_type_calls(nullptr);
}

TEST(RunnableType, ClassIdTypes)
{
    struct Case {
        const wchar_t *type;
        int class_id;
    } cases[] = {
        {L"{3050F4D8-98B5-11CF-BB82-00AA00BDCE0B}", 1},
        {L"{00000000-0000-0000-0000-000000000000}", 1},
        {L"{3050F4D8-98B5-11CF-BB82-00AA00BDCE0}", 0},     // one digit short
        {L"{3050F4D8-98B5-11CF-BB82-00AA00BDCE0BB}", 0},   // one digit long
        {L"{3050F4D8x98B5-11CF-BB82-00AA00BDCE0B}", 0},
        {L"{3050F4D8-98B5-11CF-BB82-00AA00BDCE0G}", 0},
        {L"3050F4D8-98B5-11CF-BB82-00AA00BDCE0B", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(app_type_is_class_id(c.type, wcslen(c.type)), c.class_id) << c.type;
    EXPECT_EQ(app_path_is_runnable(L"C:\\in\\x.{3050F4D8-98B5-11CF-BB82-00AA00BDCE0B} . "), 1);
    EXPECT_EQ(app_path_is_runnable(L"C:\\in.{3050F4D8-98B5-11CF-BB82-00AA00BDCE0B}\\readme"), 0);
}

// The first folder on a path whose name ends in a class id: what the window shows in its parent
// and the assistant refuses to open.
TEST(RunnableType, FoldersNamedWithAClassId)
{
#define QV_CLASS L"{0AFACED1-E828-11D1-9187-B532F1E9575D}"
    struct Case {
        const wchar_t *path;
        const wchar_t *folder;   // the path's beginning up to that folder; null: none
    } cases[] = {
        {L"C:\\in\\share." QV_CLASS L"\\notes.txt", L"C:\\in\\share." QV_CLASS},
        {L"C:\\in\\share." QV_CLASS, L"C:\\in\\share." QV_CLASS},
        {L"C:\\in\\a." QV_CLASS L"\\b." QV_CLASS L"\\c", L"C:\\in\\a." QV_CLASS},   // the outer one
        {L"C:/in/share." QV_CLASS L"/notes.txt", L"C:/in/share." QV_CLASS},
        {L"C:\\in\\share." QV_CLASS L" . \\notes.txt", L"C:\\in\\share." QV_CLASS L" . "},
        {L"C:\\in\\share.{0afaced1-e828-11d1-9187-b532f1e9575d}\\n", L"C:\\in\\share.{0afaced1-e828-11d1-9187-b532f1e9575d}"},
        {L"C:\\in\\" QV_CLASS L"\\notes.txt", nullptr},   // no dot: a plain folder
        {L"C:\\in\\share." QV_CLASS L"x\\notes.txt", nullptr},
        {L"C:\\in\\share.{0AFACED1-E828-11D1-9187}\\notes.txt", nullptr},
        {L"C:\\in\\share\\notes.txt", nullptr},
        {L"", nullptr},
    };
#undef QV_CLASS
    for (const Case &c : cases) {
        size_t expected = c.folder != nullptr ? wcslen(c.folder) : 0;
        ASSERT_TRUE(c.folder == nullptr || wcsncmp(c.path, c.folder, expected) == 0) << c.path;
        EXPECT_EQ(app_path_class_id_folder(c.path), expected) << c.path;
    }
    EXPECT_EQ(app_path_class_id_folder(nullptr), 0u);
}

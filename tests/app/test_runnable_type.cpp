// The runnable-type decision against the system's own association answers: types registered in
// this run's prefix, opened by a script host, as a program, or by an editor.
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <string>

#include "app/runnable_type.h"

namespace {

// Registers ".type" with an open command under a class of its own.
void register_type(const wchar_t *type, const wchar_t *command)
{
    std::wstring klass = std::wstring(L"QuorvestiTest") + (type + 1);
    HKEY key = NULL;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, type, 0, NULL, 0, KEY_WRITE, NULL, &key, NULL), ERROR_SUCCESS);
    RegSetValueExW(key, NULL, 0, REG_SZ, (const BYTE *)klass.c_str(), (DWORD)((klass.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    std::wstring path = klass + L"\\shell\\open\\command";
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
    struct Case {
        const wchar_t *type;
        const wchar_t *command;   // null: not registered
        int runnable;
    } cases[] = {
        {L".qvscript", L"\"C:\\windows\\system32\\wscript.exe\" \"%1\" %*", 1},
        {L".qvtool", L"C:\\Perl\\bin\\perl5.8.8.exe \"%1\"", 1},
        {L".qvprogram", L"\"%1\" %*", 1},
        {L".qvnote", L"\"C:\\windows\\system32\\notepad.exe\" \"%1\"", 0},
        {L".qvnone", nullptr, 0},
    };
    for (const Case &c : cases)
        if (c.command) register_type(c.type, c.command);
    for (const Case &c : cases) {
        std::wstring path = std::wstring(L"C:\\Received\\file") + c.type;
        EXPECT_EQ(app_path_is_runnable(path.c_str()), c.runnable) << path.c_str();
    }
    for (const Case &c : cases)
        if (c.command) unregister_type(c.type);
    // once the type is gone, nothing starts the script host for it
    EXPECT_EQ(app_path_is_runnable(L"C:\\Received\\file.qvscript"), 0);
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

#pragma once
// Received file names that could or could not run code when opened, with the answers a system
// would give about their types, for the tests of both paths that open received files (the
// window's Open and the assistant's file_open). The answers come through the decision's seam.
#include <windows.h>
#include <shlwapi.h>
#include <wchar.h>

#include <string>

#include "app/runnable_type.h"

// `name` is below the received folder; a folder of the table comes before what it holds.
// `junction`: the folder on the way whose name ends in a class id; the shell would open it as that
// class (a folder shortcut's target.lnk sends it to another host's share), so it is shown in its
// parent and the assistant refuses it.
struct RunnableCase {
    const wchar_t *name;
    int runnable;
    const char *why;
    int folder;
    const wchar_t *junction;
};

#define QV_FOLDER_SHORTCUT L"share.{0AFACED1-E828-11D1-9187-B532F1E9575D}"

// clang-format off
const RunnableCase k_runnable_cases[] = {
    {L"setup.exe", 1, "a program"},
    {L"run.cmd", 1, "a batch file"},
    {L"report.{3050F4D8-98B5-11CF-BB82-00AA00BDCE0B}", 1, "a class id the shell runs as an HTML application"},
    {L"summary.{3050f4d8-98b5-11cf-bb82-00aa00bdce0b}", 1, "a class id in lower case"},
    {L"tool.py", 1, "Python"},
    {L"tool.pl", 1, "Perl"},
    {L"tool.rb", 1, "Ruby"},
    {L"start.jnlp", 1, "Java Web Start"},
    {L"data.mdb", 1, "an Access database runs its macros"},
    {L"data.mde", 1, "an Access database runs its macros"},
    {L"project.adp", 1, "an Access project"},
    {L"app.xbap", 1, "a browser application"},
    {L"page.mht", 1, "a web archive runs script in the local zone"},
    {L"page.htm", 1, "a page runs script in the local zone"},
    {L"feed.xml", 1, "XP opens it in the browser, where a transform runs script in the local zone"},
    {L"style.xsl", 1, "a transform the browser runs"},
    {L"style.xslt", 1, "a transform the browser runs"},
    {L"job.qvjob", 1, "on no list, but the open command is the script host"},
    {L"job.qvpy", 1, "on no list, opened by a versioned interpreter"},
    {L"job.qvdefault", 1, "no open verb, the default verb starts mshta"},
    {L"thing.qvself", 1, "registered to run as a program itself"},
    {L"thing.qvunsafe", 1, "the system calls the type dangerous"},
    {L"thing.qvlong", 1, "an open command too long to read"},
    {L"job.qvnomem", 1, "the system's answer failed for want of memory"},
    {L"job.qvshellext", 1, "the open verb is a shell extension's and the answer failed"},
    {L"tool.qvdll", 1, "rundll32 loads the file itself as a DLL"},
    {L"link.qvhandler", 1, "rundll32 hands the file to another DLL's entry"},
    {L"thing.qvhost", 1, "rundll32 with no command that shows which DLL it runs"},
    {L"notes.txt", 0, "a text opens in its editor"},
    {L"report.pdf", 0, "a document opens in its reader"},
    {L"photo.png", 0, "a picture opens in the viewer run by rundll32"},
    {L"photo.jpg", 0, "no association at all"},
    {L"report.exe.txt", 0, "only the last type counts"},
    {L"tool.qvview", 0, "a viewer whose folder is named after an interpreter"},
    {L"report.{3050F4D8-98B5-11CF-BB82}", 0, "braces that are no class id"},
    {L"noextension", 0, "no type"},
    {L"Pictures", 0, "a plain folder opens", 1},
    {L"tools.py", 0, "a folder named like a script is only a folder", 1},
    {QV_FOLDER_SHORTCUT, 1, "a folder named with the folder shortcut's class id", 1, QV_FOLDER_SHORTCUT},
    {QV_FOLDER_SHORTCUT L"\\notes.txt", 1, "a text below such a folder opens through its class", 0, QV_FOLDER_SHORTCUT},
    {L"films.{0afaced1-e828-11d1-9187-b532f1e9575d}", 1, "a class id folder in lower case", 1,
     L"films.{0afaced1-e828-11d1-9187-b532f1e9575d}"},
};
// clang-format on

// What the fake system knows about a type: whether it is dangerous, and the open verb's command
// and program (null: no open verb), and the default verb's; or the failure every question about
// it answers.
struct FakeAssociation {
    const wchar_t *type;
    BOOL dangerous;
    const wchar_t *open_command;
    const wchar_t *open_program;
    const wchar_t *default_command;
    const wchar_t *default_program;
    HRESULT failure;
};

inline const std::wstring &fake_long_command()
{
    static const std::wstring text = L"\"C:\\Tools\\" + std::wstring(3000, L'x') + L".exe\" \"%1\"";
    return text;
}

inline const FakeAssociation *fake_association(LPCWSTR type)
{
    static const wchar_t notepad[] = L"\"C:\\WINDOWS\\system32\\NOTEPAD.EXE\" %1";
    static const FakeAssociation table[] = {
        {L".exe", FALSE, L"\"%1\" %*", L"%1", L"\"%1\" %*", L"%1"},
        {L".cmd", FALSE, L"\"%1\" %*", L"%1", L"\"%1\" %*", L"%1"},
        {L".py", FALSE, L"\"C:\\Python27\\python.exe\" \"%1\" %*", L"C:\\Python27\\python.exe", nullptr, nullptr},
        {L".mdb", TRUE, L"\"C:\\Program Files\\Microsoft Office\\OFFICE11\\MSACCESS.EXE\" /NOSTARTUP \"%1\"",
         L"C:\\Program Files\\Microsoft Office\\OFFICE11\\MSACCESS.EXE", nullptr, nullptr},
        {L".htm", FALSE, L"\"C:\\Program Files\\Internet Explorer\\iexplore.exe\" -nohome",
         L"C:\\Program Files\\Internet Explorer\\iexplore.exe", nullptr, nullptr},
        {L".qvjob", FALSE, L"\"C:\\WINDOWS\\System32\\WScript.exe\" \"%1\" %*", L"C:\\WINDOWS\\System32\\WScript.exe",
         nullptr, nullptr},
        {L".qvpy", FALSE, L"C:\\Python311\\python3.11.exe \"%1\"", L"C:\\Python311\\python3.11.exe", nullptr, nullptr},
        {L".qvdefault", FALSE, nullptr, nullptr, L"C:\\WINDOWS\\system32\\mshta.exe \"%1\"",
         L"C:\\WINDOWS\\system32\\mshta.exe"},
        {L".qvself", FALSE, L"\"%1\" %*", L"%1", nullptr, nullptr},
        {L".qvunsafe", TRUE, notepad, L"C:\\WINDOWS\\system32\\NOTEPAD.EXE", nullptr, nullptr},
        {L".qvlong", FALSE, fake_long_command().c_str(), L"C:\\Tools\\x.exe", nullptr, nullptr},
        {L".txt", FALSE, notepad, L"C:\\WINDOWS\\system32\\NOTEPAD.EXE", nullptr, nullptr},
        {L".pdf", FALSE, L"\"C:\\Program Files\\Adobe\\Reader 9.0\\Reader\\AcroRd32.exe\" \"%1\"",
         L"C:\\Program Files\\Adobe\\Reader 9.0\\Reader\\AcroRd32.exe", nullptr, nullptr},
        {L".png", FALSE, L"rundll32.exe C:\\WINDOWS\\system32\\shimgvw.dll,ImageView_Fullscreen %1",
         L"C:\\WINDOWS\\system32\\rundll32.exe", nullptr, nullptr},
        {L".qvview", FALSE, L"\"C:\\Python27\\Tools\\viewer.exe\" \"%1\"", L"C:\\Python27\\Tools\\viewer.exe",
         nullptr, nullptr},
        {L".qvnomem", FALSE, nullptr, nullptr, nullptr, nullptr, E_OUTOFMEMORY},
        {L".qvshellext", FALSE, nullptr, nullptr, nullptr, nullptr, E_FAIL},
        {L".qvdll", FALSE, L"rundll32.exe \"%1\",Start", L"C:\\WINDOWS\\system32\\rundll32.exe", nullptr, nullptr},
        {L".qvhandler", FALSE, L"\"C:\\WINDOWS\\system32\\rundll32.exe\" url.dll,FileProtocolHandler %1",
         L"C:\\WINDOWS\\system32\\rundll32.exe", nullptr, nullptr},
        {L".qvhost", FALSE, nullptr, L"C:\\WINDOWS\\system32\\rundll32.exe", nullptr, nullptr},
    };
    for (const FakeAssociation &a : table)
        if (_wcsicmp(a.type, type) == 0) return &a;
    return nullptr;
}

inline int g_fake_association_questions = 0;

inline BOOL WINAPI fake_is_dangerous(LPCWSTR type)
{
    ++g_fake_association_questions;
    const FakeAssociation *a = fake_association(type);
    return a != nullptr && a->dangerous;
}

inline HRESULT WINAPI fake_query_string(DWORD flags, int what, LPCWSTR type, LPCWSTR verb, LPWSTR out, DWORD *count)
{
    ++g_fake_association_questions;
    const FakeAssociation *a = fake_association(type);
    const bool open = verb != nullptr && _wcsicmp(verb, L"open") == 0;
    if (a != nullptr && a->failure != S_OK) return a->failure;
    if (a == nullptr || (verb != nullptr && !open)) return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
    const wchar_t *text = what == ASSOCSTR_COMMAND ? (open ? a->open_command : a->default_command)
                          : what == ASSOCSTR_EXECUTABLE ? (open ? a->open_program : a->default_program)
                                                        : nullptr;
    // without its own default verb the type's default is its open verb
    if (text == nullptr && !open) text = what == ASSOCSTR_COMMAND ? a->open_command : a->open_program;
    if (text == nullptr) return HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION);
    DWORD need = (DWORD)wcslen(text) + 1;
    if (need > *count) {
        *count = need;
        return (flags & ASSOCF_NOTRUNCATE) ? E_POINTER : S_FALSE;
    }
    wmemcpy(out, text, need);
    *count = need;
    return S_OK;
}

inline const RunnableTypeCalls k_fake_association_calls = {fake_is_dangerous, fake_query_string};

// Installs the fake answers for one scope.
struct FakeAssociations {
    FakeAssociations()
    {
        g_fake_association_questions = 0;
        app_set_runnable_type_calls(&k_fake_association_calls);
    }
    ~FakeAssociations() { app_set_runnable_type_calls(nullptr); }
    FakeAssociations(const FakeAssociations &) = delete;
    FakeAssociations &operator=(const FakeAssociations &) = delete;
};

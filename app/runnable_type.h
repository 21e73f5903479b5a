#pragma once
// Whether opening a file could run code. A peer can send any file: the window and the assistant
// never open one of these for the user. A fixed list of types goes first; since a list always
// misses one, the system is asked too: names that end in a class id, the types it calls dangerous,
// and types whose open command starts a script host or interpreter, or the file itself.
#include <windows.h>
#include <wchar.h>

// The association questions, behind a seam so a test can give the answers (Wine's
// AssocIsDangerous always says no).
struct RunnableTypeCalls {
    BOOL(WINAPI *is_dangerous)(LPCWSTR type);   // AssocIsDangerous
    // AssocQueryStringW: `what` is an ASSOCSTR, `verb` may be null
    HRESULT(WINAPI *query_string)(DWORD flags, int what, LPCWSTR type, LPCWSTR verb, LPWSTR out, DWORD *count);
};
// Null puts the system's calls back.
void app_set_runnable_type_calls(const RunnableTypeCalls *calls);

// 1 when opening the path could run code (trailing dots and spaces ignored, as Windows does).
// A path without a type gives 0.
int app_path_is_runnable(const wchar_t *path);
// 1 when the type's text (after the dot) is a class id in braces, as "{3050F4D8-98B5-11CF-BB82-00AA00BDCE0B}".
int app_type_is_class_id(const wchar_t *type, size_t length);
// The length of the path up to the end of its first component whose name ends in a class id, 0
// when none does: "C:\in\share.{0AFACED1-...}" of "C:\in\share.{0AFACED1-...}\notes.txt". The shell
// opens such a folder as the class it names, and what lies below it through that class, so it
// is shown in its parent and never opened.
size_t app_path_class_id_folder(const wchar_t *path);

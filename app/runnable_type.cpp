#include "app/runnable_type.h"

#include <shlwapi.h>
#include <string.h>
#include <wchar.h>

// In XP SP2's shlwapi; its header declares it only for _WIN32_IE 0x0603, which the window code's
// headers set lower.
extern "C" __declspec(dllimport) BOOL WINAPI AssocIsDangerous(LPCWSTR type);

namespace {

const wchar_t *const k_runnable_types[] = {
    L"exe", L"com", L"bat", L"cmd", L"pif", L"scr", L"cpl", L"msi", L"msp", L"mst", L"hta",
    L"vbs", L"vbe", L"js", L"jse", L"wsf", L"wsh", L"ws", L"wsc", L"sct", L"ps1", L"psm1", L"jar",
    L"lnk", L"url", L"reg", L"inf", L"ins", L"isp", L"msc", L"scf", L"shb", L"shs", L"chm", L"hlp",
    L"application", L"gadget", L"appref-ms", L"settingcontent-ms",
    // pages run script in the local zone (XP opens xml and its transforms in the browser); the
    // rest are run by hosts an XP machine may have
    L"htm", L"html", L"mht", L"mhtml", L"xht", L"xhtml", L"xml", L"xsl", L"xslt", L"xbap", L"jnlp", L"py", L"pyw",
    L"pl", L"rb",
    L"mdb", L"mde", L"adp",
};

// Programs that run what they are given as code. A name also matches with a version behind it
// ("python3", "perl5.8.8").
const wchar_t *const k_code_hosts[] = {
    L"wscript", L"cscript", L"mshta", L"cmd", L"command", L"powershell", L"pwsh", L"python", L"pythonw",
    L"py", L"pyw", L"perl", L"wperl", L"ruby", L"rubyw", L"javaws", L"java", L"javaw", L"msaccess",
    L"presentationhost", L"hh", L"msiexec", L"regedit", L"regedt32", L"regsvr32", L"node", L"php",
    L"php-win", L"tclsh", L"wish", L"bash", L"sh", L"autoit3", L"rundll32",
};

enum { TYPE_TEXT_MAX = 256, ANSWER_MAX = 2048 };

BOOL WINAPI system_is_dangerous(LPCWSTR type) { return AssocIsDangerous(type); }

HRESULT WINAPI system_query_string(DWORD flags, int what, LPCWSTR type, LPCWSTR verb, LPWSTR out, DWORD *count)
{
    return AssocQueryStringW((ASSOCF)flags, (ASSOCSTR)what, type, verb, out, count);
}

const RunnableTypeCalls k_system = {system_is_dangerous, system_query_string};
const RunnableTypeCalls *volatile g_calls = &k_system;

bool hex_digit(wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'); }

bool on_list(const wchar_t *const *list, size_t count, const wchar_t *text, size_t length)
{
    for (size_t i = 0; i < count; ++i)
        if (wcslen(list[i]) == length && _wcsnicmp(text, list[i], length) == 0) return true;
    return false;
}

// The program's own name from a path or a command's first word: no folder, no ".exe" or ".com".
void program_name(const wchar_t *program, size_t length, const wchar_t **name, size_t *n)
{
    size_t start = length;
    while (start > 0 && program[start - 1] != L'\\' && program[start - 1] != L'/') --start;
    *name = program + start;
    *n = length - start;
    if (*n > 4 && (_wcsnicmp(*name + *n - 4, L".exe", 4) == 0 || _wcsnicmp(*name + *n - 4, L".com", 4) == 0)) *n -= 4;
}

bool is_code_host(const wchar_t *program, size_t length)
{
    const wchar_t *name;
    size_t n;
    program_name(program, length, &name, &n);
    // "python3.11" keeps its version: drop trailing digits and dots after a letter
    size_t stem = n;
    while (stem > 0 && ((name[stem - 1] >= L'0' && name[stem - 1] <= L'9') || name[stem - 1] == L'.')) --stem;
    size_t hosts = sizeof(k_code_hosts) / sizeof(k_code_hosts[0]);
    return on_list(k_code_hosts, hosts, name, n) || (stem > 0 && on_list(k_code_hosts, hosts, name, stem));
}

bool is_rundll32(const wchar_t *program, size_t length)
{
    const wchar_t *name;
    size_t n;
    program_name(program, length, &name, &n);
    return n == 8 && _wcsnicmp(name, L"rundll32", 8) == 0;
}

// A command or program that is the file itself ("%1" %*, as programs are registered).
bool is_the_file(const wchar_t *program, size_t length, const wchar_t *path)
{
    if (length >= 2 && program[0] == L'%' && (program[1] == L'1' || program[1] == L'l' || program[1] == L'L'))
        return true;
    return wcslen(path) == length && _wcsnicmp(program, path, length) == 0;
}

// The first word of a command line, without its quotes.
void first_word(const wchar_t *command, const wchar_t **word, size_t *length)
{
    while (*command == L' ' || *command == L'\t') ++command;
    if (*command == L'"') {
        const wchar_t *end = wcschr(command + 1, L'"');
        *word = command + 1;
        *length = end != NULL ? (size_t)(end - command - 1) : wcslen(command + 1);
        return;
    }
    size_t n = 0;
    while (command[n] != 0 && command[n] != L' ' && command[n] != L'\t') ++n;
    *word = command;
    *length = n;
}

// rundll32 runs whichever DLL entry its command names, so it counts as a code host; the one
// command Windows registers with it for opening documents is the picture viewer's
// ("rundll32.exe C:\WINDOWS\system32\shimgvw.dll,ImageView_Fullscreen %1"), which only shows.
bool is_picture_viewer(const wchar_t *arguments)
{
    while (*arguments == L' ' || *arguments == L'\t') ++arguments;
    const wchar_t *comma = wcschr(arguments, L',');
    if (comma == NULL) return false;
    const wchar_t *dll;
    size_t n;
    program_name(arguments, (size_t)(comma - arguments), &dll, &n);
    static const wchar_t entry[] = L"ImageView_Fullscreen";
    const size_t entry_length = sizeof(entry) / sizeof(entry[0]) - 1;
    if (n != 11 || _wcsnicmp(dll, L"shimgvw.dll", 11) != 0 || _wcsnicmp(comma + 1, entry, entry_length) != 0)
        return false;
    wchar_t after = comma[1 + entry_length];
    return after == 0 || after == L' ' || after == L'\t';
}

// What one answer says: the shell runs nothing for it, names a program, or cannot be read.
enum AnswerKind { ANSWER_NONE, ANSWER_READ, ANSWER_UNREADABLE };

// "No association" takes two forms: ERROR_NO_ASSOCIATION for a type the registry does not know,
// and, from Wine's shlwapi, ERROR_FILE_NOT_FOUND for a type key without a class, a class without
// the verb, a verb without a command, or a command whose program is missing. Any other failure
// (E_FAIL, E_OUTOFMEMORY) may hide a command that runs code.
AnswerKind read_answer(const RunnableTypeCalls *calls, int what, const wchar_t *type, const wchar_t *verb,
                       wchar_t *answer)
{
    DWORD count = ANSWER_MAX;
    HRESULT hr = calls->query_string(ASSOCF_NOTRUNCATE, what, type, verb, answer, &count);
    if (hr == HRESULT_FROM_WIN32(ERROR_NO_ASSOCIATION) || hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
        return ANSWER_NONE;
    if (hr != S_OK) return ANSWER_UNREADABLE;   // E_POINTER: too long to read
    answer[ANSWER_MAX - 1] = 0;
    return ANSWER_READ;
}

// 1 when the verb's command or program is a code host or the file itself, or an answer about it
// cannot be read.
int verb_runs_code(const RunnableTypeCalls *calls, const wchar_t *type, const wchar_t *verb, const wchar_t *path)
{
    wchar_t answer[ANSWER_MAX];
    bool viewer = false;
    AnswerKind kind = read_answer(calls, ASSOCSTR_COMMAND, type, verb, answer);
    if (kind == ANSWER_UNREADABLE) return 1;
    if (kind == ANSWER_READ) {
        const wchar_t *program;
        size_t length;
        first_word(answer, &program, &length);
        if (is_the_file(program, length, path)) return 1;
        if (is_code_host(program, length)) {
            const wchar_t *rest = program + length;
            if (*rest == L'"') ++rest;
            viewer = is_rundll32(program, length) && is_picture_viewer(rest);
            if (!viewer) return 1;
        }
    }
    kind = read_answer(calls, ASSOCSTR_EXECUTABLE, type, verb, answer);
    if (kind == ANSWER_UNREADABLE) return 1;
    if (kind == ANSWER_NONE) return 0;
    size_t length = wcslen(answer);
    if (is_the_file(answer, length, path)) return 1;
    // the program that runs the picture viewer's command is rundll32 itself
    return is_code_host(answer, length) && !(viewer && is_rundll32(answer, length));
}

// Asks the system about ".type": dangerous, or opened by a code host or as a program.
int system_says_runnable(const wchar_t *path, const wchar_t *type, size_t length)
{
    // a registry key name holds at most 255 characters: no longer type has an association
    if (length + 1 >= TYPE_TEXT_MAX) return 0;
    wchar_t dotted[TYPE_TEXT_MAX];
    dotted[0] = L'.';
    wmemcpy(dotted + 1, type, length);
    dotted[length + 1] = 0;
    const RunnableTypeCalls *calls = g_calls;
    if (calls->is_dangerous(dotted)) return 1;
    // the window and the assistant ask the shell for "open"; a type without it runs its default verb
    const wchar_t *const verbs[] = {L"open", NULL};
    for (const wchar_t *verb : verbs)
        if (verb_runs_code(calls, dotted, verb, path)) return 1;
    return 0;
}

}  // namespace

void app_set_runnable_type_calls(const RunnableTypeCalls *calls) { g_calls = calls != NULL ? calls : &k_system; }

int app_type_is_class_id(const wchar_t *type, size_t length)
{
    // {8-4-4-4-12 hexadecimal digits}
    if (length != 38 || type[0] != L'{' || type[37] != L'}') return 0;
    for (size_t i = 1; i < 37; ++i) {
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? type[i] != L'-' : !hex_digit(type[i])) return 0;
    }
    return 1;
}

size_t app_path_class_id_folder(const wchar_t *path)
{
    if (path == NULL) return 0;
    for (size_t start = 0; path[start] != 0;) {
        size_t end = start;
        while (path[end] != 0 && path[end] != L'\\' && path[end] != L'/') ++end;
        // as for a type, Windows drops the name's trailing dots and spaces
        size_t name_end = end;
        while (name_end > start && (path[name_end - 1] == L'.' || path[name_end - 1] == L' ')) --name_end;
        size_t dot = name_end;
        while (dot > start && path[dot - 1] != L'.') --dot;
        if (dot > start && app_type_is_class_id(path + dot, name_end - dot)) return end;
        start = path[end] != 0 ? end + 1 : end;
    }
    return 0;
}

int app_path_is_runnable(const wchar_t *path)
{
    if (path == NULL) return 0;
    size_t end = wcslen(path);
    // Windows ignores trailing dots and spaces: "a.exe. " runs as "a.exe"
    while (end > 0 && (path[end - 1] == L'.' || path[end - 1] == L' ')) --end;
    size_t dot = end;
    while (dot > 0 && path[dot - 1] != L'.' && path[dot - 1] != L'\\' && path[dot - 1] != L'/' &&
           path[dot - 1] != L':')
        --dot;
    if (dot == 0 || path[dot - 1] != L'.') return 0;
    const wchar_t *type = path + dot;
    size_t length = end - dot;
    // the shell runs "report.{3050F4D8-...}" as the class it names (an HTML application, say)
    if (app_type_is_class_id(type, length)) return 1;
    if (on_list(k_runnable_types, sizeof(k_runnable_types) / sizeof(k_runnable_types[0]), type, length)) return 1;
    return system_says_runnable(path, type, length);
}

#include "app/runnable_type.h"

#include <string.h>
#include <wchar.h>

static const wchar_t *const k_runnable_types[] = {
    L"exe", L"com", L"bat", L"cmd", L"pif", L"scr", L"cpl", L"msi", L"msp", L"mst", L"hta",
    L"vbs", L"vbe", L"js", L"jse", L"wsf", L"wsh", L"ws", L"wsc", L"sct", L"ps1", L"psm1", L"jar",
    L"lnk", L"url", L"reg", L"inf", L"ins", L"isp", L"msc", L"scf", L"shb", L"shs", L"chm", L"hlp",
    L"application", L"gadget", L"appref-ms", L"settingcontent-ms",
};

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
    size_t length = end - dot;
    for (const wchar_t *type : k_runnable_types) {
        if (wcslen(type) == length && _wcsnicmp(path + dot, type, length) == 0) return 1;
    }
    return 0;
}

// System DLLs by full path, and AlphaBlend from msimg32.dll.
#include <windows.h>

#include "ui/system_dll.h"

HMODULE system_dll_load(const wchar_t *name)
{
    wchar_t path[MAX_PATH + 64];
    if (name == NULL || name[0] == 0) return NULL;
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return NULL;
    if (path[length - 1] != L'\\') path[length++] = L'\\';
    int name_length = lstrlenW(name);
    if (name_length > 63) return NULL;
    lstrcpynW(path + length, name, name_length + 1);
    return LoadLibraryW(path);
}

static HMODULE msimg32;
static UiAlphaBlendFn alpha_blend;

UiAlphaBlendFn ui_alpha_blend(void)
{
    if (alpha_blend != NULL) return alpha_blend;
    if (msimg32 == NULL) msimg32 = system_dll_load(L"msimg32.dll");
    if (msimg32 != NULL) alpha_blend = (UiAlphaBlendFn)(void *)GetProcAddress(msimg32, "AlphaBlend");
    return alpha_blend;
}

void ui_alpha_blend_release(void)
{
    if (msimg32 != NULL) FreeLibrary(msimg32);
    msimg32 = NULL;
    alpha_blend = NULL;
}

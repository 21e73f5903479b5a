// AlphaBlend from msimg32.dll, loaded by full path.
#include <windows.h>

#include "ui/system_dll.h"

// Caches module and function pointer; a failed load or lookup leaves null, so the next call tries
// again, and pointers handed out earlier must not be used after release.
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

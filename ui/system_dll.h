#pragma once
// System DLLs are loaded by full path from the system folder, never through the search order,
// so a DLL of the same name in the program's folder is not picked up.
#include <windows.h>

// LoadLibraryW of the system folder joined with the name; null on failure.
HMODULE system_dll_load(const wchar_t *name);

// AlphaBlend from "msimg32.dll", loaded on first use; null when missing (StretchBlt then).
typedef BOOL(WINAPI *UiAlphaBlendFn)(HDC, int, int, int, int, HDC, int, int, int, int, BLENDFUNCTION);
UiAlphaBlendFn ui_alpha_blend(void);
// Unloads "msimg32.dll" when it was loaded and forgets AlphaBlend.
void ui_alpha_blend_release(void);

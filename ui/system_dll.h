#pragma once
#include <windows.h>

#include "app/system_dll.h"

// AlphaBlend from "msimg32.dll", loaded on first use; null when missing (StretchBlt then).
typedef BOOL(WINAPI *UiAlphaBlendFn)(HDC, int, int, int, int, HDC, int, int, int, int, BLENDFUNCTION);
UiAlphaBlendFn ui_alpha_blend(void);
// Unloads "msimg32.dll" when it was loaded and forgets AlphaBlend.
void ui_alpha_blend_release(void);

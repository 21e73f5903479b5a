#pragma once
// Message boxes of the views, through one seam so tests can answer them.
#include <windows.h>

typedef int (*UiMessageBoxHook)(HWND owner, const wchar_t *text, const wchar_t *caption, UINT flags);

int ui_message_box(HWND owner, const wchar_t *text, const wchar_t *caption, UINT flags);
// Null restores MessageBoxW.
void ui_message_box_set_hook(UiMessageBoxHook hook);

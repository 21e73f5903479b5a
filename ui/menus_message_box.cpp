// The one place the views ask the user; tests answer through the hook.
#include "ui/message_box.h"

static UiMessageBoxHook g_hook;

int ui_message_box(HWND owner, const wchar_t *text, const wchar_t *caption, UINT flags)
{
    if (g_hook != NULL) return g_hook(owner, text, caption, flags);
    return MessageBoxW(owner, text, caption, flags);
}

void ui_message_box_set_hook(UiMessageBoxHook hook) { g_hook = hook; }

// The preview start mode under a high-contrast scheme, which Wine cannot switch on for the real
// program: the same fixture and window as "--ui-preview", with the system's high-contrast switch
// standing in as on and a black-and-white scheme set in this process. Exit code as the mode's.
//   preview-contrast LANGUAGE-INDEX
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <string.h>

#include "app/app_state.h"
#include "selftest/selftest.h"
#include "shot_ack.h"

int ui_system_high_contrast(void) { return 1; }

int wmain(int argc, wchar_t **argv)
{
    uint32_t language = argc > 1 ? (uint32_t)_wtoi(argv[1]) : 0;
    if (language > 4) return 21;
    CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    shot_set_contrast_scheme();
    memset(&g_app, 0, sizeof(g_app));
    g_app.instance = GetModuleHandleW(NULL);
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&icc);
    int code = selftest_ui_preview(g_app.instance, 1, 0, 144, language);
    shot_restore_scheme();
    CoUninitialize();
    return code;
}

// "--long-text-ui-test" as the program entry runs it (the Windows 95 control classes, then the
// history UI fixture in its long-text start mode and the main window with the long-text
// battery), on a shorter text: Wine's RichEdit lays out one long paragraph in time that grows
// with the square of its length, so the mode's 1 MiB takes hours there. Exit code as the mode's.
//   long-text-ui BYTES
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <stdlib.h>

#include "selftest/selftest.h"
#include "selftest/ui_samples.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) return 1;
    uint32_t bytes = (uint32_t)wcstoul(argv[1], NULL, 10);
    selftest_set_long_text_bytes(bytes);
    if (selftest_long_text_bytes() != bytes) return 1;
    CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    INITCOMMONCONTROLSEX icc = {sizeof(icc), ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    int code = selftest_history_ui(GetModuleHandleW(NULL), 1);
    CoUninitialize();
    return code;
}

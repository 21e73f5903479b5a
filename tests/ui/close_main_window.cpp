// Waits for the program's main window and exits the program as the tray menu's Exit does.
// Exit code 0 when the window was found and told to exit, 1 when it did not appear in time.
// With "--desktop-check": exit 0 once a top-level window can be made (Wine's desktop is up).
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

int wmain(int argc, wchar_t **argv)
{
    if (argc > 1 && lstrcmpW(argv[1], L"--desktop-check") == 0) {
        HWND probe = CreateWindowExW(0, L"STATIC", L"desktop check", WS_OVERLAPPED, 0, 0, 10, 10, NULL, NULL,
                                     GetModuleHandleW(NULL), NULL);
        if (probe == NULL) return 1;
        DestroyWindow(probe);
        return 0;
    }
    int seconds = argc > 1 ? _wtoi(argv[1]) : 120;
    for (int waited = 0; waited < seconds * 10; ++waited) {
        HWND window = FindWindowW(L"QuorvestiXpWindow", NULL);
        if (window != NULL) {
            printf("main window found, visible=%d\n", IsWindowVisible(window) ? 1 : 0);
            fflush(stdout);
            PostMessageW(window, WM_COMMAND, 1302, 0);
            return 0;
        }
        Sleep(100);
    }
    printf("no main window within %d s\n", seconds);
    return 1;
}

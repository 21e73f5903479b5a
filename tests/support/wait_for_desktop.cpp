// Exit 0 once a top-level window can be created, that is once Wine's desktop process is up.
// Under load Wine may give up waiting for that process; the dialog checks call this first.
#include <windows.h>

int wmain()
{
    HWND window = CreateWindowExW(0, L"STATIC", L"desktop check", WS_OVERLAPPED, 0, 0, 10, 10, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window) return 1;
    DestroyWindow(window);
    return 0;
}

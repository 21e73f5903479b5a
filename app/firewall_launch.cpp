// The elevated launcher of the firewall helper. It waits for the helper with a message-pumping
// wait, so a window on the calling (UI) thread keeps answering while the user sees the prompt.
#include <windows.h>
#include <shellapi.h>

#include <stdlib.h>

#include "app/firewall_helper.h"

namespace {

const DWORD k_helper_wait_ms = 120000;
volatile LONG g_running = 0;

// 1 once the process ended, 0 on the time limit or a failed wait.
int wait_pumping(HANDLE process)
{
    DWORD start = GetTickCount();
    for (;;) {
        DWORD spent = GetTickCount() - start;
        if (spent >= k_helper_wait_ms) return 0;
        DWORD r = MsgWaitForMultipleObjects(1, &process, FALSE, k_helper_wait_ms - spent, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) return 1;
        if (r != WAIT_OBJECT_0 + 1) return 0;
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                // the loop that called us ends the program: keep the quit for it
                PostQuitMessage((int)msg.wParam);
                return WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
}

}  // namespace

int firewall_run_helper_elevated(int undo)
{
    // the pumping wait lets the window's menu run again: one helper at a time
    if (InterlockedExchange(&g_running, 1) != 0) return FIREWALL_EXIT_UNREACHABLE;
    int code = FIREWALL_EXIT_UNREACHABLE;
    wchar_t *path = (wchar_t *)malloc(32768 * sizeof(wchar_t));
    DWORD n = path != NULL ? GetModuleFileNameW(NULL, path, 32768) : 0;
    if (n != 0 && n < 32768) {
        SHELLEXECUTEINFOW info;
        ZeroMemory(&info, sizeof(info));
        info.cbSize = sizeof(info);
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
        info.lpVerb = L"runas";
        info.lpFile = path;
        info.lpParameters = undo ? L"--network-access-helper=undo" : L"--network-access-helper=configure-private";
        info.nShow = SW_HIDE;
        BOOL started = ShellExecuteExW(&info);
        if (!started || info.hProcess == NULL) {
            code = !started && GetLastError() == ERROR_CANCELLED ? FIREWALL_EXIT_DENIED : FIREWALL_EXIT_UNREACHABLE;
        } else {
            DWORD exit_code = 0;
            if (!wait_pumping(info.hProcess)) code = FIREWALL_EXIT_UNDO_FAILED;
            else code = GetExitCodeProcess(info.hProcess, &exit_code) ? (int)exit_code : FIREWALL_EXIT_UNDO_FAILED;
            CloseHandle(info.hProcess);
        }
    }
    free(path);
    InterlockedExchange(&g_running, 0);
    return code;
}

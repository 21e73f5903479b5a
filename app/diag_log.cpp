#include "app/diag_log.h"

#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include "app/app_state.h"

static const DWORD k_log_limit = 65536;

// Writers of this process take turns: Wine emulates append-only handles with a size query and a
// positioned write, so two threads can land on the same offset and one line is lost; and two
// threads that both find the log over the limit would empty it twice, the second time over the
// first one's fresh line. Another process still relies on append-only access alone.
static volatile LONG g_log_lock_state;   // 0 none, 1 being made, 2 ready
static CRITICAL_SECTION g_log_lock;

static void log_lock_enter(void)
{
    if (InterlockedCompareExchange(&g_log_lock_state, 1, 0) == 0) {
        InitializeCriticalSection(&g_log_lock);
        InterlockedExchange(&g_log_lock_state, 2);
    } else {
        while (InterlockedCompareExchange(&g_log_lock_state, 2, 2) != 2) Sleep(0);
    }
    EnterCriticalSection(&g_log_lock);
}

int diag_format_line(char *out, int capacity, unsigned year, unsigned month, unsigned day,
                     unsigned hour, unsigned minute, unsigned second, const char *event_name,
                     unsigned long code)
{
    char line[192];
    int n = snprintf(line, sizeof(line), "%04u-%02u-%02uT%02u:%02u:%02uZ event=%s code=%lu\r\n", year,
                     month, day, hour, minute, second, event_name, code);
    if (n < 1 || n > 159 || n >= capacity) return 0;
    memcpy(out, line, (size_t)n + 1);
    return n;
}

void diag_log_event_in(const wchar_t *data_folder, const char *event_name, unsigned long code)
{
    if (data_folder == NULL || event_name == NULL || event_name[0] == 0) return;
    size_t folder_len = wcslen(data_folder);
    if (folder_len == 0 || folder_len >= 32740) return;
    wchar_t path[32768];
    wmemcpy(path, data_folder, folder_len);
    size_t pos = folder_len;
    if (path[pos - 1] != L'\\') path[pos++] = L'\\';
    wmemcpy(path + pos, L"diagnostics-xp.log", 19);

    SYSTEMTIME now;
    GetSystemTime(&now);
    char line[160];
    int n = diag_format_line(line, sizeof(line), now.wYear, now.wMonth, now.wDay, now.wHour,
                             now.wMinute, now.wSecond, event_name, code);
    if (n == 0) return;

    // Append-only access makes each line one atomic write at the end on Windows, and write
    // sharing lets other processes' lines land meanwhile instead of failing to open.
    log_lock_enter();
    HANDLE file = CreateFileW(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        LeaveCriticalSection(&g_log_lock);
        return;
    }
    DWORD high = 0;
    DWORD size = GetFileSize(file, &high);
    if ((size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || high != 0 || size > k_log_limit) {
        HANDLE truncate = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (truncate != INVALID_HANDLE_VALUE) {
            SetFilePointer(truncate, 0, NULL, FILE_BEGIN);
            SetEndOfFile(truncate);
            CloseHandle(truncate);
        }
    }
    DWORD written = 0;
    WriteFile(file, line, (DWORD)n, &written, NULL);
    CloseHandle(file);
    LeaveCriticalSection(&g_log_lock);
}

void diag_log_event(const AppState *app, const char *event_name, unsigned long code)
{
    if (app == NULL) return;
    diag_log_event_in(app->data_folder, event_name, code);
}

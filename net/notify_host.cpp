// The notification host setting: one host name in "notify-host.txt" in the data folder.
#include <windows.h>

#include <string.h>
#include <wchar.h>

#include "net/notify.h"

namespace {

int is_host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

void notify_load_host_setting(const wchar_t *data_folder)
{
    notify_set_host(NULL);
    if (data_folder == NULL || wcslen(data_folder) > 32000) return;
    wchar_t path[32768];
    wcscpy(path, data_folder);
    wcscat(path, L"\\notify-host.txt");
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    char text[256];
    DWORD got = 0;
    BOOL read = ReadFile(file, text, sizeof(text) - 1, &got, NULL);
    CloseHandle(file);
    if (!read) return;
    while (got > 0 && (text[got - 1] == '\n' || text[got - 1] == '\r' || text[got - 1] == ' ')) --got;
    text[got] = 0;
    // a name only: it goes into name resolution, the TLS server name and the Host header
    if (got == 0 || got > 253) return;
    for (DWORD i = 0; i < got; ++i) {
        if (!is_host_char(text[i])) return;
    }
    notify_set_host(text);
}

// A stand-in for the program Windows associates with a file type: registered as the "open"
// command of a type in a test's prefix, it appends the path it was started for to a record file
// (its first argument) and ends, so a test can count the launches the shell made.
#include <windows.h>
#include <shellapi.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL || argc != 3) return 2;
    char line[4200];
    int n = WideCharToMultiByte(CP_UTF8, 0, argv[2], -1, line, 4096, NULL, NULL);
    if (n <= 0) return 3;
    line[n - 1] = '\n';
    HANDLE record = CreateFileW(argv[1], FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS, 0, NULL);
    if (record == INVALID_HANDLE_VALUE) return 4;
    DWORD wrote = 0;
    BOOL ok = WriteFile(record, line, (DWORD)n, &wrote, NULL) && wrote == (DWORD)n;
    CloseHandle(record);
    return ok ? 0 : 5;
}

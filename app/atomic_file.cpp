/*
 * Builds the new content in a hidden sibling file, flushes it and only then moves it over the
 * target, so a failure before the move leaves the old file as it was.
 */
#include "app/atomic_file.h"

#include <windows.h>
#include <wchar.h>

int file_write_atomic(const wchar_t *path, const void *bytes, size_t length)
{
    if (path == NULL || (bytes == NULL && length > 0) || length > 0xFFFFFFFFu) return 0;
    size_t path_len = wcslen(path);
    // The longest accepted path, 32,762 units, plus ".tmp" and the terminator needs 32,767 of the
    // 32,768 units.
    if (path_len == 0 || path_len >= 32763) return 0;
    wchar_t temp[32768];
    wmemcpy(temp, path, path_len);
    wmemcpy(temp + path_len, L".tmp", 5);

    HANDLE file = CreateFileW(temp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes, (DWORD)length, &written, NULL) && written == (DWORD)length;
    ok = ok && FlushFileBuffers(file);
    // Closed even after a failed write; an open handle without sharing would block the move and
    // the delete.
    if (!CloseHandle(file)) ok = FALSE;
    // the move keeps the temporary file's attributes: clear them before it becomes the file
    ok = ok && SetFileAttributesW(temp, FILE_ATTRIBUTE_NORMAL);
    ok = ok && MoveFileExW(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        // DeleteFileW may overwrite the last error, so the original cause is kept for the caller.
        DWORD error = GetLastError();
        DeleteFileW(temp);
        SetLastError(error);
        return 0;
    }
    return 1;
}

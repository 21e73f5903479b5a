/*
 * Writes a complete file under a temporary name beside its target and then moves it into place, so
 * readers of the target path do not meet a half-written file. The steps run in a fixed order:
 * create, restrict access, write, flush, close, move. The result names the step that failed along
 * with its system error, and a failure after creation also deletes the temporary file.
 */
#include "secure/secure_file.h"

#include <stdlib.h>
#include <wchar.h>

#include "secure/file_acl.h"

namespace {

// Shared by all threads and raised atomically, so simultaneous writers in one process get
// different names; the process id separates processes.
volatile LONG g_temp_counter = 0;
SecureFileMoveCall volatile g_move = MoveFileExW;

// Fills exactly eight digits from the right and adds no terminator: 0x1a2b becomes 00001a2b.
void put_hex8(wchar_t *out, unsigned long value)
{
    static const wchar_t digits[] = L"0123456789abcdef";
    for (int i = 7; i >= 0; --i) {
        out[i] = digits[value & 15];
        value >>= 4;
    }
}

SecureFileResult result(int step, DWORD error)
{
    SecureFileResult r = {step, error};
    return r;
}

// A file (not a folder) is at the path now.
bool file_present(const wchar_t *path)
{
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void secure_file_set_move_call(SecureFileMoveCall call)
{
    g_move = call != nullptr ? call : MoveFileExW;
}

SecureFileResult secure_file_write_new(const wchar_t *path, const void *bytes, uint32_t length, int replace)
{
    size_t path_length = wcslen(path);
    // The suffix takes 5 + 8 + 1 + 8 = 22 characters and a terminator, so 32 leaves room to spare.
    size_t capacity = path_length + 32;
    wchar_t *temp = (wchar_t *)malloc(capacity * sizeof(wchar_t));
    if (temp == nullptr) return result(SECURE_FILE_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);

    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        LONG counter = InterlockedIncrement(&g_temp_counter);
        wmemcpy(temp, path, path_length);
        wmemcpy(temp + path_length, L".tmp-", 5);
        put_hex8(temp + path_length + 5, (unsigned long)GetCurrentProcessId());
        temp[path_length + 13] = L'-';
        put_hex8(temp + path_length + 14, (unsigned long)counter);
        temp[path_length + 22] = 0;
        // CREATE_NEW refuses a name that exists, so a leftover file is not reused. Only that
        // refusal leads to another attempt with the next counter value.
        file = CreateFileW(temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (file != INVALID_HANDLE_VALUE) break;
        error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            free(temp);
            return result(SECURE_FILE_CREATE, error);
        }
    }
    if (file == INVALID_HANDLE_VALUE) {
        free(temp);
        return result(SECURE_FILE_NAMES_TAKEN, ERROR_FILE_EXISTS);
    }

    SecureFileResult outcome = result(SECURE_FILE_OK, 0);
    // Access is restricted while the file is still empty, and if that fails no content is written.
    error = file_restrict_acl(temp, 0);
    if (error != 0) {
        outcome = result(SECURE_FILE_ACL, error);
    } else {
        DWORD written = 0;
        if (!WriteFile(file, bytes, length, &written, nullptr) || written != length)
            outcome = result(SECURE_FILE_WRITE, GetLastError() != 0 ? GetLastError() : ERROR_WRITE_FAULT);
        else if (!FlushFileBuffers(file))
            outcome = result(SECURE_FILE_WRITE, GetLastError());
    }
    // The handle was opened without sharing, so it must be closed before the file can be moved or
    // deleted.
    CloseHandle(file);
    if (outcome.step == SECURE_FILE_OK) {
        // Without replace, an existing target makes the move fail instead of being overwritten.
        // Write-through holds the call until the move has reached the disk.
        DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
        if (!g_move(temp, path, flags)) {
            // Read at once, because the file_present call below can change the thread's last
            // error.
            error = GetLastError();
            // a move that meets another creator's file part-way may be refused with another error
            // than "already exists" (access denied, a sharing violation); the file is there all the same
            bool exists = !replace && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || file_present(path));
            outcome = result(exists ? SECURE_FILE_TARGET_EXISTS : SECURE_FILE_MOVE, error);
        }
    }
    if (outcome.step != SECURE_FILE_OK) DeleteFileW(temp);
    free(temp);
    return outcome;
}

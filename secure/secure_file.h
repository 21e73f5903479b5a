#pragma once
// Writes a whole owner-only file through a uniquely named temporary file beside it and a
// write-through move, never leaving the temporary file behind. Windows only.
#include <windows.h>
#include <stdint.h>

enum SecureFileStep {
    SECURE_FILE_OK = 0,
    SECURE_FILE_NO_MEMORY,       // the temporary path could not be allocated
    SECURE_FILE_NAMES_TAKEN,     // 16 temporary names in a row already existed (error 80)
    SECURE_FILE_CREATE,          // the temporary file could not be created
    SECURE_FILE_ACL,             // its owner-only access list could not be set
    SECURE_FILE_WRITE,           // writing or flushing failed
    SECURE_FILE_TARGET_EXISTS,   // the move found the file already there, or it is there after a
                                 // refused move (only without replace)
    SECURE_FILE_MOVE,            // the move failed otherwise
};

struct SecureFileResult {
    int step;     // SecureFileStep
    DWORD error;  // the system error of that step
};

// The temporary name is the path, ".tmp-", 8 lower-case hex digits of the process id, "-" and 8 of
// a process-wide counter. With replace 0 an existing file is never overwritten.
SecureFileResult secure_file_write_new(const wchar_t *path, const void *bytes, uint32_t length, int replace);

// Seam over the move that publishes the file, so that a test can refuse it as a racing creator's
// move can be refused. Null puts the system's call back.
typedef BOOL(WINAPI *SecureFileMoveCall)(LPCWSTR, LPCWSTR, DWORD);
void secure_file_set_move_call(SecureFileMoveCall call);

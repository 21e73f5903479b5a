#pragma once
// The first call of each of our programs. Without it a path on a drive with no medium in it (an
// assistant's destination "A:\x", a saved path on a removed disk) raises XP's "No Disk" box and
// holds the calling thread, and every job queued behind it, until a person answers the box.
#include <windows.h>

struct ProcessStartOps {
    UINT (WINAPI *set_error_mode)(UINT mode);
};

// The real call, unless a test put its own table in place.
extern const ProcessStartOps *g_process_start_ops;

// The mode: critical errors and missing files fail the call instead of asking the user.
const UINT PROCESS_START_ERROR_MODE = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;

void process_start_quiet_errors(void);

/*
 * Binds the table to the real Windows functions and to two writers for the standard streams. The
 * rest of the tool reaches them through g_setup_os, which starts out pointing here.
 */
#include "setup_os.h"

#include <stdio.h>

// Adds no newline, so the text must bring its own. The flush makes each line visible at once even
// when output goes to a pipe or file.
static void write_stdout(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

static void write_stderr(const char *text)
{
    fputs(text, stderr);
    fflush(stderr);
}

// The order must follow the members of SetupOs exactly.
const SetupOs setup_os_win32 = {
    write_stdout,
    write_stderr,
    ::SetErrorMode,
    ::GetLastError,
    ::SetLastError,
    ::CreateMutexW,
    ::CloseHandle,
    ::GetVersionExW,
    ::MessageBoxW,
    ::MultiByteToWideChar,
    ::GetModuleHandleW,
    ::DialogBoxParamW,
    ::SetWindowTextW,
    ::SetDlgItemTextW,
    ::EndDialog,
    ::GetFullPathNameW,
    ::GetModuleFileNameW,
    ::GetWindowsDirectoryW,
    ::GetSystemDirectoryW,
    ::CreateFileW,
    ::ReadFile,
    ::GetFileAttributesW,
    ::DeleteFileW,
    ::LoadLibraryW,
    ::GetProcAddress,
    ::FreeLibrary,
    ::RegSetValueExW,
    ::RegQueryValueExW,
    ::RegCloseKey,
    ::SetupDiGetClassDevsW,
    ::SetupDiEnumDeviceInfo,
    ::SetupDiGetDeviceRegistryPropertyW,
    ::SetupDiDestroyDeviceInfoList,
    ::SetupDiCreateDeviceInfoW,
    ::SetupDiSetDeviceRegistryPropertyW,
    ::SetupDiCallClassInstaller,
    ::SetupDiCreateDevRegKeyW,
    ::SetupDiOpenDevRegKey,
    ::SetupDiSetClassInstallParamsW,
    ::SetupDiGetDeviceInstallParamsW,
    ::SetupDiGetINFClassW,
    ::SetupOpenInfFileW,
    ::SetupCloseInfFile,
    ::SetupFindFirstLineW,
    ::SetupGetLineCountW,
    ::SetupGetStringFieldW,
    ::SetupUninstallOEMInfW,
    ::UpdateDriverForPlugAndPlayDevicesW,
    ::OpenSCManagerW,
    ::OpenServiceW,
    ::QueryServiceConfigW,
    ::QueryServiceStatus,
    ::DeleteService,
    ::CloseServiceHandle,
};

// Initialised with a constant address, so os() works even during static construction.
const SetupOs *g_setup_os = &setup_os_win32;

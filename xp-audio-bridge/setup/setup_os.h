// Every call the setup tool makes into Windows goes through this table: the real functions in
// the shipped program (setup_os_win32.cpp), a scripted world in the flow tests.
#pragma once
#include <windows.h>
#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>

// Members are filled by position in setup_os_win32.cpp, so a new entry must be added at the same
// place in both. Neighbours with the same signature could be swapped without a compile error.
struct SetupOs {
    // Output: one call per finished line.
    void (*write_out)(const char *text);
    // Takes text in the same form as write_out, but keeps errors on their own stream.
    void (*write_err)(const char *text);

    // decltype copies the signature from the Windows headers, calling convention included, so a
    // replacement with a different one does not compile.
    decltype(&::SetErrorMode) SetErrorMode;
    // The last error is part of the table because callers branch on it after a failed call. A
    // replacement world has to set it just as Windows would.
    decltype(&::GetLastError) GetLastError;
    decltype(&::SetLastError) SetLastError;
    decltype(&::CreateMutexW) CreateMutexW;
    decltype(&::CloseHandle) CloseHandle;
    decltype(&::GetVersionExW) GetVersionExW;
    decltype(&::MessageBoxW) MessageBoxW;
    decltype(&::MultiByteToWideChar) MultiByteToWideChar;
    decltype(&::GetModuleHandleW) GetModuleHandleW;
    decltype(&::DialogBoxParamW) DialogBoxParamW;
    decltype(&::SetWindowTextW) SetWindowTextW;
    decltype(&::SetDlgItemTextW) SetDlgItemTextW;
    decltype(&::EndDialog) EndDialog;

    decltype(&::GetFullPathNameW) GetFullPathNameW;
    decltype(&::GetModuleFileNameW) GetModuleFileNameW;
    decltype(&::GetWindowsDirectoryW) GetWindowsDirectoryW;
    decltype(&::GetSystemDirectoryW) GetSystemDirectoryW;
    decltype(&::CreateFileW) CreateFileW;
    decltype(&::ReadFile) ReadFile;
    decltype(&::GetFileAttributesW) GetFileAttributesW;
    decltype(&::DeleteFileW) DeleteFileW;
    // These three reach cfgmgr32.dll at run time, so its status function has no entry of its own
    // here.
    decltype(&::LoadLibraryW) LoadLibraryW;
    decltype(&::GetProcAddress) GetProcAddress;
    decltype(&::FreeLibrary) FreeLibrary;

    decltype(&::RegSetValueExW) RegSetValueExW;
    decltype(&::RegQueryValueExW) RegQueryValueExW;
    decltype(&::RegCloseKey) RegCloseKey;

    // The device-list calls share state through the HDEVINFO handle, so a replacement must keep
    // its nodes consistent from one call to the next.
    decltype(&::SetupDiGetClassDevsW) SetupDiGetClassDevsW;
    decltype(&::SetupDiEnumDeviceInfo) SetupDiEnumDeviceInfo;
    decltype(&::SetupDiGetDeviceRegistryPropertyW) SetupDiGetDeviceRegistryPropertyW;
    decltype(&::SetupDiDestroyDeviceInfoList) SetupDiDestroyDeviceInfoList;
    decltype(&::SetupDiCreateDeviceInfoW) SetupDiCreateDeviceInfoW;
    decltype(&::SetupDiSetDeviceRegistryPropertyW) SetupDiSetDeviceRegistryPropertyW;
    decltype(&::SetupDiCallClassInstaller) SetupDiCallClassInstaller;
    decltype(&::SetupDiCreateDevRegKeyW) SetupDiCreateDevRegKeyW;
    decltype(&::SetupDiOpenDevRegKey) SetupDiOpenDevRegKey;
    decltype(&::SetupDiSetClassInstallParamsW) SetupDiSetClassInstallParamsW;
    decltype(&::SetupDiGetDeviceInstallParamsW) SetupDiGetDeviceInstallParamsW;
    decltype(&::SetupDiGetINFClassW) SetupDiGetINFClassW;
    decltype(&::SetupOpenInfFileW) SetupOpenInfFileW;
    decltype(&::SetupCloseInfFile) SetupCloseInfFile;
    decltype(&::SetupFindFirstLineW) SetupFindFirstLineW;
    decltype(&::SetupGetLineCountW) SetupGetLineCountW;
    decltype(&::SetupGetStringFieldW) SetupGetStringFieldW;
    decltype(&::SetupUninstallOEMInfW) SetupUninstallOEMInfW;
    decltype(&::UpdateDriverForPlugAndPlayDevicesW) UpdateDriverForPlugAndPlayDevicesW;

    decltype(&::OpenSCManagerW) OpenSCManagerW;
    decltype(&::OpenServiceW) OpenServiceW;
    decltype(&::QueryServiceConfigW) QueryServiceConfigW;
    decltype(&::QueryServiceStatus) QueryServiceStatus;
    decltype(&::DeleteService) DeleteService;
    decltype(&::CloseServiceHandle) CloseServiceHandle;
};

// The two outputs come before the node. WINAPI must stay, because on 32-bit x86 a wrong calling
// convention would unbalance the stack.
typedef CONFIGRET(WINAPI *SetupCmGetDevNodeStatus)(PULONG status, PULONG problem, DEVINST node, ULONG flags);

extern const SetupOs setup_os_win32;
// The table in use: the real one unless a test points this at its own world.
extern const SetupOs *g_setup_os;
// Reads the pointer on each call, so a switched table takes effect with the next call. The pointer
// must never be null.
inline const SetupOs &os() { return *g_setup_os; }

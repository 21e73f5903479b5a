// Removal of what a removed bridge leaves behind: its service, its driver file and its OEM INF.
#pragma once
#include <windows.h>

// 0 when done; 1 after printing the failure line of the stage that stopped it.
int setup_cleanup_package(const wchar_t *oem_inf_name);

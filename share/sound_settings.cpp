// Opening the sound settings from the restore mode.
#include "app/system_dll.h"
#include "share/sound_settings.h"

#include <shellapi.h>

// Builds the path of the system folder's control.exe and has the shell open mmsys.cpl with it.
bool share_sound_settings_path(wchar_t *out, unsigned capacity)
{
    return system_file_path(L"control.exe", out, capacity) != 0;
}

bool share_open_sound_settings(HWND owner)
{
    wchar_t path[MAX_PATH + 16];
    if (!share_sound_settings_path(path, MAX_PATH + 16)) return false;
    // ShellExecuteW reports success as a value above 32.
    return (INT_PTR)ShellExecuteW(owner, L"open", path, L"mmsys.cpl", NULL, SW_SHOWNORMAL) > 32;
}

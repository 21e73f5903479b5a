#pragma once
// The Windows sound settings ("control.exe mmsys.cpl"), started by the full path of the system
// folder's control.exe: a control.exe planted in the current folder or the search path is never
// the one that runs.
#include <windows.h>

// The full path of the system folder's control.exe; false when it does not fit.
bool share_sound_settings_path(wchar_t *out, unsigned capacity);
// ShellExecuteW "open" of that path with "mmsys.cpl"; false when it could not be started.
bool share_open_sound_settings(HWND owner);

#pragma once
// The actions of transfer rows: receive into a chosen folder, refuse, cancel. The folder chooser
// sits behind a seam so tests can answer it.
#include <windows.h>

// Fills `out` (MAX_PATH units) with the chosen folder; 1 when one was chosen.
typedef int (*UiFolderChooser)(HWND owner, const wchar_t *title, wchar_t *out);

// Null restores the shell's folder dialog.
void ui_set_folder_chooser(UiFolderChooser chooser);

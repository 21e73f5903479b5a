// Commands 1101 and 1102: the user's own files and folders from the system dialogs.
#include <windows.h>
#include <shlobj.h>
#include <commdlg.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/ui_text.h"
#include "ui/composer.h"
#include "ui/window_deps.h"

enum { OPEN_BUFFER_UNITS = 65536 };

static UiOpenFileDialog volatile g_open_dialog = GetOpenFileNameW;

void ui_composer_set_open_dialog(UiOpenFileDialog call) { g_open_dialog = call != NULL ? call : GetOpenFileNameW; }

void ui_add_files_dialog(AppState *app)
{
    wchar_t *buffer = (wchar_t *)calloc(OPEN_BUFFER_UNITS, sizeof(wchar_t));
    if (buffer == NULL) {
        diag_log_event(app, "composer-out-of-memory", OPEN_BUFFER_UNITS);
        return;
    }
    OPENFILENAMEW ofn;
    memset(&ofn, 0, sizeof(ofn));
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = app->main_window;
    ofn.lpstrFilter = L"All files\0*.*\0";
    ofn.lpstrFile = buffer;
    ofn.nMaxFile = OPEN_BUFFER_UNITS;
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_ALLOWMULTISELECT | OFN_HIDEREADONLY;
    // The dialog leaves the current folder where the user picked a file (OFN_NOCHANGEDIR has no
    // effect on an open dialog), and every program the shell starts for a received file inherits
    // it: an association naming its program by bare name, as XP's picture viewer names
    // rundll32.exe, would run a peer's copy from a received folder.
    wchar_t kept[MAX_PATH];
    DWORD kept_units = GetCurrentDirectoryW(MAX_PATH, kept);
    bool readable = kept_units > 0 && kept_units < MAX_PATH;
    BOOL chosen = g_open_dialog(&ofn);
    // code: the system error of the change back, or the units read when the folder was unreadable
    if (!readable || !SetCurrentDirectoryW(kept))
        diag_log_event(app, "composer-current-folder-not-restored", readable ? GetLastError() : kept_units);
    if (chosen) {
        const wchar_t *first = buffer;
        const wchar_t *name = first + wcslen(first) + 1;
        if (*name == 0) {  // one file: its full path
            if (app->composer_path_count < APP_ATTACHMENT_PATHS) {
                wcsncpy(app->composer_paths[app->composer_path_count], first, APP_ATTACHMENT_PATH_UNITS - 1);
                app->composer_paths[app->composer_path_count++][APP_ATTACHMENT_PATH_UNITS - 1] = 0;
            }
        } else {
            size_t folder = wcslen(first);
            for (; *name != 0; name += wcslen(name) + 1) {
                if (app->composer_path_count >= APP_ATTACHMENT_PATHS) break;
                if (folder + 1 + wcslen(name) >= APP_ATTACHMENT_PATH_UNITS) continue;  // too long: skipped
                wchar_t *out = app->composer_paths[app->composer_path_count++];
                wcscpy(out, first);
                wcscat(out, L"\\");
                wcscat(out, name);
            }
        }
    } else if (CommDlgExtendedError() != 0) {
        diag_log_event(app, "composer-open-dialog-failed", CommDlgExtendedError());
    }
    free(buffer);
    ui_refresh(app, 1);
}

void ui_add_folder_dialog(AppState *app)
{
    BROWSEINFOW info;
    memset(&info, 0, sizeof(info));
    info.hwndOwner = app->main_window;
    info.lpszTitle = ui_text(app, UI_TEXT_ADD_FOLDER);
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    LPITEMIDLIST list = SHBrowseForFolderW(&info);
    if (list != NULL) {
        wchar_t path[MAX_PATH];
        if (SHGetPathFromIDListW(list, path) && path[0] != 0 && app->composer_path_count < APP_ATTACHMENT_PATHS)
            wcscpy(app->composer_paths[app->composer_path_count++], path);
        CoTaskMemFree(list);
    }
    ui_refresh(app, 1);
}

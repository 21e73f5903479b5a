/*
 * Moves the settings record between AppState and its file in the data folder. Load and save build
 * the path the same way and both stop when that fails. Loading reads the raw bytes, has the codec
 * check them and falls back to the defaults, while saving writes the record's memory unchanged.
 */
#include <windows.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/atomic_file.h"
#include "app/diag_log.h"
#include "app/settings.h"

static const wchar_t k_file_name[] = L"settings-xp.bin";

// "<data folder>\settings-xp.bin"; 0 when the folder is too long for it, or unset (the
// file would land in the drive's root).
static int settings_path(const AppState *app, wchar_t *out, size_t capacity)
{
    size_t folder_len = 0;
    while (folder_len < APP_PATH_CAPACITY && app->data_folder[folder_len]) ++folder_len;
    if (folder_len == 0 || folder_len > SETTINGS_FOLDER_MAX_UNITS) return 0;
    size_t name_len = sizeof(k_file_name) / sizeof(k_file_name[0]) - 1;
    // Room for a backslash is always counted, needed or not: the longest folder takes 32751 + 1 +
    // 15 + 1 = 32768 units.
    if (folder_len + 1 + name_len + 1 > capacity) return 0;
    wmemcpy(out, app->data_folder, folder_len);
    size_t pos = folder_len;
    // A drive root such as "C:\" already ends in a backslash and gets no second one.
    if (out[pos - 1] != L'\\') out[pos++] = L'\\';
    wmemcpy(out + pos, k_file_name, name_len + 1);
    return 1;
}

// Exactly SETTINGS_FILE_SIZE bytes in one read, or 0.
static int read_settings_file(const wchar_t *path, unsigned char *bytes)
{
    // Sharing for reading only makes the open fail while another handle has the file open for
    // writing; the load then uses the defaults.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD high = 0;
    DWORD size = GetFileSize(file, &high);
    DWORD got = 0;
    // A failed GetFileSize gives 0xFFFFFFFF, which is not 36, so it is refused here as well.
    int ok = size == SETTINGS_FILE_SIZE && high == 0 &&
             ReadFile(file, bytes, SETTINGS_FILE_SIZE, &got, NULL) && got == SETTINGS_FILE_SIZE;
    CloseHandle(file);
    return ok;
}

int settings_load(AppState *app)
{
    if (app == NULL) return 0;
    wchar_t path[APP_PATH_CAPACITY];
    if (!settings_path(app, path, APP_PATH_CAPACITY)) {
        memset(&app->settings, 0, sizeof(app->settings));
        return 0;
    }
    unsigned char bytes[SETTINGS_FILE_SIZE];
    // a missing, damaged or foreign file is no error: the defaults replace it at the next save
    if (!read_settings_file(path, bytes) || !settings_accept_bytes(bytes, sizeof(bytes), &app->settings))
        settings_fill_defaults(&app->settings, GetUserDefaultUILanguage());
    return 1;
}

int settings_save(AppState *app)
{
    if (app == NULL) return 0;
    wchar_t path[APP_PATH_CAPACITY];
    if (!settings_path(app, path, APP_PATH_CAPACITY)) {
        diag_log_event(app, "settings-save-failure", ERROR_FILENAME_EXCED_RANGE);
        return 0;
    }
    SettingsRecord record = app->settings;
    // The record is 36 bytes, exactly the size the next load insists on.
    if (!file_write_atomic(path, &record, sizeof(record))) {
        diag_log_event(app, "settings-save-failure", GetLastError());
        return 0;
    }
    return 1;
}

#pragma once
// The user's preferences: "settings-xp.bin" in the data folder and the start-with-Windows
// entry of the user's Run key.
#include <stddef.h>
#include <stdint.h>

#include "app/settings_record.h"

struct AppState;
struct RunKeyOps;

enum {
    SETTINGS_FILE_SIZE = 36,
    SETTINGS_VERSION = 1,
    SETTINGS_LANGUAGE_COUNT = 5,
    // longest data folder that still leaves room for "\settings-xp.bin"
    SETTINGS_FOLDER_MAX_UNITS = 32751,
};

// Fills the record from the file, or with the defaults when the file is missing or not ours.
// 0 only when the data folder is unset or too long (the record is then left zero).
int settings_load(AppState *app);
// Writes the record atomically; 1 when the file was written.
int settings_save(AppState *app);
// Primary language of a Windows LANGID to a UiLanguage; anything unknown is English.
uint32_t settings_language_from_langid(uint16_t langid);
// Makes the Run value match `enable`; 1 when it does.
int settings_set_autostart(AppState *app, int enable);
// The interface's "start with Windows" choice: records it, updates the Run value and saves the
// file, which keeps the choice even when the registry refused. The registry result.
int settings_change_autostart(AppState *app, int enable);

// The same two over a registry seam, for tests.
int settings_set_autostart_with(AppState *app, int enable, const RunKeyOps *ops);
int settings_change_autostart_with(AppState *app, int enable, const RunKeyOps *ops);

// No platform calls below.
// The defaults, with the language taken from the user's UI language.
void settings_fill_defaults(SettingsRecord *record, uint16_t ui_langid);
// 1 when the bytes are a settings file of ours (size, magic, version, language); then copied.
int settings_accept_bytes(const void *bytes, size_t length, SettingsRecord *out);
// "\"<path>\" --startup" into out; 0 (out empty) when it does not fit or the path is empty.
int settings_format_run_command(const wchar_t *program_path, wchar_t *out, size_t capacity);

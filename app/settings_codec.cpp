/*
 * Builds and checks the settings record and the logon command purely in memory. The defaults carry
 * the same magic and version that the acceptance check demands, so a default record written out is
 * accepted when it is read back.
 */
#include "app/settings.h"

#include <string.h>
#include <wchar.h>

static const char k_magic[4] = {'X', 'P', 'S', '2'};

uint32_t settings_language_from_langid(uint16_t langid)
{
    // The low ten bits are the primary language, the rest the regional variant: 0x0411 gives 0x11
    // and so 2, while 0x0409 gives 0x09 and falls to the default.
    switch (langid & 0x3FF) {
    case 0x04: return 0;  // LANG_CHINESE, simplified and traditional alike
    case 0x11: return 2;  // LANG_JAPANESE
    case 0x12: return 3;  // LANG_KOREAN
    case 0x19: return 4;  // LANG_RUSSIAN
    default: return 1;
    }
}

void settings_fill_defaults(SettingsRecord *record, uint16_t ui_langid)
{
    memset(record, 0, sizeof(*record));
    memcpy(record->magic, k_magic, sizeof(k_magic));
    record->version = SETTINGS_VERSION;
    record->language = settings_language_from_langid(ui_langid);
    record->dark_theme = 0;
    record->start_with_windows = 0;
    record->window_left = 80;
    record->window_top = 80;
    record->window_right = 1120;
    record->window_bottom = 760;
}

int settings_accept_bytes(const void *bytes, size_t length, SettingsRecord *out)
{
    if (bytes == NULL || length != SETTINGS_FILE_SIZE) return 0;
    SettingsRecord record;
    // Checking a local copy leaves out untouched on refusal and lets bytes have any alignment.
    memcpy(&record, bytes, sizeof(record));
    if (memcmp(record.magic, k_magic, sizeof(k_magic)) != 0) return 0;
    if (record.version != SETTINGS_VERSION || record.language >= SETTINGS_LANGUAGE_COUNT) return 0;
    // theme, start flag and rectangle are taken as they stand
    *out = record;
    return 1;
}

int settings_format_run_command(const wchar_t *program_path, wchar_t *out, size_t capacity)
{
    static const wchar_t suffix[] = L"\" --startup";
    const size_t suffix_len = sizeof(suffix) / sizeof(suffix[0]) - 1;
    if (out == NULL || capacity == 0) return 0;
    out[0] = 0;
    if (program_path == NULL || program_path[0] == 0) return 0;
    size_t path_len = wcslen(program_path);
    // a cut value would start some other command line at logon: refuse instead
    if (path_len + suffix_len + 2 > capacity) return 0;
    out[0] = L'"';
    wmemcpy(out + 1, program_path, path_len);
    wmemcpy(out + 1 + path_len, suffix, suffix_len + 1);
    return 1;
}

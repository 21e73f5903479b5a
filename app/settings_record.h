#pragma once
#include <stdint.h>

// The 36-byte settings block, kept in AppState and written to "settings-xp.bin" as it stands.
struct SettingsRecord {
    char magic[4];          // "XPS2"
    uint32_t version;       // 1
    uint32_t language;      // UiLanguage
    uint32_t dark_theme;
    uint32_t start_with_windows;
    int32_t window_left, window_top, window_right, window_bottom;
};
static_assert(sizeof(SettingsRecord) == 36, "settings file layout");

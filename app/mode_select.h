#pragma once
#include <stdint.h>
struct CmdArgs;

// Every way app_win_main can go, in the order the switches are tested.
enum AppMode {
    MODE_LONG_TEXT_PEER,
    MODE_AGENT_CAPTURE,
    MODE_AGENT_FILES,
    MODE_AGENT_SYSTEM_LANGUAGE,
    MODE_AGENT_ROUTE,
    MODE_AGENT_BOUNDARY,
    MODE_AGENT_ATTACHMENT,
    MODE_AGENT,
    MODE_FIREWALL_HELPER,
    MODE_INTEROP_SERVER,
    MODE_INTEROP_CLIENT,
    MODE_DEVICE_LIST_SELF_TEST,
    MODE_OUTBOX_SELF_TEST,
    MODE_ATTACHMENT_OUTBOX_SELF_TEST,
    MODE_SELF_TEST,
    MODE_HISTORY_UI_TEST,
    MODE_UI_PREVIEW,
    MODE_UNKNOWN_PREVIEW_LANGUAGE,
    MODE_NORMAL,
};

struct ModeChoice {
    AppMode mode;
    const wchar_t *value;     // folder or companion path; points into the CmdArgs
    int flag;                 // capture positive, file opening allowed, long-text UI, preview
    int dark;                 // "--ui-preview-dark"
    uint32_t dpi;             // 96 or 144
    uint32_t language;        // 0 zh-CN .. 4 ru
    int helper;               // firewall classification (FIREWALL_CONFIGURE, _UNDO or 40)
    int startup_hidden;       // "--startup"
};

// Picks the mode the command line asks for; no side effects.
void app_choose_mode(const CmdArgs *args, ModeChoice *out);

#pragma once
#include <windows.h>

// Messages the engine and the assistant post to the main window.
enum {
    WM_APP_NETWORK_EVENT = WM_APP + 1,      // wParam: 1 directory, 2 conversation, 3 note, 4 transfer; lParam: slot
    WM_APP_TRAY_ICON = WM_APP + 2,
    WM_APP_RUN_ADAPTER_TEST = WM_APP + 4,
    WM_APP_TRANSFER_PROGRESS = WM_APP + 5,
    WM_APP_RUN_HISTORY_TEST = WM_APP + 8,
    WM_APP_AGENT_OWNER_JOBS = WM_APP + 9,
};

// wParam values of WM_APP_NETWORK_EVENT.
enum {
    UI_EVENT_DIRECTORY = 1,
    UI_EVENT_CONVERSATION = 2,
    UI_EVENT_NOTE = 3,
    UI_EVENT_TRANSFER = 4,
};

#pragma once
// The device list: online devices first, then offline ones with unread messages, then the rest;
// the header line and the button states; device selection and the device menu with its trust
// commands. UI thread only.
#include <windows.h>
#include <stdint.h>

struct AppState;
struct PeerRecord;

enum {
    UI_DEVICE_TEXT_UNITS = 160,   // 159 units and the zero
    UI_CHAT_TITLE_UNITS = 96,     // 95 units and the zero
    UI_SAFETY_CODE_UNITS = 60,
};

// One device row: the slot and the device it showed when the list was filled.
struct DeviceRow {
    int32_t slot;
    uint8_t device_id[16];
};

struct DeviceListModel {
    uint32_t count;
    DeviceRow rows[512];
    int32_t selected_row;  // row of selected_peer, or -1
};

// Model (caller holds the application lock): the three passes over the slots in slot order,
// skipping unused and hidden slots.
void device_list_model_build(const AppState *app, DeviceListModel *out);
// "%s  (%u)" of name and unread count, or the name alone, cut to 159 units.
void device_list_row_text(const PeerRecord *peer, wchar_t out[UI_DEVICE_TEXT_UNITS]);
// The header line for the selected device (caller holds the lock; trust_peer_is_pinned takes it
// again, which the re-entrant lock allows).
void device_list_chat_title(AppState *app, wchar_t out[UI_CHAT_TITLE_UNITS]);
// The slot of a device row when that slot still holds the same device, else -1 (takes the lock).
int device_list_row_slot(AppState *app, const DeviceRow *row);

// Sets a window's text only when it differs (compared over up to 256 units).
void ui_set_text_if_changed(HWND window, const wchar_t *text);
void ui_refresh(AppState *app, int rebuild);
void ui_select_device(AppState *app);
bool ui_clear_selected_unread(AppState *app);
void ui_device_context_menu(AppState *app, LPARAM screen_point);
// Commands 1211 (safety code), 1212 (mark verified) and 1213 (replace key) of the device menu.
void ui_trust_command(AppState *app, uint32_t command);

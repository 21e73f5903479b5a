#pragma once
// The main window's popup menus (settings, attach, conversation), the link submenus and
// commands, the clipboard helper and the LAN-access prompt.
#include <windows.h>
#include <stdint.h>

struct AppState;
struct HistoryRecord;

enum {
    UI_LINK_MENUS_MAX = 256,
    UI_LINK_LABEL_UNITS = 140,
    UI_LINK_COMMAND_FIRST = 4000,
};

HMENU ui_build_main_menu(AppState *app);
void ui_attach_menu(AppState *app);
void ui_history_context_menu(AppState *app, LPARAM screen_point);
// The conversation menu's items for a copied record; the number of items added.
int ui_history_menu_fill(AppState *app, HMENU menu, const HistoryRecord *record, int holds_selection,
                         int plays_inline);
// Runs a conversation-menu choice on the copied record.
void ui_history_menu_run(AppState *app, uint32_t command, HistoryRecord *record);
// One submenu per link of the text, at most 256; the number appended.
int ui_append_link_menus(AppState *app, HMENU menu, const wchar_t *text);
// Command 4000 + 2k opens link k of the text, 4001 + 2k copies it; nothing below 4000.
void ui_link_command(AppState *app, uint32_t command, const wchar_t *text);
// The label of a link: its units with "&" doubled, cut after 140 label units with "…".
void ui_link_label(const wchar_t *link, uint32_t length, wchar_t out[2 * UI_LINK_LABEL_UNITS + 2]);
// 1 when the clipboard holds the count units as CF_UNICODETEXT.
int ui_copy_text_to_clipboard(HWND owner, const wchar_t *text, uint32_t count);
void ui_network_access_prompt(AppState *app, int remove);

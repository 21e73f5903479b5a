#pragma once
// The owner-drawn painters of the main window: buttons, device rows, conversation rows.
#include <windows.h>

struct AppState;
struct HistoryRecord;
struct PeerRecord;

void ui_draw_button(AppState *app, DRAWITEMSTRUCT *item);
void ui_draw_device_item(AppState *app, DRAWITEMSTRUCT *item);
void ui_draw_history_item(AppState *app, DRAWITEMSTRUCT *item);

// Where a message's text lies inside its row.
RECT ui_message_text_rect(const AppState *app, RECT item, const HistoryRecord *record);
// A message's wrapped text with link underlines and the selection.
void ui_draw_message_text(AppState *app, HDC dc, RECT area, const HistoryRecord *record);

// The badge letter of a platform text ("windows" W, "macos" M, "linux" L, "ios" i,
// "android" A, anything else "?"), compared without regard to case.
wchar_t ui_platform_letter(const char *platform);
// The status line text of a conversation row into out (capacity units).
void ui_history_status_text(const AppState *app, const HistoryRecord *record, wchar_t *out, int capacity);

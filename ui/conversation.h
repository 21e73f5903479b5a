#pragma once
// The conversation view: the rows of the selected device's cached records, paging, text
// selection in message rows, row actions and clearing a conversation. UI thread only.
#include <windows.h>
#include <stdint.h>

#include "app/history_record.h"

struct AppState;

enum {
    UI_PREVIEW_UNITS = 512,
    UI_PREVIEW_CAPACITY = 514,  // 512 units, the ellipsis and the terminating zero
    UI_ROW_HEIGHT_MAX = 255,    // a list box row cannot be higher
};

// One conversation row: the cache index it was built from and which record that was. An action
// copies the record at the index and acts only when it is still that record, because engine
// threads evict and move cached records between a rebuild and a click.
struct ConversationRow {
    uint32_t index;
    uint8_t peer[16];
    uint8_t id[16];
};

// The rows of one rebuild, made under the application lock from the cache.
struct ConversationModel {
    uint32_t count;
    ConversationRow rows[2048];
    int32_t anchor_row;     // row whose index entry has the anchor's sequence, or -1
    int32_t selection_row;  // row of the message that holds the text selection, or -1
};

// The text selection in message rows (module state).
struct TextSelection {
    HistoryRecord record;  // copy of the message whose text holds the selection
    uint32_t set;
    uint32_t anchor, caret;
    uint32_t dragging, moved;
    int16_t press_x, press_y;
    uint32_t link_clicks;  // link clicks counted instead of opened in the self-test start modes
};
extern TextSelection g_ui_selection;

// Model (caller holds the application lock). selection may be null.
void conversation_model_build(const AppState *app, int slot, int64_t anchor_seq, const TextSelection *selection,
                              ConversationModel *out);
// The top row after a rebuild: the anchor's row, else the last row; with a selected row and no
// anchor row, the old top when it is still a row. -1 for an empty list.
int conversation_pick_top(uint32_t count, int anchor_row, int selection_row, int old_top);
// The anchor a rebuild uses: history_anchor when set, else the top row's sequence while an older
// page is shown. Caller holds the lock.
int64_t conversation_rebuild_anchor(const AppState *app, const ConversationModel *shown, int top_row);
// Copies the record the row was built from; 1 when it is still that record, else 0 (the copy is
// zeroed). Caller holds the lock.
int conversation_row_copy(const AppState *app, const ConversationRow *row, HistoryRecord *out);
// Loads an older (older 1) or the latest page and sets history_anchor so the next rebuild starts
// at the row that was on top (top_seq, 0 when unknown) or at the end. Takes the lock; the result
// of history_load_page.
int conversation_page_load(AppState *app, int slot, int older, int64_t top_seq);

// First 512 units of a text; a longer one ends in "…" and never in half a surrogate pair or
// between CR and LF.
void ui_preview_text(const wchar_t *text, wchar_t out[UI_PREVIEW_CAPACITY]);
// 1 when the selection is held by this record (same peer, id and text).
bool ui_is_selection_item(const HistoryRecord *record);
// 1 with the selected range [start, end) when this record holds the text selection.
int ui_history_selection_range(const HistoryRecord *record, uint32_t *start, uint32_t *end);

// The window side (lists of AppState).
void ui_history_rebuild(AppState *app);
void ui_remeasure_messages(AppState *app);
int ui_measure_message_item(AppState *app, HistoryRecord *record, HDC dc, int width);
void ui_history_page(AppState *app, int older);
// Copies the current row's record; its cache index, or -1 without a row or when the row no
// longer shows the record it was built from.
int ui_get_selected_history_item(AppState *app, HistoryRecord *out);
// The same for a given row.
int ui_get_selected_row_copy(AppState *app, int row, HistoryRecord *out);
void ui_open_history_item(AppState *app);
void ui_accept_selected_offer(AppState *app);
void ui_accept_offer_to_folder(AppState *app, HistoryRecord *record);
void ui_reject_selected_offer(AppState *app);
void ui_cancel_selected_transfer(AppState *app);
void ui_open_selected_file(AppState *app);
void ui_show_selected_in_folder(AppState *app);

// Text selection: the conversation-list part of ui_list_subclass_proc. 1 when the message was
// consumed (result in *result), 0 when it goes on to the list box.
int ui_history_list_message(AppState *app, HWND list, UINT message, WPARAM wparam, LPARAM lparam,
                            LRESULT *result);
int ui_history_mouse_select(AppState *app, UINT message, LPARAM point);
int ui_history_hit_test(AppState *app, int x, int y, int clamp, HistoryRecord *out, uint32_t *index, int *on_text);
void ui_clear_text_selection(AppState *app);

// Clearing.
void ui_clear_current_chat(AppState *app);
int ui_prune_history_cache(AppState *app);
int ui_clear_chat_for_peer(AppState *app, uint32_t slot);
// Removes the slot's records except notes from the cache and drops a selection that belongs to
// them; caller holds the lock. The number removed.
int conversation_prune_peer(AppState *app, int slot);

// The conversation list window side: rebuild keeping the anchor, row heights, paging, the
// selected row's record, double click and the file actions of completed rows.
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "store/history.h"
#include "ui/conversation.h"
#include "ui/device_list.h"
#include "ui/main_window.h"
#include "ui/open_file.h"
#include "ui/reader.h"
#include "ui/text_layout.h"
#include "ui/window_deps.h"

// The rows as the list was last filled; row i of the list box is rows[i].
static ConversationModel g_rows;

static void lock(AppState *app)
{
    if (app->lock_ready) EnterCriticalSection(&app->lock);
}

static void unlock(AppState *app)
{
    if (app->lock_ready) LeaveCriticalSection(&app->lock);
}

// Points at the live model, not a copy; the next rebuild overwrites its contents.
const ConversationModel *conversation_shown_rows(void) { return &g_rows; }

// Refills the list in a fixed order: read the old top row, work out the anchor, empty the list,
// build the rows, measure them, then scroll. The anchor must come first because it is looked up
// through the old g_rows, which the build overwrites.
void ui_history_rebuild(AppState *app)
{
    HWND list = app->history_list;
    if (list == NULL) return;
    int old_top = (int)SendMessageW(list, LB_GETTOPINDEX, 0, 0);
    // Rows are about to be replaced, so a running drag ends here; the selection itself survives if
    // its message is found again.
    if (g_ui_selection.dragging) {
        g_ui_selection.dragging = 0;
        ReleaseCapture();
    }
    lock(app);
    int64_t anchor = conversation_rebuild_anchor(app, &g_rows, old_top);
    // The anchor serves one rebuild only. Left set, it would pull later rebuilds back to the same
    // row.
    app->history_anchor = 0;
    unlock(app);

    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    ui_video_rebuilding(app);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    // The lock was free for a moment, so cached records may have moved. That does no harm, as the
    // build looks for the anchor by sequence and not by index.
    lock(app);
    conversation_model_build(app, app->selected_peer, anchor, &g_ui_selection, &g_rows);
    for (uint32_t i = 0; i < g_rows.count; ++i) {
        LRESULT row = SendMessageW(list, LB_ADDSTRING, 0, (LPARAM)L"");
        if (row >= 0) SendMessageW(list, LB_SETITEMDATA, (WPARAM)row, (LPARAM)g_rows.rows[i].index);
    }
    unlock(app);
    ui_remeasure_messages(app);
    ui_video_rebuilt(app, &g_rows);

    // the top row is placed with redraw on: Wine's list box clamps LB_SETTOPINDEX wrongly while
    // redraw is off
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    int count = (int)g_rows.count;
    if (count > 0) {
        int first = g_rows.anchor_row >= 0 ? g_rows.anchor_row : count - 1;
        SendMessageW(list, LB_SETTOPINDEX, (WPARAM)first, 0);
    }
    // LB_SETCURSEL scrolls the row into view and can undo the position set above, so the top row
    // is placed again after it.
    if (g_rows.selection_row >= 0) {
        SendMessageW(list, LB_SETCURSEL, (WPARAM)g_rows.selection_row, 0);
        int top = conversation_pick_top(g_rows.count, g_rows.anchor_row, g_rows.selection_row, old_top);
        if (top >= 0) SendMessageW(list, LB_SETTOPINDEX, (WPARAM)top, 0);
    } else if (g_ui_selection.set) {
        SecureZeroMemory(&g_ui_selection.record, sizeof(g_ui_selection.record));
        g_ui_selection.set = 0;
    }
    InvalidateRect(list, NULL, TRUE);
}

int ui_measure_message_item(AppState *app, HistoryRecord *record, HDC dc, int width)
{
    int left = record->outgoing ? width / 4 : ui_scale(app, 12);
    int right = record->outgoing ? ui_scale(app, 12) : (width - ui_scale(app, 12)) / 4;
    int text_width = width - left - right - ui_scale(app, 28);
    // A very narrow list still wraps at a usable width instead of a zero or negative one.
    if (text_width < ui_scale(app, 60)) text_width = ui_scale(app, 60);
    wchar_t preview[UI_PREVIEW_CAPACITY];
    ui_preview_text(record->text, preview);
    static TextLayout layout;
    int height = ui_scale(app, 100);
    if (ui_textlayout_wrap(dc, preview, text_width, &layout)) {
        int h = ui_scale(app, 49) + (int)layout.line_count * layout.line_height;
        if (h > height) height = h;
    }
    SecureZeroMemory(preview, sizeof(preview));
    return height;
}

// Measures the rows of the last build again without refilling the list. The top row is read first
// and set again at the end, since changed heights can shift what is in view.
void ui_remeasure_messages(AppState *app)
{
    HWND list = app->history_list;
    if (list == NULL) return;
    int top = (int)SendMessageW(list, LB_GETTOPINDEX, 0, 0);
    RECT client;
    GetClientRect(list, &client);
    int width = client.right - client.left;
    HDC dc = GetDC(list);
    if (dc == NULL) return;
    HGDIOBJ old = app->ui_font != NULL ? SelectObject(dc, app->ui_font) : NULL;
    lock(app);
    const int image_height = ui_scale(app, 300) > UI_ROW_HEIGHT_MAX ? UI_ROW_HEIGHT_MAX : ui_scale(app, 300);
    for (uint32_t i = 0; i < g_rows.count; ++i) {
        uint32_t index = g_rows.rows[i].index;
        // The cache can have shrunk since the build; such a row keeps its height.
        if (index >= app->history_count) continue;
        HistoryRecord *record = history_at(app, index);
        if (record->kind == HISTORY_KIND_TRANSFER) {
            // previews and the playing video get their taller rows
            int h = 0;
            // A playing video takes precedence over the image height. Other transfer rows leave h
            // at 0 and keep the height the list gave them.
            if (ui_video_is_playing(record)) h = ui_video_playing_height(app);
            else if ((record->outgoing || record->transfer_status == TRANSFER_STATUS_COMPLETED) &&
                     ui_is_image_path(record->local_path))
                h = image_height;
            if (h > 0) SendMessageW(list, LB_SETITEMHEIGHT, (WPARAM)i, (LPARAM)h);
            continue;
        }
        if (record->kind != HISTORY_KIND_TEXT) continue;
        int h = ui_measure_message_item(app, record, dc, width);
        // Long messages are cut at the list box limit: a measured 49 + 20 * 16 = 369 becomes 255.
        if (h > UI_ROW_HEIGHT_MAX) h = UI_ROW_HEIGHT_MAX;
        SendMessageW(list, LB_SETITEMHEIGHT, (WPARAM)i, (LPARAM)h);
    }
    unlock(app);
    if (old != NULL) SelectObject(dc, old);
    ReleaseDC(list, dc);
    if (top >= 0 && g_rows.count > 0) SendMessageW(list, LB_SETTOPINDEX, (WPARAM)top, 0);
}

// Notes the sequence of the top row before loading, so the view can stay at the same record when
// older ones are added above it. The sequence stays 0 when the list is empty or the row's record
// has changed.
void ui_history_page(AppState *app, int older)
{
    int slot = app->selected_peer;
    if (slot < 0 || slot >= APP_PEER_SLOTS) return;
    int64_t top_seq = 0;
    if (app->history_list != NULL) {
        int top = (int)SendMessageW(app->history_list, LB_GETTOPINDEX, 0, 0);
        lock(app);
        HistoryRecord copy;
        if (top >= 0 && (uint32_t)top < g_rows.count && conversation_row_copy(app, &g_rows.rows[top], &copy))
            top_seq = app->history_index[g_rows.rows[top].index].seq;
        unlock(app);
    }
    conversation_page_load(app, slot, older, top_seq);
    ui_refresh(app, 1);
}

int ui_get_selected_history_item(AppState *app, HistoryRecord *out)
{
    if (app->history_list == NULL || out == NULL) return -1;
    return ui_get_selected_row_copy(app, (int)SendMessageW(app->history_list, LB_GETCURSEL, 0, 0), out);
}

// The returned index is only a snapshot, as cached records can move once the lock is released. The
// copy in out stays valid, so callers should work from that.
int ui_get_selected_row_copy(AppState *app, int row, HistoryRecord *out)
{
    if (out == NULL || row < 0 || (uint32_t)row >= g_rows.count) return -1;
    lock(app);
    int same = conversation_row_copy(app, &g_rows.rows[row], out);
    unlock(app);
    return same ? (int)g_rows.rows[row].index : -1;
}

// Chooses the double click's action from the record: a message opens in the reader, an incoming
// offer is accepted, and a completed transfer with a path is played or opened. Transfers in other
// states do nothing.
void ui_open_history_item(AppState *app)
{
    static HistoryRecord record;
    if (ui_get_selected_history_item(app, &record) < 0) return;
    if (record.kind == HISTORY_KIND_TEXT) {
        ui_reader_open(app, &record);
    } else if (record.kind == HISTORY_KIND_TRANSFER) {
        if (!record.outgoing && record.transfer_status == TRANSFER_STATUS_OFFERED) ui_accept_selected_offer(app);
        else if (record.transfer_status == TRANSFER_STATUS_COMPLETED && record.local_path[0] != 0) {
            // The path is ended by force before it is used as a string, in case it fills the whole
            // array.
            record.local_path[APP_ATTACHMENT_PATH_UNITS - 1] = 0;
            if (ui_is_video_path(record.local_path)) ui_video_play(app);
            else ui_open_selected_file(app);
        }
    }
    SecureZeroMemory(&record, sizeof(record));
}

void ui_accept_selected_offer(AppState *app)
{
    static HistoryRecord record;
    if (ui_get_selected_history_item(app, &record) < 0) return;
    ui_accept_offer_to_folder(app, &record);
}

static bool completed_with_path(const HistoryRecord *r)
{
    return r->transfer_status == TRANSFER_STATUS_COMPLETED && r->local_path[0] != 0;
}

// Reads the current row again and repeats the status and path checks, so it does not depend on
// what its caller saw. A failure to open is only logged here.
void ui_open_selected_file(AppState *app)
{
    static HistoryRecord record;
    if (ui_get_selected_history_item(app, &record) < 0 || !completed_with_path(&record)) return;
    if (!ui_open_received_file(app->main_window, record.local_path)) diag_log_event(app, "open-file-failure", 0);
}

void ui_show_selected_in_folder(AppState *app)
{
    static HistoryRecord record;
    // A transfer that is unfinished or has no path has nothing to show, so the call ends without a
    // log entry.
    if (ui_get_selected_history_item(app, &record) < 0 || !completed_with_path(&record)) return;
    if (!ui_show_in_folder(app->main_window, record.local_path)) diag_log_event(app, "show-in-folder-failure", 0);
}

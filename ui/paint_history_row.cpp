// Conversation rows: bubble, text or file name, preview and status line.
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/ui_text.h"
#include "ui/main_window.h"
#include "ui/paint.h"
#include "ui/theme.h"
#include "ui/window_deps.h"

// Paints conversation rows and works out their status lines. ui_draw_history_item copies the
// record under the app lock, then draws the bubble, the content for the record's kind (text 1,
// note 2, transfer 3) and the status line at the bottom. ui_history_status_text maps delivery and
// transfer states to wording, or to a byte count while a transfer runs. ui_message_text_rect
// repeats the geometry of the bubble and its text area, so the sizes in these places have to
// change together.
static const wchar_t *delivery_text(const AppState *app, int32_t state)
{
    switch (state) {
    case 1: return ui_text(app, UI_TEXT_DELIVERED);
    case 2: return ui_text(app, UI_TEXT_WAITING_FOR_DEVICE);
    case 3: return ui_text(app, UI_TEXT_AWAITING_CONFIRMATION);
    case 4: return ui_text(app, UI_TEXT_CHECK_BEFORE_RETRY);
    case 5: return ui_text(app, UI_TEXT_CANCELLED);
    case 6: return ui_text(app, UI_TEXT_PEER_NEEDS_UPDATE);
    // Negative states read as failed; 0 and any positive state not listed read as sending.
    default: return ui_text(app, state < 0 ? UI_TEXT_FAILED : UI_TEXT_SENDING);
    }
}

// Images are tested first, in both directions, because their wording depends on whether the
// preview could be made. After that, outgoing files of every type are simply delivered, and just
// incoming ones are told apart as video, other media or plain file.
static const wchar_t *completed_transfer_text(const AppState *app, const HistoryRecord *record)
{
    const wchar_t *path = record->local_path;
    if (ui_is_image_path(path)) {
        PreviewSlot *slot = ui_preview_cache_get((AppState *)app, record);
        if (slot != NULL && !ui_preview_failed(slot))
            return ui_text(app, record->outgoing ? UI_TEXT_DELIVERED : UI_TEXT_RECEIVED);
        if (ui_preview_too_large(slot)) return ui_image_too_large_text(app->settings.language);
        return ui_text(app, UI_TEXT_INLINE_PLAYBACK_UNAVAILABLE);
    }
    if (record->outgoing) return ui_text(app, UI_TEXT_DELIVERED);
    if (ui_is_video_path(path)) {
        if (ui_video_failed(record)) return ui_text(app, UI_TEXT_INLINE_PLAYBACK_UNAVAILABLE);
        // The status line names what can be done next, so a playing video reads as stop and an
        // idle one as play.
        return ui_text(app, ui_video_is_playing(record) ? UI_TEXT_STOP_VIDEO : UI_TEXT_PLAY_VIDEO);
    }
    if (ui_is_media_path(path)) return ui_text(app, UI_TEXT_INLINE_PLAYBACK_UNAVAILABLE);
    return ui_text(app, UI_TEXT_RECEIVED);
}

static void append_number(wchar_t *out, int capacity, uint64_t value)
{
    // The largest 64-bit value has 20 digits, so 24 units hold it with its terminator.
    wchar_t digits[24];
    _ui64tow(value, digits, 10);
    int used = lstrlenW(out);
    // Appends only while there is room before the terminator; lstrcpynW cuts the digits to what is
    // left.
    if (used < capacity - 1) lstrcpynW(out + used, digits, capacity - used);
}

void ui_history_status_text(const AppState *app, const HistoryRecord *record, wchar_t *out, int capacity)
{
    if (capacity <= 0) return;
    out[0] = 0;
    const wchar_t *text = NULL;
    if (record->kind == 2) text = ui_text(app, UI_TEXT_SECURITY_EVENT);
    else if (record->kind == 1) text = record->outgoing ? delivery_text(app, record->text_state)
                                                        : ui_text(app, UI_TEXT_RECEIVED);
    else if (record->kind == 3) {
        switch (record->transfer_status) {
        case 3: text = completed_transfer_text(app, record); break;
        case 1:
            // An outgoing offer leaves the text null and falls through to the progress wording
            // below, as do statuses not listed here.
            if (!record->outgoing) text = ui_text(app, UI_TEXT_DOUBLE_CLICK_TO_RECEIVE);
            break;
        case 4: text = ui_text(app, UI_TEXT_FAILED); break;
        case 5: text = ui_text(app, UI_TEXT_REJECTED); break;
        case 6: text = ui_text(app, UI_TEXT_CANCELLED); break;
        case 7: text = ui_text(app, UI_TEXT_WAITING_FOR_DEVICE); break;
        case 8: text = ui_text(app, UI_TEXT_CHECK_BEFORE_RETRY); break;
        default: break;
        }
        if (text == NULL) {
            // An unknown or zero total would read "0 / 0 bytes", so the sending text is shown
            // instead. Otherwise 1536 of 4096 gives "1536 / 4096 bytes".
            if (record->total_bytes == 0) {
                text = ui_text(app, UI_TEXT_SENDING);
            } else {
                // "%I64u / %I64u bytes", cut to 79 units
                int cap = capacity < 80 ? capacity : 80;
                append_number(out, cap, record->done_bytes);
                int used = lstrlenW(out);
                lstrcpynW(out + used, L" / ", cap - used);
                append_number(out, cap, record->total_bytes);
                used = lstrlenW(out);
                lstrcpynW(out + used, L" bytes", cap - used);
                return;
            }
        }
    }
    if (text != NULL) lstrcpynW(out, text, capacity);
}

// Gives the same area that ui_draw_history_item computes for the text: the bubble's 6 plus 9 units
// make the 15 at the top, and 6 plus 28 make the 34 at the bottom. Unscaled, in a row 400 wide
// from 0, an outgoing text spans 114 to 374 and an incoming one 26 to 289.
RECT ui_message_text_rect(const AppState *app, RECT item, const HistoryRecord *record)
{
    const int width = item.right - item.left;
    int left, right_margin;
    if (record->outgoing) {
        left = item.left + width / 4;
        right_margin = ui_scale(app, 12);
    } else {
        left = item.left + ui_scale(app, 12);
        right_margin = (width - ui_scale(app, 12)) / 4;
    }
    RECT text = {left + ui_scale(app, 14), item.top + ui_scale(app, 15), item.right - right_margin - ui_scale(app, 14),
                 item.bottom - ui_scale(app, 34)};
    return text;
}

// Notes are inset equally on both sides. Outgoing bubbles leave a quarter of the row free on the
// left, incoming ones about a quarter on the right: in a row 400 wide, 100 to 388 and 12 to 303.
static RECT bubble_rect(const AppState *app, RECT row, const HistoryRecord *record)
{
    const int width = row.right - row.left;
    RECT b = {row.left, row.top + ui_scale(app, 6), row.right, row.bottom - ui_scale(app, 6)};
    if (record->kind == 2) {
        b.left = row.left + ui_scale(app, 46);
        b.right = row.right - ui_scale(app, 46);
    } else if (record->outgoing) {
        b.left = row.left + width / 4;
        b.right = row.right - ui_scale(app, 12);
    } else {
        b.left = row.left + ui_scale(app, 12);
        b.right = row.right - (width - ui_scale(app, 12)) / 4;
    }
    return b;
}

static UiColorRole bubble_role(const HistoryRecord *record)
{
    if (record->kind == 2) return UI_COLOR_BUBBLE_NOTE;
    return record->outgoing ? UI_COLOR_BUBBLE_OUT : UI_COLOR_BUBBLE_IN;
}

void ui_draw_history_item(AppState *app, DRAWITEMSTRUCT *item)
{
    if (item->itemID == (UINT)-1) return;
    static HistoryRecord record;  // UI thread only; 10 KB kept off the paint stack
    EnterCriticalSection(&app->lock);
    // The history can have become shorter than the list box still believes, so the index is
    // checked under the same lock as the copy.
    int present = item->itemData < app->history_count;
    if (present) record = *history_at(app, item->itemData);
    LeaveCriticalSection(&app->lock);
    if (!present) return;
    // Forced terminators keep the string calls below inside the two fixed arrays.
    record.text[APP_CHAT_TEXT_UNITS - 1] = 0;
    record.local_path[APP_ATTACHMENT_PATH_UNITS - 1] = 0;

    HDC dc = item->hDC;
    RECT row = item->rcItem;
    HGDIOBJ old_font = SelectObject(dc, app->ui_font);
    FillRect(dc, &row, app->panel_brush);

    RECT bubble = bubble_rect(app, row, &record);
    HBRUSH fill = CreateSolidBrush(ui_theme_color(app, bubble_role(&record)));
    FillRect(dc, &bubble, fill);
    DeleteObject(fill);

    RECT area = {bubble.left + ui_scale(app, 14), bubble.top + ui_scale(app, 9), bubble.right - ui_scale(app, 14),
                 bubble.bottom - ui_scale(app, 28)};
    SetTextColor(dc, ui_color_text(app));
    SetBkMode(dc, TRANSPARENT);
    if (record.kind == 3) {
        RECT name = area;
        name.bottom = name.top + ui_scale(app, 24);
        DrawTextW(dc, record.text, -1, &name, DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
        // An incoming image is previewed only once its transfer is completed (3), since the file
        // is still partial before that. An outgoing one exists locally from the start.
        if ((record.outgoing || record.transfer_status == 3) && ui_is_image_path(record.local_path)) {
            // The picture starts at 38, below the name line that ends at 9 + 24 = 33, and stops 30
            // above the bubble's bottom, clear of the status line that begins at 23.
            RECT box = {bubble.left + ui_scale(app, 14), bubble.top + ui_scale(app, 38),
                        bubble.right - ui_scale(app, 14), bubble.bottom - ui_scale(app, 30)};
            ui_draw_preview_image(dc, &box, ui_preview_cache_get(app, &record));
        }
    } else if (record.kind == 1) {
        ui_draw_message_text(app, dc, area, &record);
    } else if (record.kind == 2) {
        static wchar_t preview[514];
        ui_preview_text(record.text, preview);
        preview[513] = 0;
        DrawTextW(dc, preview, -1, &area, DT_WORDBREAK | DT_END_ELLIPSIS | DT_NOPREFIX);
        // The buffer is static, so the note's text would otherwise stay in memory after the paint.
        SecureZeroMemory(preview, sizeof(preview));
    }

    wchar_t status[128];
    ui_history_status_text(app, &record, status, 128);
    RECT status_rect = area;
    status_rect.top = bubble.bottom - ui_scale(app, 23);
    status_rect.bottom = bubble.bottom - ui_scale(app, 3);
    SetTextColor(dc, ui_color_subtext(app));
    DrawTextW(dc, status, -1, &status_rect, DT_SINGLELINE | (record.outgoing ? DT_RIGHT : 0));

    SelectObject(dc, old_font);
    // Runs just for the row whose video is playing, and before the wipe below, since the test
    // reads the record.
    if (ui_video_is_playing(&record)) ui_video_position(app);
    SecureZeroMemory(&record, sizeof(record));
}

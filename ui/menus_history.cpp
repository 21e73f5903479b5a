// The conversation menu: items by the row's kind and state, and the actions of the choice.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "net/directory.h"
#include "store/history.h"
#include "ui/composer.h"
#include "ui/conversation.h"
#include "ui/device_list.h"
#include "transfer/incoming_transfer.h"
#include "ui/main_window.h"
#include "ui/menus.h"
#include "ui/reader.h"
#include "app/ui_text.h"
#include "ui/window_deps.h"

// Builds and runs the popup menu of one conversation row. ui_history_context_menu finds the row
// from the mouse point or the current selection, selects it, copies its record and lets
// ui_history_menu_fill add the items that fit the record's kind and state. The chosen id then goes
// to ui_history_menu_run together with the same copy. The row has to be selected before the record
// is fetched, because the fetch is not told which row is meant. The ids here stay below 4000,
// where the link commands start, so the two ranges cannot collide.
enum {
    CMD_ACCEPT = 1204, CMD_REJECT = 1205, CMD_SHOW_FOLDER = 1206, CMD_CANCEL_TRANSFER = 1207,
    CMD_OPEN_FILE = 1208, CMD_PLAY = 1209, CMD_STOP = 1210, CMD_READER = 1216, CMD_COPY_MESSAGE = 1221,
    CMD_COPY_SELECTION = 1222, CMD_CANCEL_SENDING = 1223, CMD_RETRY_SENDING = 1224, CMD_SEND_AS_FILE = 1230,
};

// Counts just the items Windows accepted, so the total reflects what the user can really choose.
static void item(HMENU menu, UINT id, const wchar_t *text, int *count)
{
    if (AppendMenuW(menu, MF_STRING, id, text)) ++*count;
}

int ui_history_menu_fill(AppState *app, HMENU menu, const HistoryRecord *r, int holds_selection, int plays_inline)
{
    int count = 0;
    if (r->kind == HISTORY_KIND_TEXT) {
        if (holds_selection) item(menu, CMD_COPY_SELECTION, ui_text(app, UI_TEXT_COPY_SELECTION), &count);
        item(menu, CMD_COPY_MESSAGE, ui_text(app, UI_TEXT_COPY_MESSAGE), &count);
        item(menu, CMD_READER, ui_text(app, UI_TEXT_READ_MESSAGE), &count);
        // Added beside the usual items, so a message that is too long can still go out as a text
        // file.
        if (r->text_state == TEXT_STATE_TOO_LONG)
            item(menu, CMD_SEND_AS_FILE, ui_text(app, UI_TEXT_SEND_AS_TEXT_FILE), &count);
        count += ui_append_link_menus(app, menu, r->text);
        int32_t s = r->text_state;
        // Delivered (1), cancelled (5) and negative states get no sending items. Retry is offered
        // for 4 and 6 alone; 0, 2 and 3 can only be cancelled.
        if (r->outgoing && (s == 0 || s == 2 || s == 3 || s == 4 || s == 6)) {
            // The separator is not counted, since the result stands for items that can be chosen.
            AppendMenuW(menu, MF_SEPARATOR, 0, NULL);
            if (s == 4 || s == 6) item(menu, CMD_RETRY_SENDING, ui_text(app, UI_TEXT_RETRY_SENDING), &count);
            item(menu, CMD_CANCEL_SENDING, ui_text(app, UI_TEXT_CANCEL_SENDING), &count);
        }
    } else if (r->kind == HISTORY_KIND_TRANSFER) {
        uint32_t s = r->transfer_status;
        if (r->outgoing) {
            if (s == TRANSFER_STATUS_QUEUED) {
                item(menu, CMD_CANCEL_SENDING, ui_text(app, UI_TEXT_CANCEL_SENDING), &count);
            } else if (s == TRANSFER_STATUS_ATTENTION) {
                item(menu, CMD_RETRY_SENDING, ui_text(app, UI_TEXT_RETRY_SENDING), &count);
                item(menu, CMD_CANCEL_SENDING, ui_text(app, UI_TEXT_CANCEL_SENDING), &count);
            } else if (s == TRANSFER_STATUS_OFFERED || s == TRANSFER_STATUS_TRANSFERRING) {
                item(menu, CMD_CANCEL_TRANSFER, ui_text(app, UI_TEXT_CANCEL_TRANSFER), &count);
            }
        } else if (s == TRANSFER_STATUS_OFFERED) {
            item(menu, CMD_ACCEPT, ui_text(app, UI_TEXT_RECEIVE), &count);
            item(menu, CMD_REJECT, ui_text(app, UI_TEXT_REJECT), &count);
        } else if (s == TRANSFER_STATUS_TRANSFERRING) {
            item(menu, CMD_CANCEL_TRANSFER, ui_text(app, UI_TEXT_CANCEL_TRANSFER), &count);
        } else if (s == TRANSFER_STATUS_COMPLETED && r->local_path[0] != 0) {
            if (plays_inline && ui_is_video_path(r->local_path)) {
                if (ui_video_is_playing(r)) item(menu, CMD_STOP, ui_text(app, UI_TEXT_STOP_VIDEO), &count);
                else item(menu, CMD_PLAY, ui_text(app, UI_TEXT_PLAY_VIDEO), &count);
            }
            item(menu, CMD_OPEN_FILE, ui_text(app, UI_TEXT_OPEN_FILE), &count);
            item(menu, CMD_SHOW_FOLDER, ui_text(app, UI_TEXT_OPEN_LOCATION), &count);
        }
    }
    return count;
}

// The anchor may lie after the caret, so the two are ordered first: anchor 9 and caret 4 copy
// units 4 to 8, five in all. The end is cut to the text's length, and an empty range leaves the
// clipboard alone.
static void copy_selection(AppState *app, const HistoryRecord *r)
{
    if (!ui_is_selection_item(r)) return;
    uint32_t count = (uint32_t)wcsnlen(r->text, APP_CHAT_TEXT_UNITS);
    uint32_t a = g_ui_selection.anchor, c = g_ui_selection.caret;
    uint32_t from = a < c ? a : c, to = a < c ? c : a;
    if (to > count) to = count;
    if (from < to) ui_copy_text_to_clipboard(app->main_window, r->text + from, to - from);
}

void ui_history_menu_run(AppState *app, uint32_t command, HistoryRecord *r)
{
    switch (command) {
    case CMD_ACCEPT: ui_accept_offer_to_folder(app, r); break;
    case CMD_REJECT: ui_reject_selected_offer(app); break;
    case CMD_SHOW_FOLDER: ui_show_selected_in_folder(app); break;
    case CMD_CANCEL_TRANSFER: ui_cancel_selected_transfer(app); break;
    case CMD_OPEN_FILE: ui_open_selected_file(app); break;
    case CMD_PLAY: ui_video_play(app); break;
    case CMD_STOP: ui_video_stop(app, 1); break;
    case CMD_READER: ui_reader_open(app, r); break;
    case CMD_COPY_MESSAGE: {
        wchar_t *text = history_record_text_wide(app, r);
        if (text != NULL) {
            // The length is taken before the wipe, which destroys the text that wcslen would read.
            // SecureZeroMemory is used because a plain memset just before free may be optimized
            // away.
            size_t count = wcslen(text);
            ui_copy_text_to_clipboard(app->main_window, text, (uint32_t)count);
            SecureZeroMemory(text, count * sizeof(wchar_t));
            free(text);
        }
        break;
    }
    case CMD_COPY_SELECTION: copy_selection(app, r); break;
    case CMD_CANCEL_SENDING:
    case CMD_RETRY_SENDING: {
        // the slot under the lock, the call after it: a cancel sends under a session's send lock
        if (app->lock_ready) EnterCriticalSection(&app->lock);
        int slot = directory_find_by_device(app, r->peer);
        if (app->lock_ready) LeaveCriticalSection(&app->lock);
        // A negative slot means the peer was not found; nothing is sent then, but the view is
        // still refreshed.
        if (slot >= 0) outbox_cancel_or_retry(app, slot, r->id, command == CMD_RETRY_SENDING);
        ui_refresh(app, 1);
        break;
    }
    case CMD_SEND_AS_FILE: {
        wchar_t *text = history_record_text_wide(app, r);
        if (text != NULL) {
            ui_send_text_as_file(app, text, r);
            SecureZeroMemory(text, wcslen(text) * sizeof(wchar_t));
            free(text);
        }
        break;
    }
    default:
        // Link commands carry an index into the links of the text, so this must be the same text
        // the menu was filled from. Command 4003, for example, copies link 1.
        if (r->kind == HISTORY_KIND_TEXT) ui_link_command(app, command, r->text);
        break;
    }
}

void ui_history_context_menu(AppState *app, LPARAM screen_point)
{
    HWND list = app->history_list;
    if (list == NULL) return;
    POINT at;
    // A point of -1 means the menu was asked for by keyboard, so it opens just inside the selected
    // row. Without a selection there is no menu.
    if (screen_point == (LPARAM)-1) {
        LRESULT row = SendMessageW(list, LB_GETCURSEL, 0, 0);
        RECT r;
        if (row < 0 || SendMessageW(list, LB_GETITEMRECT, (WPARAM)row, (LPARAM)&r) == LB_ERR) return;
        at.x = r.left + ui_scale(app, 20);
        at.y = r.top + ui_scale(app, 12);
        ClientToScreen(list, &at);
    } else {
        // The casts to short keep the sign: on a monitor left of the primary one, a low word of
        // 65436 is x = -100.
        at.x = (short)LOWORD(screen_point);
        at.y = (short)HIWORD(screen_point);
    }
    POINT client = at;
    ScreenToClient(list, &client);
    LRESULT hit = SendMessageW(list, LB_ITEMFROMPOINT, 0, MAKELPARAM(client.x, client.y));
    // The high word is nonzero when the point lies outside the list's client area.
    if (HIWORD(hit) != 0) return;
    SendMessageW(list, LB_SETCURSEL, LOWORD(hit), 0);
    // Static keeps the large record off the stack. Being a copy, it also keeps the choice tied to
    // this message if the history changes while the menu is open.
    static HistoryRecord record;
    if (ui_get_selected_history_item(app, &record) < 0) return;
    if (record.kind != HISTORY_KIND_TEXT && record.kind != HISTORY_KIND_TRANSFER) return;
    HMENU menu = CreatePopupMenu();
    if (menu == NULL) return;
    bool holds = ui_is_selection_item(&record) && g_ui_selection.anchor != g_ui_selection.caret;
    if (ui_history_menu_fill(app, menu, &record, holds, 1) > 0) {
        // Without the foreground window, a popup menu may stay open when the user clicks
        // elsewhere.
        SetForegroundWindow(app->main_window);
        // TPM_RETURNCMD makes the call return the chosen id instead of posting WM_COMMAND; 0 means
        // the menu was dismissed.
        UINT command = (UINT)TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, 0, app->main_window, NULL);
        if (command != 0) {
            diag_log_event(app, "context-menu-command", command);
            ui_history_menu_run(app, command, &record);
        }
    }
    // This also destroys the link submenus attached to the menu.
    DestroyMenu(menu);
    SecureZeroMemory(&record, sizeof(record));
}

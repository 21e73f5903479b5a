// The device list window side: refresh with the header line and the buttons, selection, the
// device menu and its trust commands.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "net/control_session.h"
#include "net/trust_decision.h"
#include "store/history.h"
#include "ui/composer.h"
#include "ui/conversation.h"
#include "ui/device_list.h"
#include "ui/main_window.h"
#include "ui/layout.h"
#include "ui/message_box.h"
#include "app/ui_text.h"

// Fills the device list box from a model built under the application lock and brings the title,
// the buttons and the input controls in line with the selected device. ui_refresh refills
// g_device_rows and the list box together, so a list box index also serves as an index into the
// rows. Selection, the menu and the trust commands start from that row and compare its device id
// with the slot before they act, because a slot can pass to another device. The menu hands its
// device on to ui_trust_command through g_menu_device.
enum {
    CMD_SAFETY_CODE = 1211,
    CMD_MARK_VERIFIED = 1212,
    CMD_REPLACE_KEY = 1213,
};

// The rows as the list was last filled; row i of the list box is rows[i].
static DeviceListModel g_device_rows;

static void lock(AppState *app)
{
    // Skipped while lock_ready is zero; the flag must not change between a lock and its unlock, or
    // the pair no longer matches.
    if (app->lock_ready) EnterCriticalSection(&app->lock);
}

static void unlock(AppState *app)
{
    if (app->lock_ready) LeaveCriticalSection(&app->lock);
}

void ui_set_text_if_changed(HWND window, const wchar_t *text)
{
    if (window == NULL || text == NULL) return;
    wchar_t current[257];
    current[0] = 0;
    GetWindowTextW(window, current, 257);
    // The buffer holds 256 units and the zero, so a longer text cannot be compared whole and is
    // set every time; an equal shorter one causes no repaint.
    if (wcsncmp(current, text, 256) != 0 || wcslen(text) > 256) SetWindowTextW(window, text);
}

static void set_enabled(HWND window, BOOL enable)
{
    // IsWindowEnabled promises only nonzero, so its result is brought to TRUE or FALSE first;
    // callers must pass exactly one of those two.
    if (window != NULL && (IsWindowEnabled(window) ? TRUE : FALSE) != enable) EnableWindow(window, enable);
}

// Returns true only when the visibility really changed, which ui_refresh uses to decide whether a
// new layout is needed.
static bool set_shown(HWND window, bool show)
{
    if (window == NULL) return false;
    // The window's own style bit is read because IsWindowVisible would also say no while a parent
    // is hidden.
    bool visible = (GetWindowLongW(window, GWL_STYLE) & WS_VISIBLE) != 0;
    if (visible == show) return false;
    ShowWindow(window, show ? SW_SHOWNA : SW_HIDE);
    return true;
}

// The row the list box shows for a slot copy; the model keeps which device it was.
static void fill_device_list(AppState *app)
{
    HWND list = app->device_list;
    if (list == NULL) return;
    SendMessageW(list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    // One hold of the lock covers the build and the row texts, so the slots cannot change between
    // choosing a row and reading its name.
    lock(app);
    device_list_model_build(app, &g_device_rows);
    for (uint32_t i = 0; i < g_device_rows.count; ++i) {
        wchar_t text[UI_DEVICE_TEXT_UNITS];
        device_list_row_text(&app->peers[g_device_rows.rows[i].slot], text);
        // Rows go in by model order and current_row relies on equal indexes, so the list box must
        // not sort.
        LRESULT row = SendMessageW(list, LB_ADDSTRING, 0, (LPARAM)text);
        if (row >= 0) SendMessageW(list, LB_SETITEMDATA, (WPARAM)row, (LPARAM)g_device_rows.rows[i].slot);
    }
    int selected = g_device_rows.selected_row;
    unlock(app);
    // LB_SETCURSEL sends no LBN_SELCHANGE, so restoring the selection does not run the selection
    // code again.
    if (selected >= 0) SendMessageW(list, LB_SETCURSEL, (WPARAM)selected, 0);
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(list, NULL, TRUE);
}

// True when the last row's bottom lies below the visible area: with a bottom of 420 in a client
// area 400 high, the end is out of view.
static bool scrolled_away_from_end(HWND list, int count)
{
    if (list == NULL || count <= 0) return false;
    RECT last, client;
    if (SendMessageW(list, LB_GETITEMRECT, (WPARAM)(count - 1), (LPARAM)&last) == LB_ERR) return false;
    GetClientRect(list, &client);
    return last.bottom > client.bottom;
}

void ui_refresh(AppState *app, int rebuild)
{
    if (app == NULL) return;
    HWND history = app->history_list;
    // The scroll position and the anchor are read before the rebuild, since afterwards they would
    // describe the new content.
    int count = history != NULL ? (int)SendMessageW(history, LB_GETCOUNT, 0, 0) : 0;
    int top = history != NULL ? (int)SendMessageW(history, LB_GETTOPINDEX, 0, 0) : -1;
    bool anchor_pending = app->history_anchor != 0;
    bool scrolled_up = scrolled_away_from_end(history, count);

    fill_device_list(app);

    if (rebuild) {
        ui_history_rebuild(app);
        // The old top row comes back only for a reader who had scrolled up, with no paged view and
        // no anchor pending. With top at 40 and only 30 rows now, the position is left as the
        // rebuild set it.
        if (scrolled_up && !app->history_paged && !anchor_pending && top >= 0 && history != NULL) {
            int now = (int)SendMessageW(history, LB_GETCOUNT, 0, 0);
            if (top < now) SendMessageW(history, LB_SETTOPINDEX, (WPARAM)top, 0);
        }
    }

    ui_set_text_if_changed(app->list_title, ui_text(app, UI_TEXT_LAN_CONTACTS));
    ui_set_text_if_changed(app->language_button, ui_language_button_name(app->settings.language));
    ui_set_text_if_changed(app->menu_button, ui_settings_button_name(app->settings.language));

    wchar_t title[UI_CHAT_TITLE_UNITS];
    // Title, device and paging flags are copied in one hold of the lock so that they agree; the
    // controls are updated after it is released.
    lock(app);
    device_list_chat_title(app, title);
    int slot = app->selected_peer;
    bool device = slot >= 0 && slot < APP_PEER_SLOTS && app->peers[slot].in_use;
    bool more = app->history_more != 0, paged = app->history_paged != 0;
    unlock(app);
    ui_set_text_if_changed(app->chat_title, title);

    bool preparing = app->offer_running != 0;
    ui_set_text_if_changed(app->send_button, ui_text(app, preparing ? UI_TEXT_SENDING : UI_TEXT_SEND));
    ui_set_text_if_changed(app->older_button, ui_text(app, UI_TEXT_LOAD_EARLIER));
    ui_set_text_if_changed(app->latest_button, ui_text(app, UI_TEXT_LATEST_MESSAGES));

    bool changed = set_shown(app->older_button, device && more);
    // set_shown stands left of the || so that it runs even when the first button has already
    // changed.
    changed = set_shown(app->latest_button, device && paged) || changed;
    if (changed && app->main_window != NULL) {
        RECT client;
        GetClientRect(app->main_window, &client);
        ui_layout(app, client.right - client.left, client.bottom - client.top);
    }

    if (app->composer_path_count > 0) {
        wchar_t text[64];
        _snwprintf(text, 63, L"%u %ls", app->composer_path_count, ui_text(app, UI_TEXT_ATTACHMENTS_READY));
        // _snwprintf writes no zero when the text is cut, so the last unit is set by hand.
        text[63] = 0;
        ui_set_text_if_changed(app->attach_button, text);
    } else {
        ui_set_text_if_changed(app->attach_button, ui_text(app, UI_TEXT_ADD_ATTACHMENT));
    }
    set_enabled(app->composer_edit, device ? TRUE : FALSE);
    set_enabled(app->attach_button, device ? TRUE : FALSE);
    // While a batch is being prepared only sending is blocked; text and attachments stay
    // available.
    set_enabled(app->send_button, device && !preparing ? TRUE : FALSE);
}

// The pointer leads into g_device_rows, so the next fill changes what it points to; take what is
// needed before calling ui_refresh.
static const DeviceRow *current_row(AppState *app)
{
    if (app->device_list == NULL) return NULL;
    LRESULT row = SendMessageW(app->device_list, LB_GETCURSEL, 0, 0);
    if (row < 0 || (uint32_t)row >= g_device_rows.count) return NULL;
    return &g_device_rows.rows[row];
}

void ui_select_device(AppState *app)
{
    const DeviceRow *row = current_row(app);
    if (row == NULL) return;
    int slot = device_list_row_slot(app, row);
    if (slot < 0) {
        // the slot was taken by another device since the list was filled
        ui_refresh(app, 1);
        return;
    }
    // Drafts are switched while selected_peer still names the old device. On refusal it stays
    // unchanged, and the refresh moves the list box selection back to it.
    if (!ui_switch_peer_drafts(app, slot)) {
        ui_refresh(app, 1);
        MessageBeep(MB_ICONINFORMATION);
        return;
    }
    lock(app);
    app->selected_peer = slot;
    // Cleared before the refresh, so an offline device leaves the unread group and its row loses
    // the count at once.
    app->peers[slot].unread_count = 0;
    unlock(app);
    ui_refresh(app, 1);
    if (app->composer_edit != NULL) SetFocus(app->composer_edit);
    if (app->start_mode == 0) {
        history_load_page(app, slot, 0);
        // The first refresh shows the new selection before the history call; this one shows what
        // that call brought in.
        ui_refresh(app, 1);
        session_start_connector(app, slot);
    }
}

// True only when a nonzero count was cleared; the list box keeps the old row text until the next
// ui_refresh.
bool ui_clear_selected_unread(AppState *app)
{
    bool cleared = false;
    lock(app);
    int slot = app->selected_peer;
    if (slot >= 0 && slot < APP_PEER_SLOTS && app->peers[slot].in_use && app->peers[slot].unread_count != 0) {
        app->peers[slot].unread_count = 0;
        cleared = true;
    }
    unlock(app);
    return cleared;
}

// The device the menu was opened for; a trust command acts only while its slot still holds it.
static DeviceRow g_menu_device;

void ui_device_context_menu(AppState *app, LPARAM screen_point)
{
    HWND list = app->device_list;
    if (list == NULL) return;
    POINT at;
    // WM_CONTEXTMENU gives -1 when the menu was asked for from the keyboard; it then opens under
    // the selected row.
    if (screen_point == (LPARAM)-1) {
        LRESULT row = SendMessageW(list, LB_GETCURSEL, 0, 0);
        RECT r;
        if (row < 0 || SendMessageW(list, LB_GETITEMRECT, (WPARAM)row, (LPARAM)&r) == LB_ERR) return;
        at.x = r.left;
        at.y = r.bottom;
        ClientToScreen(list, &at);
    } else {
        // The cast to short keeps the sign for monitors left of or above the primary one: 0xFF9C
        // becomes -100, not 65436.
        at.x = (short)LOWORD(screen_point);
        at.y = (short)HIWORD(screen_point);
        POINT client = at;
        ScreenToClient(list, &client);
        LRESULT hit = SendMessageW(list, LB_ITEMFROMPOINT, 0, MAKELPARAM(client.x, client.y));
        // A nonzero high word means the point is outside the list's client area.
        if (HIWORD(hit) != 0) return;
        int row = (int)LOWORD(hit);
        if ((uint32_t)row >= g_device_rows.count) return;
        SendMessageW(list, LB_SETCURSEL, (WPARAM)row, 0);
        // Called directly because LB_SETCURSEL sends no notification.
        ui_select_device(app);
    }
    // Looked up afresh, since ui_select_device may have refilled and reordered the rows.
    const DeviceRow *row = current_row(app);
    if (row == NULL || row->slot < 0 || row->slot >= APP_PEER_SLOTS) return;
    PeerRecord copy;
    lock(app);
    // A copy lets the menu run its own message loop without holding the lock.
    copy = app->peers[row->slot];
    unlock(app);
    if (!copy.in_use || memcmp(copy.device_id, row->device_id, 16) != 0) {
        SecureZeroMemory(&copy, sizeof(copy));
        return;
    }
    // Stored before the menu opens, because the chosen command reaches the main window as a
    // separate WM_COMMAND.
    g_menu_device = *row;
    HMENU menu = CreatePopupMenu();
    if (menu != NULL) {
        bool known = copy.key_known != 0, conflict = copy.key_conflict != 0;
        // A known key without conflict enables viewing and marking; a conflict enables viewing and
        // replacing; with neither, all three items are grey.
        AppendMenuW(menu, MF_STRING | (known || conflict ? 0 : MF_GRAYED), CMD_SAFETY_CODE,
                    ui_text(app, UI_TEXT_VIEW_SAFETY_CODE));
        AppendMenuW(menu, MF_STRING | (known && !conflict ? 0 : MF_GRAYED), CMD_MARK_VERIFIED,
                    ui_text(app, UI_TEXT_MARK_VERIFIED));
        AppendMenuW(menu, MF_STRING | (conflict ? 0 : MF_GRAYED), CMD_REPLACE_KEY, ui_text(app, UI_TEXT_REPLACE_KEY));
        // Without the foreground window as owner, the menu would not close when the user clicks
        // elsewhere.
        SetForegroundWindow(app->main_window);
        TrackPopupMenu(menu, TPM_RIGHTBUTTON, at.x, at.y, 0, app->main_window, NULL);
        DestroyMenu(menu);
    }
    SecureZeroMemory(&copy, sizeof(copy));
}

void ui_trust_command(AppState *app, uint32_t command)
{
    // A row whose slot has changed hands gives -1, which ends in the "no connection" message for
    // the safety code and in nothing for the other two commands.
    const DeviceRow *row = current_row(app);
    int slot = row != NULL ? device_list_row_slot(app, row) : -1;
    // the menu was opened for one device: a list refilled in between must still show it
    if (slot >= 0 && (g_menu_device.slot != row->slot || memcmp(g_menu_device.device_id, row->device_id, 16) != 0))
        slot = -1;
    HWND owner = app->main_window;
    if (command == CMD_SAFETY_CODE) {
        wchar_t code[UI_SAFETY_CODE_UNITS];
        if (slot >= 0 && trust_safety_code(app, slot, code, UI_SAFETY_CODE_UNITS))
            ui_message_box(owner, code, ui_text(app, UI_TEXT_VIEW_SAFETY_CODE), MB_ICONINFORMATION);
        else
            ui_message_box(owner, ui_text(app, UI_TEXT_NO_AUTHENTICATED_CONNECTION),
                           ui_text(app, UI_TEXT_SECURITY_EVENT), MB_ICONINFORMATION);
        SecureZeroMemory(code, sizeof(code));
        return;
    }
    if (command != CMD_MARK_VERIFIED && command != CMD_REPLACE_KEY) return;
    if (slot < 0) return;
    bool verify = command == CMD_MARK_VERIFIED;
    // MB_DEFBUTTON2 makes No the default, so a stray Enter changes no trust.
    int answer = ui_message_box(owner, ui_text(app, verify ? UI_TEXT_MARK_VERIFIED_QUESTION : UI_TEXT_REPLACE_KEY_QUESTION),
                                ui_text(app, verify ? UI_TEXT_MARK_VERIFIED : UI_TEXT_REPLACE_KEY),
                                MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    if (answer != IDYES) return;
    int done = verify ? trust_confirm_peer_key(app, slot) : trust_accept_changed_key(app, slot);
    if (!done)
        ui_message_box(owner, ui_text(app, UI_TEXT_NO_AUTHENTICATED_CONNECTION), ui_text(app, UI_TEXT_SECURITY_EVENT),
                       MB_ICONWARNING);
}

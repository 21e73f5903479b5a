// The adapter battery of start mode 1, run by the main window on its own live controls: what
// repaints when nothing visible changed, a rename, a theme change, tab order and accessibility,
// row heights and the reader, coalesced progress, and the device list's menu, reset and
// rediscovery.
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/system_dll.h"
#include "app/ui_text.h"
#include "net/directory.h"
#include "selftest/ui_battery_util.h"
#include "store/history.h"
#include "store/outbox.h"
#include "transfer/transfer.h"
#include "ui/conversation.h"
#include "ui/main_window.h"
#include "ui/menus.h"
#include "ui/reader.h"
#include "ui/scrollbars.h"
#include "ui/theme.h"
#include "ui/window_batteries.h"
#include "ui/window_deps.h"

namespace {

// Drives the main window's own controls through fixed scenarios and compares what became dirty,
// selected, scrolled or listed with what should have. The typical pattern is to bring the window
// to rest, validate it, make one change, and then ask which controls need repainting. Faked
// announces go straight into the directory, and the window messages they cause are taken off the
// queue and delivered by hand. g_announce outlives its first user: selftest_ui_device_list
// announces the peer that selftest_ui_device_updates copied into it, so that check has to run
// first. Record 0 of the history serves as scratch space for several checks.
AnnounceInfo g_announce;  // slot 0's announce, its sequence raised before every further one

// Copies slot 0's identity, name and port so that the directory takes the announce for the same
// peer. At most 127 name units are copied, and the memset supplies the terminator. The sequence
// starts one above the last one the slot has seen.
void announce_from_slot(AppState *app)
{
    memset(&g_announce, 0, sizeof(g_announce));
    const PeerRecord *peer = &app->peers[0];
    memcpy(g_announce.device_id, peer->device_id, 16);
    for (int i = 0; i < 127 && peer->display_name[i] != 0; ++i) g_announce.display_name[i] = (uint16_t)peer->display_name[i];
    memcpy(g_announce.key_fingerprint, peer->key_fingerprint, sizeof(g_announce.key_fingerprint));
    memcpy(g_announce.process_nonce, peer->process_nonce, sizeof(g_announce.process_nonce));
    memcpy(g_announce.platform, peer->platform, sizeof(g_announce.platform));
    g_announce.tcp_port = peer->tcp_port;
    g_announce.sequence = peer->announce_sequence + 1;
}

// Documentation addresses, never routed. They are only written into the directory: the battery
// refuses to announce while the network service runs, so nothing is ever sent to them.
const char k_address_a[] = "192.0.2.1";
const char k_address_b[] = "192.0.2.2";

bool network_service_running(AppState *app)
{
    if (app->listener_thread_handle == NULL && app->discovery_thread_handle == NULL) return false;
    fprintf(stderr, "device battery: the network service is running; no announce is faked\n");
    return true;
}

// Returns what the directory returns, or -1 when the network service runs and nothing was
// announced. The check is repeated for each announce because the service could start between two
// of them.
int announce(AppState *app, const char *address)
{
    if (network_service_running(app)) return -1;
    return directory_upsert_from_announce(app, &g_announce, address);
}

// Takes the first queued network event off the queue; its wParam, or 0 when none was queued.
WPARAM take_network_event(AppState *app, MSG *out)
{
    MSG msg;
    if (!PeekMessageW(&msg, app->main_window, WM_APP_NETWORK_EVENT, WM_APP_NETWORK_EVENT, PM_REMOVE)) return 0;
    if (out != NULL) *out = msg;
    return msg.wParam;
}

void drop_network_events(AppState *app)
{
    while (take_network_event(app, NULL) != 0) {
    }
}

// Looks without removing, so the event stays queued until drop_network_events or
// take_network_event takes it.
int network_event_queued(AppState *app)
{
    MSG msg;
    return PeekMessageW(&msg, app->main_window, WM_APP_NETWORK_EVENT, WM_APP_NETWORK_EVENT, PM_NOREMOVE) != 0;
}

// Falls back to 96, the Windows base DPI, while the window has no DPI recorded.
int dpi_of(const AppState *app)
{
    return app->ui_dpi != 0 ? (int)app->ui_dpi : 96;
}

// The record and its index entry are saved and restored as a pair, so that the two cannot disagree
// after a check.
struct SavedRecord {
    HistoryRecord record;
    HistoryIndexEntry index;
};

void keep_record0(AppState *app, SavedRecord *saved)
{
    EnterCriticalSection(&app->lock);
    saved->record = *history_at(app, 0);
    saved->index = app->history_index[0];
    LeaveCriticalSection(&app->lock);
}

// The list is rebuilt after the lock is released, so its rows again match the restored record.
// Each check that calls keep_record0 has to end here, even after a failure.
void restore_record0(AppState *app, const SavedRecord *saved)
{
    EnterCriticalSection(&app->lock);
    *history_at(app, 0) = saved->record;
    app->history_index[0] = saved->index;
    LeaveCriticalSection(&app->lock);
    ui_history_rebuild(app);
}

void set_record0_text(AppState *app, const wchar_t *text)
{
    EnterCriticalSection(&app->lock);
    HistoryRecord *r = history_at(app, 0);
    r->kind = HISTORY_KIND_TEXT;
    r->local_path[0] = 0;
    // lstrcpynW cuts the text to the capacity less one and terminates it. The 4,095-letter check
    // needs room for 4,096 units here.
    lstrcpynW(r->text, text, APP_CHAT_TEXT_UNITS);
    LeaveCriticalSection(&app->lock);
}

int item_height(AppState *app, int row)
{
    return (int)SendMessageW(app->history_list, LB_GETITEMHEIGHT, (WPARAM)row, 0);
}

}  // namespace

// Runs three phases on slot 0: a hundred announces that change nothing visible, a rename, and an
// offline-to-online change followed by two theme switches. Each phase begins from a validated
// window, so whatever is dirty afterwards was caused by that phase. A running network service
// fails the check before anything is changed.
int selftest_ui_device_updates(AppState *app)
{
    if (network_service_running(app)) return 0;
    HWND bars[3] = {custom_scrollbars[0], custom_scrollbars[1], custom_scrollbars[2]};
    // idle: the same peer announcing again and again, its address flipping, changes nothing shown
    announce_from_slot(app);
    announce(app, k_address_a);
    drop_network_events(app);
    // Taken after the first announce, so the loop below must keep the generation steady although
    // the address changes in each round.
    int32_t generation = app->peers[0].endpoint_generation;
    ui_scrollbars_sync(app);
    battery_validate(app);
    for (int round = 0; round < 100; ++round) {
        ++g_announce.sequence;
        // Zeroed before each announce so that a non-zero tick after the loop proves that the last
        // announce still refreshed the peer.
        app->peers[0].last_seen_tick = 0;
        // Round 0 uses the second address and round 99 the first, so the peer ends on the address
        // that the rename then announces.
        announce(app, round % 2 == 0 ? k_address_b : k_address_a);
        ui_scrollbars_sync(app);
    }
    int bar_dirty[3] = {battery_dirty(bars[0]), battery_dirty(bars[1]), battery_dirty(bars[2])};
    // Both halves count: the directory must have taken in every announce, as the sequence and tick
    // show, and yet no event may be queued and no control dirty.
    int idle = !network_event_queued(app) && app->peers[0].announce_sequence == g_announce.sequence &&
               app->peers[0].last_seen_tick != 0 && app->peers[0].endpoint_generation == generation &&
               !battery_dirty(app->main_window) && !battery_dirty(app->history_list) &&
               !battery_dirty(app->composer_edit) && !bar_dirty[0] && !bar_dirty[1] && !bar_dirty[2];
    fprintf(stderr, "idle phase okay=%d bars=%d,%d,%d\n", idle, bar_dirty[0], bar_dirty[1], bar_dirty[2]);
    drop_network_events(app);

    // rename: only the device list repaints; the conversation keeps selection and scroll
    SendMessageW(app->history_list, LB_SETCURSEL, 0, 0);
    LRESULT selection = SendMessageW(app->history_list, LB_GETCURSEL, 0, 0);
    LRESULT top = SendMessageW(app->history_list, LB_GETTOPINDEX, 0, 0);
    // Setting the selection may itself invalidate the list, so the window is validated again
    // before the rename.
    battery_validate(app);
    static const wchar_t renamed[] = L"Renamed peer";
    // Clears the whole field so that no tail of a longer old name remains behind the new one.
    memset(g_announce.display_name, 0, sizeof(g_announce.display_name));
    for (int i = 0; renamed[i] != 0; ++i) g_announce.display_name[i] = (uint16_t)renamed[i];
    ++g_announce.sequence;
    announce(app, k_address_a);
    MSG event;
    int rename = take_network_event(app, &event) == UI_EVENT_DIRECTORY;
    // The event is delivered directly and not through a message loop, so no paint message can run
    // in between and clean the areas that are about to be checked.
    if (rename) SendMessageW(app->main_window, event.message, event.wParam, event.lParam);
    int dirty[3] = {battery_dirty(app->history_list), battery_dirty(app->composer_edit), battery_dirty(app->main_window)};
    LRESULT selection_now = SendMessageW(app->history_list, LB_GETCURSEL, 0, 0);
    LRESULT top_now = SendMessageW(app->history_list, LB_GETTOPINDEX, 0, 0);
    // The device list is left out of the dirty test because its repaint is expected.
    rename = rename && !dirty[0] && !dirty[1] && !dirty[2] && selection_now == selection && top_now == top &&
             wcscmp(app->peers[0].display_name, renamed) == 0;
    // From here on okay includes the idle phase, so the rename line prints 0 even if only the idle
    // phase failed.
    int okay = idle && rename;
    fprintf(stderr, "rename phase okay=%d dirty=%d,%d,%d selection=%ld/%ld top=%ld/%ld\n", okay, dirty[0], dirty[1],
            dirty[2], (long)selection_now, (long)selection, (long)top_now, (long)top);

    // appearance: going offline is a directory event; a theme change through the window's own
    // path reaches the composer and the buttons (checked before anything else invalidates)
    app->peers[0].online = 0;
    ++g_announce.sequence;
    announce(app, k_address_a);
    // Name and address are the same as in the last announce, so the event must come from the peer
    // having been marked offline just before. The idle rounds had to stay silent.
    int appearance = take_network_event(app, NULL) == UI_EVENT_DIRECTORY;
    drop_network_events(app);
    // Two passes switch the theme there and back, so both directions are tested and the user's
    // setting ends as it began.
    for (int pass = 0; pass < 2; ++pass) {
        // Refreshing before validating gets pending work out of the way, so that only
        // ui_apply_theme can make the controls dirty.
        ui_refresh(app, 1);
        battery_validate(app);
        COLORREF before = ui_color_panel(app);
        app->settings.dark_theme = !app->settings.dark_theme;
        ui_apply_theme(app);
        // Under high contrast the panel colour need not depend on the theme, so only the repaint
        // is required then.
        int reached = battery_dirty(app->composer_edit) && battery_dirty(app->language_button) &&
                      (app->high_contrast || ui_color_panel(app) != before);
        if (!reached) fprintf(stderr, "appearance phase: the theme change %d did not reach the composer and buttons\n", pass);
        appearance = appearance && reached;
    }
    okay = okay && appearance;
    fprintf(stderr, "appearance phase okay=%d\n", okay);
    if (!okay) fprintf(stderr, "idle repaint regression failed\n");
    return okay;
}

// Walks the tab order, then checks the button names, the scroll bar classes and the accessible
// objects. Apart from the walk, which stops at its first bad step, a failure is printed and the
// remaining checks still run, so one run lists several problems.
int selftest_ui_keyboard_msaa(AppState *app)
{
    // The walk only tests membership in this array, not its sequence. The position of the menu
    // button is fixed separately by the backward step.
    HWND order[7] = {app->device_list, app->history_list, app->composer_edit, app->attach_button,
                     app->send_button, app->language_button, app->menu_button};
    int ok = 1;
    int seen[7] = {0};
    HWND at = app->device_list;
    for (int step = 0; step < 7; ++step) {
        at = GetNextDlgTabItem(app->main_window, at, FALSE);
        int found = -1;
        for (int i = 0; i < 7; ++i)
            if (order[i] == at) found = i;
        // Refuses a window outside the seven, one already visited, or one without the tab-stop
        // style. Seven accepted steps therefore visit each control once.
        if (found < 0 || seen[found] || (GetWindowLongW(at, GWL_STYLE) & WS_TABSTOP) == 0) {
            fprintf(stderr, "keyboard: tab step %d reached %p, not a new tab stop of the seven\n", step + 1, (void *)at);
            ok = 0;
            break;
        }
        seen[found] = 1;
    }
    // Seven different stops starting from the device list form a closed ring only if the last one
    // is the device list again.
    if (ok && at != app->device_list) {
        fprintf(stderr, "keyboard: seven tab steps did not come back to the device list\n");
        ok = 0;
    }
    if (GetNextDlgTabItem(app->main_window, app->device_list, TRUE) != app->menu_button) {
        fprintf(stderr, "keyboard: a step back from the device list is not the main-menu button\n");
        ok = 0;
    }
    // the glyph buttons' window texts are their accessible names in the current language (the
    // painter draws "A/Z" and "..." over them)
    const wchar_t *language_name = ui_language_button_name(app->settings.language);
    const wchar_t *menu_name = ui_settings_button_name(app->settings.language);
    // An empty expected name fails by itself, since an empty caption would otherwise match it.
    if (language_name == NULL || menu_name == NULL || language_name[0] == 0 || menu_name[0] == 0 ||
        !battery_window_text_is(app->language_button, language_name) ||
        !battery_window_text_is(app->menu_button, menu_name)) {
        wchar_t language[64] = L"", menu[64] = L"";
        GetWindowTextW(app->language_button, language, 64);
        GetWindowTextW(app->menu_button, menu, 64);
        fprintf(stderr, "keyboard: the language and main-menu buttons are named \"%ls\" and \"%ls\"\n", language, menu);
        ok = 0;
    }
    for (int i = 0; i < UI_SCROLLBAR_COUNT; ++i) {
        wchar_t name[64] = L"";
        GetClassNameW(custom_scrollbars[i], name, 64);
        if (lstrcmpiW(name, L"SCROLLBAR") != 0) {
            fprintf(stderr, "keyboard: scroll bar %d has the class \"%ls\"\n", i, name);
            ok = 0;
        }
    }
    // {618736E0-3C3D-11CF-810C-00AA00389B71}
    static const GUID iid_accessible = {0x618736E0, 0x3C3D, 0x11CF, {0x81, 0x0C, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
    typedef HRESULT(WINAPI * FromWindowFn)(HWND, DWORD, REFIID, void **);
    // Loading the library at run time turns a missing oleacc.dll into a reported failure of this
    // check.
    HMODULE oleacc = system_dll_load(L"oleacc.dll");
    FromWindowFn from_window = oleacc != NULL ? (FromWindowFn)(void *)GetProcAddress(oleacc, "AccessibleObjectFromWindow") : NULL;
    if (from_window == NULL) {
        fprintf(stderr, "MSAA: oleacc.dll or AccessibleObjectFromWindow is missing\n");
        ok = 0;
    } else {
        HWND targets[10] = {order[0], order[1], order[2], order[3], order[4], order[5], order[6],
                            custom_scrollbars[0], custom_scrollbars[1], custom_scrollbars[2]};
        for (int i = 0; i < 10; ++i) {
            IUnknown *object = NULL;
            HRESULT hr = from_window(targets[i], (DWORD)OBJID_CLIENT, iid_accessible, (void **)&object);
            if (FAILED(hr) || object == NULL) {
                fprintf(stderr, "MSAA: control %d has no accessible object (0x%08lx)\n", i, (unsigned long)hr);
                ok = 0;
            }
            // Each object is released before oleacc.dll is unloaded below, because its code may
            // live in that library.
            if (object != NULL) object->Release();
        }
    }
    if (oleacc != NULL) FreeLibrary(oleacc);
    if (!ok) fprintf(stderr, "keyboard/MSAA regression failed\n");
    return ok;
}

// Needs an open reader whose text is longer than its window, and destroys the reader at the end.
// Without a reader it returns 0.
static int reader_checks(AppState *app)
{
    HWND reader = ui_reader_window();
    if (reader == NULL) return 0;
    int ok = 1;
    HWND bar = FindWindowExW(reader, NULL, L"SCROLLBAR", NULL);
    HWND edit = ui_reader_edit();
    // Sends the message as a scroll bar control would, with the bar's handle in lParam.
    SendMessageW(reader, WM_VSCROLL, SB_BOTTOM, (LPARAM)bar);
    if (edit == NULL || SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0) < 1) {
        fprintf(stderr, "reader: scrolling to the bottom left the first line on top\n");
        ok = 0;
    }
    if (!app->high_contrast && bar != NULL) {
        // RDW_UPDATENOW paints the bar before the call returns, so GetPixel reads finished output.
        // It also leaves the bar validated for the dirty test that follows.
        RedrawWindow(bar, NULL, NULL, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
        RECT client;
        GetClientRect(bar, &client);
        HDC dc = GetDC(bar);
        // A missing DC gives CLR_INVALID, which matches neither expected colour and so fails the
        // check.
        COLORREF track = dc != NULL ? GetPixel(dc, 1, client.bottom / 2) : CLR_INVALID;
        if (dc != NULL) ReleaseDC(bar, dc);
        COLORREF want = app->settings.dark_theme ? RGB(39, 42, 48) : RGB(255, 255, 255);
        if (track != want) {
            // COLORREF keeps red in its lowest byte, so the dark track RGB(39, 42, 48) is printed
            // as 302a27.
            fprintf(stderr, "reader: the scroll track is %06lx, want %06lx\n", (unsigned long)track, (unsigned long)want);
            ok = 0;
        }
        ui_reader_scrollbar_sync(app);
        if (battery_dirty(bar)) {
            fprintf(stderr, "reader: its scroll bar repaints after a sync with nothing changed\n");
            ok = 0;
        }
    }
    if (app->high_contrast) fprintf(stderr, "SKIP reader scroll track colour: high contrast is on\n");
    DestroyWindow(reader);
    return ok;
}

// Goes through three texts: a three-line message shown in the list and the reader, long strings
// cut by ui_preview_text, and 4,095 letters that the reader must show whole. Record 0 is
// overwritten for this and put back at the end.
int selftest_ui_text_layout_reader(AppState *app)
{
    // Static because a record holds thousands of text units, too much to place on the stack
    // lightly.
    static SavedRecord saved;
    keep_record0(app, &saved);
    int ok = 1;
    set_record0_text(app, L"Lines\n\x4e2d\x6587\nEnd");
    ui_history_rebuild(app);
    // The limit is 100 at 96 DPI and 150 at 144 DPI.
    if (item_height(app, 0) <= MulDiv(100, dpi_of(app), 96)) {
        fprintf(stderr, "text layout: a three-line row is %d high\n", item_height(app, 0));
        ok = 0;
    }
    SendMessageW(app->history_list, LB_SETCURSEL, 0, 0);
    ui_open_history_item(app);
    HWND edit = ui_reader_edit();
    // The record stores bare line feeds, but a multi-line edit control breaks lines at a carriage
    // return and line feed, so the reader has to convert them.
    if (edit == NULL || !battery_window_text_is(edit, L"Lines\r\n\x4e2d\x6587\r\nEnd") ||
        (GetWindowLongW(edit, GWL_STYLE) & ES_READONLY) == 0) {
        fprintf(stderr, "reader: the opened row does not show \"Lines\\r\\n...\\r\\nEnd\" read-only\n");
        ok = 0;
    }
    if (ui_reader_window() != NULL) DestroyWindow(ui_reader_window());

    static wchar_t letters[4096], preview[UI_PREVIEW_CAPACITY];
    for (int i = 0; i < 4095; ++i) letters[i] = L'A';
    letters[4095] = 0;
    ui_preview_text(letters, preview);
    // 512 letters are kept and the ellipsis follows at index 512, which makes 513 units.
    if (wcslen(preview) != 513 || preview[512] != 0x2026) {
        fprintf(stderr, "preview: 4,095 letters gave %u units\n", (unsigned)wcslen(preview));
        ok = 0;
    }
    // Puts a surrogate pair on units 511 and 512, across the 512-unit cut. The preview must drop
    // the whole pair: 511 letters and the ellipsis at index 511 make 512 units.
    letters[511] = 0xD83D;
    letters[512] = 0xDE00;
    ui_preview_text(letters, preview);
    if (wcslen(preview) != 512 || preview[511] != 0x2026) {
        fprintf(stderr, "preview: a pair at the cut gave %u units\n", (unsigned)wcslen(preview));
        ok = 0;
    }
    letters[511] = letters[512] = L'A';
    set_record0_text(app, letters);
    static HistoryRecord record;
    // The reader is given a copy and not the live history slot.
    record = *history_at(app, 0);
    ui_reader_open(app, &record);
    edit = ui_reader_edit();
    // The text has no line breaks, so more than one line means that the edit control wrapped it.
    if (edit == NULL || !battery_window_text_is(edit, letters) || SendMessageW(edit, EM_GETLINECOUNT, 0, 0) <= 1) {
        fprintf(stderr, "reader: 4,095 letters are not shown whole over several lines\n");
        ok = 0;
    }
    if (ui_reader_window() != NULL && !reader_checks(app)) ok = 0;
    // reader_checks has closed the window by now, but edit keeps its old handle value, so only a
    // reader that never opened fails here.
    if (ui_reader_window() == NULL && edit == NULL) ok = 0;
    restore_record0(app, &saved);
    fprintf(stderr, "text layout and full reader okay=%d\n", ok);
    return ok;
}

// Empties the thread's queue without waiting. WM_QUIT is posted again and ends the loop, so that
// the program's main loop still receives it.
static void pump_messages(void)
{
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage((int)msg.wParam);
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Shows that 10,000 progress notices lead to one queued message. No messages are pumped inside the
// loop, so the first notice is still pending when the others arrive. Handling that message must
// update the history row and leave selection, scroll position, device list and composer alone.
int selftest_ui_progress_coalescing(AppState *app)
{
    static SavedRecord saved;
    keep_record0(app, &saved);
    EnterCriticalSection(&app->lock);
    HistoryRecord *r = history_at(app, 0);
    r->kind = HISTORY_KIND_TRANSFER;
    r->outgoing = 0;
    r->transfer_status = TRANSFER_STATUS_TRANSFERRING;
    // 10 GiB plus 17 bytes, above the range of 32 bits and above the last progress value, so the
    // transfer never looks complete.
    r->total_bytes = 10737418257ULL;
    r->done_bytes = 0;
    r->local_path[0] = 0;
    LeaveCriticalSection(&app->lock);
    ui_history_rebuild(app);
    // Handles what the rebuild queued before the selection and the dirty state are recorded.
    pump_messages();
    SendMessageW(app->history_list, LB_SETCURSEL, 0, 0);
    SendMessageW(app->history_list, LB_SETTOPINDEX, 0, 0);
    LRESULT selection = SendMessageW(app->history_list, LB_GETCURSEL, 0, 0);
    LRESULT top = SendMessageW(app->history_list, LB_GETTOPINDEX, 0, 0);
    battery_validate(app);
    for (uint64_t i = 1; i <= 10000; ++i) {
        EnterCriticalSection(&app->lock);
        history_at(app, 0)->done_bytes = i * 1048576ULL;
        LeaveCriticalSection(&app->lock);
        // Called after the lock is released, once for each MiB of progress.
        transfer_notify_ui(app, TRANSFER_SENDING, 0);
    }
    unsigned posted = 0;
    MSG msg;
    while (PeekMessageW(&msg, app->main_window, WM_APP_TRANSFER_PROGRESS, WM_APP_TRANSFER_PROGRESS, PM_REMOVE)) {
        ++posted;
        SendMessageW(app->main_window, msg.message, msg.wParam, msg.lParam);
    }
    LRESULT selection_now = SendMessageW(app->history_list, LB_GETCURSEL, 0, 0);
    LRESULT top_now = SendMessageW(app->history_list, LB_GETTOPINDEX, 0, 0);
    int dirty[3] = {battery_dirty(app->device_list), battery_dirty(app->composer_edit), battery_dirty(app->history_list)};
    // progress_posted must be back at 0 after the message is handled, or later progress would find
    // a notice still marked as pending. 10,000 steps of 1,048,576 bytes give 10,485,760,000. The
    // history list is the one control that has to be dirty.
    int ok = posted == 1 && app->progress_posted == 0 && history_at(app, 0)->done_bytes == 10485760000ULL &&
             selection_now == selection && top_now == top && !dirty[0] && !dirty[1] && dirty[2];
    if (!ok)
        fprintf(stderr, "progress detail posted=%u pending=%ld selected=%ld/%ld top=%ld/%ld dirty=%d,%d,%d\n", posted,
                (long)app->progress_posted, (long)selection_now, (long)selection, (long)top_now, (long)top, dirty[0],
                dirty[1], dirty[2]);
    restore_record0(app, &saved);
    fprintf(stderr, "coalesced progress and preserved controls okay=%d\n", ok);
    return ok;
}

// Covers the version in the title and menu, the reset, and the return of the device. The draft and
// the counts saved here are compared after both the reset and the rediscovery, since neither may
// touch the conversation or the composer.
int selftest_ui_device_list(AppState *app)
{
    uint32_t language = app->settings.language, records = app->history_count, paths = app->composer_path_count;
    int32_t selected = app->selected_peer;
    static const wchar_t draft[] = L"Device reset draft \x4e2d\x6587";
    SetWindowTextW(app->composer_edit, draft);
    int ok = 1;
    wchar_t *title = battery_window_text(app->main_window);
    if (title == NULL || wcsstr(title, ui_product_version) == NULL) {
        fprintf(stderr, "device list: the window title has no version %ls\n", ui_product_version);
        ok = 0;
    }
    free(title);
    for (uint32_t l = 0; l < 5; ++l) {
        // The language is changed in the settings alone to build each menu, and is restored after
        // the loop before the window is refreshed.
        app->settings.language = l;
        HMENU menu = ui_build_main_menu(app);
        wchar_t version[256] = L"", reset[256] = L"";
        // If the menu could not be built, both strings stay empty and the comparison below reports
        // it.
        if (menu != NULL) {
            GetMenuStringW(menu, 1220, version, 256, MF_BYCOMMAND);
            GetMenuStringW(menu, 1219, reset, 256, MF_BYCOMMAND);
            DestroyMenu(menu);
        }
        if (wcsstr(version, ui_product_version) == NULL || wcsstr(version, ui_text(app, UI_TEXT_VERSION)) == NULL ||
            wcscmp(reset, ui_text(app, UI_TEXT_RESET_DEVICE_LIST)) != 0) {
            fprintf(stderr, "device list: the main menu in language %u lacks the version or the reset entry\n", l);
            ok = 0;
        }
    }
    app->settings.language = language;
    int reset_done = directory_reset_devices(app);
    if (reset_done) {
        ui_refresh(app, 0);
        // The list must be empty while selected_peer keeps its value, so a reset does not drop the
        // open conversation.
        if (SendMessageW(app->device_list, LB_GETCOUNT, 0, 0) != 0 || app->selected_peer != selected ||
            app->history_count != records || app->composer_path_count != paths ||
            !battery_window_text_is(app->composer_edit, draft)) {
            fprintf(stderr, "device list: the reset left devices listed or changed the conversation or composer\n");
            ok = 0;
        }
        ++g_announce.sequence;
        // The announce must land in slot 0 again and clear its hidden mark. The result -1, given
        // when the network service runs, fails as well.
        if (announce(app, k_address_a) != 0) {
            ok = 0;
        } else {
            ui_refresh(app, 0);
            if (app->peer_hidden[0] || SendMessageW(app->device_list, LB_GETCOUNT, 0, 0) != 1 ||
                !battery_window_text_is(app->composer_edit, draft) || app->history_count != records) {
                fprintf(stderr, "device list: rediscovery did not list the device again, or changed the composer\n");
                ok = 0;
            }
        }
    } else {
        ok = 0;
    }
    drop_network_events(app);
    if (reset_done)
        fprintf(stderr, "XP device-list UI: build version/five languages, reset, rediscovery, composer/attachments/history preserved=%d\n", ok);
    return ok;
}

// Expects the battery's starting data: two attachments with "two.txt" second, and two history
// records of which pruning keeps the note. It does not restore anything, so afterwards the history
// holds twelve records with a picture transfer in the first.
int selftest_ui_window_checks(AppState *app)
{
    int ok = 1;
    if (!ui_remove_attachment(app, 0) || app->composer_path_count != 1 ||
        wcscmp(app->composer_paths[0], L"C:\\test\\two.txt") != 0) {
        fprintf(stderr, "adapter: removing attachment 0 did not leave \"C:\\test\\two.txt\" alone\n");
        ok = 0;
    }
    int dropped = ui_prune_history_cache(app);
    if (dropped != 1 || app->history_count != 1 || history_at(app, 0)->kind != HISTORY_KIND_NOTE) {
        fprintf(stderr, "adapter: pruning dropped %d and left %u records (want 1 and the security note)\n", dropped,
                app->history_count);
        ok = 0;
    }
    EnterCriticalSection(&app->lock);
    // Copies the remaining note into slots 1 to 11 so that the list has enough rows to scroll. The
    // count is raised under the same lock, after the slots are filled.
    for (uint32_t i = 1; i < 12; ++i) {
        *history_at(app, i) = *history_at(app, 0);
        app->history_index[i] = app->history_index[0];
    }
    app->history_count = 12;
    LeaveCriticalSection(&app->lock);
    ui_history_rebuild(app);
    ui_scrollbars_sync(app);
    RECT list;
    GetClientRect(app->history_list, &list);
    POINT centre = {list.right / 2, list.bottom / 2};
    // WM_MOUSEWHEEL carries screen coordinates, so the centre of the list has to be converted.
    ClientToScreen(app->history_list, &centre);
    // the rebuild shows the newest rows; one notch up must move the top up by at most the
    // notch's lines (below 11 alone holds for any list showing two rows)
    LRESULT before = SendMessageW(app->history_list, LB_GETTOPINDEX, 0, 0);
    SendMessageW(app->history_list, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), MAKELPARAM(centre.x, centre.y));
    LRESULT top = SendMessageW(app->history_list, LB_GETTOPINDEX, 0, 0);
    // With a top row of 8 and three lines to a notch, 5, 6 and 7 pass. 8 means that nothing moved,
    // and 4 that it moved too far.
    if (top >= 11 || before < 1 || top >= before || top < before - (LRESULT)ui_wheel_lines()) {
        fprintf(stderr, "adapter: a wheel notch up moved the top row from %ld to %ld\n", (long)before, (long)top);
        ok = 0;
    }
    ui_refresh(app, 1);
    if (SendMessageW(app->history_list, LB_GETTOPINDEX, 0, 0) != top) {
        fprintf(stderr, "adapter: a rebuild moved the wheel's top row\n");
        ok = 0;
    }
    EnterCriticalSection(&app->lock);
    HistoryRecord *r = history_at(app, 0);
    r->kind = HISTORY_KIND_TRANSFER;
    r->outgoing = 1;
    // An outgoing transfer with a .png path is laid out as a picture row, whose height is tested
    // below.
    lstrcpyW(r->local_path, L"C:\\test\\preview.png");
    LeaveCriticalSection(&app->lock);
    ui_history_rebuild(app);
    int want = ui_scale(app, 300) < UI_ROW_HEIGHT_MAX ? ui_scale(app, 300) : UI_ROW_HEIGHT_MAX;
    if (item_height(app, 0) != want) {
        fprintf(stderr, "adapter: a picture row is %d high, want %d\n", item_height(app, 0), want);
        ok = 0;
    }
    return ok;
}

// Closing must hide the window without destroying it, and a double click on the tray icon must
// show it again. Both messages are sent directly, so each has been handled by the time visibility
// is read.
int selftest_ui_tray_restore(AppState *app)
{
    // Shows the window without activating it, so that the close has a visible window to hide and
    // the focus stays where it was.
    ShowWindow(app->main_window, SW_SHOWNOACTIVATE);
    SendMessageW(app->main_window, WM_CLOSE, 0, 0);
    int hidden = IsWindow(app->main_window) && !IsWindowVisible(app->main_window);
    // The tray callback carries the mouse message in lParam, so this is the same call a real
    // double click on the icon causes.
    SendMessageW(app->main_window, WM_APP_TRAY_ICON, 0, WM_LBUTTONDBLCLK);
    int shown = IsWindowVisible(app->main_window) != 0;
    if (!hidden || !shown)
        fprintf(stderr, "adapter: closing hid the window %d, the tray's double click showed it %d\n", hidden, shown);
    return hidden && shown;
}

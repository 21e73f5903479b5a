// Runs the real main window over a fixture, switches it through the five languages and the
// three themes, and for each state prints a "shot" line with the child geometry and the text
// check, then waits for the driving script to take its screenshot ("NAME.ack" in the folder).
// Then checks that nothing paints while idle and that transfer progress repaints only the
// transfer rows. Exit 0 when every check held.
//   window-shots DPI ACK-FOLDER
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "shot_ack.h"
#include "app/app_state.h"
#include "app/ui_text.h"
#include "tests/ui/fake_views.h"
#include "ui/main_window.h"
#include "ui/scrollbars.h"

// The main thread runs the window's message loop while a second thread drives it with messages: it
// fills the texts, asks for a repaint, prints the shot line, waits for the acknowledgement and
// switches the language, then measures painting. Two hooks on the main thread count paints and row
// draws into shared counters, which the driver clears and reads once the window has settled. The
// fixture, with its lock, and the repaint region must exist before the hooks and the driver start.
// Failed checks add up in one counter that wmain turns into the exit code.
static int failures;
static volatile LONG paints[16];      // WM_PAINT by control, index from control_slot
static volatile LONG draw_rows[2][64];  // WM_DRAWITEM of the device and conversation rows
static volatile LONG other_draws;
static HRGN history_updates;  // what the conversation list was asked to repaint

// Indexed by settings.language, as sample_out, sample_file and the codes in shot are: 0 zh, 1 en,
// 2 ja, 3 ko, 4 ru.
static const wchar_t *const sample_in[5] = {L"把照片和项目资料发给你。", L"Here are the photos and project files. https://example.org/files",
                                            L"写真とプロジェクトの資料を送ります。", L"사진과 프로젝트 자료를 보낼게요.",
                                            L"Отправляю фотографии и файлы проекта."};
static const wchar_t *const sample_out[5] = {L"收到了，谢谢！旧电脑也能用。", L"Got them, thanks! My old PC works too.",
                                             L"受け取りました！古いパソコンでも使えますね。", L"잘 받았어요! 오래된 PC에서도 되네요.",
                                             L"Получено, спасибо! Старый ПК тоже работает."};
static const wchar_t *const sample_file[5] = {L"照片.bmp", L"Photos.bmp", L"写真.bmp", L"사진.bmp", L"Фотографии.bmp"};

// Gives 0 to 12 by place in the list and 15 for a window that is not in it. The main window must
// stay first, since the progress check reads paints[0]. The handles are read anew on each call, as
// those in app are still zero when the hooks are set.
static int control_slot(AppState *app, HWND window)
{
    HWND list[] = {app->main_window,    app->list_title,     app->chat_title,     app->device_list,
                   app->history_list,   app->composer_edit,  app->attach_button,  app->send_button,
                   app->language_button, app->menu_button,   custom_scrollbars[0], custom_scrollbars[1],
                   custom_scrollbars[2]};
    for (int i = 0; i < (int)(sizeof(list) / sizeof(list[0])); ++i)
        if (list[i] == window) return i;
    return 15;
}

static LRESULT CALLBACK get_message_hook(int code, WPARAM wparam, LPARAM lparam)
{
    MSG *msg = (MSG *)lparam;
    // the preview start mode ends itself after two minutes; a slow machine takes longer for the
    // fifteen shots of one run, so its exit timer is swallowed (the driver ends the window)
    if (code >= 0 && msg->message == WM_TIMER && msg->wParam == UI_TIMER_PREVIEW_EXIT) msg->message = WM_NULL;
    // A message may be peeked several times before it is taken, so only the removal counts.
    if (code >= 0 && wparam == PM_REMOVE && msg->message == WM_PAINT) {
        InterlockedIncrement(&paints[control_slot(&g_app, msg->hwnd)]);
        // Read before the message is dispatched: BeginPaint in the window procedure empties the
        // update region.
        if (msg->hwnd == g_app.history_list && history_updates != NULL) {
            HRGN update = CreateRectRgn(0, 0, 0, 0);
            if (GetUpdateRgn(msg->hwnd, update, FALSE) != ERROR)
                CombineRgn(history_updates, history_updates, update, RGN_OR);
            DeleteObject(update);
        }
    }
    return CallNextHookEx(NULL, code, wparam, lparam);
}

static LRESULT CALLBACK call_hook(int code, WPARAM wparam, LPARAM lparam)
{
    CWPSTRUCT *msg = (CWPSTRUCT *)lparam;
    // WM_DRAWITEM is sent, not posted, so the message-queue hook cannot see it.
    if (code >= 0 && msg->message == WM_DRAWITEM) {
        DRAWITEMSTRUCT *item = (DRAWITEMSTRUCT *)msg->lParam;
        int list = item->CtlID == 1001 ? 0 : item->CtlID == 1002 ? 1 : -1;
        if (list >= 0 && item->itemID < 64) InterlockedIncrement(&draw_rows[list][item->itemID]);
        else InterlockedIncrement(&other_draws);
    }
    return CallNextHookEx(NULL, code, wparam, lparam);
}

// Call it when nothing is waiting to be painted; a repaint still due would otherwise be counted in
// the next measurement.
static void reset_counters(void)
{
    for (auto &p : paints) InterlockedExchange(&p, 0);
    for (auto &list : draw_rows)
        for (auto &row : list) InterlockedExchange(&row, 0);
    InterlockedExchange(&other_draws, 0);
    SetRectRgn(history_updates, 0, 0, 0, 0);
}

static void check(int ok, const char *what)
{
    if (ok) return;
    ++failures;
    printf("FAIL: %s\n", what);
    fflush(stdout);
}

static void fill_texts(AppState *app)
{
    uint32_t lang = app->settings.language;
    // After the first call the window is live on another thread, so the records change under the
    // application lock. Nothing is repainted here; drive sends the event for that.
    EnterCriticalSection(&app->lock);
    lstrcpynW(history_at(app, 0)->text, sample_in[lang], 4096);
    lstrcpynW(history_at(app, 1)->text, sample_out[lang], 4096);
    lstrcpynW(history_at(app, 2)->text, sample_file[lang], 4096);
    lstrcpynW(history_at(app, 3)->text, sample_file[lang], 4096);
    lstrcpynW(history_at(app, 4)->text, ui_text(app, UI_TEXT_NOTE_FIRST_CONTACT), 4096);
    LeaveCriticalSection(&app->lock);
}

static void lay_fixture(AppState *app, uint32_t dpi)
{
    // Clears the whole state, lock included, so it must run before anything uses the lock or the
    // window exists.
    memset(app, 0, sizeof(*app));
    app->instance = GetModuleHandleW(NULL);
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->start_mode = UI_START_PREVIEW;  // no service, sharing window or assistant
    app->ui_dpi = dpi;
    app->selected_peer = 0;
    app->settings.language = 0;
    app->settings.window_left = 0;
    app->settings.window_top = 0;
    app->settings.window_right = 1000;
    app->settings.window_bottom = 720;
    PeerRecord *mac = &app->peers[0];
    mac->in_use = 1;
    mac->online = 1;
    lstrcpyW(mac->display_name, L"MacBook");
    strcpy(mac->platform, "macos");
    // Offline with 3 unread messages, while slot 0 has none: the balloon checks at the end rely on
    // that difference.
    PeerRecord *pc = &app->peers[1];
    pc->in_use = 1;
    pc->unread_count = 3;
    lstrcpyW(pc->display_name, L"Windows PC 电脑");
    strcpy(pc->platform, "WINDOWS");
    for (int i = 0; i < 5; ++i) {
        HistoryRecord *r = history_at(app, i);
        memset(r->peer, 0x41, 16);
        r->id[0] = (uint8_t)(i + 1);
    }
    history_at(app, 0)->kind = 1;
    history_at(app, 1)->kind = 1;
    history_at(app, 1)->outgoing = 1;
    history_at(app, 1)->text_state = 1;
    // Rows 2 and 3 are the transfer rows whose repaint is checked later; row 3 stands at 1024 of
    // 4096 bytes, a quarter done.
    history_at(app, 2)->kind = 3;
    history_at(app, 2)->transfer_status = 3;
    history_at(app, 3)->kind = 3;
    history_at(app, 3)->outgoing = 1;
    history_at(app, 3)->transfer_status = 2;
    history_at(app, 3)->total_bytes = 4096;
    history_at(app, 3)->done_bytes = 1024;
    history_at(app, 4)->kind = 2;
    app->history_count = 5;
    fake_views.selection_record = 1;
    fake_views.selection_start = 0;
    fake_views.selection_end = 3;
    fill_texts(app);
}

// Every text the window shows in this state, checked for glyphs the font lacks.
static int missing_glyphs(AppState *app)
{
    HDC dc = GetDC(app->main_window);
    // The glyph lookup answers for the font selected in the DC, so the window's own font goes in
    // first and the old one back before release.
    HGDIOBJ old = SelectObject(dc, app->ui_font);
    const wchar_t *texts[] = {ui_text(app, UI_TEXT_LAN_CONTACTS), ui_text(app, UI_TEXT_ONLINE),
                              ui_text(app, UI_TEXT_OFFLINE), ui_text(app, UI_TEXT_SEND),
                              ui_text(app, UI_TEXT_ADD_ATTACHMENT), ui_text(app, UI_TEXT_DELIVERED),
                              ui_text(app, UI_TEXT_RECEIVED), ui_text(app, UI_TEXT_SECURITY_EVENT),
                              history_at(app, 0)->text, history_at(app, 1)->text, history_at(app, 2)->text,
                              history_at(app, 4)->text, app->peers[1].display_name};
    int missing = 0;
    for (const wchar_t *t : texts) {
        WORD glyphs[512];
        int n = lstrlenW(t);
        if (n > 512) n = 512;
        // Marks absent glyphs as 0xFFFF. Texts are cut at 512 units to fit the array, and a failed
        // lookup counts as one missing glyph, so it fails the shot.
        if (GetGlyphIndicesW(dc, t, n, glyphs, GGI_MARK_NONEXISTING_GLYPHS) == GDI_ERROR) {
            ++missing;
            continue;
        }
        for (int i = 0; i < n; ++i)
            if (glyphs[i] == 0xFFFF) ++missing;
    }
    SelectObject(dc, old);
    ReleaseDC(app->main_window, dc);
    return missing;
}

// Prints x, y, width and height in the main window's client coordinates; add the shot line's
// origin to get screen positions.
static void print_box(AppState *app, const char *name, HWND child)
{
    RECT r;
    GetWindowRect(child, &r);
    POINT a = {r.left, r.top};
    ScreenToClient(app->main_window, &a);
    printf(" %s=%ld,%ld,%ld,%ld", name, a.x, a.y, r.right - r.left, r.bottom - r.top);
}


static void settle(AppState *app)
{
    // the UI thread has handled everything sent before this returns; then let it paint
    SendMessageW(app->main_window, WM_NULL, 0, 0);
    // WM_PAINT comes only when the queue holds nothing else, so one round trip does not prove
    // painting is done; the pause leaves time for it and the second round trip waits out a handler
    // still running.
    Sleep(600);
    SendMessageW(app->main_window, WM_NULL, 0, 0);
}

// theme only goes into the name, as in "96-dark-en"; drive has already switched the window. The
// language comes from the settings.
static void shot(AppState *app, const char *theme)
{
    settle(app);
    static const char *const codes[5] = {"zh", "en", "ja", "ko", "ru"};
    char name[64];
    snprintf(name, sizeof(name), "%u-%s-%s", app->ui_dpi, theme, codes[app->settings.language]);
    POINT origin = {0, 0};
    ClientToScreen(app->main_window, &origin);
    RECT client;
    GetClientRect(app->main_window, &client);
    int missing = missing_glyphs(app);
    printf("shot %s dpi=%u origin=%ld,%ld client=%ld,%ld boxes=%d", name, app->ui_dpi, origin.x, origin.y,
           client.right, client.bottom, missing);
    print_box(app, "list_title", app->list_title);
    print_box(app, "chat_title", app->chat_title);
    print_box(app, "device_list", app->device_list);
    print_box(app, "scroll_devices", custom_scrollbars[0]);
    print_box(app, "language", app->language_button);
    print_box(app, "menu", app->menu_button);
    print_box(app, "history_list", app->history_list);
    print_box(app, "scroll_history", custom_scrollbars[1]);
    print_box(app, "composer", app->composer_edit);
    print_box(app, "scroll_composer", custom_scrollbars[2]);
    print_box(app, "attach", app->attach_button);
    print_box(app, "send", app->send_button);
    RECT row0, row1;
    // These are left, top, right, bottom within each list's own client area, unlike the boxes
    // before them.
    SendMessageW(app->device_list, LB_GETITEMRECT, 0, (LPARAM)&row0);
    SendMessageW(app->history_list, LB_GETITEMRECT, 0, (LPARAM)&row1);
    printf(" device_row0=%ld,%ld,%ld,%ld history_row0=%ld,%ld,%ld,%ld\n", row0.left, row0.top, row0.right,
           row0.bottom, row1.left, row1.top, row1.right, row1.bottom);
    // Must come before the wait: the script takes its screenshot on seeing this line, and a line
    // still in the buffer would run into the timeout.
    fflush(stdout);
    check(missing == 0, "text drawn with glyphs the font does not have (boxes)");
    check(shot_wait_ack(name, 120), "no screenshot acknowledgement within 120 s");
}

static void check_idle_and_progress(AppState *app)
{
    settle(app);
    reset_counters();
    Sleep(2000);  // about thirteen scroll-bar timer periods
    SendMessageW(app->main_window, WM_NULL, 0, 0);
    LONG idle = other_draws;
    for (auto p : paints) idle += p;
    for (auto &list : draw_rows)
        for (auto row : list) idle += row;
    printf("idle paints %ld\n", idle);
    check(idle == 0, "something painted while idle");
    HWND windows[] = {app->main_window, app->device_list, app->history_list, app->composer_edit,
                      custom_scrollbars[0], custom_scrollbars[1], custom_scrollbars[2]};
    // A paint that is still pending leaves no count, but its update region shows it.
    for (HWND w : windows) check(!GetUpdateRect(w, NULL, FALSE), "an update region stayed open while idle");

    reset_counters();
    // Set as if a progress message were pending; the window must clear the flag when it handles
    // one. Ten messages in a row must still ask for the two rows and no more.
    InterlockedExchange(&app->progress_posted, 1);
    for (int i = 0; i < 10; ++i) PostMessageW(app->main_window, WM_APP_TRANSFER_PROGRESS, 0, 0);
    settle(app);
    // the list may draw more rows than it was asked to (Wine draws every visible row): what
    // the window asked for is the update region, which must be the two transfer rows exactly
    RECT r2, r3;
    SendMessageW(app->history_list, LB_GETITEMRECT, 2, (LPARAM)&r2);
    SendMessageW(app->history_list, LB_GETITEMRECT, 3, (LPARAM)&r3);
    HRGN want = CreateRectRgnIndirect(&r2);
    HRGN third = CreateRectRgnIndirect(&r3);
    CombineRgn(want, want, third, RGN_OR);
    RECT client;
    GetClientRect(app->history_list, &client);
    HRGN inside = CreateRectRgnIndirect(&client);
    CombineRgn(want, want, inside, RGN_AND);  // a row cut by the list's bottom is repainted as far as seen
    DeleteObject(inside);
    RECT got;
    GetRgnBox(history_updates, &got);
    printf("progress repaint box %ld,%ld,%ld,%ld; device rows drawn %ld, other controls %ld\n", got.left, got.top,
           got.right, got.bottom, draw_rows[0][0] + draw_rows[0][1], other_draws);
    check(app->progress_posted == 0, "progress flag not cleared");
    check(EqualRgn(want, history_updates), "progress asked to repaint more or less than the transfer rows");
    check(draw_rows[0][0] == 0 && draw_rows[0][1] == 0 && other_draws == 0, "progress repainted other controls");
    check(paints[0] == 0, "progress repainted the main window");
    DeleteObject(want);
    DeleteObject(third);

    // -1 stands for no rebuild yet, to tell it from the 0 and 1 checked below. SendMessageW
    // returns after the window has handled the event, so the values can be read right away.
    fake_views.last_rebuild = -1;
    fake_views.published = 0;
    fake_views.balloons = 0;
    // wparam 1 is the directory event and 2 a conversation event, with the peer slot in lparam.
    SendMessageW(app->main_window, WM_APP_NETWORK_EVENT, 1, 0);
    check(fake_views.last_rebuild == 0, "a directory event rebuilt the conversation");
    SendMessageW(app->main_window, WM_APP_NETWORK_EVENT, 2, 1);
    check(fake_views.last_rebuild == 1, "a conversation event did not rebuild the conversation");
    check(fake_views.balloons == 1, "a conversation event for a slot with unread messages gave no balloon");
    SendMessageW(app->main_window, WM_APP_NETWORK_EVENT, 2, 0);
    check(fake_views.balloons == 1, "a slot without unread messages notified");
    check(fake_views.published == 3, "not every network event reached the assistant host");
}

static DWORD WINAPI drive(void *)
{
    AppState *app = &g_app;
    for (int i = 0; i < 600 && !(app->main_window != NULL && IsWindowVisible(app->main_window)); ++i) Sleep(100);
    if (app->main_window == NULL) {
        check(0, "the main window did not come up");
        return 0;
    }
    const char *themes[3] = {"light", "dark", "contrast"};
    // a high-contrast scheme: black window, white text
    for (int theme = 0; theme < 3; ++theme) {
        // 1203 toggles, so it is sent once to enter dark and once more to leave it.
        if (theme == 1) SendMessageW(app->main_window, WM_COMMAND, 1203, 0);  // dark on
        if (theme == 2) {
            SendMessageW(app->main_window, WM_COMMAND, 1203, 0);  // dark off: contrast wins either way
            // The flag and the colours change before the message, because WM_SYSCOLORCHANGE is
            // what tells the window that they did.
            fake_views.high_contrast = 1;
            shot_set_contrast_scheme();
            SendMessageW(app->main_window, WM_SYSCOLORCHANGE, 0, 0);
        }
        for (int lang = 0; lang < 5; ++lang) {
            // The language press at the end of the previous round changed the language, so the
            // texts are refilled before each shot.
            fill_texts(app);
            SendMessageW(app->main_window, WM_APP_NETWORK_EVENT, 2, -1);  // repaint with the new texts
            shot(app, themes[theme]);
            // Five presses per theme lead back to language 0, so each theme begins with zh and 15
            // shots are taken.
            SendMessageW(app->main_window, WM_COMMAND, 1006, 0);  // next language
        }
    }
    check(app->settings.language == 0, "five language presses did not come back to the first");
    check_idle_and_progress(app);
    fake_views.high_contrast = 0;
    shot_restore_scheme();
    // Posted, not sent, so the driver does not wait on a window that is closing down.
    PostMessageW(app->main_window, WM_COMMAND, 1302, 0);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        printf("usage: window-shots DPI ACK-FOLDER\n");
        return 2;
    }
    shot_ack_set_folder(argv[2]);
    lay_fixture(&g_app, (uint32_t)_wtoi(argv[1]));
    history_updates = CreateRectRgn(0, 0, 0, 0);
    // Both hooks cover this thread alone, which is the one that runs the window, and are set
    // before it is made.
    SetWindowsHookExW(WH_GETMESSAGE, get_message_hook, NULL, GetCurrentThreadId());
    SetWindowsHookExW(WH_CALLWNDPROC, call_hook, NULL, GetCurrentThreadId());
    // The driver starts first, because the next call returns only when the window has ended.
    HANDLE driver = CreateThread(NULL, 0, drive, NULL, 0, NULL);
    int code = ui_run_main_window(&g_app, SW_SHOW);
    if (code == 2) printf("the main window could not be made (error %lu)\n", GetLastError());
    // Lets the driver finish its last checks so that failures is complete. The wait is limited
    // because the driver may go on polling for up to 60 s when no window came.
    WaitForSingleObject(driver, 30000);
    printf("window ended with %d, %d failures\n", code, failures);
    if (code == 2) return 2;  // no window: the script may try again
    return (code == 0 && failures == 0) ? 0 : 1;
}

// The views with real controls under Wine: the reader's exact copy of a 1 MiB text and its
// colour, the menus, the lists filled by ui_refresh, the composer's sending, the device
// menu's trust commands and the actions of transfer rows.
#include <gtest/gtest.h>
#include <windows.h>
#include <richedit.h>

#include <string>
#include <vector>

#include "app/app_state.h"
#include "store/history.h"
#include "tests/app/temp_dir.h"
#include "tests/ui/views_fakes.h"
#include "ui/composer.h"
#include "ui/conversation.h"
#include "ui/device_list.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/menus.h"
#include "ui/message_box.h"
#include "ui/open_file.h"
#include "ui/reader.h"
#include "ui/transfer_rows.h"
#include "app/ui_text.h"
#include "qv_version.h"

namespace {

// A clipboard that cannot be opened gives a marker text instead of an empty one, so a check
// against empty or expected text fails visibly. Empty means that no Unicode text was there. The
// handle still belongs to the clipboard, so it is only locked, copied from and unlocked, never
// freed.
std::wstring clipboard_text()
{
    std::wstring out;
    if (!OpenClipboard(NULL)) return L"(clipboard busy)";
    HANDLE data = GetClipboardData(CF_UNICODETEXT);
    if (data != NULL) {
        const wchar_t *units = (const wchar_t *)GlobalLock(data);
        if (units != NULL) out = units;
        GlobalUnlock(data);
    }
    CloseClipboard();
    return out;
}

// Called before a copy under test: without it, text left by an earlier copy could satisfy the next
// comparison. It also lets a test show that a command copied nothing.
void clear_clipboard()
{
    if (OpenClipboard(NULL)) {
        EmptyClipboard();
        CloseClipboard();
    }
}

// Dispatches what is already queued and returns without waiting for more. TearDown uses it so that
// messages left by destroyed windows are not delivered during the next test.
void pump()
{
    MSG msg;
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// The text of every message box, in the order shown. SetUp empties it, so a test can check both
// the count and the wording.
std::vector<std::wstring> g_boxes;
int g_box_answer = IDNO;
// Stands in for the real box through ui_message_box_set_hook. It returns at once with
// g_box_answer, so no test waits for a user; the same answer serves each box until a test changes
// it. The default IDNO declines any question a test did not prepare for.
int answer_box(HWND, const wchar_t *text, const wchar_t *, UINT)
{
    g_boxes.push_back(text);
    return g_box_answer;
}

// An owner-drawn list with variable rows asks its parent for the height of each added row, so the
// host has to answer WM_MEASUREITEM. Rows of the device list (1001) are 56 pixels and others 100,
// so the history list, 400 pixels high, holds about four rows. The scrolling test depends on that.
LRESULT CALLBACK host_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_MEASUREITEM) {
        MEASUREITEMSTRUCT *m = (MEASUREITEMSTRUCT *)lparam;
        m->itemHeight = m->CtlID == 1001 ? 56 : 100;
        return TRUE;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// g_app with the main window's children as plain controls of a test window.
class ViewsWindow : public ::testing::Test {
protected:
    // The steps depend on each other: the record is cleared before the lock is created in it, the
    // host window exists before its children, and the fakes and hooks are reset before the test
    // body runs.
    void SetUp() override
    {
        app_ = &g_app;
        // g_app is global and shared by all tests in the process. Clearing it drops the peers,
        // history and settings of the test before; doing this after InitializeCriticalSection
        // would wipe the lock.
        memset(app_, 0, sizeof(*app_));
        InitializeCriticalSection(&app_->lock);
        app_->lock_ready = 1;
        // Slot 0 is a valid device, so the zero left by memset would mean a selection. -1 means
        // that no device is chosen.
        app_->selected_peer = -1;
        app_->ui_dpi = 96;
        app_->start_mode = 1;
        app_->settings.language = UI_LANG_EN;
        app_->instance = GetModuleHandleW(NULL);
        WNDCLASSW wc;
        memset(&wc, 0, sizeof(wc));
        wc.lpfnWndProc = host_proc;
        wc.hInstance = app_->instance;
        wc.lpszClassName = L"ViewsTestHost";
        // The class outlives a test, so from the second test on this call fails. The result is
        // ignored because the first registration still serves.
        RegisterClassW(&wc);
        // under load Wine's desktop can take a moment to accept the process's first window
        for (int attempt = 0; attempt < 10 && host_ == nullptr; ++attempt) {
            host_ = CreateWindowExW(0, L"ViewsTestHost", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 800, 600, NULL, NULL,
                                    app_->instance, NULL);
            if (host_ == nullptr) Sleep(1000);
        }
        // A fatal failure here skips the test body, but TearDown still runs, which is why TearDown
        // checks host_ before destroying it.
        ASSERT_NE(host_, nullptr) << "error " << GetLastError();
        app_->main_window = host_;
        // LBS_HASSTRINGS keeps the row texts in the list although the rows are owner-drawn, and
        // list_text needs that to read them back. LBS_NOINTEGRALHEIGHT keeps the list at exactly
        // the given height instead of shrinking it to whole rows.
        DWORD list_style = WS_CHILD | WS_VISIBLE | WS_BORDER | LBS_NOTIFY | LBS_OWNERDRAWVARIABLE | LBS_HASSTRINGS |
                           LBS_NOINTEGRALHEIGHT;
        app_->device_list = child(L"LISTBOX", 1001, list_style, 0, 0, 280, 560);
        app_->history_list = child(L"LISTBOX", 1002, list_style, 300, 40, 480, 400);
        app_->composer_edit = child(L"EDIT", 1003, WS_CHILD | WS_VISIBLE | ES_MULTILINE, 300, 450, 480, 90);
        SendMessageW(app_->composer_edit, EM_LIMITTEXT, 16777216, 0);
        app_->list_title = child(L"STATIC", 0, WS_CHILD | WS_VISIBLE, 0, 0, 100, 20);
        app_->chat_title = child(L"STATIC", 0, WS_CHILD | WS_VISIBLE, 300, 0, 400, 20);
        app_->attach_button = child(L"BUTTON", 1004, WS_CHILD | WS_VISIBLE, 300, 550, 100, 30);
        app_->send_button = child(L"BUTTON", 1005, WS_CHILD | WS_VISIBLE, 600, 550, 100, 30);
        // This button and the next are created without WS_VISIBLE, so when a test finds one
        // visible, the code under test has shown it.
        app_->older_button = child(L"BUTTON", 1217, WS_CHILD, 300, 40, 100, 30);
        app_->latest_button = child(L"BUTTON", 1218, WS_CHILD, 500, 40, 100, 30);
        // IsWindowVisible is true for a child only when its parents are visible too, so the host
        // has to be shown before the button checks mean anything.
        ShowWindow(host_, SW_SHOWNOACTIVATE);
        fake_reset();
        g_boxes.clear();
        g_box_answer = IDNO;
        ui_message_box_set_hook(answer_box);
        // The selection lives outside g_app, so the memset at the top does not reach it and a
        // selection from an earlier test would carry over.
        memset(&g_ui_selection, 0, sizeof(g_ui_selection));
    }
    // The windows go first and the queue is drained while the lock and g_app are still valid,
    // because window procedures may use both. Destroying the host takes its child controls with
    // it.
    void TearDown() override
    {
        if (ui_reader_window() != NULL) DestroyWindow(ui_reader_window());
        if (host_ != NULL) DestroyWindow(host_);
        pump();
        ui_message_box_set_hook(nullptr);
        DeleteCriticalSection(&app_->lock);
        memset(app_, 0, sizeof(*app_));
    }
    // For a child window the menu argument of CreateWindowExW carries the control id, hence the
    // cast. host_ has to exist already.
    HWND child(const wchar_t *cls, int id, DWORD style, int x, int y, int w, int h)
    {
        return CreateWindowExW(0, cls, L"", style, x, y, w, h, host_, (HMENU)(INT_PTR)id, app_->instance, NULL);
    }
    // Fills one directory slot. The device is told apart by the first byte of its id alone, the
    // rest staying zero, and cache_text must be given the same byte for its rows to belong to this
    // device. Names are cut at 127 units, with the terminator coming from the cleared record.
    void add_peer(int slot, uint8_t first, const wchar_t *name, uint32_t online = 0, uint32_t unread = 0)
    {
        PeerRecord *p = &app_->peers[slot];
        memset(p, 0, sizeof(*p));
        p->in_use = 1;
        p->device_id[0] = first;
        wcsncpy(p->display_name, name, 127);
        p->online = online;
        p->unread_count = unread;
    }
    // Appends one text record at the end of the cache without refreshing the list; the test calls
    // ui_refresh itself. The id is stored low byte first, so 300 (0x12C) becomes 0x2C, 0x01. The
    // sequence number goes into the separate index entry at the same position, so both must be
    // filled.
    void cache_text(uint8_t peer, uint16_t id, const wchar_t *text, int64_t seq, uint32_t outgoing = 0)
    {
        uint32_t n = app_->history_count++;
        HistoryRecord *r = history_at(app_, n);
        memset(r, 0, sizeof(*r));
        r->peer[0] = peer;
        r->id[0] = (uint8_t)id;
        r->id[1] = (uint8_t)(id >> 8);
        r->kind = HISTORY_KIND_TEXT;
        r->outgoing = outgoing;
        wcsncpy(r->text, text, 4095);
        app_->history_index[n].seq = seq;
    }
    // LB_GETTEXT takes no buffer size, so rows read this way must stay under 256 units. A row that
    // does not exist leaves the buffer empty and gives an empty string.
    std::wstring list_text(HWND list, int row)
    {
        wchar_t buffer[256] = {0};
        SendMessageW(list, LB_GETTEXT, (WPARAM)row, (LPARAM)buffer);
        return buffer;
    }
    AppState *app_ = nullptr;
    HWND host_ = nullptr;
};

// A text of 1 MiB of UTF-16 units with every kind of line break and surrogate pairs.
std::wstring megabyte_text()
{
    std::wstring text;
    text.reserve(1048576);
    static const wchar_t *const breaks[] = {L"\n", L"\r\n", L"\r", L"\n\n"};
    // The margin of 200 keeps the final append from going below zero. A line is at most 111 units:
    // 5 for the word, 5 digits, a space, 96 letters, a surrogate pair and two break units. The
    // last line starts below 1048376, so at least 90 units remain to fill.
    for (int line = 0; text.size() < 1048576 - 200; ++line) {
        text += L"line " + std::to_wstring(line) + L" ";
        text.append(60 + line % 37, (wchar_t)(L'a' + line % 26));
        // Pairs come every fifth line and the breaks repeat every four, so within 20 lines a
        // surrogate pair stands before each kind of break.
        if (line % 5 == 0) text += L"\xD83D\xDE00";
        text += breaks[line % 4];
    }
    text.append(1048576 - text.size(), L'z');
    return text;
}

TEST_F(ViewsWindow, ReaderCopiesAMegabyteBackExactly)
{
    std::wstring text = megabyte_text();
    ASSERT_EQ(text.size(), 1048576u);
    ASSERT_EQ(ui_reader_open_text(app_, text.c_str(), text.size()), 1);
    HWND edit = ui_reader_edit();
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(IsWindowVisible(ui_reader_window()));
    // Code page 1200 makes the control count UTF-16 units, and GTL_PRECISE asks for the exact
    // number instead of an estimate.
    GETTEXTLENGTHEX query = {GTL_PRECISE | GTL_NUMCHARS, 1200};
    LRESULT shown = SendMessageW(edit, EM_GETTEXTLENGTHEX, (WPARAM)&query, 0);
    // the whole text is in the control (its CR LF pairs kept as one paragraph mark each)
    size_t pairs = 0;
    for (size_t i = 1; i < text.size(); ++i) pairs += text[i - 1] == L'\r' && text[i] == L'\n';
    size_t lone_lf = 0;
    for (size_t i = 0; i < text.size(); ++i) lone_lf += text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r');
    // Each CR LF pair counts as one unit in the control. A text such as "a\r\nb" has 4 units and
    // one pair, so 3 are expected.
    EXPECT_EQ((size_t)shown, text.size() - pairs);
    (void)lone_lf;

    // select all and copy: WM_COPY, Ctrl+C and Ctrl+Insert all give the exact text back
    SendMessageW(edit, EM_SETSEL, 0, -1);
    clear_clipboard();
    SendMessageW(edit, WM_COPY, 0, 0);
    std::wstring copied = clipboard_text();
    EXPECT_EQ(copied.size(), text.size());
    // Compared as a boolean so that a failure does not print two texts of a megabyte each; the
    // size check before it gives a readable hint.
    EXPECT_TRUE(copied == text);
    BYTE keys[256];
    GetKeyboardState(keys);
    // A WM_KEYDOWN that is sent directly does not change the key state, so Ctrl has to be marked
    // as held in the thread's table. The high bit, 0x80, means the key is down.
    keys[VK_CONTROL] = 0x80;
    SetKeyboardState(keys);
    for (WPARAM key : {(WPARAM)'C', (WPARAM)VK_INSERT}) {
        clear_clipboard();
        SendMessageW(edit, WM_KEYDOWN, key, 0);
        EXPECT_TRUE(clipboard_text() == text) << key;
    }
    // The table belongs to the thread and outlasts this test. Left as it is, later tests would run
    // with Ctrl held down.
    keys[VK_CONTROL] = 0;
    SetKeyboardState(keys);
}

TEST_F(ViewsWindow, ReaderPartCopyIsTheControlsAndTheReaderIsReused)
{
    ASSERT_EQ(ui_reader_open_text(app_, L"one\ntwo\nthree", 13), 1);
    HWND reader = ui_reader_window(), edit = ui_reader_edit();
    // Selects only the first three units. A copy of a part must give that part, not the exact copy
    // of the whole text that a full selection gives.
    SendMessageW(edit, EM_SETSEL, 0, 3);
    clear_clipboard();
    SendMessageW(edit, WM_COPY, 0, 0);
    EXPECT_EQ(clipboard_text(), L"one");
    // a second message replaces the text in the same window
    ASSERT_EQ(ui_reader_open_text(app_, L"a\nb", 3), 1);
    EXPECT_EQ(ui_reader_window(), reader);
    EXPECT_EQ(ui_reader_copy_exact(), 1);
    EXPECT_EQ(clipboard_text(), L"a\nb");
    // Closing the reader also ends its hold on the text: the window handle becomes null and the
    // exact copy reports 0.
    SendMessageW(reader, WM_CLOSE, 0, 0);
    EXPECT_EQ(ui_reader_window(), nullptr);
    EXPECT_EQ(ui_reader_copy_exact(), 0);
}

TEST_F(ViewsWindow, ReaderTextTakesTheThemeColour)
{
    // Dark comes first and light second without closing the reader in between, so the second pass
    // checks that a reader already open takes the new colour.
    for (uint32_t dark : {1u, 0u}) {
        app_->settings.dark_theme = dark;
        ASSERT_EQ(ui_reader_open_text(app_, L"first line\nsecond line", 22), 1);
        HWND edit = ui_reader_edit();
        SendMessageW(edit, EM_SETSEL, 0, -1);
        CHARFORMAT2W format;
        memset(&format, 0, sizeof(format));
        format.cbSize = sizeof(format);
        SendMessageW(edit, EM_GETCHARFORMAT, SCF_SELECTION, (LPARAM)&format);
        // The control clears this mask bit when the selection mixes colours, so its presence shows
        // that the whole text has one colour. With CFE_AUTOCOLOR set, crTextColor would not be the
        // colour in use.
        EXPECT_TRUE(format.dwMask & CFM_COLOR);
        EXPECT_FALSE(format.dwEffects & CFE_AUTOCOLOR);
        EXPECT_EQ(format.crTextColor, ui_color_text(app_)) << dark;
    }
}

TEST_F(ViewsWindow, LinkSubmenusAreBoundedAndLabelledAsTheyRead)
{
    std::wstring text;
    for (int i = 0; i < 300; ++i) text += L"http://h" + std::to_wstring(i) + L".example/?a=1&b=2 ";
    HMENU menu = CreatePopupMenu();
    // 300 links go in and 256 come out: the menu is capped, and the return value is the number of
    // submenus added.
    EXPECT_EQ(ui_append_link_menus(app_, menu, text.c_str()), 256);
    EXPECT_EQ(GetMenuItemCount(menu), 256);
    wchar_t label[300];
    GetMenuStringW(menu, 0, label, 300, MF_BYPOSITION);
    // A single ampersand in a menu text marks the next letter as a shortcut and is not drawn, so
    // the label doubles it to show the address as it reads.
    EXPECT_STREQ(label, L"http://h0.example/?a=1&&b=2");
    HMENU sub = GetSubMenu(menu, 255);
    ASSERT_NE(sub, nullptr);
    // Each link owns two consecutive command ids from 4000 up: link i has 4000 + 2i and 4001 + 2i.
    // The last one, 255, therefore has 4510 and 4511.
    EXPECT_EQ(GetMenuItemID(sub, 0), 4000u + 2 * 255);
    EXPECT_EQ(GetMenuItemID(sub, 1), 4001u + 2 * 255);
    DestroyMenu(menu);

    const wchar_t *links = L"see www.example.org and http://second.example now";
    clear_clipboard();
    ui_link_command(app_, 4001, links);
    EXPECT_EQ(clipboard_text(), L"https://www.example.org");
    ui_link_command(app_, 4003, links);
    EXPECT_EQ(clipboard_text(), L"http://second.example");
    clear_clipboard();
    ui_link_command(app_, 4005, links);  // no third link
    ui_link_command(app_, 3999, links);
    EXPECT_EQ(clipboard_text(), L"");
}

// GetMenuState returns all bits set for an id that is not in the menu, so a set flag alone does
// not show that the item exists. The settings test also compares the full list of ids.
UINT item_state(HMENU menu, UINT id)
{
    return GetMenuState(menu, id, MF_BYCOMMAND);
}

TEST_F(ViewsWindow, SettingsMenuShowsTheStateOfEachSetting)
{
    app_->settings.dark_theme = 1;
    HMENU menu = ui_build_main_menu(app_);
    ASSERT_NE(menu, nullptr);
    wchar_t text[128];
    GetMenuStringW(menu, 1220, text, 128, MF_BYCOMMAND);
    EXPECT_EQ(std::wstring(text), std::wstring(L"Quorvesti \x00B7 ") + ui_text(app_, UI_TEXT_VERSION) + L" " QV_VERSION_W);
    EXPECT_TRUE(item_state(menu, 1220) & MF_GRAYED);
    EXPECT_TRUE(item_state(menu, 1203) & MF_CHECKED);
    EXPECT_FALSE(item_state(menu, 1202) & MF_CHECKED);
    EXPECT_TRUE(item_state(menu, 1227) & MF_GRAYED);  // no assistant in this build
    EXPECT_FALSE(item_state(menu, 1226) & MF_CHECKED);
    std::vector<UINT> ids;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) ids.push_back(GetMenuItemID(menu, i));
    // The zeros are separators, for which GetMenuItemID returns 0. The comparison fixes the order
    // and the grouping as well as the items.
    std::vector<UINT> want = {1220, 0, 1219, 1201, 0, 1202, 1203, 0, 1214, 1215, 0, 1226, 1227, 0, 1228};
    EXPECT_EQ(ids, want);
    DestroyMenu(menu);
}

TEST_F(ViewsWindow, ConversationMenuOffersWhatTheRowAllows)
{
    // Rows of kind 1 are judged by their text state and rows of kind 3 by their transfer status;
    // the field that does not apply stays 0. An empty id list means that the menu gets no item at
    // all.
    struct Case { uint32_t kind, outgoing; int32_t state; uint32_t status; std::vector<UINT> ids; } cases[] = {
        {1, 1, TEXT_STATE_DELIVERED, 0, {1221, 1216}},
        {1, 0, 0, 0, {1221, 1216}},
        {1, 1, TEXT_STATE_ATTENTION, 0, {1221, 1216, 0, 1224, 1223}},
        {1, 1, TEXT_STATE_QUEUED, 0, {1221, 1216, 0, 1223}},
        {1, 1, TEXT_STATE_TOO_LONG, 0, {1221, 1216, 1230, 0, 1224, 1223}},
        {3, 0, 0, TRANSFER_STATUS_OFFERED, {1204, 1205}},
        {3, 0, 0, TRANSFER_STATUS_COMPLETED, {1208, 1206}},
        {3, 0, 0, TRANSFER_STATUS_REJECTED, {}},
        {3, 1, 0, TRANSFER_STATUS_QUEUED, {1223}},
        {3, 1, 0, TRANSFER_STATUS_ATTENTION, {1224, 1223}},
        {3, 1, 0, TRANSFER_STATUS_TRANSFERRING, {1207}},
    };
    static HistoryRecord r;
    for (const Case &c : cases) {
        memset(&r, 0, sizeof(r));
        r.kind = c.kind;
        r.outgoing = c.outgoing;
        r.text_state = c.state;
        r.transfer_status = c.status;
        wcscpy(r.text, L"plain text");
        wcscpy(r.local_path, L"C:\\in\\file.txt");
        HMENU menu = CreatePopupMenu();
        ui_history_menu_fill(app_, menu, &r, 0, 0);
        std::vector<UINT> ids;
        for (int i = 0; i < GetMenuItemCount(menu); ++i) ids.push_back(GetMenuItemID(menu, i));
        EXPECT_EQ(ids, c.ids) << c.kind << " " << c.outgoing << " " << c.state << " " << c.status;
        DestroyMenu(menu);
    }
    // a held selection adds Copy selection first; links add their submenus
    memset(&r, 0, sizeof(r));
    r.kind = 1;
    wcscpy(r.text, L"go to www.example.org");
    HMENU menu = CreatePopupMenu();
    // The four entries are Copy selection, the two that a plain text row has, and the submenu of
    // the one link, which therefore sits at position 3.
    EXPECT_EQ(ui_history_menu_fill(app_, menu, &r, 1, 0), 4);
    EXPECT_EQ(GetMenuItemID(menu, 0), 1222u);
    EXPECT_NE(GetSubMenu(menu, 3), nullptr);
    DestroyMenu(menu);
}

TEST_F(ViewsWindow, RefreshListsDevicesAndSetsTheHeaderAndButtons)
{
    add_peer(0, 0xA, L"A");
    add_peer(1, 0xB, L"B", 1);
    add_peer(2, 0xC, L"C", 0, 2);
    ui_refresh(app_, 1);
    ASSERT_EQ(SendMessageW(app_->device_list, LB_GETCOUNT, 0, 0), 3);
    // The online device comes first, then the offline one with unread messages, then the quiet
    // one, whatever their slots. The unread count is part of the row's text.
    EXPECT_EQ(list_text(app_->device_list, 0), L"B");
    EXPECT_EQ(list_text(app_->device_list, 1), L"C  (2)");
    EXPECT_EQ(list_text(app_->device_list, 2), L"A");
    // The item data holds the slot, since row numbers do not follow it: row 1 is C, which lives in
    // slot 2.
    EXPECT_EQ(SendMessageW(app_->device_list, LB_GETITEMDATA, 1, 0), 2);
    EXPECT_FALSE(IsWindowEnabled(app_->composer_edit));
    EXPECT_FALSE(IsWindowEnabled(app_->send_button));
    wchar_t text[128];
    GetWindowTextW(app_->chat_title, text, 128);
    EXPECT_STREQ(text, ui_text(app_, UI_TEXT_SELECT_COMPUTER));

    // choosing C clears its unread count and moves it down among the offline devices
    SendMessageW(app_->device_list, LB_SETCURSEL, 1, 0);
    ui_select_device(app_);
    EXPECT_EQ(app_->selected_peer, 2);
    EXPECT_EQ(app_->peers[2].unread_count, 0u);
    EXPECT_EQ(list_text(app_->device_list, 1), L"A");
    // The highlight follows the device, not the row number: C was chosen at row 1 and is still
    // selected after moving to row 2.
    EXPECT_EQ(SendMessageW(app_->device_list, LB_GETCURSEL, 0, 0), 2);
    EXPECT_TRUE(IsWindowEnabled(app_->composer_edit));
    EXPECT_TRUE(IsWindowEnabled(app_->send_button));
    GetWindowTextW(app_->chat_title, text, 128);
    EXPECT_EQ(std::wstring(text), std::wstring(L"C  \x00B7  ") + ui_text(app_, UI_TEXT_OFFLINE));
    EXPECT_FALSE(IsWindowVisible(app_->older_button));
    app_->history_more = 1;
    // Showing the button changes the space left for the list, so exactly one more layout is
    // expected from the refresh that makes it appear.
    int layouts = g_fake.layout_calls;
    ui_refresh(app_, 0);
    EXPECT_TRUE(IsWindowVisible(app_->older_button));
    EXPECT_EQ(g_fake.layout_calls, layouts + 1);
}

TEST_F(ViewsWindow, ScrolledUpViewStaysAndTheEndFollowsNewMessages)
{
    add_peer(0, 1, L"A", 1);
    add_peer(1, 2, L"B", 1);
    app_->selected_peer = 0;
    // Ids run from 0 to 29 and sequence numbers from 10 to 39, so in this history the row number
    // equals the first id byte. The check of the selected record below relies on it.
    for (int i = 0; i < 30; ++i) cache_text(1, (uint16_t)i, L"short", 10 + i);
    cache_text(2, 99, L"other device", 100);
    ui_refresh(app_, 1);
    HWND list = app_->history_list;
    ASSERT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 30);
    int end_top = (int)SendMessageW(list, LB_GETTOPINDEX, 0, 0);
    RECT client;
    GetClientRect(list, &client);
    EXPECT_GT(end_top, 20) << "row height " << SendMessageW(list, LB_GETITEMHEIGHT, 29, 0) << " client " << client.bottom;
    cache_text(1, 30, L"new at the end", 200);
    ui_refresh(app_, 1);
    EXPECT_GT((int)SendMessageW(list, LB_GETTOPINDEX, 0, 0), end_top);  // followed
    SendMessageW(list, LB_SETTOPINDEX, 3, 0);
    cache_text(1, 31, L"new while scrolled up", 201);
    ui_refresh(app_, 1);
    EXPECT_EQ(SendMessageW(list, LB_GETCOUNT, 0, 0), 32);
    EXPECT_EQ(SendMessageW(list, LB_GETTOPINDEX, 0, 0), 3);

    // the current row's record; after the cache moved under it, nothing
    SendMessageW(list, LB_SETCURSEL, 5, 0);
    static HistoryRecord copy;
    EXPECT_EQ(ui_get_selected_history_item(app_, &copy), 5);
    EXPECT_EQ(copy.id[0], 5);
    // The list is not refreshed after this removal, so its rows still describe the earlier cache.
    // Row 5 must then give -1 instead of whichever record now stands in that place.
    history_remove_cached(app_, 0);
    EXPECT_EQ(ui_get_selected_history_item(app_, &copy), -1);
}

TEST_F(ViewsWindow, ComposerSendsItsTextAndKeepsItOnFailure)
{
    add_peer(0, 1, L"A", 1);
    app_->selected_peer = 0;
    SetWindowTextW(app_->composer_edit, L"hello\r\nthere");
    ui_send_composer(app_);
    ASSERT_EQ(g_fake.chat_sent.size(), 1u);
    EXPECT_EQ(g_fake.chat_sent[0].first, 0);
    EXPECT_EQ(g_fake.chat_sent[0].second, L"hello\r\nthere");
    EXPECT_EQ(GetWindowTextLengthW(app_->composer_edit), 0);

    // The fake still records the attempt, so the number of sends grows to 2, but the reported
    // failure must leave the typed text in the box.
    g_fake.chat_result = 0;
    SetWindowTextW(app_->composer_edit, L"kept");
    ui_send_composer(app_);
    EXPECT_EQ(g_fake.chat_sent.size(), 2u);
    EXPECT_EQ(GetWindowTextLengthW(app_->composer_edit), 4);

    // a text over 1 MiB asks first and sends nothing here (the limit itself: ComposerLimit)
    g_fake.chat_result = 1;
    // The limit is on UTF-8 bytes, not units. This text has exactly 1048576 units, but its last
    // letter takes two bytes, making 1048577, one over.
    std::wstring more = std::wstring(1048575, L'm') + L"\x00E9";
    ASSERT_TRUE(ui_composer_text_too_long(more.c_str()));
    std::wstring lines;
    // 10486 lines of 98 letters and a CR LF make 1048600 bytes, 24 over the limit. The line breaks
    // count as well.
    for (int i = 0; i < 10486; ++i) lines += std::wstring(98, L'm') + L"\r\n";
    ASSERT_TRUE(ui_composer_text_too_long(lines.c_str()));
    SetWindowTextW(app_->composer_edit, lines.c_str());
    ui_send_composer(app_);
    EXPECT_EQ(g_fake.chat_sent.size(), 2u);
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], ui_text(app_, UI_TEXT_TOO_LONG_QUESTION));
    EXPECT_EQ(GetWindowTextLengthW(app_->composer_edit), (int)lines.size());

    // no device selected: nothing is sent
    app_->selected_peer = -1;
    SetWindowTextW(app_->composer_edit, L"nobody");
    ui_send_composer(app_);
    EXPECT_EQ(g_fake.chat_sent.size(), 2u);
}

// A popup menu runs its own message loop and returns only when closed. This callback is dispatched
// inside that loop and ends the menu; removing the timer first makes it fire once.
VOID CALLBACK close_menu(HWND, UINT, UINT_PTR id, DWORD)
{
    KillTimer(NULL, id);
    EndMenu();
}

TEST_F(ViewsWindow, TrustCommandsActOnTheDeviceTheMenuWasOpenedFor)
{
    add_peer(2, 0xC, L"C");
    app_->peers[2].key_known = 1;
    ui_refresh(app_, 0);
    SendMessageW(app_->device_list, LB_SETCURSEL, 0, 0);
    // without the menu opened for this device, a command does nothing
    g_box_answer = IDYES;
    ui_trust_command(app_, 1212);
    EXPECT_TRUE(g_fake.trust_calls.empty());

    // The timer has to be set before the menu opens, because the next call does not return while
    // the menu is up.
    SetTimer(NULL, 0, 200, close_menu);
    // -1 is the position that WM_CONTEXTMENU carries when the menu is asked for from the keyboard,
    // so the selected row decides the device, not the mouse.
    ui_device_context_menu(app_, (LPARAM)-1);
    ui_trust_command(app_, 1212);
    ASSERT_EQ(g_fake.trust_calls.size(), 1u);
    EXPECT_EQ(g_fake.trust_calls[0], std::make_pair('c', 2));
    ui_trust_command(app_, 1211);
    // The first box was the question for 1212, answered yes; the second shows the result of 1211.
    // Both commands reached the engine, hence the count of two below.
    ASSERT_EQ(g_boxes.size(), 2u);
    EXPECT_EQ(g_boxes[1], L"12345 12345 12345 12345 12345 12345 12345 12345 12345 1234");
    g_box_answer = IDNO;
    ui_trust_command(app_, 1213);
    EXPECT_EQ(g_fake.trust_calls.size(), 2u);  // asked, answered no

    // the slot now holds another device: the list shows it, but the menu was for C
    g_box_answer = IDYES;
    // Changing the id in place models a slot that is reused. The menu's target is held by device
    // identity, so 1213 is ignored here even though the slot number matches and the prepared
    // answer is yes.
    app_->peers[2].device_id[0] = 0xD;
    ui_refresh(app_, 0);
    SendMessageW(app_->device_list, LB_SETCURSEL, 0, 0);
    ui_trust_command(app_, 1213);
    EXPECT_EQ(g_fake.trust_calls.size(), 2u);
    g_fake.trust_result = 0;
    ui_trust_command(app_, 1211);
    EXPECT_EQ(g_boxes.back(), ui_text(app_, UI_TEXT_NO_AUTHENTICATED_CONNECTION));
}

}  // namespace

// Transfer rows: each action reaches the engine only for the rows it belongs to, with the row's
// record id, and never under the application lock.
HWND g_chooser_owner = NULL;
std::wstring g_chooser_title;
const wchar_t *g_chooser_folder = nullptr;   // null: the user closed the dialog
int g_chooser_calls = 0;
// Counts the call and notes its arguments in either case. Without a prepared folder it returns 0
// and leaves the output untouched, as when the dialog is closed; otherwise it copies the folder
// and returns 1.
int choose_folder(HWND owner, const wchar_t *title, wchar_t *out)
{
    ++g_chooser_calls;
    g_chooser_owner = owner;
    g_chooser_title = title;
    if (g_chooser_folder == nullptr) return 0;
    wcscpy(out, g_chooser_folder);
    return 1;
}

// Adds a fake folder chooser and two online devices to the base fixture. Device B, in slot 1 with
// id byte 2, is selected, so a mix-up of slot and id shows up in the recorded calls.
class TransferRows : public ViewsWindow {
protected:
    void SetUp() override
    {
        ViewsWindow::SetUp();
        g_chooser_calls = 0;
        g_chooser_folder = L"C:\\received";
        ui_set_folder_chooser(choose_folder);
        add_peer(0, 1, L"A", 1);
        add_peer(1, 2, L"B", 1);
        app_->selected_peer = 1;
    }
    void TearDown() override
    {
        ui_set_folder_chooser(nullptr);
        ViewsWindow::TearDown();
    }
    // One transfer row of device B, selected.
    void select_transfer(uint32_t outgoing, uint32_t status, uint8_t id)
    {
        // Starting the cache over at zero keeps a single row in the list, so row 0 is always the
        // transfer just made.
        app_->history_count = 0;
        HistoryRecord *r = history_at(app_, app_->history_count++);
        memset(r, 0, sizeof(*r));
        r->peer[0] = 2;
        r->id[0] = id;
        r->kind = HISTORY_KIND_TRANSFER;
        r->outgoing = outgoing;
        r->transfer_status = status;
        wcscpy(r->local_path, L"C:\\received\\file.bin");
        app_->history_index[0].seq = 1;
        ui_refresh(app_, 1);
        ASSERT_EQ(SendMessageW(app_->history_list, LB_GETCOUNT, 0, 0), 1);
        SendMessageW(app_->history_list, LB_SETCURSEL, 0, 0);
    }
    // Joins the one-letter codes of the recorded engine calls in order, so one string comparison
    // checks which calls were made, how many and in what sequence. An empty string means none.
    std::string calls()
    {
        std::string out;
        for (const FakeCalls::TransferCall &c : g_fake.transfer_calls) out += c.what;
        return out;
    }
};

TEST_F(TransferRows, EachActionCallsTheEngineForItsRowsOnly)
{
    struct Case { uint32_t outgoing, status; const char *accept, *reject, *cancel, *double_click; } cases[] = {
        {0, TRANSFER_STATUS_OFFERED, "a", "r", "c", "a"},
        {0, TRANSFER_STATUS_TRANSFERRING, "", "", "c", ""},
        {1, TRANSFER_STATUS_OFFERED, "", "", "c", ""},
        {1, TRANSFER_STATUS_TRANSFERRING, "", "", "c", ""},
        {0, TRANSFER_STATUS_COMPLETED, "", "", "", ""},
        {1, TRANSFER_STATUS_QUEUED, "", "", "", ""},
        {1, TRANSFER_STATUS_ATTENTION, "", "", "", ""},
        {0, TRANSFER_STATUS_REJECTED, "", "", "", ""},
    };
    uint8_t id = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "outgoing " << c.outgoing << " status " << c.status);
        // A new id for each case, 11 to 18, so an action that used the record of an earlier row
        // fails the id check below.
        select_transfer(c.outgoing, c.status, ++id);
        struct Action { void (*run)(AppState *); const char *expect; } actions[] = {
            {ui_accept_selected_offer, c.accept}, {ui_reject_selected_offer, c.reject},
            {ui_cancel_selected_transfer, c.cancel}, {ui_open_history_item, c.double_click},
        };
        for (const Action &a : actions) {
            g_fake.transfer_calls.clear();
            if (c.status == TRANSFER_STATUS_COMPLETED && a.run == ui_open_history_item) continue;  // opens the file
            a.run(app_);
            EXPECT_EQ(calls(), a.expect);
            for (const FakeCalls::TransferCall &call : g_fake.transfer_calls) {
                EXPECT_EQ(call.id[0], id);
                EXPECT_TRUE(call.app_lock_free) << call.what;
                if (call.what == 'a') {
                    EXPECT_EQ(call.folder, L"C:\\received");
                }
            }
        }
    }
    // without a selected row nothing happens
    SendMessageW(app_->history_list, LB_SETCURSEL, (WPARAM)-1, 0);
    g_fake.transfer_calls.clear();
    ui_reject_selected_offer(app_);
    ui_cancel_selected_transfer(app_);
    ui_accept_selected_offer(app_);
    EXPECT_EQ(calls(), "");
}

TEST_F(TransferRows, ReceiveAsksForAFolderAndReportsARefusalInItsOwnWords)
{
    select_transfer(0, TRANSFER_STATUS_OFFERED, 7);
    // A closed dialog still counts as one question to the user, but the offer must stay as it was,
    // with no call to the engine.
    g_chooser_folder = nullptr;
    ui_accept_selected_offer(app_);
    EXPECT_EQ(g_chooser_calls, 1);
    EXPECT_EQ(g_chooser_owner, app_->main_window);
    EXPECT_EQ(g_chooser_title, ui_text(app_, UI_TEXT_RECEIVE));
    EXPECT_EQ(calls(), "") << "no folder chosen";

    // the refusal's text is the same in every language
    g_chooser_folder = L"D:\\in";
    g_fake.transfer_result = 0;
    const int languages[] = {UI_LANG_EN, UI_LANG_ZH_CN, UI_LANG_RU};
    for (int language : languages) {
        app_->settings.language = language;
        g_boxes.clear();
        g_fake.transfer_calls.clear();
        ui_accept_selected_offer(app_);
        ASSERT_EQ(calls(), "a");
        EXPECT_EQ(g_fake.transfer_calls[0].folder, L"D:\\in");
        ASSERT_EQ(g_boxes.size(), 1u);
        wchar_t expected[64];
        // The length of -1 converts up to and including the terminating zero, so the result can be
        // compared as a string. Escaped bytes keep the expected text independent of the encoding
        // of the source file.
        MultiByteToWideChar(CP_UTF8, 0,
                            "\xE6\x97\xA0\xE6\xB3\x95\xE5\xBC\x80\xE5\xA7\x8B\xE6\x8E\xA5\xE6\x94\xB6\xE3\x80\x82"
                            "\xE8\xAF\xB7\xE6\xA3\x80\xE6\x9F\xA5\xE7\x9B\xAE\xE6\xA0\x87\xE7\x9B\xAE\xE5\xBD\x95"
                            "\xE3\x80\x81\xE5\x89\xA9\xE4\xBD\x99\xE7\xA9\xBA\xE9\x97\xB4\xE5\x92\x8C\xE8\xBF\x9E"
                            "\xE6\x8E\xA5\xE7\x8A\xB6\xE6\x80\x81\xE3\x80\x82",
                            -1, expected, 64);
        EXPECT_EQ(g_boxes[0], expected);
    }
    // an accepted offer shows no box
    g_fake.transfer_result = 1;
    g_boxes.clear();
    ui_accept_selected_offer(app_);
    EXPECT_TRUE(g_boxes.empty());
}

// ShellExecute reports success with a value above 32, so 42 passes as a started program and
// SE_ERR_ACCESSDENIED as a refusal.
int g_shell_answer = 42;
int g_shell_count = 0;
HINSTANCE WINAPI answering_shell(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT)
{
    ++g_shell_count;
    return (HINSTANCE)(INT_PTR)g_shell_answer;
}

// Open and "Show in folder" on a received file: a shell that refuses every call is logged, one
// that starts them is not.
TEST_F(TransferRows, ARefusedOpenOrShowInFolderIsLogged)
{
    TempDir data(L"ViewsOpenLog");
    wcscpy(app_->data_folder, data.path().c_str());
    const std::wstring log = data.file(L"diagnostics-xp.log");
    select_transfer(0, TRANSFER_STATUS_COMPLETED, 9);
    ui_open_file_set_shell(answering_shell);
    struct Case { int answer; const char *logged; } cases[] = {{42, nullptr}, {SE_ERR_ACCESSDENIED, "failure"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        // Each case starts without a log, so the entries found, or the missing file, come from
        // that case alone.
        DeleteFileW(log.c_str());
        g_shell_answer = c.answer;
        g_shell_count = 0;
        ui_open_selected_file(app_);
        ui_show_selected_in_folder(app_);
        // With a shell that accepts, there is one call to open and one to show the folder. With a
        // refusal, the open makes a second attempt on the folder, which gives 3.
        EXPECT_EQ(g_shell_count, c.logged ? 3 : 2) << "a refused open falls back to the folder";
        std::string text = read_file(log);
        if (c.logged) {
            EXPECT_NE(text.find("event=open-file-failure code=0"), std::string::npos) << text;
            EXPECT_NE(text.find("event=show-in-folder-failure code=0"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "<missing>");
        }
    }
    ui_open_file_set_shell(nullptr);
}

TEST_F(TransferRows, OutboxCancelAndRetryRunAfterTheLockIsLeft)
{
    static HistoryRecord r;
    memset(&r, 0, sizeof(r));
    r.peer[0] = 2;
    r.id[0] = 0x42;
    r.kind = HISTORY_KIND_TRANSFER;
    r.outgoing = 1;
    r.transfer_status = TRANSFER_STATUS_ATTENTION;
    ui_history_menu_run(app_, 1224, &r);
    ui_history_menu_run(app_, 1223, &r);
    r.kind = HISTORY_KIND_TEXT;
    r.text_state = TEXT_STATE_ATTENTION;
    ui_history_menu_run(app_, 1224, &r);
    // Neither device has the id byte 9, so this command must add nothing: four commands are run
    // and only three calls are expected.
    r.peer[0] = 9;   // a device not in the directory
    ui_history_menu_run(app_, 1223, &r);
    ASSERT_EQ(calls(), "RoR");
    for (const FakeCalls::TransferCall &call : g_fake.transfer_calls) {
        // The record carries only the device id, so slot 1 has to be looked up from byte 2 before
        // the engine is called.
        EXPECT_EQ(call.slot, 1);
        EXPECT_EQ(call.id[0], 0x42);
        EXPECT_TRUE(call.app_lock_free) << call.what;
    }
}

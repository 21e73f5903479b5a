// The views' model without windows: device order, previews, the rows' record checks, the
// anchor-keeping rebuild and paging over a long conversation, pruning, and the small formatters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ui_text.h"
#include "tests/app/temp_dir.h"
#include "tests/store/history_fixture.h"
#include "tests/support/runnable_cases.h"
#include "tests/ui/views_fakes.h"
#include "ui/composer.h"
#include "ui/conversation.h"
#include "ui/device_list.h"
#include "ui/menus.h"
#include "ui/open_file.h"
#include "ui/reader.h"
#include "ui/tray.h"

namespace {

class ViewsModel : public HistoryFixture {
protected:
    void SetUp() override
    {
        HistoryFixture::SetUp();
        ASSERT_TRUE(open());
        fake_reset();
        memset(&g_ui_selection, 0, sizeof(g_ui_selection));
    }
    void cache(const HistoryRecord &r, int64_t seq)
    {
        uint32_t n = app_->history_count++;
        *history_at(app_, n) = r;
        app_->history_index[n].seq = seq;
    }
    static ConversationModel model_;
};
ConversationModel ViewsModel::model_;

TEST_F(ViewsModel, DevicesOnlineFirstThenOfflineWithUnreadThenTheRest)
{
    add_peer(0, 0xA, L"A");  // offline, nothing unread
    add_peer(1, 0xB, L"B");
    app_->peers[1].online = 1;
    add_peer(2, 0xC, L"C");
    app_->peers[2].unread_count = 2;
    add_peer(3, 0xD, L"Hidden");
    app_->peer_hidden[3] = 1;
    app_->selected_peer = 0;
    static DeviceListModel list;
    device_list_model_build(app_, &list);
    ASSERT_EQ(list.count, 3u);
    EXPECT_EQ(list.rows[0].slot, 1);
    EXPECT_EQ(list.rows[1].slot, 2);
    EXPECT_EQ(list.rows[2].slot, 0);
    EXPECT_EQ(list.rows[1].device_id[0], 0xC);
    EXPECT_EQ(list.selected_row, 2);

    wchar_t text[UI_DEVICE_TEXT_UNITS];
    device_list_row_text(&app_->peers[2], text);
    EXPECT_STREQ(text, L"C  (2)");
    device_list_row_text(&app_->peers[0], text);
    EXPECT_STREQ(text, L"A");
    // a name of 127 units and a count are cut to 159 units
    std::wstring longname(127, L'n');
    wcscpy(app_->peers[2].display_name, longname.c_str());
    app_->peers[2].unread_count = 4000000000u;
    device_list_row_text(&app_->peers[2], text);
    EXPECT_EQ(wcslen(text), 127u + 14u);

    // a row whose slot now holds another device no longer names a slot
    EXPECT_EQ(device_list_row_slot(app_, &list.rows[1]), 2);
    app_->peers[2].device_id[0] = 0xE;
    EXPECT_EQ(device_list_row_slot(app_, &list.rows[1]), -1);
}

TEST_F(ViewsModel, HeaderLineNamesTheDeviceAndItsState)
{
    add_peer(4, 4, L"Desk");
    wchar_t title[UI_CHAT_TITLE_UNITS];
    app_->settings.language = UI_LANG_EN;
    device_list_chat_title(app_, title);
    EXPECT_STREQ(title, ui_text(app_, UI_TEXT_SELECT_COMPUTER));
    app_->selected_peer = 4;
    struct Case { uint32_t online; int pinned; uint32_t text; } cases[] = {
        {1, 0, UI_TEXT_ONLINE}, {0, 1, UI_TEXT_OFFLINE_QUEUES}, {0, 0, UI_TEXT_OFFLINE}};
    for (const Case &c : cases) {
        app_->peers[4].online = c.online;
        g_fake.pinned = c.pinned;
        device_list_chat_title(app_, title);
        EXPECT_EQ(std::wstring(title), std::wstring(L"Desk  \x00B7  ") + ui_text(app_, c.text));
    }
    app_->storage_failed = 1;
    device_list_chat_title(app_, title);
    EXPECT_STREQ(title, ui_text(app_, UI_TEXT_HISTORY_UNAVAILABLE));
}

TEST_F(ViewsModel, PreviewKeepsFirst512UnitsWithoutSplittingPairs)
{
    struct Case { std::wstring text; size_t kept; bool ellipsis; } cases[] = {
        {std::wstring(20, L'a'), 20, false},
        {std::wstring(512, L'a'), 512, false},
        {std::wstring(2000, L'a'), 512, true},
        {std::wstring(511, L'a') + L"\xD83D\xDE00" + L"tail", 511, true},  // 512th unit starts a pair
        {std::wstring(511, L'a') + L"\r\nmore", 511, true},                 // 512th unit is CR before LF
        {std::wstring(511, L'a') + L"\rmore", 512, true},                   // a lone CR stays
    };
    wchar_t out[UI_PREVIEW_CAPACITY];
    for (const Case &c : cases) {
        ui_preview_text(c.text.c_str(), out);
        std::wstring want = c.text.substr(0, c.kept) + (c.ellipsis ? L"\x2026" : L"");
        EXPECT_EQ(std::wstring(out), want) << c.text.size();
    }
    ui_preview_text(nullptr, out);
    EXPECT_EQ(out[0], 0);
}

TEST_F(ViewsModel, RowActsOnlyOnTheRecordItWasBuiltFrom)
{
    add_peer(0, 1, L"A");
    for (int n = 0; n < 4; ++n) cache(text_record(1, (uint8_t)(10 + n), L"x"), 100 + n);
    cache(text_record(2, 50, L"other peer"), 200);
    conversation_model_build(app_, 0, 0, nullptr, &model_);
    ASSERT_EQ(model_.count, 4u);
    HistoryRecord copy;
    ASSERT_EQ(conversation_row_copy(app_, &model_.rows[2], &copy), 1);
    EXPECT_EQ(copy.id[0], 12);
    // an engine thread evicts record 0: every later record moves down one index
    history_remove_cached(app_, 0);
    EXPECT_EQ(conversation_row_copy(app_, &model_.rows[2], &copy), 0);
    EXPECT_EQ(copy.id[0], 0);  // no stale copy handed out
    EXPECT_EQ(conversation_row_copy(app_, &model_.rows[0], &copy), 0);
    // the index past the end after eviction
    history_remove_cached(app_, 0);
    history_remove_cached(app_, 0);
    history_remove_cached(app_, 0);
    EXPECT_EQ(conversation_row_copy(app_, &model_.rows[3], &copy), 0);
}

TEST_F(ViewsModel, TopRowAfterRebuild)
{
    struct Case { uint32_t count; int anchor, selection, old_top, want; } cases[] = {
        {0, -1, -1, 3, -1},  // empty list
        {10, -1, -1, 3, 9},  // follows the end
        {10, 4, -1, 7, 4},   // the anchor's row
        {10, -1, 6, 3, 3},   // a selection keeps the old top
        {10, -1, 6, 12, 9},  // ... unless the old top is gone
        {10, 2, 6, 3, 2},    // an anchor wins over the selection
    };
    for (const Case &c : cases)
        EXPECT_EQ(conversation_pick_top(c.count, c.anchor, c.selection, c.old_top), c.want)
            << c.count << " " << c.anchor << " " << c.selection << " " << c.old_top;
}

TEST_F(ViewsModel, SelectionRowAndAnchorRowAreFound)
{
    add_peer(0, 1, L"A");
    for (int n = 0; n < 5; ++n) cache(text_record(1, (uint8_t)(10 + n), L"hello"), 100 + n);
    TextSelection selection;
    memset(&selection, 0, sizeof(selection));
    selection.record = *history_at(app_, 3);
    selection.set = 1;
    conversation_model_build(app_, 0, 102, &selection, &model_);
    EXPECT_EQ(model_.anchor_row, 2);
    EXPECT_EQ(model_.selection_row, 3);
    // the same record with another text no longer holds the selection
    wcscpy(history_at(app_, 3)->text, L"edited");
    conversation_model_build(app_, 0, 999, &selection, &model_);
    EXPECT_EQ(model_.anchor_row, -1);
    EXPECT_EQ(model_.selection_row, -1);
}

// 5,000 texts: each older page keeps the row that was on top at the top, down to the first
// text, while the cache trims its newest end; the latest page goes back to the end, and paging
// works again from there.
TEST_F(ViewsModel, PagingOver5000TextsKeepsTheAnchorBothWays)
{
    add_peer(0, 1, L"A");
    ASSERT_EQ(store_begin(app_->store), 1);
    for (int n = 0; n < 5000; ++n) {
        wchar_t text[16];
        wsprintfW(text, L"text %d", n);
        HistoryRecord r = text_record(1, 1, text, n % 2, TEXT_STATE_DELIVERED);
        r.id[1] = (uint8_t)n;
        r.id[2] = (uint8_t)(n >> 8);
        ASSERT_EQ(history_store_insert(app_, &r, 0, nullptr, nullptr), 1);
    }
    ASSERT_EQ(store_commit(app_->store), 1);
    app_->selected_peer = 0;
    ASSERT_EQ(conversation_page_load(app_, 0, 0, 0), 1);
    conversation_model_build(app_, 0, conversation_rebuild_anchor(app_, nullptr, -1), nullptr, &model_);
    app_->history_anchor = 0;
    int top = conversation_pick_top(model_.count, model_.anchor_row, model_.selection_row, -1);
    ASSERT_EQ(model_.count, 100u);
    EXPECT_STREQ(history_at(app_, model_.rows[top].index)->text, L"text 4999");

    auto seq_of = [&](int row) { return app_->history_index[model_.rows[row].index].seq; };
    auto page = [&](int older) {
        int64_t top_seq = seq_of(top);
        ASSERT_EQ(conversation_page_load(app_, 0, older, older ? top_seq : 0), 1);
        int64_t anchor = conversation_rebuild_anchor(app_, &model_, top);
        app_->history_anchor = 0;
        conversation_model_build(app_, 0, anchor, nullptr, &model_);
        int old_top = top;
        top = conversation_pick_top(model_.count, model_.anchor_row, model_.selection_row, old_top);
        if (older) {
            ASSERT_GE(model_.anchor_row, 0);
            EXPECT_EQ(seq_of(top), top_seq);  // the old top row is still on top
        } else {
            EXPECT_EQ(model_.anchor_row, -1);
            EXPECT_EQ(top, (int)model_.count - 1);
        }
    };
    int pages = 0;
    while (app_->history_more) {
        top = 0;  // the user scrolled up to the first row and asks for older ones
        page(1);
        EXPECT_EQ(top, 100);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_LT(++pages, 60);
        // one more page of rows above the anchor, until the cache trims its newest end
        EXPECT_LE(model_.count, 1000u);
        for (uint32_t i = 1; i < model_.count; ++i) ASSERT_LT(seq_of((int)i - 1), seq_of((int)i));
    }
    EXPECT_EQ(pages, 49);
    EXPECT_EQ(app_->history_paged, 1u);
    EXPECT_STREQ(history_at(app_, model_.rows[0].index)->text, L"text 0");
    EXPECT_STREQ(history_at(app_, model_.rows[top].index)->text, L"text 100");

    page(0);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(app_->history_paged, 0u);
    EXPECT_STREQ(history_at(app_, model_.rows[top].index)->text, L"text 4999");
    EXPECT_EQ(app_->history_more, 1u);
    top = 0;
    page(1);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_STREQ(history_at(app_, model_.rows[top].index)->text, L"text 4900");
    EXPECT_STREQ(history_at(app_, model_.rows[0].index)->text, L"text 4800");
}

TEST_F(ViewsModel, PagingFailureLeavesTheAnchorAsItWas)
{
    add_peer(0, 1, L"A");
    app_->history_anchor = 77;
    close();  // the store is gone while a data folder exists: loading fails
    EXPECT_EQ(conversation_page_load(app_, 0, 1, 123), 0);
    EXPECT_EQ(app_->history_anchor, 77);
}

TEST_F(ViewsModel, PruneKeepsNotesAndDropsTheSelectionOfThatDevice)
{
    add_peer(0, 1, L"A");
    add_peer(1, 2, L"B");
    cache(text_record(1, 1, L"a1"), 1);
    HistoryRecord note = text_record(1, 2, L"key changed");
    note.kind = HISTORY_KIND_NOTE;
    cache(note, 2);
    cache(text_record(2, 3, L"b1"), 3);
    cache(transfer_record(1, 4, TRANSFER_STATUS_COMPLETED), 4);
    g_ui_selection.record = *history_at(app_, 0);
    g_ui_selection.set = 1;
    EXPECT_EQ(conversation_prune_peer(app_, 0), 2);
    ASSERT_EQ(app_->history_count, 2u);
    EXPECT_STREQ(history_at(app_, 0)->text, L"key changed");
    EXPECT_STREQ(history_at(app_, 1)->text, L"b1");
    EXPECT_EQ(app_->history_index[1].seq, 3);
    EXPECT_EQ(g_ui_selection.set, 0u);
    // a selection of another device stays
    g_ui_selection.record = *history_at(app_, 1);
    g_ui_selection.set = 1;
    EXPECT_EQ(conversation_prune_peer(app_, 0), 0);
    EXPECT_EQ(g_ui_selection.set, 1u);
}

TEST(ViewsOpenFile, ProgramsAndScriptsAreNotOpened)
{
    struct Case { const wchar_t *path; int runnable; } cases[] = {
        {L"C:\\in\\photo.jpg", 0}, {L"C:\\in\\notes.txt", 0}, {L"C:\\in\\report.PDF", 0},
        {L"C:\\in\\setup.exe", 1}, {L"C:\\in\\SETUP.EXE", 1}, {L"C:\\in\\run.bat", 1},
        {L"C:\\in\\run.cmd", 1}, {L"C:\\in\\x.vbs", 1}, {L"C:\\in\\x.js", 1}, {L"C:\\in\\x.wsf", 1},
        {L"C:\\in\\x.hta", 1}, {L"C:\\in\\x.scr", 1}, {L"C:\\in\\x.msi", 1}, {L"C:\\in\\x.lnk", 1},
        {L"C:\\in\\x.ps1", 1}, {L"C:\\in\\x.reg", 1}, {L"C:\\in\\x.com", 1}, {L"C:\\in\\x.pif", 1},
        {L"C:\\in\\x.jar", 1}, {L"C:\\in\\x.cpl", 1}, {L"C:\\in\\x.url", 1},
        {L"C:\\in\\trick.exe.", 1}, {L"C:\\in\\trick.exe . .", 1},  // Windows drops trailing dots and blanks
        {L"C:\\in\\report.exe.txt", 0}, {L"C:\\in.exe\\readme", 0}, {L"C:\\in\\noextension", 0},
        {L"C:\\in\\.bat", 1}, {L"", 0}, {nullptr, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(ui_path_is_runnable(c.path), c.runnable) << (c.path ? c.path : L"(null)");
}

struct ShellCall {
    std::wstring verb, file, parameters;
};
std::vector<ShellCall> g_shell_calls;
HINSTANCE WINAPI record_shell(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR, INT)
{
    g_shell_calls.push_back({verb ? verb : L"", file ? file : L"", parameters ? parameters : L""});
    return (HINSTANCE)(INT_PTR)42;   // started
}

// The Windows folder's Explorer, as the shell call must name it.
std::wstring windows_explorer()
{
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemWindowsDirectoryW(folder, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return L"(no Windows folder)";
    return std::wstring(folder) + (folder[n - 1] == L'\\' ? L"" : L"\\") + L"explorer.exe";
}

// The file the shell would start: a bare name goes through the search order, which looks in the
// current folder before the system's.
std::wstring g_started;
HINSTANCE WINAPI resolving_shell(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR folder, INT show)
{
    wchar_t found[MAX_PATH];
    DWORD n = SearchPathW(NULL, file, NULL, MAX_PATH, found, NULL);
    g_started = n > 0 && n < MAX_PATH ? found : L"(not found)";
    return record_shell(owner, verb, file, parameters, folder, show);
}

// "Show in folder" after the add-files dialog left the current folder in a received folder that
// holds a peer's explorer.exe: the shell is given the Windows folder's Explorer by full path.
TEST(ViewsOpenFile, ShowInFolderNamesExplorerByItsFullPath)
{
    TempDir received(L"ShowInFolder");
    const std::wstring planted = received.file(L"explorer.exe"), picked = received.file(L"notes.txt");
    ASSERT_TRUE(write_plain_file(planted, "MZ"));
    ASSERT_TRUE(write_plain_file(picked, "text"));
    wchar_t previous[MAX_PATH];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(received.path().c_str()));
    wchar_t bare[MAX_PATH];
    DWORD found = SearchPathW(NULL, L"explorer.exe", NULL, MAX_PATH, bare, NULL);
    ui_open_file_set_shell(resolving_shell);
    g_shell_calls.clear();
    ui_show_in_folder(NULL, picked.c_str());
    ui_open_file_set_shell(nullptr);
    SetCurrentDirectoryW(previous);

    // the fixture holds the fault: by bare name the planted program is the one found
    ASSERT_TRUE(found > 0 && found < MAX_PATH);
    ASSERT_EQ(_wcsicmp(bare, planted.c_str()), 0) << bare;
    ASSERT_EQ(g_shell_calls.size(), 1u);
    EXPECT_EQ(g_shell_calls[0].file, windows_explorer());
    EXPECT_EQ(g_shell_calls[0].parameters, L"/select,\"" + picked + L"\"");
    EXPECT_NE(_wcsicmp(g_started.c_str(), planted.c_str()), 0) << g_started;
    EXPECT_EQ(_wcsicmp(g_started.c_str(), windows_explorer().c_str()), 0) << g_started;
}

// "Show in folder" on received entries: a plain folder opens, a file is selected in its folder,
// and a folder named with a class id, or anything below it, is that folder selected in its parent.
TEST(ViewsOpenFile, ShowInFolderNeverEntersAFolderNamedWithAClassId)
{
    TempDir received(L"ShowReceived");
    ASSERT_TRUE(CreateDirectoryW(received.file(L"Pictures").c_str(), NULL));
    ASSERT_TRUE(CreateDirectoryW(received.file(QV_FOLDER_SHORTCUT).c_str(), NULL));
    ASSERT_TRUE(write_plain_file(received.file(QV_FOLDER_SHORTCUT L"\\target.lnk"), "L"));
    ASSERT_TRUE(CreateDirectoryW(received.file(QV_FOLDER_SHORTCUT L"\\inner").c_str(), NULL));
    struct Case {
        const wchar_t *name, *file, *selected;   // selected: null when the shell opens `file`
    } cases[] = {
        {L"Pictures", L"Pictures", nullptr},
        {L"Pictures\\photo.png", nullptr, L"Pictures\\photo.png"},
        {QV_FOLDER_SHORTCUT, nullptr, QV_FOLDER_SHORTCUT},
        {QV_FOLDER_SHORTCUT L"\\target.lnk", nullptr, QV_FOLDER_SHORTCUT},
        {QV_FOLDER_SHORTCUT L"\\inner", nullptr, QV_FOLDER_SHORTCUT},
    };
    ui_open_file_set_shell(record_shell);
    for (const Case &c : cases) {
        g_shell_calls.clear();
        EXPECT_EQ(ui_show_in_folder(NULL, received.file(c.name).c_str()), 1) << c.name;
        ASSERT_EQ(g_shell_calls.size(), 1u) << c.name;
        if (c.selected == nullptr) {
            EXPECT_EQ(g_shell_calls[0].file, received.file(c.file)) << c.name;
            EXPECT_EQ(g_shell_calls[0].parameters, L"") << c.name;
        } else {
            EXPECT_EQ(g_shell_calls[0].file, windows_explorer()) << c.name;
            EXPECT_EQ(g_shell_calls[0].parameters, L"/select,\"" + received.file(c.selected) + L"\"") << c.name;
        }
    }
    ui_open_file_set_shell(nullptr);
}

// The window's Open on received names: what could run code is shown selected in its folder (a
// folder named with a class id, or what lies below it, is that folder in its parent), the rest is
// opened. The type answers come from the shared fake system.
TEST(ViewsOpenFile, NamesThatCouldRunCodeShowTheirFolder)
{
    TempDir received(L"OpenReceived");
    for (const RunnableCase &c : k_runnable_cases) {
        std::wstring path = received.file(c.name);
        ASSERT_TRUE(c.folder ? CreateDirectoryW(path.c_str(), NULL) != 0 : write_plain_file(path, c.why)) << c.why;
    }
    FakeAssociations fake;
    ui_open_file_set_shell(record_shell);
    for (const RunnableCase &c : k_runnable_cases) {
        std::wstring path = received.file(c.name);
        g_shell_calls.clear();
        EXPECT_EQ(ui_open_received_file(NULL, path.c_str()), 1) << c.why;
        ASSERT_EQ(g_shell_calls.size(), 1u) << c.why;
        const ShellCall &call = g_shell_calls[0];
        EXPECT_EQ(call.verb, L"open") << c.why;
        if (c.runnable) {
            std::wstring shown = c.junction != nullptr ? received.file(c.junction) : path;
            EXPECT_EQ(call.file, windows_explorer()) << c.why;
            EXPECT_EQ(call.parameters, L"/select,\"" + shown + L"\"") << c.why;
        } else {
            EXPECT_EQ(call.file, path) << c.why;
            EXPECT_EQ(call.parameters, L"") << c.why;
        }
    }
    EXPECT_GT(g_fake_association_questions, 0);
    ui_open_file_set_shell(nullptr);
}

TEST(ViewsReaderText, LoneLineFeedsGetACarriageReturn)
{
    struct Case { std::wstring in, out; } cases[] = {
        {L"", L""}, {L"a\nb", L"a\r\nb"}, {L"a\r\nb", L"a\r\nb"}, {L"a\rb", L"a\rb"},
        {L"\n\n", L"\r\n\r\n"}, {L"a\r\r\n\n", L"a\r\r\n\r\n"},
    };
    for (const Case &c : cases) {
        size_t count = 99;
        wchar_t *display = reader_display_text(c.in.c_str(), c.in.size(), &count);
        ASSERT_NE(display, nullptr);
        EXPECT_EQ(std::wstring(display), c.out);
        EXPECT_EQ(count, c.out.size());
        free(display);
    }
}

TEST(ViewsLabels, LinkLabelsDoubleAmpersandsAndCutAt140)
{
    wchar_t out[2 * UI_LINK_LABEL_UNITS + 2];
    std::wstring plain = L"http://a.example/?x=1&y=2";
    ui_link_label(plain.c_str(), (uint32_t)plain.size(), out);
    EXPECT_STREQ(out, L"http://a.example/?x=1&&y=2");
    std::wstring long_link = L"http://" + std::wstring(193, L'b');
    ui_link_label(long_link.c_str(), (uint32_t)long_link.size(), out);
    EXPECT_EQ(std::wstring(out), long_link.substr(0, 140) + L"\x2026");
    std::wstring exact(140, L'c');
    ui_link_label(exact.c_str(), 140, out);
    EXPECT_EQ(std::wstring(out), exact);
    // an ampersand that would straddle the cut is not split
    std::wstring edge = std::wstring(139, L'd') + L"&e";
    ui_link_label(edge.c_str(), (uint32_t)edge.size(), out);
    EXPECT_EQ(std::wstring(out), std::wstring(139, L'd') + L"\x2026");

    wchar_t balloon[256];
    ui_tray_balloon_text(L"Desk", L"New message received", balloon);
    EXPECT_STREQ(balloon, L"Desk: New message received");
    std::wstring name(300, L'n');
    ui_tray_balloon_text(name.c_str(), L"x", balloon);
    EXPECT_EQ(wcslen(balloon), 255u);
}

}  // namespace

namespace {
TEST(ViewsComposer, ComposerLimitIsOneMebibyteOfUtf8)
{
    struct Case { std::wstring text; bool too_long; } cases[] = {
        {L"", false},
        {L"short", false},
        {std::wstring(1048576, L'm'), false},                       // 1 MiB and the zero: 1,048,577
        {std::wstring(1048577, L'm'), true},
        {std::wstring(1048575, L'm') + L"\x00E9", true},            // the last character takes 2 bytes
        {std::wstring(524288, L'\x00E9'), false},                   // 2 bytes each, exactly 1 MiB
        {std::wstring(262145, L'a') + std::wstring(262144, L'\x4E2D'), true},  // 3-byte characters
        {std::wstring(1048572, L'm') + L"\xD83D\xDE00", false},    // a pair is 4 bytes
    };
    for (const Case &c : cases) EXPECT_EQ(ui_composer_text_too_long(c.text.c_str()), c.too_long) << c.text.size();
}
}  // namespace

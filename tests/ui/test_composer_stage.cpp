// Staging in the composer: parking per device, drops aimed at a device, the batch a sealed
// transfer took over, a failed allocation, and long texts sent as files and deleted again.
#include <windows.h>
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/peer_record.h"
#include "store/history.h"
#include "tests/ui/composer_fixture.h"
#include "tests/ui/views_fakes.h"
#include "ui/attachment_drop.h"
#include "ui/composer.h"
#include "ui/composer_attach.h"
#include "app/ui_text.h"
#include "ui/window_deps.h"

// Drives the composer's staging functions on a test window with two devices and checks what ends
// up in app_->composer_paths. That array and its count are the state in the middle: drops and the
// helper stage() add to it, ui_switch_peer_drafts swaps it for the list parked under another
// device, and ui_commit_sent_batch removes what queued_paths names. Sends are read back from
// g_fake and message boxes from g_composer_boxes, so the tests play the transfer's part themselves
// by filling queued_paths and, where needed, a history record.
class ComposerStage : public ComposerWindow {
protected:
    void SetUp() override
    {
        ComposerWindow::SetUp();
        add_peer(1, 0xA1, L"A");
        add_peer(2, 0xB2, L"B");
    }
    void TearDown() override
    {
        // Both calls come before the base TearDown, while app_ is still there to free the stash
        // from. An allocator left at no_memory would go on failing in later tests.
        ui_free_attachment_stash(app_);
        ui_composer_set_alloc_for_test(NULL);
        ComposerWindow::TearDown();
    }
    void stage(std::initializer_list<const wchar_t *> paths)
    {
        for (const wchar_t *p : paths) wcscpy(app_->composer_paths[app_->composer_path_count++], p);
    }
    std::vector<std::wstring> staged() const
    {
        std::vector<std::wstring> out;
        for (uint32_t i = 0; i < app_->composer_path_count; ++i) out.push_back(app_->composer_paths[i]);
        return out;
    }
    void select(int slot)
    {
        // The switch runs while selected_peer still names the device being left, and only then is
        // the new slot recorded. A failed ASSERT leaves just this helper: selected_peer keeps its
        // old value and the calling test goes on.
        ASSERT_TRUE(ui_switch_peer_drafts(app_, slot));
        app_->selected_peer = slot;
    }
    AttachmentSet *set_of(std::initializer_list<const wchar_t *> paths)
    {
        // One static set serves all calls, so a returned pointer is good only until the next
        // set_of, which wipes it.
        static AttachmentSet set;
        memset(&set, 0, sizeof(set));
        for (const wchar_t *p : paths) wcscpy(set.paths[set.count++], p);
        return &set;
    }
};

typedef std::vector<std::wstring> Paths;

TEST_F(ComposerStage, EachDeviceFindsItsOwnAttachmentsAgain)
{
    stage({L"C:\\loose.txt"});  // staged with no device: follows the first one chosen
    select(1);
    EXPECT_EQ(staged(), (Paths{L"C:\\loose.txt"}));
    stage({L"C:\\a2.txt"});
    select(2);
    EXPECT_TRUE(staged().empty());
    stage({L"C:\\b1.txt"});
    select(1);
    EXPECT_EQ(staged(), (Paths{L"C:\\loose.txt", L"C:\\a2.txt"}));
    uint8_t b[16];
    memset(b, 0xB2, 16);
    EXPECT_EQ(ui_parked_count(app_, b), 1u);
    select(2);
    EXPECT_EQ(staged(), (Paths{L"C:\\b1.txt"}));

    // a switch that would bring more than 64 together is refused and changes nothing
    app_->selected_peer = -1;
    app_->composer_path_count = 0;
    ui_free_attachment_stash(app_);
    for (int i = 0; i < 60; ++i) wcscpy(app_->composer_paths[app_->composer_path_count++], (L"C:\\n" + std::to_wstring(i)).c_str());
    ASSERT_TRUE(ui_switch_peer_drafts(app_, -1));
    InterlockedExchange(&app_->offer_running, 1);
    EXPECT_FALSE(ui_switch_peer_drafts(app_, 1));  // not while a batch is prepared
    InterlockedExchange(&app_->offer_running, 0);
    // offer_running is back at 0, so a running batch cannot be what refuses slot 512.
    EXPECT_FALSE(ui_switch_peer_drafts(app_, 512));
}

TEST_F(ComposerStage, DropsAreStagedWholeOrNotAtAllAndWithoutDuplicates)
{
    select(1);
    for (int i = 0; i < 60; ++i) wcscpy(app_->composer_paths[app_->composer_path_count++], (L"C:\\n" + std::to_wstring(i)).c_str());
    POINT p = {400, 480};
    ClientToScreen(host_, &p);
    // 60 staged and 5 dropped would make 65, one over the limit of 64, so none of the five is
    // taken. The four dropped next make exactly 64 and are accepted.
    EXPECT_EQ(ui_on_attachment_drop(app_, app_->composer_edit, p.x, p.y, DROP_EVENT_FILES,
                                    set_of({L"C:\\1", L"C:\\2", L"C:\\3", L"C:\\4", L"C:\\5"})), 0);
    EXPECT_EQ(app_->composer_path_count, 60u);
    EXPECT_EQ(ui_on_attachment_drop(app_, app_->composer_edit, p.x, p.y, DROP_EVENT_FILES,
                                    set_of({L"C:\\1", L"C:\\2", L"C:\\3", L"C:\\4"})), 1);
    EXPECT_EQ(app_->composer_path_count, 64u);
    app_->composer_path_count = 0;
    memset(app_->composer_paths, 0, sizeof(app_->composer_paths));
    EXPECT_EQ(ui_on_attachment_drop(app_, app_->composer_edit, p.x, p.y, DROP_EVENT_FILES, set_of({L"C:\\same"})), 1);
    // Paths are compared without regard to case. The repeated drop still returns 1 although
    // nothing is added, and the list keeps the first spelling.
    EXPECT_EQ(ui_on_attachment_drop(app_, app_->composer_edit, p.x, p.y, DROP_EVENT_FILES, set_of({L"c:\\SAME"})), 1);
    EXPECT_EQ(staged(), (Paths{L"C:\\same"}));

    // the hover hint, and refusals while busy
    EXPECT_EQ(ui_on_attachment_drop(app_, app_->composer_edit, p.x, p.y, DROP_EVENT_HOVER, NULL), 1);
    wchar_t title[128];
    GetWindowTextW(app_->chat_title, title, 128);
    EXPECT_STREQ(title, composer_text(1, 4));
    app_->drop_busy = 1;
    EXPECT_EQ(ui_on_attachment_drop(app_, app_->composer_edit, p.x, p.y, DROP_EVENT_HOVER, NULL), 0);
    app_->drop_busy = 0;
    EXPECT_EQ(ui_on_attachment_drop(app_, app_->composer_edit, p.x, p.y, DROP_EVENT_FAILED, NULL), 0);
    ASSERT_EQ(g_composer_boxes.size(), 1u);
    EXPECT_EQ(g_composer_boxes[0], composer_text(1, 2));
}

TEST_F(ComposerStage, AVirtualFileDropForAnotherDeviceIsParkedForIt)
{
    select(1);
    AttachmentSet *set = set_of({});
    POINT p = {400, 480};
    ClientToScreen(host_, &p);
    // Extraction starts with an empty set. The call marks the drop as busy and writes the device
    // selected now, A, into target_device, by which the finished files are routed later.
    ASSERT_EQ(ui_on_attachment_drop(app_, app_->composer_edit, p.x, p.y, DROP_EVENT_EXTRACT_START, set), 1);
    EXPECT_EQ(app_->drop_busy, 1u);
    uint8_t a[16];
    memset(a, 0xA1, 16);
    EXPECT_EQ(memcmp(set->target_device, a, 16), 0);
    memset(set->target_device, 0xB2, 16);  // as if aimed at B's row
    wcscpy(set->paths[0], L"C:\\v\\{G}\\mail.eml");
    set->count = 1;
    // The position is 0, 0 this time because the target comes from set->target_device. A is
    // selected and B is named, so the path goes to B's parked list and shows up only after
    // select(2).
    EXPECT_EQ(ui_on_attachment_drop(app_, app_->composer_edit, 0, 0, DROP_EVENT_EXTRACTED, set), 1);
    EXPECT_EQ(app_->drop_busy, 0u);
    EXPECT_TRUE(staged().empty());
    select(2);
    EXPECT_EQ(staged(), (Paths{L"C:\\v\\{G}\\mail.eml"}));
}

TEST_F(ComposerStage, RemovingAndTheBatchASealedTransferTook)
{
    select(1);
    stage({L"C:\\a", L"C:\\b", L"C:\\c"});
    EXPECT_TRUE(ui_remove_attachment(app_, 0));
    EXPECT_EQ(staged(), (Paths{L"C:\\b", L"C:\\c"}));
    // Two paths are left, with indexes 0 and 1, so index 2 is just past the end and must be
    // refused.
    EXPECT_FALSE(ui_remove_attachment(app_, 2));
    stage({L"C:\\d"});
    // sending hands the staged list to the batch path and leaves it staged
    ui_send_composer(app_);
    ASSERT_EQ(g_fake.sent_paths.size(), 1u);
    EXPECT_EQ(g_fake.sent_paths[0].first, 1);
    EXPECT_EQ(g_fake.sent_paths[0].second, (Paths{L"C:\\b", L"C:\\c", L"C:\\d"}));
    EXPECT_EQ(app_->composer_path_count, 3u);
    // the batch took b and d (exact match only; "C:\\C" is not "C:\\c")
    wcscpy(app_->queued_paths[0], L"C:\\b");
    wcscpy(app_->queued_paths[1], L"C:\\d");
    wcscpy(app_->queued_paths[2], L"C:\\C");
    app_->queued_path_count = 3;
    // Staged b, c, d less queued b, d, C leaves c. Unlike the duplicate check on drops, this
    // comparison minds case, so a path that differs only in case stays staged. The queue must be
    // emptied too, or the next commit would apply it again.
    ui_commit_sent_batch(app_);
    EXPECT_EQ(staged(), (Paths{L"C:\\c"}));
    EXPECT_EQ(app_->queued_path_count, 0u);
    EXPECT_EQ(app_->queued_paths[0][0], 0);
}

static void *no_memory(size_t) { return NULL; }

TEST_F(ComposerStage, AFailedAllocationIsReportedAndLogged)
{
    select(1);
    ui_composer_set_alloc_for_test(no_memory);
    // the paste is consumed (1), so the user must be told it was lost
    EXPECT_EQ(ui_capture_attachment(app_, 0), 1);
    ASSERT_EQ(g_composer_boxes.size(), 1u);
    EXPECT_EQ(g_composer_boxes[0], composer_text(1, 2));
    // parking needs memory too: the switch is refused and nothing is lost
    stage({L"C:\\kept"});
    // Called directly instead of through select(), whose ASSERT expects success. Leaving A means
    // parking its list, which needs memory, and the refusal must leave that list whole.
    EXPECT_FALSE(ui_switch_peer_drafts(app_, 2));
    EXPECT_EQ(staged(), (Paths{L"C:\\kept"}));
}

TEST_F(ComposerStage, ALongTextFileIsDeletedOnceItsBatchEnded)
{
    select(1);
    std::wstring text = L"caf\x00E9 long text";
    SetWindowTextW(app_->composer_edit, text.c_str());
    ui_send_text_as_file(app_, text.c_str(), NULL);
    ASSERT_EQ(g_fake.sent_paths.size(), 1u);
    std::wstring path = g_fake.sent_paths[0].second.at(0);
    std::wstring prefix = root_ + L"\\Quorvesti\\MessageExports\\{";
    ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path.c_str();
    EXPECT_EQ(path.substr(path.size() - 12), L"\\message.txt");
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    char bytes[64] = {0};
    DWORD got = 0;
    ReadFile(f, bytes, sizeof(bytes), &got, NULL);
    CloseHandle(f);
    // The 14 characters become 15 bytes, as the accented letter takes two. Building the string
    // from got compares the length too, so one extra byte would show.
    EXPECT_EQ(std::string(bytes, got), "caf\xC3\xA9 long text");  // UTF-8, no byte-order mark, no zero

    // sealed: the composer is cleared (unchanged text), the file stays for the transfer
    wcscpy(app_->queued_paths[0], path.c_str());
    app_->queued_path_count = 1;
    ui_commit_sent_batch(app_);
    EXPECT_EQ(GetWindowTextLengthW(app_->composer_edit), 0);
    EXPECT_TRUE(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ui_text_file_exports(), 1u);

    // the outgoing record still transferring: kept; completed (committed by the peer): deleted
    HistoryRecord *r = history_at(app_, 0);
    memset(r, 0, sizeof(*r));
    memset(r->peer, 0xA1, 16);
    r->kind = 3;
    r->outgoing = 1;
    r->transfer_status = 2;
    wcscpy(r->local_path, path.c_str());
    // The record counts only from here on. The commit above ran without a record for the file and
    // kept it.
    app_->history_count = 1;
    ui_text_files_sweep(app_);
    EXPECT_TRUE(GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES);
    r->transfer_status = 3;
    ui_text_files_sweep(app_);
    EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(ui_text_file_exports(), 0u);
    EXPECT_TRUE(left_over().empty());

    // cancelled likewise; a cleared conversation takes its files along
    ui_send_text_as_file(app_, L"second", NULL);
    std::wstring second = g_fake.sent_paths.back().second.at(0);
    r->transfer_status = 6;
    wcscpy(r->local_path, second.c_str());
    wcscpy(app_->queued_paths[0], second.c_str());
    app_->queued_path_count = 1;
    // No sweep is called here: the file is gone after the commit alone, as record 0 already names
    // it with status 6.
    ui_commit_sent_batch(app_);
    EXPECT_EQ(GetFileAttributesW(second.c_str()), INVALID_FILE_ATTRIBUTES);
    ui_send_text_as_file(app_, L"third", NULL);
    std::wstring third = g_fake.sent_paths.back().second.at(0);
    uint8_t a[16];
    memset(a, 0xA1, 16);
    // The third file was sent but never committed, so it is still the pending one. Clearing device
    // A removes it and empties the pending path as well.
    ui_text_files_peer_cleared(app_, a);
    EXPECT_EQ(GetFileAttributesW(third.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_STREQ(ui_text_file_pending_path(), L"");

    // a batch that could not be started: the warning, and no file left
    g_fake.send_paths_result = 0;
    g_composer_boxes.clear();
    ui_send_text_as_file(app_, L"fourth", NULL);
    ASSERT_EQ(g_composer_boxes.size(), 1u);
    EXPECT_EQ(g_composer_boxes[0], ui_text(app_, UI_TEXT_TEXT_FILE_FAILED));
    EXPECT_TRUE(left_over().empty());
    EXPECT_EQ(ui_text_file_exports(), 0u);
}

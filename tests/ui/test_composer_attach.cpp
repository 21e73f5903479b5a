// The composer's attachments without a user: names, image checks, the tracked temporary files,
// virtual-file extraction and the drop layer through its IDropTarget (the seam for what a real
// drag delivers), staging per device, and long texts sent as files.
#include <windows.h>
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_state.h"
#include "app/peer_record.h"
#include "tests/ui/composer_fixture.h"
#include "tests/ui/fake_data_object.h"
#include "tests/ui/views_fakes.h"
#include "ui/attachment_drop.h"
#include "ui/composer.h"
#include "ui/composer_attach.h"
#include "ui/window_deps.h"

// The tests climb from pure checks (texts, names, image headers) to batches saved as tracked
// temporary files, then to virtual-file extraction called directly, and last to whole drops. In
// the drop tests, drop() plays OLE's calls against a registered window, and record_drop writes
// what the layer reports into the shared g_drop, which must be reset before each new scenario.
// Extraction results arrive later, so wait_for and jobs_drain pump messages until they show up. A
// source held by a gate must be released before its job can drain.
TEST(ComposerText, LanguagesAndFallbacks)
{
    EXPECT_STREQ(composer_text(1, 2), L"Could not add the image or files. Check file access and image size.");
    EXPECT_STREQ(composer_text(9, 3), L"Drag to select an area \x00B7 Esc to cancel");
    // The first argument picks the text and the second the language; language 6 gives the same
    // string as language 0.
    EXPECT_STREQ(composer_text(4, 6), composer_text(4, 0));
    EXPECT_STREQ(composer_text(0, 1), L"\x7C98\x8D34\x9644\x4EF6");
}

// The table pins how device names are matched: the stem ends at the first full stop, so
// "nul.tar.gz" is compared as "nul", and spaces before that stop do not hide "CON .txt". COM and
// LPT count with a single digit, 0 and the superscript one included, so "COM10" passes.
// Separators, colons, wildcards, control characters and a trailing full stop or space are refused
// wherever they make the name more than a plain leaf.
TEST(DropNames, SafeLeafNames)
{
    struct Case {
        const wchar_t *name;
        bool safe;
    } cases[] = {
        {L"report.txt", true},     {L"a", true},           {L"..", false},        {L".", false},
        {L"", false},              {L"a.", false},         {L"a ", false},        {L"a:b", false},
        {L"..\\up.txt", false},    {L"dir/x", false},      {L"x\x0001", false},   {L"q?.txt", false},
        {L"CON", false},           {L"con.txt", false},    {L"CON .txt", false},  {L"Aux", false},
        {L"CLOCK$.log", false},    {L"LPT1", false},       {L"com9.txt", false},  {L"COM\x00B9", false},
        {L"LPT0.x", false},        {L"COM10", true},       {L"CONSOLE", true},    {L"LPTX.txt", true},
        {L"nul.tar.gz", false},    {L"NULLIFY", true},     {L"\x65E5\x672C.txt", true},
    };
    for (const Case &c : cases) {
        // Each wide unit is cut down to one char, so the Japanese name prints as stray bytes; the
        // check itself uses the wide name.
        std::string shown(c.name, c.name + wcslen(c.name));  // ASCII view for the message
        EXPECT_EQ(drop_is_safe_file_name(c.name), c.safe) << shown;
    }
    // 259 units plus the terminating zero fill a buffer of MAX_PATH (260), so 259 is the longest
    // name accepted.
    std::wstring long_name(259, L'x'), too_long(260, L'x');
    EXPECT_TRUE(drop_is_safe_file_name(long_name.c_str()));
    EXPECT_FALSE(drop_is_safe_file_name(too_long.c_str()));
    // a stem over 15 units is not compared
    EXPECT_TRUE(drop_is_safe_file_name(L"CON            x.txt"));
}

// Builds a packed DIB whose length follows from its own header fields, so that a case fails for
// the one field it bends. The 24-bit 3 x 2 case has a stride of (72 + 31) / 32 * 4 = 12 bytes, two
// rows and no palette: 40 + 24 = 64 bytes. A negative extra then cuts bytes off the end, and -1
// leaves 63.
static std::string dib(uint32_t header, int32_t width, int32_t height, uint16_t planes, uint16_t bits,
                       uint32_t compression, uint32_t used, int64_t extra = 0)
{
    // A colour count of zero means the full palette for depths up to 8 bits: 256 entries, or 1024
    // bytes, at 8 bits.
    uint32_t colours = used != 0 ? used : (bits <= 8 ? 1u << bits : 0);
    // Rows are padded to 32 bits: 5 pixels at 8 bits are 40 bits, which round up to 64 bits, a
    // stride of 8 bytes.
    uint64_t stride = (((uint64_t)bits * (uint64_t)(width > 0 ? width : 1) + 31) / 32) * 4;
    // A negative height marks a top-down image. It is widened before the sign change, because the
    // lowest int32_t has no positive counterpart in 32 bits.
    uint64_t rows = height < 0 ? -(int64_t)height : height;
    // Three 4-byte masks follow the header just for a 40-byte header with compression 3; larger
    // headers hold the masks themselves. The 16-bit 4 x 4 case takes 40 + 12 + 32 = 84 bytes, and
    // an extra of -12 leaves exactly the length it would have without masks.
    int64_t size = header + 4 * colours + (header == 40 && compression == 3 ? 12 : 0) + stride * rows + extra;
    std::string block((size_t)(size < header ? header : size), '\0');
    uint8_t *p = (uint8_t *)&block[0];
    memcpy(p, &header, 4);
    memcpy(p + 4, &width, 4);
    memcpy(p + 8, &height, 4);
    memcpy(p + 12, &planes, 2);
    memcpy(p + 14, &bits, 2);
    memcpy(p + 16, &compression, 4);
    memcpy(p + 32, &used, 4);
    return block;
}

// Most refusals come with a block long enough for what the header claims, so the rule under test
// decides and not the length: 257 colours get 257 palette entries and still fail, as 8 bits can
// address 256. The cases with a negative extra test the length alone. 10000 x 6401 keeps both
// sides under 16384 but makes 64,010,000 pixels.
TEST(ComposerImages, PackedDibRules)
{
    struct Case {
        const char *what;
        std::string block;
        bool ok;
    } cases[] = {
        {"24-bit", dib(40, 3, 2, 1, 24, 0, 0), true},
        {"top-down 32-bit", dib(40, 3, -2, 1, 32, 0, 0), true},
        {"8-bit palette", dib(40, 5, 5, 1, 8, 0, 0), true},
        {"V5 header", dib(124, 2, 2, 1, 32, 0, 0), true},
        {"bitfields 16 with masks", dib(40, 4, 4, 1, 16, 3, 0), true},
        {"core header", dib(12, 2, 2, 1, 24, 0, 0), false},
        {"two planes", dib(40, 2, 2, 2, 24, 0, 0), false},
        {"bitfields at 24", dib(40, 2, 2, 1, 24, 3, 0), false},
        {"bitfields masks missing", dib(40, 4, 4, 1, 16, 3, 0, -12), false},
        {"pixels cut short", dib(40, 3, 2, 1, 24, 0, 0, -1), false},
        {"width 16385", dib(40, 16385, 1, 1, 1, 0, 0), false},
        {"10000 x 6401", dib(40, 10000, 6401, 1, 1, 0, 0), false},
        {"zero height", dib(40, 2, 0, 1, 24, 0, 0), false},
        {"RLE8", dib(40, 2, 2, 1, 8, 1, 0), false},
        {"257 colours", dib(40, 2, 2, 1, 8, 0, 257), false},
        {"4-bit with 17 colours", dib(40, 2, 2, 1, 4, 0, 17), false},
        {"bit count 2", dib(40, 2, 2, 1, 2, 0, 0), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(composer_dib_acceptable((const uint8_t *)c.block.data(), c.block.size()) == 1, c.ok) << c.what;
    EXPECT_EQ(composer_dib_acceptable(NULL, 40), 0);
    // 16384 x 3906 is 63,995,904 pixels; one more row makes 64,012,288.
    EXPECT_TRUE(composer_image_size_ok(16384, 3906));
    EXPECT_FALSE(composer_image_size_ok(16384, 3907));  // 64,000,000 pixels at most
}

// Without a backslash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string comes
// back.
static std::wstring file_name(const std::wstring &path) { return path.substr(path.find_last_of(L'\\') + 1); }
// True for folders as well as files, which the folder check after clearing a batch relies on.
static bool exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

using ComposerFiles = ComposerWindow;

// Follows the life of a temporary image: refused input, saving, tracking, then the two ways off
// the list, deleting and forgetting. The steps build on each other, as the second batch is still
// tracked when the first is cleared.
TEST_F(ComposerFiles, PngBytesBitmapsAndTheTrackedList)
{
    AttachmentSet set;
    static const uint8_t png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 1, 2, 3};
    // Seven bytes is one short of the PNG signature, so the length must be checked before the
    // bytes are compared.
    EXPECT_EQ(composer_attach_png_bytes(png, 7, &set), -1);
    EXPECT_EQ(set.count, 0u);
    // Differs from the signature in its eighth byte alone, 0x0B in place of 0x0A.
    static const uint8_t not_png[11] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0B};
    EXPECT_EQ(composer_attach_png_bytes(not_png, sizeof(not_png), &set), -1);
    // The three bytes after the signature are no valid chunk, yet the data is taken: the signature
    // is what gets checked, not the image.
    ASSERT_EQ(composer_attach_png_bytes(png, sizeof(png), &set), 1);
    ASSERT_EQ(set.count, 1u);
    EXPECT_EQ(set.temporary, 1u);
    std::wstring first = set.paths[0];
    // "<local>\Quorvesti\ComposerImages\{GUID}\Image-GUID.png"
    std::wstring prefix = root_ + L"\\Quorvesti\\ComposerImages\\{";
    ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first.c_str();
    // A GUID in text form is 36 characters without braces. The prefix already ends in the opening
    // brace, so this cuts out the bare GUID, which names both folder and file.
    std::wstring guid = first.substr(prefix.size(), 36);
    EXPECT_EQ(file_name(first), L"Image-" + guid + L".png");
    EXPECT_EQ(first[prefix.size() + 36], L'}');
    EXPECT_TRUE(composer_temp_is_tracked(first.c_str()));

    // two images get two folders
    AttachmentSet second;
    ASSERT_EQ(composer_attach_png_bytes(png, sizeof(png), &second), 1);
    // 37 characters past the prefix cover the GUID and its closing brace, so this compares the
    // folders and not the file names.
    EXPECT_NE(std::wstring(second.paths[0]).substr(0, prefix.size() + 37), first.substr(0, prefix.size() + 37));

    // clearing a temporary batch deletes its file and folder; forgetting keeps the file but
    // tells the callback
    static std::vector<std::wstring> removed;
    // The list is static so that the lambda can use it without a capture; one with a capture would
    // not convert to a plain function pointer.
    removed.clear();
    composer_set_temp_removed_callback([](const wchar_t *p) { removed.push_back(p); });
    composer_attachments_clear(&set);
    EXPECT_FALSE(exists(first));
    EXPECT_FALSE(exists(first.substr(0, first.find_last_of(L'\\'))));
    std::wstring kept = second.paths[0];
    composer_temp_forget(kept.c_str());
    EXPECT_TRUE(exists(kept));
    EXPECT_FALSE(composer_temp_is_tracked(kept.c_str()));
    // One call came from clearing the first batch and one from forgetting the second, in that
    // order.
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[1], kept);
    // an untracked path (a file the user chose, or this one now) is never deleted
    std::wstring own = make_file(L"own.txt", "mine");
    composer_temp_delete(own.c_str());
    composer_temp_delete(kept.c_str());
    EXPECT_TRUE(exists(own));
    EXPECT_TRUE(exists(kept));
    // The callback is global state and would otherwise still run in later tests.
    composer_set_temp_removed_callback(NULL);

    // bitmaps past the limits are refused before anything is written
    HBITMAP wide = CreateBitmap(16385, 1, 1, 1, NULL);
    // Both sides are within 16384, so it is the pixel count, 64,010,000, that refuses this one.
    HBITMAP many = CreateBitmap(10000, 6401, 1, 1, NULL);
    ASSERT_TRUE(wide != NULL && many != NULL);
    EXPECT_EQ(composer_attach_hbitmap(wide, &set), -1);
    EXPECT_EQ(composer_attach_hbitmap(many, &set), -1);
    DeleteObject(wide);
    DeleteObject(many);
    // a small one becomes one tracked PNG
    HDC screen = GetDC(NULL);
    // The bitmap is made against the screen DC to get the screen's colour format; a fresh memory
    // DC would yield a monochrome one.
    HBITMAP small = CreateCompatibleBitmap(screen, 3, 2);
    ReleaseDC(NULL, screen);
    ASSERT_EQ(composer_attach_hbitmap(small, &set), 1);
    DeleteObject(small);
    HANDLE f = CreateFileW(set.paths[0], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    uint8_t head[8] = {0};
    DWORD got = 0;
    ReadFile(f, head, 8, &got, NULL);
    CloseHandle(f);
    // The saved file is read back from disk and must start with the same eight signature bytes as
    // the array above.
    EXPECT_EQ(memcmp(head, png, 8), 0);
    composer_temp_remove_all();
    EXPECT_FALSE(exists(set.paths[0]));
}

// Virtual files through the extraction itself.
TEST_F(ComposerFiles, VirtualFileExtractionRefusesUnsafeDropsWhole)
{
    struct Case {
        const char *what;
        std::vector<FakeVirtualFile> files;
        // Overrides the number of descriptors the source reports; 0 leaves the true number. The
        // case with 2 claims one more than the block holds.
        uint32_t claimed;
        int result;
    };
    auto file = [](const wchar_t *name, const char *bytes, bool stream = true) {
        FakeVirtualFile f;
        f.name = name;
        f.bytes = bytes;
        f.as_stream = stream;
        return f;
    };
    FakeVirtualFile folder = file(L"sub", "");
    folder.attributes = FILE_ATTRIBUTE_DIRECTORY;
    FakeVirtualFile longer = file(L"long.bin", "0123456789");
    // Declares 4 bytes but delivers 10. Its case puts a good file first, so the refusal must also
    // remove what was already written.
    longer.declared = 4;
    FakeVirtualFile unsized = file(L"unsized.bin", "abcdef", false);
    // A missing size is no reason to refuse; this file is part of the case that succeeds.
    unsized.declare_size = false;
    FakeVirtualFile big = file(L"big.bin", "x");
    // One byte over 2 GiB (0x80000000), while the content is a single byte, so the test needs no
    // large data.
    big.declared = 0x80000001ull;
    std::vector<FakeVirtualFile> sixty_five;
    for (int i = 0; i < 65; ++i) sixty_five.push_back(file((L"f" + std::to_wstring(i)).c_str(), "x"));
    Case cases[] = {
        {"stream and memory block", {file(L"a.txt", "alpha"), file(L"b.txt", "beta", false), unsized}, 0, 1},
        {"reserved name", {file(L"a.txt", "alpha"), file(L"CON.txt", "c")}, 0, -1},
        {"LPT with a digit", {file(L"LPT1", "c")}, 0, -1},
        {"escape by dots", {file(L"..\\..\\evil.txt", "c")}, 0, -1},
        {"full stop at the end", {file(L"a.", "c")}, 0, -1},
        {"colon", {file(L"a:stream", "c")}, 0, -1},
        {"drive path", {file(L"C:\\evil.txt", "c")}, 0, -1},
        {"folder descriptor", {folder}, 0, -1},
        {"names differing in case", {file(L"Same.txt", "1"), file(L"same.TXT", "2")}, 0, -1},
        {"65 descriptors", sixty_five, 0, -1},
        {"count past the block", {file(L"a.txt", "alpha")}, 2, -1},
        {"stream longer than declared", {file(L"ok.txt", "fine"), longer}, 0, -1},
        {"declared over 2 GiB", {big}, 0, -1},
    };
    for (Case &c : cases) {
        FakeDataObject *data = new FakeDataObject();
        data->files = c.files;
        data->descriptor_count_override = c.claimed;
        AttachmentSet set;
        memset(&set, 0, sizeof(set));
        // Called directly with no cancel event, so the result is known on return and no messages
        // need pumping.
        int result = drop_extract_virtual_files(data, NULL, &set);
        EXPECT_EQ(result, c.result) << c.what;
        if (result == 1) {
            ASSERT_EQ(set.count, c.files.size()) << c.what;
            EXPECT_EQ(set.temporary, 1u);
            for (uint32_t i = 0; i < set.count; ++i) {
                EXPECT_EQ(file_name(set.paths[i]), c.files[i].name) << c.what;
                HANDLE f = CreateFileW(set.paths[i], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
                char buffer[64] = {0};
                DWORD got = 0;
                ReadFile(f, buffer, sizeof(buffer), &got, NULL);
                CloseHandle(f);
                EXPECT_EQ(std::string(buffer, got), c.files[i].bytes) << c.what;
            }
            // Removing the accepted files lets the check for leftovers below serve both outcomes.
            composer_attachments_delete_files(&set);
        } else {
            // A refused drop hands over nothing, not even the files that were fine before the bad
            // one.
            EXPECT_EQ(set.count, 0u) << c.what;
        }
        EXPECT_TRUE(left_over().empty()) << c.what << ": " << (left_over().empty() ? "" : "left " ) ;
        data->Release();
    }
    // an already cancelled extraction writes nothing
    HANDLE cancel = CreateEventW(NULL, TRUE, TRUE, NULL);
    FakeDataObject *data = new FakeDataObject();
    data->files = {file(L"a.txt", "alpha")};
    AttachmentSet set;
    EXPECT_EQ(drop_extract_virtual_files(data, cancel, &set), -1);
    EXPECT_TRUE(left_over().empty());
    data->Release();
    CloseHandle(cancel);
}

// The drop layer through its IDropTarget, as OLE calls it for a real drag.
struct DropLog {
    std::vector<int> events;
    // What record_drop returns to the drop layer: 1 accepts, 0 refuses. A test can change it
    // between the drag and the delivery.
    int answer = 1;
    AttachmentSet taken;
};
static DropLog g_drop;

// Stands in for the window that owns the drop. It logs each event and copies the set when it
// accepts files, so a later delivery overwrites the earlier copy. Events that merely inform (left,
// failed, extraction ended) get 0 whatever the answer is.
static int record_drop(void *, HWND, int, int, int event, AttachmentSet *set)
{
    g_drop.events.push_back(event);
    if ((event == DROP_EVENT_FILES || event == DROP_EVENT_EXTRACTED) && set != NULL && g_drop.answer) g_drop.taken = *set;
    return event == DROP_EVENT_LEFT || event == DROP_EVENT_FAILED || event == DROP_EVENT_EXTRACT_ENDED ? 0 : g_drop.answer;
}

class ComposerDrop : public ComposerWindow {
protected:
    void SetUp() override
    {
        ComposerWindow::SetUp();
        // g_drop outlives each test, so events and the answer from the one before must be wiped
        // before a target can report.
        g_drop = DropLog();
        target_window_ = child(L"STATIC", 0, WS_CHILD | WS_VISIBLE, 10, 10, 100, 100);
        ASSERT_EQ(drop_register_target(target_window_, record_drop, app_), 1);
        EXPECT_EQ(drop_register_target(target_window_, record_drop, app_), 0);  // once per window
    }
    void TearDown() override
    {
        // The limit is global to the drop layer; the short one set by a test must not reach the
        // next.
        drop_set_time_limit_for_test(0);
        ComposerWindow::TearDown();
    }
    // Returns the effect the source of a drag would see. DROPEFFECT_NONE can mean a refusal on
    // entry, where Drop is not called at all, or a refusal by Drop itself; the event log tells the
    // two apart.
    DWORD drop(IDataObject *data)
    {
        IDropTarget *target = drop_target_of(target_window_);
        POINTL point = {20, 20};
        DWORD effect = DROPEFFECT_COPY | DROPEFFECT_MOVE;
        target->DragEnter(data, MK_LBUTTON, point, &effect);
        if (effect == DROPEFFECT_NONE) return effect;
        // The effect is both input and output: it goes in as what the source allows and comes back
        // as the choice, so it is set again before each call.
        effect = DROPEFFECT_COPY;
        target->DragOver(MK_LBUTTON, point, &effect);
        effect = DROPEFFECT_COPY;
        target->Drop(data, MK_LBUTTON, point, &effect);
        return effect;
    }
    // Looks through the whole log, so an event recorded before the call counts too and returns at
    // once. It cannot count repeats. The unsigned subtraction stays right when GetTickCount wraps.
    bool wait_for(int event, DWORD ms)
    {
        DWORD start = GetTickCount();
        while (GetTickCount() - start < ms) {
            for (int e : g_drop.events)
                if (e == event) return true;
            pump(20);
        }
        return false;
    }
    // A job can still be live after its last event has been logged, so tests drain before they
    // look for leftover files.
    bool jobs_drain(DWORD ms)
    {
        DWORD start = GetTickCount();
        while (drop_live_jobs() != 0 && GetTickCount() - start < ms) pump(20);
        return drop_live_jobs() == 0;
    }
    HWND target_window_ = nullptr;
};

static FakeVirtualFile vfile(const wchar_t *name, const char *bytes)
{
    FakeVirtualFile f;
    f.name = name;
    f.bytes = bytes;
    return f;
}

TEST_F(ComposerDrop, FilesAndFoldersAreReadAtOnceAndJunctionsOrMissingOnesRefused)
{
    std::wstring a = make_file(L"a.txt", "a"), folder = root_ + L"\\folder";
    CreateDirectoryW(folder.c_str(), NULL);
    FakeDataObject *data = new FakeDataObject();
    data->hdrop = {a, folder};
    data->files = {vfile(L"virtual.txt", "v")};  // both offered: read as ordinary files
    EXPECT_EQ(drop(data), (DWORD)DROPEFFECT_COPY);
    ASSERT_EQ(g_drop.taken.count, 2u);
    // Dropped files belong to the user: with the flag at 0 they are not treated as temporary files
    // to delete.
    EXPECT_EQ(g_drop.taken.temporary, 0u);
    EXPECT_EQ(std::wstring(g_drop.taken.paths[1]), folder);
    // Three 0 events from the drag come first, then 1 for the files and 2 for the end of the drag.
    EXPECT_EQ(g_drop.events, (std::vector<int>{0, 0, 0, 1, 2}));
    data->Release();

    g_drop = DropLog();
    data = new FakeDataObject();
    data->hdrop = {a, root_ + L"\\gone.txt"};
    EXPECT_EQ(drop(data), (DWORD)DROPEFFECT_NONE);
    // One missing path refuses the whole drop, including the file that exists. The drag was
    // accepted on entry, so the log shows 3, the failure, in place of 1.
    EXPECT_EQ(g_drop.events, (std::vector<int>{0, 0, 0, 3, 2}));
    data->Release();

    // text is refused by a window that takes no text
    g_drop = DropLog();
    data = new FakeDataObject();
    data->text = L"words";
    EXPECT_EQ(drop(data), (DWORD)DROPEFFECT_NONE);
    // An empty log shows the refusal happened on entry, before the owner was asked.
    EXPECT_TRUE(g_drop.events.empty());
    data->Release();
}

TEST_F(ComposerDrop, VirtualFilesAreExtractedTrackedAndHandedOver)
{
    FakeDataObject *data = new FakeDataObject();
    data->files = {vfile(L"one.txt", "first"), vfile(L"two.txt", "second")};
    // Drop answers COPY before the files exist; the files come with the EXTRACTED event once
    // messages are pumped.
    EXPECT_EQ(drop(data), (DWORD)DROPEFFECT_COPY);
    ASSERT_TRUE(wait_for(DROP_EVENT_EXTRACTED, 20000));
    ASSERT_EQ(g_drop.taken.count, 2u);
    EXPECT_TRUE(exists(g_drop.taken.paths[0]));
    EXPECT_TRUE(composer_temp_is_tracked(g_drop.taken.paths[1]));
    EXPECT_TRUE(jobs_drain(5000));
    data->Release();
    // taken files stay until the composer lets them go
    EXPECT_TRUE(exists(g_drop.taken.paths[1]));
    composer_temp_delete(g_drop.taken.paths[0]);
    composer_temp_delete(g_drop.taken.paths[1]);
    EXPECT_TRUE(left_over().empty());

    // refused by the owner: deleted, and events 6 and 3 follow
    g_drop = DropLog();
    data = new FakeDataObject();
    data->files = {vfile(L"one.txt", "first")};
    g_drop.answer = 1;
    EXPECT_EQ(drop(data), (DWORD)DROPEFFECT_COPY);
    // The owner accepted during the drag and now refuses the delivery; the change is made before
    // wait_for pumps any messages.
    g_drop.answer = 0;
    ASSERT_TRUE(wait_for(DROP_EVENT_FAILED, 20000));
    EXPECT_TRUE(jobs_drain(5000));
    EXPECT_TRUE(left_over().empty());
    data->Release();
}

TEST_F(ComposerDrop, TheTimeLimitAndClosingTheWindowCleanUp)
{
    drop_set_time_limit_for_test(300);
    FakeDataObject *data = new FakeDataObject();
    data->free_threaded = true;  // the worker blocks inside the source, the window goes on
    // Manual reset and closed: the source blocks until release_gate, far past the 300 ms limit.
    data->gate = CreateEventW(NULL, TRUE, FALSE, NULL);
    data->files = {vfile(L"slow.txt", "late")};
    EXPECT_EQ(drop(data), (DWORD)DROPEFFECT_COPY);
    // a second drop on the same window while the first runs is refused
    FakeDataObject *other = new FakeDataObject();
    other->files = {vfile(L"x.txt", "x")};
    IDropTarget *target = drop_target_of(target_window_);
    POINTL point = {20, 20};
    DWORD effect = DROPEFFECT_COPY;
    target->DragEnter(other, MK_LBUTTON, point, &effect);
    EXPECT_EQ(effect, (DWORD)DROPEFFECT_NONE);
    target->DragLeave();
    other->Release();

    ASSERT_TRUE(wait_for(DROP_EVENT_FAILED, 10000));
    // Just the last two events matter here; the drag and the refused second source may have logged
    // others before them.
    std::vector<int> tail(g_drop.events.end() - 2, g_drop.events.end());
    EXPECT_EQ(tail, (std::vector<int>{6, 3}));
    data->release_gate();  // the worker finds itself cancelled and its last release cleans up
    EXPECT_TRUE(jobs_drain(10000));
    EXPECT_TRUE(left_over().empty());
    data->Release();

    // closing the window during an extraction
    drop_set_time_limit_for_test(0);
    g_drop = DropLog();
    data = new FakeDataObject();
    data->free_threaded = true;
    data->gate = CreateEventW(NULL, TRUE, FALSE, NULL);
    data->files = {vfile(L"a.txt", "a"), vfile(L"b.txt", "b")};
    EXPECT_EQ(drop(data), (DWORD)DROPEFFECT_COPY);
    // Waits until the worker has asked for contents, so the window is destroyed in the middle of
    // the extraction and not before it starts.
    DWORD start = GetTickCount();
    while (data->contents_asked == 0 && GetTickCount() - start < 10000) pump(10);
    DestroyWindow(target_window_);
    target_window_ = nullptr;
    data->release_gate();
    EXPECT_TRUE(jobs_drain(10000));
    EXPECT_TRUE(left_over().empty());
    data->Release();
}

// Four gated jobs on four windows fill the limit, which is shared by all windows, so a fifth
// window with no job of its own is still refused.
TEST_F(ComposerDrop, AFifthJobAnywhereIsRefused)
{
    std::vector<HWND> windows;
    std::vector<FakeDataObject *> sources;
    for (int i = 0; i < 5; ++i) {
        // The first round uses the fixture's window, already registered in SetUp; a second
        // registration would return 0.
        HWND w = i == 0 ? target_window_ : child(L"STATIC", 0, WS_CHILD | WS_VISIBLE, 120 + 20 * i, 10, 10, 10);
        if (i > 0) {
            ASSERT_EQ(drop_register_target(w, record_drop, app_), 1);
        }
        windows.push_back(w);
        FakeDataObject *d = new FakeDataObject();
        d->free_threaded = true;
        // Each source stays blocked, so no earlier job can end and free a place before the fifth
        // drop.
        d->gate = CreateEventW(NULL, TRUE, FALSE, NULL);
        d->files = {vfile(L"w.txt", "w")};
        sources.push_back(d);
        // drop() works on target_window_, so each window is swapped in for one call and the
        // fixture's own put back.
        HWND keep = target_window_;
        target_window_ = w;
        DWORD effect = drop(d);
        target_window_ = keep;
        EXPECT_EQ(effect, i < 4 ? (DWORD)DROPEFFECT_COPY : (DWORD)DROPEFFECT_NONE) << i;
    }
    EXPECT_EQ(g_drop.events.back(), DROP_EVENT_LEFT);
    // The fifth source passed the entry check and failed in Drop, since a refusal on entry ends
    // drop() without these two events.
    EXPECT_EQ(g_drop.events[g_drop.events.size() - 2], DROP_EVENT_FAILED);
    for (FakeDataObject *d : sources) d->release_gate();
    // These waits give the workers time but prove no number, as one logged event satisfies all
    // four; the count comes below.
    for (int e = 0; e < 4; ++e) wait_for(DROP_EVENT_EXTRACTED, 100);
    DWORD start = GetTickCount();
    size_t handed = 0;
    while (GetTickCount() - start < 20000 && drop_live_jobs() != 0) pump(20);
    for (int e : g_drop.events) handed += e == DROP_EVENT_EXTRACTED;
    EXPECT_EQ(handed, 4u);
    // g_drop.taken keeps the last delivery alone, so the files of all four are removed through the
    // tracked list.
    composer_temp_remove_all();
    EXPECT_TRUE(left_over().empty());
    for (FakeDataObject *d : sources) d->Release();
}

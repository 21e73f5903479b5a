// The walk of chosen files and folders, its identity and reparse checks, revalidation after a
// change, and the sealed snapshot.
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "store/history_internal.h"
#include "store/outbox.h"
#include "tests/transfer/file_fake.h"
#include "tests/transfer/transfer_fixture.h"
#include "transfer/transfer_files.h"

// Builds real files and folders, prepares outgoing transfers from them and checks the record that
// results. The first tests call walk() and inspect the entries, or alter the sources and expect
// transfer_clone_outgoing to turn from 1 to 0; where the disk cannot easily be made to misbehave,
// hooks in a FileFake change what the system appears to report. The worker tests take the outcome
// with zero workers as the reference and hold other worker counts to it, so the worker count is
// shared state that has to be put back afterwards. The last test seals a prepared transfer,
// unseals it through an outbox item and compares the two.
int transfer_snapshot_seal(const OutgoingTransfer *transfer, const wchar_t *description, uint8_t **out,
                           uint32_t *out_length);

namespace {

// The length -1 makes the conversion include the terminator, so out can be read as a C string.
// Text that needs more than 4096 bytes with its terminator makes the call return 0, and the result
// is then an empty string.
std::string utf8(const std::wstring &w)
{
    char out[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out, sizeof(out), nullptr, nullptr);
    return n > 0 ? std::string(out) : std::string();
}

// The helpers change the disk and expected_ together, so the set is the independent answer a
// finished walk is compared with. An item created without them must be inserted by hand, as
// single.dat is.
class Walk : public TransferFixture {
protected:
    // Tree/ with empty folders, 150 files, Unicode names and a deep file; beside it one file.
    void make_tree()
    {
        root_ = files_.file(L"Tree");
        CreateDirectoryW(root_.c_str(), nullptr);
        // Assignment drops whatever an earlier call left, and the top folder counts as an entry of
        // its own.
        expected_ = {"Tree"};
        add_dir(L"empty");
        add_dir(L"outer");
        // CreateDirectoryW makes one level at a time, so outer has to exist before this call.
        add_dir(L"outer\\inner-empty");
        add_dir(L"many");
        for (int i = 0; i < 150; ++i) {
            wchar_t name[32];
            wsprintfW(name, L"many\\f%03d.bin", i);
            // Sizes run from 0 bytes at i = 0 to 999 at i = 27, then wrap: i = 28 gives 1036 %
            // 1000 = 36. The fill letter returns to 'a' every 26 files.
            add_file(name, std::string((size_t)(i * 37) % 1000, (char)('a' + i % 26)));
        }
        add_dir(L"\x5199\x771F");                                       // 写真
        add_file(L"\x5199\x771F\\\x0444\x043E\x0442\x043E.txt", "photo");  // фото.txt
        // The name starts with a surrogate pair, two UTF-16 units that have to come out as one
        // four-byte UTF-8 character in the manifest path.
        add_file(L"\xD83D\xDE00 smile.dat", std::string(70000, 'x'));  // over one hash block
        add_dir(L"d1");
        add_dir(L"d1\\d2");
        // An empty file, so its digest is a known constant that the manifest test can spell out.
        add_file(L"d1\\d2\\deep.txt", "");
        single_ = files_.file(L"single.dat");
        write_file(single_, "one file beside the tree");
        // A chosen file outside the tree is listed under its bare name, with no folder in front.
        expected_.insert("single.dat");
    }
    void add_dir(const std::wstring &rel)
    {
        ASSERT_TRUE(CreateDirectoryW((root_ + L"\\" + rel).c_str(), nullptr));
        expected_.insert(manifest_of(rel));
    }
    void add_file(const std::wstring &rel, const std::string &content)
    {
        write_file(root_ + L"\\" + rel, content);
        expected_.insert(manifest_of(rel));
    }
    // Gives the path a walk should list for an item under root_: outer\inner-empty becomes
    // Tree/outer/inner-empty.
    static std::string manifest_of(const std::wstring &rel)
    {
        std::string s = "Tree/" + utf8(rel);
        // Replacing single bytes cannot damage a Unicode name, because every byte of a multi-byte
        // UTF-8 character is 0x80 or higher and so never equals a backslash.
        for (char &c : s)
            if (c == '\\') c = '/';
        return s;
    }
    std::wstring root_, single_;
    std::set<std::string> expected_;
};

// One pass over the entries collects paths and sums sizes while checking each entry; the
// comparisons after it then cover the walk as a whole. Order matters in that pass, because seen
// holds just the entries that came earlier.
TEST_F(Walk, ManifestListsExactlyTheTreeParentsFirstWithDigestsAndTotals)
{
    make_tree();
    OutgoingTransfer *t = walk({root_, single_});
    ASSERT_NE(t, nullptr) << log();
    std::set<std::string> seen;
    uint64_t total = 0;
    for (uint32_t i = 0; i < t->entry_count; ++i) {
        const OutgoingEntry &e = t->entries[i];
        std::string path = e.manifest_path;
        EXPECT_TRUE(seen.insert(path).second) << "twice: " << path;
        // Everything before the last slash is the parent: Tree/d1/d2/deep.txt needs Tree/d1/d2 in
        // seen already. A top-level name has no slash and so no parent to look for.
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            EXPECT_TRUE(seen.count(path.substr(0, slash))) << path << " came before its folder";
        }
        TransferChar16 local[1024];
        // Runs the relative-path validation on the path as it was recorded, so the walk may not
        // list a name that this check turns down.
        EXPECT_EQ(path_validate_relative(e.manifest_path, local, 1024), 1) << path;
        if (e.is_directory) {
            // A folder carries neither size nor digest, so total is summed over files alone.
            EXPECT_EQ(e.size, 0u);
            EXPECT_EQ(e.sha256[0], '\0');
        } else {
            EXPECT_EQ(transfer_is_hex64(e.sha256), 1) << path;
            total += e.size;
        }
        // The two halves are joined with OR, so this fails only when both are zero, which would
        // mean that no identity was recorded.
        EXPECT_NE(e.file_index_low | e.file_index_high, 0u) << path;
    }
    EXPECT_EQ(seen, expected_);
    // The set hides repeats, so the entry count is compared separately.
    EXPECT_EQ(t->entry_count, expected_.size());
    // First and last entry show that the chosen paths are walked in the order given: all of Tree,
    // then the single file.
    EXPECT_EQ(std::string(t->entries[0].manifest_path), "Tree");
    EXPECT_EQ(std::string(t->entries[t->entry_count - 1].manifest_path), "single.dat");
    EXPECT_EQ(t->total_bytes, total);
    // digests of known contents
    for (uint32_t i = 0; i < t->entry_count; ++i) {
        std::string path = t->entries[i].manifest_path;
        if (path == "Tree/d1/d2/deep.txt") {
            // The SHA-256 digest of zero bytes of input.
            EXPECT_STREQ(t->entries[i].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        }
        // The UTF-8 bytes of the Unicode folder and file name, written out so that the check does
        // not lean on the utf8 helper used to build expected_.
        if (path == "Tree/\xe5\x86\x99\xe7\x9c\x9f/\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe.txt") {
            TransferHash h;
            // 64 hex digits and the terminator.
            char hex[65];
            transfer_hash_begin(&h);
            transfer_hash_add(&h, "photo", 5);
            transfer_hash_end(&h, hex);
            EXPECT_STREQ(t->entries[i].sha256, hex);
        }
    }
    // an unchanged tree revalidates
    EXPECT_EQ(transfer_clone_outgoing(t), 1);
}

TEST_F(Walk, AnEmptyFolderIsOneDirectoryEntry)
{
    std::wstring empty = files_.file(L"nothing");
    ASSERT_TRUE(CreateDirectoryW(empty.c_str(), nullptr));
    OutgoingTransfer *t = walk({empty});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->entry_count, 1u);
    EXPECT_EQ(t->entries[0].is_directory, 1u);
    EXPECT_STREQ(t->entries[0].manifest_path, "nothing");
    EXPECT_EQ(t->total_bytes, 0u);
    // a top-level path without a last component is refused
    EXPECT_EQ(walk({files_.path() + L"\\"}), nullptr);
    // One path that does not exist is enough for no transfer to come back.
    EXPECT_EQ(walk({files_.file(L"missing")}), nullptr);
}

// Each change made after preparation fails the revalidation.
TEST_F(Walk, AChangedSourceFailsRevalidation)
{
    struct Change {
        const char *name;
        // A plain function pointer, so the lambdas below cannot capture anything and get all they
        // need from the folder path.
        void (*apply)(const std::wstring &folder);
    } changes[] = {
        {"same size, other content, old time", [](const std::wstring &f) {
             // Saves the last-write time, writes four other bytes over the four old ones and puts
             // the time back. Size and last-write time then match the record, which leaves the
             // content to give the change away.
             std::wstring p = f + L"\\a.txt";
             HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             FILETIME created, accessed, written;
             GetFileTime(h, &created, &accessed, &written);
             // The handle was opened with share mode 0, so write_file could not open the file
             // while it is still held.
             CloseHandle(h);
             write_file(p, "AAAA");
             h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             // The null arguments leave the creation and access times as they are.
             SetFileTime(h, nullptr, nullptr, &written);
             CloseHandle(h);
         }},
        {"touched: new time, same content", [](const std::wstring &f) {
             std::wstring p = f + L"\\a.txt";
             HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             FILETIME later;
             GetSystemTimeAsFileTime(&later);
             // One step of the high half is 2^32 units of 100 ns, about 429 seconds. The new time
             // therefore differs from the recorded one even if the file was written only a moment
             // ago.
             later.dwHighDateTime += 1;
             SetFileTime(h, nullptr, nullptr, &later);
             CloseHandle(h);
         }},
        {"replaced by another file renamed over it", [](const std::wstring &f) {
             // The replacement is prepared beside the folder, so the rename leaves no additional
             // name inside it. It gets the same four bytes and the same last-write time as a.txt,
             // so that the identity of the file is what differs.
             std::wstring p = f + L"\\a.txt", other = f + L"\\..\\other.txt";
             HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
             FILETIME written;
             GetFileTime(h, nullptr, nullptr, &written);
             CloseHandle(h);
             write_file(other, "aaaa");
             h = CreateFileW(other.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             SetFileTime(h, nullptr, nullptr, &written);
             CloseHandle(h);
             MoveFileExW(other.c_str(), p.c_str(), MOVEFILE_REPLACE_EXISTING);
         }},
        {"deleted", [](const std::wstring &f) { DeleteFileW((f + L"\\a.txt").c_str()); }},
        {"a file added", [](const std::wstring &f) { write_file(f + L"\\new.txt", "n"); }},
        {"grown", [](const std::wstring &f) {
             // Append access puts the byte at the end: the size goes from 4 to 5 and the first
             // four bytes stay.
             HANDLE h = CreateFileW((f + L"\\a.txt").c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             DWORD w;
             WriteFile(h, "b", 1, &w, nullptr);
             CloseHandle(h);
         }},
    };
    int round = 0;
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        wchar_t name[32];
        // Each change gets a folder of its own, batch0, batch1 and so on, because the changes are
        // not undone.
        wsprintfW(name, L"batch%d", round++);
        std::wstring folder = files_.file(name);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        write_file(folder + L"\\a.txt", "aaaa");
        write_file(folder + L"\\b.txt", "bbbb");
        OutgoingTransfer *t = walk({folder});
        ASSERT_NE(t, nullptr);
        // The untouched folder has to pass first; otherwise the 0 after the change could have
        // another cause.
        ASSERT_EQ(transfer_clone_outgoing(t), 1);
        c.apply(folder);
        EXPECT_EQ(transfer_clone_outgoing(t), 0);
    }
}

// The files on disk stay ordinary throughout, and each block installs a hook that alters one
// reported value. Nothing has to create a real junction or link.
TEST_F(Walk, ReparsePointsAndAChangedFileIndexAreRefusedThroughTheSeam)
{
    std::wstring folder = files_.file(L"seam");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\sub").c_str(), nullptr));
    write_file(folder + L"\\sub\\link.txt", "x");
    write_file(folder + L"\\plain.txt", "y");
    // The same folder is accepted without a fake, so the refusals below come from the hooks.
    ASSERT_NE(walk({folder}), nullptr);
    {
        FileFake fake;  // a junction: the attribute query shows the reparse flag
        fake.attributes = [](const std::wstring &p, WIN32_FILE_ATTRIBUTE_DATA *d) {
            // Matches a path that ends in \sub. The length is tested first because size() - 4
            // would wrap around for a shorter path.
            if (p.size() >= 4 && p.compare(p.size() - 4, 4, L"\\sub") == 0) d->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        };
        EXPECT_EQ(walk({folder}), nullptr);
    }
    {
        FileFake fake;  // a symbolic link seen only when opened without following it
        fake.information = [](const std::wstring &p, BY_HANDLE_FILE_INFORMATION *i) {
            if (p.find(L"link.txt") != std::wstring::npos) i->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        };
        EXPECT_EQ(walk({folder}), nullptr);
    }
    {
        FileFake fake;  // replaced between the two opens of one file: another index
        int opens = 0;
        fake.information = [&opens](const std::wstring &p, BY_HANDLE_FILE_INFORMATION *i) {
            // The name is tested before the increment, so only queries for plain.txt are counted.
            // The first keeps the real index and the second has one bit flipped, which makes it
            // look like another file.
            if (p.find(L"plain.txt") != std::wstring::npos && ++opens == 2) i->nFileIndexLow ^= 0x100;
        };
        EXPECT_EQ(walk({folder}), nullptr);
        // The walk asks for this file's identity exactly twice. An additional or missing query
        // would change which one the hook alters, so the count is pinned here.
        EXPECT_EQ(opens, 2);
    }
    {
        FileFake fake;  // the same volume serial is part of the identity too
        // The walk runs before the hook is set, so the record holds the real serial and only the
        // revalidation sees a different one.
        OutgoingTransfer *t = walk({folder});
        ASSERT_NE(t, nullptr);
        fake.information = [](const std::wstring &, BY_HANDLE_FILE_INFORMATION *i) { i->dwVolumeSerialNumber ^= 1; };
        EXPECT_EQ(transfer_clone_outgoing(t), 0);
    }
}

// Files inside a walked folder take their volume serial from the folder and only their index and
// attributes from the file; every entry still carries what GetFileInformationByHandle reports, for
// the top-level file beside the tree as for the files and folders in it, with and without workers.
TEST_F(Walk, EveryEntryCarriesTheIdentityTheSystemReports)
{
    make_tree();
    for (unsigned workers : {0u, (unsigned)TRANSFER_WALK_WORKERS}) {
        SCOPED_TRACE(workers);
        // A count of 0 leaves the work to the walk thread; the second round uses the normal number
        // of workers on the same tree.
        transfer_set_walk_workers(workers);
        OutgoingTransfer *t = walk({root_, single_});
        ASSERT_NE(t, nullptr) << log();
        for (uint32_t i = 0; i < t->entry_count; ++i) {
            const OutgoingEntry &e = t->entries[i];
            SCOPED_TRACE(e.manifest_path);
            // Backup semantics are needed to open a folder at all, and the reparse flag opens a
            // link itself instead of its target. One call thus serves every kind of entry.
            HANDLE h = CreateFileW(e.local_path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            BY_HANDLE_FILE_INFORMATION info;
            ASSERT_TRUE(GetFileInformationByHandle(h, &info));
            CloseHandle(h);
            EXPECT_EQ(e.volume_serial, info.dwVolumeSerialNumber);
            EXPECT_EQ(e.file_index_high, info.nFileIndexHigh);
            EXPECT_EQ(e.file_index_low, info.nFileIndexLow);
        }
        // the index is the file's own: two files never share one
        std::set<uint64_t> indexes;
        for (uint32_t i = 0; i < t->entry_count; ++i)
            indexes.insert(((uint64_t)t->entries[i].file_index_high << 32) | t->entries[i].file_index_low);
        EXPECT_EQ(indexes.size(), (size_t)t->entry_count);
    }
    // Later tests expect the normal count, and this fixture has no TearDown of its own to restore
    // it.
    transfer_set_walk_workers(TRANSFER_WALK_WORKERS);
}

TEST_F(Walk, NamesTheReceiverWouldRefuseFailThePreparation)
{
    std::wstring folder = files_.file(L"names");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    write_file(folder + L"\\real.txt", "r");
    // Device names with and without an extension and in either case, a trailing dot or space, a
    // colon and a control character. Ordinary Win32 calls do not create files with such names, so
    // the listing has to be faked.
    const wchar_t *names[] = {L"CON.txt", L"lpt1", L"trailing.", L"trailing ", L"a:b", L"x\x0001y"};
    for (const wchar_t *bad : names) {
        SCOPED_TRACE(utf8(bad));
        FileFake fake;
        std::wstring injected = bad;
        // Returning true reports one more entry in the folder, under the name copied into d.
        fake.extra_name = [&](const std::wstring &, WIN32_FIND_DATAW *d) {
            wcscpy(d->cFileName, injected.c_str());
            return true;
        };
        // Sends any path that ends in the bad name to real.txt. The entry can then be queried and
        // opened like a real file, which leaves its name as the ground for refusal.
        fake.map_path = [&](const std::wstring &p) {
            return p.size() > injected.size() && p.compare(p.size() - injected.size(), injected.size(), injected) == 0
                       ? folder + L"\\real.txt"
                       : p;
        };
        EXPECT_EQ(walk({folder}), nullptr);
    }
    EXPECT_NE(log().find("event=attachment-source-name-refused"), std::string::npos) << log();
}

// Reaches the limit by adding entries for one small file directly, without creating thousands of
// files.
TEST_F(Walk, NoMoreThan4096Entries)
{
    std::wstring folder = files_.file(L"limit");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    std::wstring file = folder + L"\\template.bin";
    write_file(file, "t");
    OutgoingTransfer *t = walk({folder});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->entry_count, 2u);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
    // The walk gave 2 entries, the folder and its file, so 4094 more make 4096. Every file entry
    // counts one byte: 1 + 4094 = 4095 in total.
    for (int i = 0; i < 4094; ++i) {
        wchar_t name[64];
        wsprintfW(name, L"limit\\n%05d.bin", i);
        ASSERT_EQ(transfer_add_entry(t, file.c_str(), name, &data, 0), 1) << i;
    }
    EXPECT_EQ(t->entry_count, 4096u);
    EXPECT_EQ(t->total_bytes, 4095u);
    EXPECT_EQ(transfer_add_entry(t, file.c_str(), L"limit\\one-more.bin", &data, 0), 0);
    // A refused entry must leave the count as it was.
    EXPECT_EQ(t->entry_count, 4096u);
}

TEST_F(Walk, AFileOpenForWritingCannotBeAdded)
{
    std::wstring path = files_.file(L"busy.txt");
    write_file(path, "busy");
    // The writer shares both reading and writing, so it does not itself keep a reader out. The
    // refusal comes from the walk, which does not accept a file that someone else may still write
    // to.
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(walk({path}), nullptr);
    CloseHandle(writer);
    // The same path is accepted once the writer is closed, so the open handle was the only
    // obstacle.
    EXPECT_NE(walk({path}), nullptr);
}

// Covers the two places a cancellation can come from: the external flag that a transfer points to,
// and its own state.
TEST_F(Walk, CancellingStopsTheWalkAndTheHash)
{
    std::wstring path = files_.file(L"big.bin");
    write_file(path, std::string(300000, 'z'));
    // Made directly instead of through walk(), because the cancel flag has to be in place before
    // any work starts.
    OutgoingTransfer *t = transfer_outgoing_new(app_);
    made_.push_back(t);
    volatile LONG job = TRANSFER_CANCELLED;
    t->external_cancel = &job;
    char hex[65];
    EXPECT_EQ(transfer_hash_file(t, path.c_str(), hex), 0);
    // With the flag cleared the same call succeeds, so the 0 above was the cancellation and not a
    // problem with the file.
    job = 0;
    EXPECT_EQ(transfer_hash_file(t, path.c_str(), hex), 1);
    // The external flag is 0 by now, so the state alone has to stop the walk.
    InterlockedExchange(&t->state, TRANSFER_CANCELLED);
    t->top_count = 1;
    wcscpy(t->top_paths[0], path.c_str());
    EXPECT_EQ(transfer_walk_top_paths(t), 0);
}

// The files of a walk are checked and hashed on worker threads; the record must be the one the
// walk thread alone makes, whether the walk passes or fails.
class WalkWorkers : public Walk {
protected:
    // A copy of what one walk left behind, failed walks included, so that several runs can be
    // compared side by side.
    struct Outcome {
        int ok = 0;
        uint32_t count = 0;
        uint64_t total = 0;
        std::vector<OutgoingEntry> entries;
        std::string events;   // the log lines the walk added, without their times
    };
    // Restores the worker count even when an assertion ended the test early, before the base class
    // cleans up.
    void TearDown() override
    {
        transfer_set_walk_workers(TRANSFER_WALK_WORKERS);
        Walk::TearDown();
    }
    // Does the steps of a walk by hand, because walk() returns null on failure and the partial
    // record of a failed walk is needed here.
    Outcome walk_with(unsigned workers, const std::vector<std::wstring> &tops)
    {
        transfer_set_walk_workers(workers);
        // Remembers how long the log is, so that the lines of this walk can be cut out afterwards.
        size_t logged = log().size();
        OutgoingTransfer *t = transfer_outgoing_new(app_);
        made_.push_back(t);
        t->top_count = (uint32_t)tops.size();
        for (size_t i = 0; i < tops.size(); ++i) wcscpy(t->top_paths[i], tops[i].c_str());
        Outcome out;
        out.ok = transfer_walk_top_paths(t);
        transfer_set_walk_workers(TRANSFER_WALK_WORKERS);
        out.count = t->entry_count;
        out.total = t->total_bytes;
        out.entries.assign(t->entries, t->entries + t->entry_count);
        std::string added = log().substr(logged);
        // Splits the new text into lines and drops each line up to its first space, where the time
        // stands; two runs would otherwise never match. A line without a space is kept whole, and
        // a last line without a newline still counts.
        for (size_t at = 0; at < added.size();) {
            size_t end = added.find('\n', at);
            std::string line = added.substr(at, end == std::string::npos ? std::string::npos : end - at);
            size_t space = line.find(' ');
            out.events += (space == std::string::npos ? line : line.substr(space + 1)) + "\n";
            at = end == std::string::npos ? added.size() : end + 1;
        }
        return out;
    }
    static void expect_same(const Outcome &serial, const Outcome &parallel)
    {
        EXPECT_EQ(parallel.ok, serial.ok);
        EXPECT_EQ(parallel.count, serial.count);
        EXPECT_EQ(parallel.total, serial.total);
        EXPECT_EQ(parallel.events, serial.events);
        // Must hold before the loop, which indexes both vectors by the serial size.
        ASSERT_EQ(parallel.entries.size(), serial.entries.size());
        // Compares whole structures byte by byte, including the unused ends of their character
        // arrays. Both ways of walking therefore have to leave the same bytes there too.
        for (size_t i = 0; i < serial.entries.size(); ++i)
            EXPECT_EQ(memcmp(&parallel.entries[i], &serial.entries[i], sizeof(OutgoingEntry)), 0)
                << "entry " << i << " " << serial.entries[i].manifest_path;
    }
    // Zero is missing because it is the reference the others are measured against.
    const unsigned kWorkerCounts[3] = {1, TRANSFER_WALK_WORKERS, TRANSFER_WALK_WORKERS_MAX};
};

TEST_F(WalkWorkers, WorkersMakeTheRecordOfTheWalkThreadAlone)
{
    make_tree();
    // more depth and sizes from empty to several hash blocks, some beside the folders they follow
    std::wstring rel;
    for (int d = 0; d < 4; ++d) {
        wchar_t name[64];
        // The path grows with each round: level0, then level0\level1, down to four levels.
        rel += (d == 0 ? L"level" : L"\\level") + std::to_wstring(d);
        add_dir(rel);
        add_dir(rel + L"\\empty");
        for (int i = 0; i < 12; ++i) {
            wsprintfW(name, L"\\\x00FC" L"ber-%02d.bin", i);   // über-NN.bin
            // At d = 0 the sizes go 0, 48611, 97222 and on to 291666 at i = 6, then wrap to 40277
            // at i = 7. Neighbouring files thus take very different times to hash, which gives
            // workers a chance to finish out of order.
            size_t size = (size_t)((i * 48611 + d * 7919) % 300000);
            std::string content(size, '\0');
            // The bytes depend on position, file and depth, so a digest stored with the wrong
            // entry or blocks hashed out of order would show.
            for (size_t k = 0; k < size; ++k) content[k] = (char)(k * 31 + i + d);
            add_file(rel + name, content);
        }
    }
    // large files are read one at a time by the workers
    for (size_t size : {(size_t)TRANSFER_WALK_LARGE_FILE, (size_t)TRANSFER_WALK_LARGE_FILE + 70001}) {
        std::string content(size, '\0');
        for (size_t k = 0; k < size; ++k) content[k] = (char)(k * 13 + size);
        add_file(L"level0\\large-" + std::to_wstring(size) + L".bin", content);
    }
    Outcome serial = walk_with(0, {root_, single_});
    ASSERT_EQ(serial.ok, 1) << log();
    // Ties the reference to the files really created; without it, two equally incomplete walks
    // would pass.
    ASSERT_EQ(serial.count, expected_.size());
    for (unsigned workers : kWorkerCounts) {
        SCOPED_TRACE(workers);
        expect_same(serial, walk_with(workers, {root_, single_}));
    }
    // each form revalidates the record of the other
    OutgoingTransfer *t = walk({root_, single_});
    ASSERT_NE(t, nullptr);
    transfer_set_walk_workers(0);
    EXPECT_EQ(transfer_clone_outgoing(t), 1);
    transfer_set_walk_workers(TRANSFER_WALK_WORKERS);
    EXPECT_EQ(transfer_clone_outgoing(t), 1);
}

// A fault on one file or folder fails the walk with the same record and the same log lines.
TEST_F(WalkWorkers, AFaultFailsAtTheSameEntryWithTheSameEvents)
{
    // Call numbers start at 1 and count the queries for the target path alone. A hook compares
    // after incrementing, so 0 never matches and turns that fault off.
    struct Case {
        const char *name;
        const wchar_t *target;   // the end of the faulty path
        int attributes_call;     // the attribute query that changes (1 the walk's, 2 the check's), 0 none
        bool remove;             // that query's file is then removed
        int information_call;    // the identity that changes (1 or 2), 0 none
        bool reparse;            // the identity shows a reparse point, else another file index
        bool refused_name;       // a name the receiver would refuse in the last folder
    };
    // The faults sit early, late and on a folder. The last two cases pair with the refused name in
    // \z, once with no other fault and once with an earlier one that has to win.
    const Case cases[] = {
        {"removed after the walk read its attributes", L"\\a\\b\\target.bin", 1, true, 0, false, false},
        {"written after it was hashed", L"\\a\\b\\target.bin", 2, false, 0, false, false},
        {"replaced between its two opens", L"\\a\\b\\target.bin", 0, false, 2, false, false},
        {"a link seen only through its handle", L"\\a\\b\\target.bin", 0, false, 1, true, false},
        {"a folder seen as a link through its handle", L"\\a\\b", 0, false, 1, true, false},
        {"the last file removed", L"\\z\\last.bin", 1, true, 0, false, false},
        {"a refused name after files that passed", nullptr, 0, false, 0, false, true},
        {"a refused name after a file that failed", L"\\a\\b\\target.bin", 0, false, 2, false, true},
    };
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome serial;
        // Zero has to come first, since its outcome is the reference for the other three counts of
        // the case.
        for (unsigned workers : {0u, 1u, (unsigned)TRANSFER_WALK_WORKERS, (unsigned)TRANSFER_WALK_WORKERS_MAX}) {
            SCOPED_TRACE(workers);
            // a fresh tree each time: a case may remove a file
            std::wstring folder = files_.file((L"fault" + std::to_wstring(round++)).c_str());
            ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
            for (const wchar_t *dir : {L"\\a", L"\\a\\b", L"\\a\\empty", L"\\m", L"\\z"})
                ASSERT_TRUE(CreateDirectoryW((folder + dir).c_str(), nullptr));
            for (int i = 0; i < 24; ++i) {
                std::wstring n = std::to_wstring(i);
                // Sizes from 0 to 115000 bytes beside a target of 90000, so other files may still
                // be in progress when the target fails.
                write_file(folder + L"\\a\\b\\f" + n + L".bin", std::string((size_t)i * 5000, (char)i));
                write_file(folder + L"\\m\\g" + n + L".bin", std::string((size_t)i * 300, 'g'));
            }
            write_file(folder + L"\\a\\b\\target.bin", std::string(90000, 't'));
            write_file(folder + L"\\z\\last.bin", "last");
            FileFake fake;
            std::map<std::wstring, int> attribute_calls, information_calls;
            // Compares the end of the path, so \a\b means the folder and not the files inside it.
            // A null target gives length 0 and matches nothing.
            auto is_target = [&](const std::wstring &p) {
                size_t n = c.target ? wcslen(c.target) : 0;
                return n != 0 && p.size() > n && p.compare(p.size() - n, n, c.target) == 0;
            };
            fake.attributes = [&](const std::wstring &p, WIN32_FILE_ATTRIBUTE_DATA *d) {
                // The target test comes first, so queries for other files neither count nor touch
                // the map.
                if (!is_target(p) || ++attribute_calls[p] != c.attributes_call) return;
                if (c.remove) {
                    DeleteFileW(p.c_str());
                } else {
                    // The smallest step a file time can take, 100 ns, must already count as a
                    // change.
                    d->ftLastWriteTime.dwLowDateTime ^= 1;
                }
            };
            fake.information = [&](const std::wstring &p, BY_HANDLE_FILE_INFORMATION *i) {
                if (!is_target(p) || ++information_calls[p] != c.information_call) return;
                if (c.reparse) {
                    i->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
                } else {
                    i->nFileIndexLow ^= 0x100;
                }
            };
            if (c.refused_name) {
                std::wstring last = folder + L"\\z";
                // The name is added to the listing of \z alone, the folder that comes last.
                fake.extra_name = [last](const std::wstring &f, WIN32_FIND_DATAW *d) {
                    if (f != last) return false;
                    wcscpy(d->cFileName, L"AUX.txt");
                    return true;
                };
                // Points the invented name at a real file, so that it is the name that gets
                // refused and not a missing file.
                fake.map_path = [last](const std::wstring &p) {
                    return p == last + L"\\AUX.txt" ? last + L"\\last.bin" : p;
                };
            }
            Outcome now = walk_with(workers, {folder});
            EXPECT_EQ(now.ok, 0);
            if (workers == 0) {
                serial = now;
                // In walk order the target comes before \z, so a failing target ends the walk and
                // the refused name is never logged. Workers may discover the two in another order,
                // but their events are compared with these.
                EXPECT_EQ(serial.events.find("attachment-source-name-refused") != std::string::npos,
                          c.refused_name && c.target == nullptr)
                    << serial.events;
                continue;
            }
            // the entries before the fault match; the paths differ only in the tree's folder name
            EXPECT_EQ(now.count, serial.count);
            EXPECT_EQ(now.total, serial.total);
            EXPECT_EQ(now.events, serial.events);
            ASSERT_EQ(now.entries.size(), serial.entries.size());
            // Entry 0 is the tree's own folder, whose path has no slash for strchr to find.
            for (size_t i = 1; i < now.entries.size(); ++i) {
                // Cuts off the folder name, which differs between runs: fault0/a/b/f0.bin and
                // fault1/a/b/f0.bin both become /a/b/f0.bin. Every run has fresh files with their
                // own identities, so path, digest and size are compared instead of whole entries.
                const char *a = strchr(now.entries[i].manifest_path, '/'), *b = strchr(serial.entries[i].manifest_path, '/');
                ASSERT_TRUE(a != nullptr && b != nullptr);
                EXPECT_STREQ(a, b) << i;
                EXPECT_STREQ(now.entries[i].sha256, serial.entries[i].sha256) << i;
                EXPECT_EQ(now.entries[i].size, serial.entries[i].size) << i;
            }
        }
    }
}

class Snapshot : public TransferFixture {};

// The seal is tested in both directions: intact bytes give back an equal transfer that still
// matches its sources, while a wrong count or a single changed bit gives null.
TEST_F(Snapshot, SealedSnapshotRoundTripsAndOneFlippedByteIsRefused)
{
    std::wstring folder = files_.file(L"sealed");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    write_file(folder + L"\\one.txt", "first");
    write_file(files_.file(L"two.txt"), "second");
    OutgoingTransfer *t = walk({folder, files_.file(L"two.txt")});
    ASSERT_NE(t, nullptr);
    uint8_t *sealed = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(transfer_snapshot_seal(t, L"Quorvesti queued attachments", &sealed, &length), 1);
    // The sealed buffer belongs to the caller and is released with LocalFree, so the bytes are
    // copied out first.
    std::vector<uint8_t> blob(sealed, sealed + length);
    LocalFree(sealed);
    // the plaintext never shows in the sealed bytes
    std::string as_text(blob.begin(), blob.end());
    EXPECT_EQ(as_text.find("XMP1"), std::string::npos);
    EXPECT_EQ(as_text.find("sealed/one.txt"), std::string::npos);

    // Wraps the given bytes in an outbox item as a stored record would hold them, unseals it and
    // returns the transfer, or null if it was refused. Kind and id are set to the same values in
    // the image and in the item's key.
    auto unseal = [&](const std::vector<uint8_t> &bytes, uint32_t top) -> OutgoingTransfer * {
        static HistoryRecord image;
        // The image is static and keeps its content between calls, so it is cleared each time.
        memset(&image, 0, sizeof(image));
        image.kind = 3;
        image.id[0] = 0x77;
        OutboxItem item;
        memset(&item, 0, sizeof(item));
        item.record.key.kind = 3;
        item.record.key.id[0] = 0x77;
        item.record.payload = history_build_batch_payload(&image, top, bytes.data(), (uint32_t)bytes.size(),
                                                          &item.record.payload_length);
        item.epoch = 5;
        item.recipient_key[0] = 0x42;
        OutgoingTransfer *back = transfer_unseal_snapshot(app_, 3, &item);
        // The payload is freed before the result is used, so the unsealed transfer has to hold its
        // own copy of everything.
        free(item.record.payload);
        if (back) made_.push_back(back);
        return back;
    };
    OutgoingTransfer *back = unseal(blob, 2);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->entry_count, t->entry_count);
    EXPECT_EQ(back->total_bytes, t->total_bytes);
    EXPECT_EQ(back->top_count, 2u);
    // Entries are compared as raw bytes, so paths, digests, sizes and identities must all survive
    // the round trip.
    EXPECT_EQ(memcmp(back->entries, t->entries, sizeof(OutgoingEntry) * t->entry_count), 0);
    EXPECT_EQ(memcmp(back->top_paths, t->top_paths, sizeof(t->top_paths)), 0);
    EXPECT_EQ(back->from_outbox, 1u);
    // Slot, epoch, record id and recipient key were given different values, so a mix-up between
    // these fields would show.
    EXPECT_EQ(back->peer_slot, 3);
    EXPECT_EQ(back->peer_epoch, 5u);
    EXPECT_EQ(back->record_id[0], 0x77);
    // The transfer takes its id from the record it was stored under.
    EXPECT_EQ(memcmp(back->transfer_id, back->record_id, 16), 0);
    EXPECT_EQ(back->recipient_key[0], 0x42);
    EXPECT_EQ(back->data_socket, INVALID_SOCKET);
    EXPECT_EQ(back->state, TRANSFER_PREPARING);
    EXPECT_EQ(transfer_clone_outgoing(back), 1) << "the unsealed batch still matches its sources";

    EXPECT_EQ(unseal(blob, 1), nullptr) << "the trailer's count must match the snapshot";
    // Both ends, the middle and a place near each end are tried, so that no stretch of the blob is
    // left to one lucky position.
    for (size_t at : {(size_t)0, (size_t)20, blob.size() / 2, blob.size() - 40, blob.size() - 1}) {
        // Each round starts from the intact blob, so exactly one bit is wrong at a time.
        std::vector<uint8_t> flipped(blob);
        flipped[at] ^= 0x01;
        EXPECT_EQ(unseal(flipped, 2), nullptr) << "flipped byte at " << at << " of " << blob.size();
    }
}

}  // namespace

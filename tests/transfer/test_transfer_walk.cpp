// The walk of chosen files and folders, its identity and reparse checks, revalidation after a
// change, and the sealed snapshot.
#include <set>
#include <string>
#include <vector>

#include "store/history_internal.h"
#include "store/outbox.h"
#include "tests/transfer/file_fake.h"
#include "tests/transfer/transfer_fixture.h"

int transfer_snapshot_seal(const OutgoingTransfer *transfer, const wchar_t *description, uint8_t **out,
                           uint32_t *out_length);

namespace {

std::string utf8(const std::wstring &w)
{
    char out[4096];
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out, sizeof(out), nullptr, nullptr);
    return n > 0 ? std::string(out) : std::string();
}

class Walk : public TransferFixture {
protected:
    // Tree/ with empty folders, 150 files, Unicode names and a deep file; beside it one file.
    void make_tree()
    {
        root_ = files_.file(L"Tree");
        CreateDirectoryW(root_.c_str(), nullptr);
        expected_ = {"Tree"};
        add_dir(L"empty");
        add_dir(L"outer");
        add_dir(L"outer\\inner-empty");
        add_dir(L"many");
        for (int i = 0; i < 150; ++i) {
            wchar_t name[32];
            wsprintfW(name, L"many\\f%03d.bin", i);
            add_file(name, std::string((size_t)(i * 37) % 1000, (char)('a' + i % 26)));
        }
        add_dir(L"\x5199\x771F");                                       // 写真
        add_file(L"\x5199\x771F\\\x0444\x043E\x0442\x043E.txt", "photo");  // фото.txt
        add_file(L"\xD83D\xDE00 smile.dat", std::string(70000, 'x'));  // over one hash block
        add_dir(L"d1");
        add_dir(L"d1\\d2");
        add_file(L"d1\\d2\\deep.txt", "");
        single_ = files_.file(L"single.dat");
        write_file(single_, "one file beside the tree");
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
    static std::string manifest_of(const std::wstring &rel)
    {
        std::string s = "Tree/" + utf8(rel);
        for (char &c : s)
            if (c == '\\') c = '/';
        return s;
    }
    std::wstring root_, single_;
    std::set<std::string> expected_;
};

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
        size_t slash = path.rfind('/');
        if (slash != std::string::npos) {
            EXPECT_TRUE(seen.count(path.substr(0, slash))) << path << " came before its folder";
        }
        TransferChar16 local[1024];
        EXPECT_EQ(path_validate_relative(e.manifest_path, local, 1024), 1) << path;
        if (e.is_directory) {
            EXPECT_EQ(e.size, 0u);
            EXPECT_EQ(e.sha256[0], '\0');
        } else {
            EXPECT_EQ(transfer_is_hex64(e.sha256), 1) << path;
            total += e.size;
        }
        EXPECT_NE(e.file_index_low | e.file_index_high, 0u) << path;
    }
    EXPECT_EQ(seen, expected_);
    EXPECT_EQ(t->entry_count, expected_.size());
    EXPECT_EQ(std::string(t->entries[0].manifest_path), "Tree");
    EXPECT_EQ(std::string(t->entries[t->entry_count - 1].manifest_path), "single.dat");
    EXPECT_EQ(t->total_bytes, total);
    // digests of known contents
    for (uint32_t i = 0; i < t->entry_count; ++i) {
        std::string path = t->entries[i].manifest_path;
        if (path == "Tree/d1/d2/deep.txt") {
            EXPECT_STREQ(t->entries[i].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        }
        if (path == "Tree/\xe5\x86\x99\xe7\x9c\x9f/\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe.txt") {
            TransferHash h;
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
    EXPECT_EQ(walk({files_.file(L"missing")}), nullptr);
}

// Each change made after preparation fails the revalidation.
TEST_F(Walk, AChangedSourceFailsRevalidation)
{
    struct Change {
        const char *name;
        void (*apply)(const std::wstring &folder);
    } changes[] = {
        {"same size, other content, old time", [](const std::wstring &f) {
             std::wstring p = f + L"\\a.txt";
             HANDLE h = CreateFileW(p.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             FILETIME created, accessed, written;
             GetFileTime(h, &created, &accessed, &written);
             CloseHandle(h);
             write_file(p, "AAAA");
             h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             SetFileTime(h, nullptr, nullptr, &written);
             CloseHandle(h);
         }},
        {"touched: new time, same content", [](const std::wstring &f) {
             std::wstring p = f + L"\\a.txt";
             HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             FILETIME later;
             GetSystemTimeAsFileTime(&later);
             later.dwHighDateTime += 1;
             SetFileTime(h, nullptr, nullptr, &later);
             CloseHandle(h);
         }},
        {"replaced by another file renamed over it", [](const std::wstring &f) {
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
        wsprintfW(name, L"batch%d", round++);
        std::wstring folder = files_.file(name);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        write_file(folder + L"\\a.txt", "aaaa");
        write_file(folder + L"\\b.txt", "bbbb");
        OutgoingTransfer *t = walk({folder});
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(transfer_clone_outgoing(t), 1);
        c.apply(folder);
        EXPECT_EQ(transfer_clone_outgoing(t), 0);
    }
}

TEST_F(Walk, ReparsePointsAndAChangedFileIndexAreRefusedThroughTheSeam)
{
    std::wstring folder = files_.file(L"seam");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\sub").c_str(), nullptr));
    write_file(folder + L"\\sub\\link.txt", "x");
    write_file(folder + L"\\plain.txt", "y");
    ASSERT_NE(walk({folder}), nullptr);
    {
        FileFake fake;  // a junction: the attribute query shows the reparse flag
        fake.attributes = [](const std::wstring &p, WIN32_FILE_ATTRIBUTE_DATA *d) {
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
            if (p.find(L"plain.txt") != std::wstring::npos && ++opens == 2) i->nFileIndexLow ^= 0x100;
        };
        EXPECT_EQ(walk({folder}), nullptr);
        EXPECT_EQ(opens, 2);
    }
    {
        FileFake fake;  // the same volume serial is part of the identity too
        OutgoingTransfer *t = walk({folder});
        ASSERT_NE(t, nullptr);
        fake.information = [](const std::wstring &, BY_HANDLE_FILE_INFORMATION *i) { i->dwVolumeSerialNumber ^= 1; };
        EXPECT_EQ(transfer_clone_outgoing(t), 0);
    }
}

TEST_F(Walk, NamesTheReceiverWouldRefuseFailThePreparation)
{
    std::wstring folder = files_.file(L"names");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    write_file(folder + L"\\real.txt", "r");
    const wchar_t *names[] = {L"CON.txt", L"lpt1", L"trailing.", L"trailing ", L"a:b", L"x\x0001y"};
    for (const wchar_t *bad : names) {
        SCOPED_TRACE(utf8(bad));
        FileFake fake;
        std::wstring injected = bad;
        fake.extra_name = [&](const std::wstring &, WIN32_FIND_DATAW *d) {
            wcscpy(d->cFileName, injected.c_str());
            return true;
        };
        fake.map_path = [&](const std::wstring &p) {
            return p.size() > injected.size() && p.compare(p.size() - injected.size(), injected.size(), injected) == 0
                       ? folder + L"\\real.txt"
                       : p;
        };
        EXPECT_EQ(walk({folder}), nullptr);
    }
    EXPECT_NE(log().find("event=attachment-source-name-refused"), std::string::npos) << log();
}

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
    for (int i = 0; i < 4094; ++i) {
        wchar_t name[64];
        wsprintfW(name, L"limit\\n%05d.bin", i);
        ASSERT_EQ(transfer_add_entry(t, file.c_str(), name, &data, 0), 1) << i;
    }
    EXPECT_EQ(t->entry_count, 4096u);
    EXPECT_EQ(t->total_bytes, 4095u);
    EXPECT_EQ(transfer_add_entry(t, file.c_str(), L"limit\\one-more.bin", &data, 0), 0);
    EXPECT_EQ(t->entry_count, 4096u);
}

TEST_F(Walk, AFileOpenForWritingCannotBeAdded)
{
    std::wstring path = files_.file(L"busy.txt");
    write_file(path, "busy");
    HANDLE writer = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(walk({path}), nullptr);
    CloseHandle(writer);
    EXPECT_NE(walk({path}), nullptr);
}

TEST_F(Walk, CancellingStopsTheWalkAndTheHash)
{
    std::wstring path = files_.file(L"big.bin");
    write_file(path, std::string(300000, 'z'));
    OutgoingTransfer *t = transfer_outgoing_new(app_);
    made_.push_back(t);
    volatile LONG job = TRANSFER_CANCELLED;
    t->external_cancel = &job;
    char hex[65];
    EXPECT_EQ(transfer_hash_file(t, path.c_str(), hex), 0);
    job = 0;
    EXPECT_EQ(transfer_hash_file(t, path.c_str(), hex), 1);
    InterlockedExchange(&t->state, TRANSFER_CANCELLED);
    t->top_count = 1;
    wcscpy(t->top_paths[0], path.c_str());
    EXPECT_EQ(transfer_walk_top_paths(t), 0);
}

class Snapshot : public TransferFixture {};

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
    std::vector<uint8_t> blob(sealed, sealed + length);
    LocalFree(sealed);
    // the plaintext never shows in the sealed bytes
    std::string as_text(blob.begin(), blob.end());
    EXPECT_EQ(as_text.find("XMP1"), std::string::npos);
    EXPECT_EQ(as_text.find("sealed/one.txt"), std::string::npos);

    auto unseal = [&](const std::vector<uint8_t> &bytes, uint32_t top) -> OutgoingTransfer * {
        static HistoryRecord image;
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
        free(item.record.payload);
        if (back) made_.push_back(back);
        return back;
    };
    OutgoingTransfer *back = unseal(blob, 2);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->entry_count, t->entry_count);
    EXPECT_EQ(back->total_bytes, t->total_bytes);
    EXPECT_EQ(back->top_count, 2u);
    EXPECT_EQ(memcmp(back->entries, t->entries, sizeof(OutgoingEntry) * t->entry_count), 0);
    EXPECT_EQ(memcmp(back->top_paths, t->top_paths, sizeof(t->top_paths)), 0);
    EXPECT_EQ(back->from_outbox, 1u);
    EXPECT_EQ(back->peer_slot, 3);
    EXPECT_EQ(back->peer_epoch, 5u);
    EXPECT_EQ(back->record_id[0], 0x77);
    EXPECT_EQ(memcmp(back->transfer_id, back->record_id, 16), 0);
    EXPECT_EQ(back->recipient_key[0], 0x42);
    EXPECT_EQ(back->data_socket, INVALID_SOCKET);
    EXPECT_EQ(back->state, TRANSFER_PREPARING);
    EXPECT_EQ(transfer_clone_outgoing(back), 1) << "the unsealed batch still matches its sources";

    EXPECT_EQ(unseal(blob, 1), nullptr) << "the trailer's count must match the snapshot";
    for (size_t at : {(size_t)0, (size_t)20, blob.size() / 2, blob.size() - 40, blob.size() - 1}) {
        std::vector<uint8_t> flipped(blob);
        flipped[at] ^= 0x01;
        EXPECT_EQ(unseal(flipped, 2), nullptr) << "flipped byte at " << at << " of " << blob.size();
    }
}

}  // namespace

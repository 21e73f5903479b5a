// Retained received entries, their paged listing and the file jobs (export, open) over the
// pipe; the path rules, pinned opens and the hashing copy underneath.
#include <windows.h>

#include <ctype.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/agent_file_jobs.h"
#include "agent/agent_received.h"
#include "agent/agent_saved_path.h"
#include "agent_fixture.h"
#include "app/history_record.h"
#include "store/history.h"
#include "store/store_db.h"
#include "tests/support/runnable_cases.h"
#include "transfer/transfer_codec.h"

namespace {

// The transfer id that retain and the argument builders use unless told otherwise. Tests that need
// several transfers at once name their own ids.
const char kTransfer[] = "53000000-0000-4000-8000-0000000000aa";

// Gives the digest as 64 lower-case hexadecimal digits, the form retained entries must use; the
// buffer has one more place for the terminator.
std::string sha256_of(const std::string &bytes)
{
    TransferHash hash;
    transfer_hash_begin(&hash);
    transfer_hash_add(&hash, bytes.data(), bytes.size());
    char hex[65];
    transfer_hash_end(&hash, hex);
    return hex;
}

std::string narrow(const std::wstring &text) { return agent_utf8_from_wide(text.c_str()); }

// CREATE_ALWAYS empties a file that is already there, so the same helper writes the received files
// and later alters them. With no bytes the write is skipped, but the empty file is still created.
void write_bytes(const std::wstring &path, const std::string &bytes)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD wrote = 0;
    ASSERT_TRUE(bytes.empty() || WriteFile(file, bytes.data(), (DWORD)bytes.size(), &wrote, NULL));
    CloseHandle(file);
}

// Any failed open gives "<missing>", which keeps an absent file apart from an empty one. The open
// shares only reading, so it also fails while somebody holds the file open for writing.
std::string read_bytes(const std::wstring &path)
{
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) out.append(buffer, got);
    CloseHandle(file);
    return out;
}

// Counts the export containers by name prefix. Zero after a failed export means the rollback left
// none behind, and an unchanged count after a replay means that no second export ran.
unsigned containers(const std::wstring &folder)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\Quorvesti-*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    unsigned n = 0;
    // FindFirstFileW has already delivered the first match, so it is counted before the next one
    // is asked for.
    do ++n;
    while (FindNextFileW(find, &data));
    FindClose(find);
    return n;
}

// An answer without an error gives an empty string, so comparing with "" is a test for success.
std::string code_of(const AgentJson &answer) { return answer.value("/error/code"_json_pointer, std::string()); }
std::string message_of(const AgentJson &answer) { return answer.value("/error/message"_json_pointer, std::string()); }

// The path is relative and uses forward slashes. Folders must come before what they hold, because
// retain creates the tree in list order; their bytes stay empty.
struct Entry {
    std::string path;
    bool directory;
    std::string bytes;
};

// Each info holds bare pointers to a path and a digest kept elsewhere. Those strings must stay in
// place until the retaining call has returned.
struct Getter {
    std::vector<ReceivedEntryInfo> infos;
    std::vector<std::string> digests;
    // Static, so that it fits a plain callback with a context pointer. Returning 0 for an index
    // past the end is how a getter reports failure.
    static int at(void *context, uint32_t index, ReceivedEntryInfo *out)
    {
        Getter *g = (Getter *)context;
        if (index >= g->infos.size()) return 0;
        *out = g->infos[index];
        return 1;
    }
};

// Stands in for the launch of a program: the path is noted and success reported, so tests can
// count launches without starting anything.
std::vector<std::string> opened_paths;
bool record_open(const wchar_t *path)
{
    opened_paths.push_back(agent_utf8_from_wide(path));
    return true;
}

HANDLE g_release = NULL, g_entered = NULL;
// Reports that the worker has arrived, then holds it until the test lets go. The wait ends by
// itself after 20 seconds, so a test that fails early does not block the worker for good.
bool blocking_open(const wchar_t *path)
{
    SetEvent(g_entered);
    WaitForSingleObject(g_release, 20000);
    return record_open(path);
}

// The export's file calls passed to the system, with an action run just before a named file is
// created, and a record of every folder handle: its path, access and sharing.
struct FolderOpen {
    std::wstring path;
    DWORD access;
    // The sharing as it was passed to the system, including delete sharing if the hook added it.
    DWORD share;
};
// Settings and records for one export run. A test assigns a fresh ExportHook before each run,
// which also clears the handles and folders of the run before.
struct ExportHook {
    // Compared with the bare name of the child being created, such as "b.txt", not with a full
    // path.
    std::wstring before_file;
    std::function<void()> action;
    bool pins_hold = true;   // false: delete sharing added to every folder handle
    // Maps folder handles to paths. A child is created relative to a parent handle and carries
    // only its own name, so the parent's path has to be looked up here.
    std::vector<std::pair<HANDLE, std::wstring>> handles;
    std::vector<FolderOpen> folders;
};
ExportHook g_hook;

HANDLE WINAPI hook_create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                               DWORD disposition, DWORD flags, HANDLE model)
{
    // CreateFileW opens a folder only when this flag is given, so the flag serves to recognise
    // folder opens.
    bool folder = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
    // With delete sharing added, the handle no longer keeps others from renaming the folder, which
    // is the broken pin that a test wants to stage.
    if (folder && !g_hook.pins_hold) share |= FILE_SHARE_DELETE;
    HANDLE handle = CreateFileW(path, access, share, security, disposition, flags, model);
    if (folder && handle != INVALID_HANDLE_VALUE) {
        g_hook.handles.push_back({handle, path});
        g_hook.folders.push_back({path, access, share});
    }
    return handle;
}

NTSTATUS NTAPI hook_create_child(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, PIO_STATUS_BLOCK io,
                                 PLARGE_INTEGER size, ULONG file_attributes, ULONG share, ULONG disposition,
                                 ULONG options, PVOID ea, ULONG ea_length)
{
    // ObjectName counts its length in bytes and need not end in a null, so the length is divided
    // by the character size: "b.txt" is 10 bytes, 5 characters.
    std::wstring name(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(wchar_t));
    std::wstring parent = L"?";
    // The search runs on past a match so that the newest one wins. Windows may give a closed
    // handle's value to a later handle, and closed ones are not taken off the list. A parent not
    // opened through the hooks stays "?".
    for (const auto &h : g_hook.handles)
        if (h.first == attributes->RootDirectory) parent = h.second;
    bool folder = (options & FILE_DIRECTORY_FILE) != 0;
    if (!folder && name == g_hook.before_file && g_hook.action) {
        // The action is copied out and cleared before it runs. It therefore happens once per run,
        // and clearing the member cannot destroy the function while it is executing.
        std::function<void()> action = g_hook.action;
        g_hook.action = nullptr;
        action();
    }
    if (folder && !g_hook.pins_hold) share |= FILE_SHARE_DELETE;
    NTSTATUS status = NtCreateFile(handle, access, attributes, io, size, file_attributes, share, disposition, options,
                                   ea, ea_length);
    if (folder && NT_SUCCESS(status)) {
        // The full path is recorded with the new handle, so deeper children find their parent in
        // turn: the container first, then Tree inside it, and so on.
        g_hook.handles.push_back({*handle, parent + L"\\" + name});
        g_hook.folders.push_back({parent + L"\\" + name, access, share});
    }
    return status;
}

// Only the two calls that open or create are watched; setting information and closing go straight
// to the system.
const AgentFileCalls k_hook_calls = {hook_create_file, hook_create_child, NtSetInformationFile, CloseHandle};

// NT's sharing rule for a handle already open: an open that asks for neither data nor delete
// access is not recorded, so it keeps no rename (an open for DELETE) out; one that is recorded
// keeps it out unless it shares delete.
bool keeps_renames_out(const FolderOpen &open)
{
    // FILE_READ_DATA is the same bit as the right to list a folder, so a listing handle counts. A
    // handle opened just for attributes gives 0 here and holds nothing in place, even when it
    // shares nothing.
    const DWORD recorded = FILE_READ_DATA | FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_EXECUTE | DELETE | GENERIC_READ |
                           GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
    return (open.access & recorded) != 0 && (open.share & FILE_SHARE_DELETE) == 0;
}

// Takes the first match, so it is meaningful only while the folder holds a single container.
// Without one it gives an empty string.
std::wstring only_container(const std::wstring &folder)
{
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\Quorvesti-*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return L"";
    FindClose(find);
    return folder + L"\\" + data.cFileName;
}

// Gives each test a Received folder, which plays the saved files, and an Export folder as
// destination. A test usually puts a card, retains a tree for it, then sends tool requests and
// waits for their receipts.
class AgentFiles : public AgentFixture {
protected:
    std::wstring received, exports;
    void SetUp() override
    {
        AgentFixture::SetUp();
        received = dir_.file(L"Received");
        exports = dir_.file(L"Export");
        ASSERT_TRUE(CreateDirectoryW(received.c_str(), NULL));
        ASSERT_TRUE(CreateDirectoryW(exports.c_str(), NULL));
        opened_paths.clear();
        // Installed before a test can send a request, so that file_open ends in record_open and
        // launches nothing.
        agent_files_set_opener(record_open);
    }
    void TearDown() override
    {
        agent_files_set_opener(nullptr);
        AgentFixture::TearDown();
    }
    // A transfer record of the peer in slot 0 (kind 3, item 0) at the current epoch.
    void put_card(const char *id, uint32_t outgoing, uint32_t status)
    {
        HistoryRecord *card = new HistoryRecord();
        // The struct is stored below as raw bytes, so every byte of it starts at zero before the
        // fields are set.
        memset(card, 0, sizeof *card);
        memcpy(card->peer, app_->peers[0].device_id, 16);
        uuid_parse_text(id, card->id);
        card->kind = 3;
        card->outgoing = outgoing;
        card->transfer_status = status;
        // The key repeats the peer, id and kind held in the record itself; the two have to agree.
        StoredRecordKey key = {};
        memcpy(key.peer, card->peer, 16);
        memcpy(key.id, card->id, 16);
        key.kind = 3;
        int64_t epoch = 0;
        store_get_epoch(app_->store, key.peer, &epoch);
        EXPECT_EQ(store_put_record(app_->store, &key, epoch, card, sizeof *card, 0, NULL), 1);
        delete card;
    }
    // Writes the tree under Received and retains it as the receiver would.
    int retain(const std::vector<Entry> &entries, const char *id = kTransfer)
    {
        Getter g;
        g.digests.reserve(entries.size());
        for (const Entry &e : entries) {
            // Entry paths keep forward slashes, while the path on disk needs backslashes, so only
            // the copy is converted.
            std::wstring saved = received + L"\\" + agent_wide_from_utf8(e.path);
            for (wchar_t &c : saved)
                if (c == L'/') c = L'\\';
            if (e.directory) CreateDirectoryW(saved.c_str(), NULL);
            else write_bytes(saved, e.bytes);
            // A folder has an empty digest here, which the retained record shows as null.
            g.digests.push_back(e.directory ? "" : sha256_of(e.bytes));
        }
        // Pointers into entries and digests are taken only now, when neither list grows any more.
        // Copying an info into the getter copies the pointers and leaves the strings where they
        // are.
        for (size_t i = 0; i < entries.size(); ++i) {
            ReceivedEntryInfo info = {};
            info.path = entries[i].path.c_str();
            info.sha256 = g.digests[i].c_str();
            info.size = entries[i].bytes.size();
            info.is_directory = entries[i].directory;
            std::wstring saved = received + L"\\" + agent_wide_from_utf8(entries[i].path);
            for (wchar_t &c : saved)
                if (c == L'/') c = L'\\';
            // saved_path is a fixed array inside the info, so the path has to fit it. Unlike path
            // and sha256, it is copied and needs nothing kept alive.
            wcscpy(info.saved_path, saved.c_str());
            g.infos.push_back(info);
        }
        uint8_t transfer[16];
        uuid_parse_text(id, transfer);
        return agent_files_retain_manifest(app_, app_->peers[0].device_id, transfer, 0, (uint32_t)entries.size(),
                                           Getter::at, &g);
    }
    AgentJson get(const AgentJson &extra = AgentJson::object())
    {
        AgentJson arguments{{"peerId", kPeer}, {"transferId", kTransfer}};
        // Merged last, so a test can add a cursor or limit, or replace one of the two ids.
        arguments.update(extra);
        return result("quorvesti_transfer_get", arguments);
    }
    // The receipt once the job has finished; a refusal before admission as it came.
    AgentJson settle(const std::string &tool, const AgentJson &arguments)
    {
        AgentJson first = result(tool, arguments);
        // Any other error is already the final answer and is returned as it is. An outcome_unknown
        // error, or an answer such as "exporting", means the result is still to come and is
        // fetched by request id.
        if (first.contains("error") && code_of(first) != "outcome_unknown") return first;
        return receipt(arguments["requestId"]);
    }
    AgentJson receipt(const std::string &request_id)
    {
        // Asks up to 1,000 times with 10 ms between, so at least 10 seconds. After that it returns
        // an object with neither state nor error, which fails the caller's checks and does not
        // hang the test.
        for (int i = 0; i < 1000; ++i) {
            AgentJson now = result("quorvesti_request_get", {{"requestId", request_id}});
            // A finished refusal has no state member, reads as an empty string here and is
            // returned like any other final result.
            if (now.value("state", std::string()) != "outcome_unknown") return now;
            Sleep(10);
        }
        return AgentJson{{"timeout", true}};
    }
    // The entry id is the entry's position in the retained list, as decimal text. Tests that need
    // another destination change the returned object.
    AgentJson export_args(const std::string &request, const std::string &entry)
    {
        return {{"requestId", request}, {"peerId", kPeer}, {"transferId", kTransfer}, {"entryId", entry},
                {"destinationDirectory", narrow(exports)}};
    }
    AgentJson open_args(const std::string &request, const std::string &entry)
    {
        return {{"requestId", request}, {"peerId", kPeer}, {"transferId", kTransfer}, {"entryId", entry}};
    }
};

}  // namespace

TEST(AgentSavedPath, LocalPathRules)
{
    struct Case {
        const char *in;
        const char *out;  // null: refused with the message
        const char *message;
    };
    const char *local = "Use an absolute local drive path", *unsafe = "Saved path contains an unsafe component";
    // Forward slashes are turned and one trailing slash is dropped, except after a drive root. The
    // last case ends in two slashes, so an empty component remains and is refused. Device names
    // such as con are accepted. The first message is for paths that do not start at a drive root,
    // the second for a bad component.
    const Case cases[] = {
        {"C:/Users/x/", "C:\\Users\\x", nullptr},
        {"C:\\", "C:\\", nullptr},
        {"d:\\a\\b", "d:\\a\\b", nullptr},
        {"C:\\con\\aux", "C:\\con\\aux", nullptr},
        {"\\\\server\\share\\a", nullptr, local},
        {"C:a", nullptr, local},
        {"name.txt", nullptr, local},
        {"1:\\a", nullptr, local},
        {"C:\\a\\..\\b", nullptr, unsafe},
        {"C:\\a\\\\b", nullptr, unsafe},
        {"C:\\a\\b.", nullptr, unsafe},
        {"C:\\a \\b", nullptr, unsafe},
        {"C:\\a\\b:stream", nullptr, unsafe},
        {"C:\\a\\b?", nullptr, unsafe},
        {"C:\\a\\.\\b", nullptr, unsafe},
        {"C:\\a\\\\", nullptr, unsafe},
    };
    for (const Case &c : cases) {
        try {
            std::wstring got = agent_validate_local_path(c.in);
            // Getting here means the path was accepted, which is wrong for a case without an
            // expected output. The handler below makes the opposite check, so each case is tested
            // whichever way it goes.
            EXPECT_NE(c.out, nullptr) << c.in;
            if (c.out) EXPECT_EQ(narrow(got), c.out) << c.in;
        } catch (const FileFailure &f) {
            EXPECT_EQ(c.out, nullptr) << c.in << ": " << f.what();
            EXPECT_STREQ(f.code(), "invalid_arguments") << c.in;
            if (c.message) EXPECT_STREQ(f.what(), c.message) << c.in;
        }
    }
    // The text is 3 + 1021 = 1,024 units long and is refused; cut to 1,023 it is accepted.
    std::string long_path = "C:\\" + std::string(1021, 'a');  // 1,024 units
    EXPECT_THROW(agent_validate_local_path(long_path), FileFailure);
    EXPECT_NO_THROW(agent_validate_local_path(long_path.substr(0, 1023)));
    // The length 6 is given so that the null and the "b" after it belong to the string. Without it
    // the text would end at "C:\\a", which is a valid path.
    EXPECT_THROW(agent_validate_local_path(std::string("C:\\a\0b", 6)), std::runtime_error);
}

TEST(AgentSavedPath, PinnedOpenAndStream)
{
    TempDir dir(L"AgentPath");
    const std::wstring file = dir.file(L"data.bin"), copy = dir.file(L"copy.bin");
    std::string bytes(600000, '\0');
    // 131 is odd, so the bytes run through all 256 values before repeating: 7, 138, 13 and so on.
    // A byte that is lost or doubled shifts the rest and changes both the copy and the digest.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)(i * 131 + 7);
    write_bytes(file, bytes);
    {
        // The inner block sets the life of the cache. The pins go when it ends, and the deletion
        // after the block depends on that.
        AgentOpenCache cache;
        // The handle belongs to the cache. The test does not close it and may use it only while
        // the cache lives.
        HANDLE saved = agent_open_saved_path(cache, file, false);
        EXPECT_GE(cache.size(), 2u);  // the drive root and every folder pinned on the way
        // pinned: nobody can write, move or delete it while the cache lives
        EXPECT_EQ(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0,
                              NULL),
                  INVALID_HANDLE_VALUE);
        EXPECT_FALSE(DeleteFileW(file.c_str()));
        HANDLE out = CreateFileW(copy.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(out, INVALID_HANDLE_VALUE);
        // One pass both copies and hashes, so the returned digest describes the bytes that were
        // written out. The sink must be open for writing, and the caller closes it.
        EXPECT_EQ(agent_stream_saved_file(saved, out, bytes.size(), nullptr), sha256_of(bytes));
        CloseHandle(out);
        EXPECT_EQ(read_bytes(copy), bytes);
        try {
            // The expected size is one byte too small, which is how a file looks that has grown
            // since it was received. The call below has it one too large, as for a file that
            // shrank.
            agent_stream_saved_file(saved, INVALID_HANDLE_VALUE, bytes.size() - 1, nullptr);
            ADD_FAILURE() << "a grown file passed";
        } catch (const FileFailure &f) {
            EXPECT_STREQ(f.what(), "Saved file size changed");
        }
        try {
            agent_stream_saved_file(saved, INVALID_HANDLE_VALUE, bytes.size() + 1, nullptr);
            ADD_FAILURE() << "a shrunk file passed";
        } catch (const FileFailure &f) {
            EXPECT_STREQ(f.what(), "Saved file size changed");
        }
        // The flag is set before the call, so the stream must end with the error for a closing app
        // although file and size are right.
        volatile LONG stop = 6;
        try {
            agent_stream_saved_file(saved, INVALID_HANDLE_VALUE, bytes.size(), &stop);
            ADD_FAILURE() << "a stopped stream ran";
        } catch (const FileFailure &f) {
            EXPECT_STREQ(f.code(), "app_disconnected");
        }
        try {
            AgentOpenCache fresh;  // (a cached path is taken as it was pinned)
            agent_open_saved_path(fresh, file, true);  // a file where a folder is wanted
            ADD_FAILURE();
        } catch (const FileFailure &f) {
            EXPECT_STREQ(f.code(), "file_changed");
        }
    }
    EXPECT_TRUE(DeleteFileW(file.c_str()));  // released with the cache
    // The same name now belongs to a folder. A file is asked for, so the open must refuse it by
    // type and not only by whether the name exists.
    ASSERT_TRUE(CreateDirectoryW(file.c_str(), NULL));  // a file replaced by a folder
    for (bool want_directory : {false}) {
        AgentOpenCache cache;
        try {
            agent_open_saved_path(cache, file, want_directory);
            ADD_FAILURE();
        } catch (const FileFailure &f) {
            EXPECT_STREQ(f.what(), "Saved path is missing, redirected or changed type");
        }
    }
    AgentOpenCache cache;
    // Here a folder on the way is missing, not just the file, and that fails in the same manner.
    EXPECT_THROW(agent_open_saved_path(cache, dir.file(L"missing\\x.txt"), false), FileFailure);
}

TEST_F(AgentFiles, RetainedRecordsAndRefusals)
{
    put_card(kTransfer, 0, TRANSFER_STATUS_COMPLETED);
    ASSERT_EQ(retain({{"Top", true, ""}, {"Top/a.txt", false, "alpha"}}), 1);
    uint8_t transfer[16];
    uuid_parse_text(kTransfer, transfer);
    StoredRecord rows[2] = {};
    uint32_t got = 0, count = 0;
    uint8_t digest[32];
    // Reads the stored rows directly, to check the exact text that was kept and not what the
    // listing makes of it.
    ASSERT_EQ(store_manifest_read(app_->store, 3, app_->peers[0].device_id, transfer, 0, 0, rows, 2, &got, &count, digest),
              STORE_DONE);
    ASSERT_EQ(got, 2u);
    std::string first((const char *)rows[0].payload, rows[0].payload_length);
    std::string second((const char *)rows[1].payload, rows[1].payload_length);
    const std::string top = narrow(received + L"\\Top");
    // Dumping the path as JSON doubles its backslashes, as in the stored text. The comparison is
    // byte for byte, so the order of the members and the lack of spaces count too.
    AgentJson escaped = top;
    EXPECT_EQ(first, "{\"index\":0,\"kind\":\"directory\",\"path\":\"Top\",\"savedPath\":" + escaped.dump() +
                         ",\"sha256\":null,\"size\":0}");
    EXPECT_EQ(second, "{\"index\":1,\"kind\":\"file\",\"path\":\"Top/a.txt\",\"savedPath\":" +
                          AgentJson(top + "\\a.txt").dump() + ",\"sha256\":\"" + sha256_of("alpha") + "\",\"size\":5}");
    // the digest: each record's length (u32, little-endian) and text, in index order
    std::string framed;
    for (const std::string &text : {first, second}) {
        uint32_t n = (uint32_t)text.size();
        // The length is appended as it lies in memory, which is little-endian on Windows.
        // Prefixing each text with its length fixes where one record ends and the next begins.
        framed.append((const char *)&n, 4);
        framed += text;
    }
    char hex[65];
    hex_encode_lower(digest, 32, hex);
    EXPECT_EQ(std::string(hex), sha256_of(framed));
    // The store hands over each payload as its own allocation, and the reader must free it.
    for (StoredRecord &row : rows) free(row.payload);

    // refused: an upper-case digest, a UNC saved path, a getter failure, no entries
    Getter g;
    // This info is built by hand because retain would write correct values. It is sound apart from
    // the upper-case digest.
    ReceivedEntryInfo info = {};
    std::string upper = sha256_of("alpha");
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    info.path = "Top/a.txt";
    info.sha256 = upper.c_str();
    info.size = 5;
    wcscpy(info.saved_path, (received + L"\\Top\\a.txt").c_str());
    g.infos.push_back(info);
    EXPECT_EQ(agent_files_retain_manifest(app_, app_->peers[0].device_id, transfer, 0, 1, Getter::at, &g), 0);
    std::string lower = sha256_of("alpha");
    // The digest is put right before the path is broken, so the next refusal can only be due to
    // the UNC path.
    g.infos[0].sha256 = lower.c_str();
    wcscpy(g.infos[0].saved_path, L"\\\\server\\share\\a.txt");
    EXPECT_EQ(agent_files_retain_manifest(app_, app_->peers[0].device_id, transfer, 0, 1, Getter::at, &g), 0);
    EXPECT_EQ(agent_files_retain_manifest(app_, app_->peers[0].device_id, transfer, 0, 2, Getter::at, &g), 0);
    EXPECT_EQ(agent_files_retain_manifest(app_, app_->peers[0].device_id, transfer, 0, 0, Getter::at, &g), 0);
    EXPECT_EQ(agent_files_retain_manifest(app_, app_->peers[0].device_id, transfer, 0, 100001, Getter::at, &g), 0);
    // the failed attempts left the earlier entries as they were
    EXPECT_EQ(get()["entryCount"], 2);
    // a transfer without its visible record is not retained
    EXPECT_EQ(retain({{"x.txt", false, "x"}}, "53000000-0000-4000-8000-0000000000bb"), 0);
}

TEST_F(AgentFiles, PagedListingAndCursors)
{
    put_card(kTransfer, 0, TRANSFER_STATUS_COMPLETED);
    std::vector<Entry> tree = {{"Nine", true, ""}};
    // File i holds i bytes, so size and digest both tell which entry a row describes: entry 3 is
    // "xxx".
    for (int i = 1; i < 9; ++i) tree.push_back({"Nine/f" + std::to_string(i) + ".txt", false, std::string(i, 'x')});
    ASSERT_EQ(retain(tree), 1);

    AgentJson page = get({{"limit", 1}});  // "limit" does not shorten the page
    // A page holds 8 entries, so the 9 retained here make one full page and a second with a single
    // entry.
    ASSERT_EQ(page["entries"].size(), 8u) << page.dump();
    EXPECT_EQ(page["entryCount"], 9);
    EXPECT_EQ(page["state"], "completed");
    EXPECT_EQ(page["outgoing"], false);
    EXPECT_EQ(page["contentTrust"], "untrusted");
    const AgentJson &dir = page["entries"][0];
    EXPECT_EQ(dir["entryId"], "0");
    EXPECT_EQ(dir["kind"], "directory");
    EXPECT_TRUE(dir["sha256"].is_null());
    // The stored member savedPath reaches the client under the name localPath.
    EXPECT_FALSE(dir.contains("savedPath"));
    EXPECT_EQ(dir["localPath"], narrow(received + L"\\Nine"));
    EXPECT_EQ(page["entries"][3]["sha256"], sha256_of("xxx"));
    // The cursor is JSON text inside a string. It carries the next offset and a binding that names
    // the peer and the transfer, so a cursor cannot be carried over to another listing.
    AgentJson cursor = AgentJson::parse(page["nextCursor"].get<std::string>());
    EXPECT_EQ(cursor["offset"], 8);
    EXPECT_EQ(cursor["binding"], std::string("xp-received-v1/") + kPeer + "/" + kTransfer + "/0");

    AgentJson last = get({{"cursor", page["nextCursor"]}});
    ASSERT_EQ(last["entries"].size(), 1u);
    EXPECT_EQ(last["entries"][0]["entryId"], "8");
    // A null cursor marks the end. Offset 8 gave the last of 9 entries, so nothing follows.
    EXPECT_TRUE(last["nextCursor"].is_null());

    auto with_cursor = [&](const AgentJson &c) { return get({{"cursor", agent_json_dump(c)}}); };
    const std::string binding = cursor["binding"];
    // One thing is wrong in each: a negative offset, a fractional one, another transfer in the
    // binding, and a binding whose last character is changed from 0 to 1.
    for (const AgentJson &bad : {AgentJson{{"binding", binding}, {"offset", -1}},
                                 AgentJson{{"binding", binding}, {"offset", 1.5}},
                                 AgentJson{{"binding", "xp-received-v1/" + std::string(kPeer) + "/other/0"}, {"offset", 0}},
                                 AgentJson{{"binding", binding.substr(0, binding.size() - 1) + "1"}, {"offset", 0}}}) {
        AgentJson answer = with_cursor(bad);
        EXPECT_EQ(code_of(answer), "cursor_expired") << bad.dump();
        EXPECT_EQ(message_of(answer), "Restart the received entry listing");
    }
    // The binding is right, but offset 10 lies beyond the 9 entries. That is answered as a changed
    // transfer and not as a bad cursor.
    AgentJson beyond = with_cursor({{"binding", binding}, {"offset", 10}});
    EXPECT_EQ(message_of(beyond), "The conversation or transfer changed");
    // malformed cursors answer as any stale one
    for (const char *malformed : {"{", "[]", "{\"offset\":0}", "{\"binding\":1}"}) {
        AgentJson answer =
            result("quorvesti_transfer_get", {{"peerId", kPeer}, {"transferId", kTransfer}, {"cursor", malformed}});
        EXPECT_EQ(code_of(answer), "cursor_expired") << malformed;
    }
}

TEST_F(AgentFiles, OtherTransfersGoToTheNativeListing)
{
    const char *outgoing = "53000000-0000-4000-8000-0000000000c1", *running = "53000000-0000-4000-8000-0000000000c2",
               *older = "53000000-0000-4000-8000-0000000000c3";
    // Three reasons for having no retained entries: sent and not received, not yet completed, and
    // completed without any being kept. None of them calls retain.
    put_card(outgoing, 1, TRANSFER_STATUS_COMPLETED);
    put_card(running, 0, 1);
    put_card(older, 0, TRANSFER_STATUS_COMPLETED);  // completed, but received before entries were kept
    // without retained entries the native listing answers, with the one transfer asked for
    for (const char *id : {outgoing, running, older}) {
        AgentJson answer = result("quorvesti_transfer_get", {{"peerId", kPeer}, {"transferId", id}});
        ASSERT_EQ(code_of(answer), "") << id << " " << answer.dump();
        ASSERT_EQ(answer["transfers"].size(), 1u) << id;
        EXPECT_EQ(answer["transfers"][0]["transferId"], id);
        EXPECT_FALSE(answer.contains("entries")) << id;
    }
    // A transfer that is not known at all is no error in this listing; the answer is an empty
    // list.
    AgentJson none = result("quorvesti_transfer_get", {{"peerId", kPeer}, {"transferId", "53000000-0000-4000-8000-0000000000c4"}});
    EXPECT_EQ(code_of(none), "");
    EXPECT_TRUE(none["transfers"].empty());
}

TEST_F(AgentFiles, FolderExportReplayConflictAndRefusals)
{
    put_card(kTransfer, 0, TRANSFER_STATUS_COMPLETED);
    std::string big(700000, 'b');
    // 251 does not divide any power of two, so blocks written in the wrong order show up. A shift
    // of 65,536 bytes, for example, changes each value by 25, the remainder of 65,536 by 251.
    for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i % 251);
    // The position in this list is the entry id: Album is 0, big.bin 4, loose.txt 6. Album and
    // what lies below it are ids 0 to 5, hence the entryCount of 6 further down.
    ASSERT_EQ(retain({{"Album", true, ""},
                      {"Album/one.txt", false, "one"},
                      {"Album/empty", true, ""},
                      {"Album/deep", true, ""},
                      {"Album/deep/big.bin", false, big},
                      {"Album/deep/zero.bin", false, ""},
                      {"loose.txt", false, "loose"}}),
              1);
    // The first answer only says that the job was admitted. The files exist once the receipt says
    // "exported".
    AgentJson first = result("quorvesti_file_export", export_args("exp-1", "0"));
    EXPECT_EQ(first, AgentJson({{"requestId", "exp-1"}, {"state", "exporting"}}));
    // Sends the same request again on purpose. It joins the job already admitted, and the single
    // container counted below shows that no second export began.
    AgentJson x = settle("quorvesti_file_export", export_args("exp-1", "0"));
    ASSERT_EQ(x.value("state", std::string()), "exported") << x.dump();
    EXPECT_EQ(x["entryCount"], 6);
    const std::wstring d = agent_wide_from_utf8(x["directory"].get<std::string>());
    // The backslash and "Quorvesti-" make 11 characters, and a 36-character id follows. Each
    // export gets a container of its own and so does not mix with earlier ones.
    EXPECT_EQ(d.substr(0, exports.size() + 11), exports + L"\\Quorvesti-");
    EXPECT_EQ(d.size(), exports.size() + 11 + 36);
    EXPECT_EQ(read_bytes(d + L"\\Album\\one.txt"), "one");
    EXPECT_EQ(read_bytes(d + L"\\Album\\deep\\big.bin"), big);
    EXPECT_EQ(read_bytes(d + L"\\Album\\deep\\zero.bin"), "");
    EXPECT_NE(GetFileAttributesW((d + L"\\Album\\empty").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(GetFileAttributesW((d + L"\\loose.txt").c_str()), INVALID_FILE_ATTRIBUTES);  // not below the entry

    // Once the job is finished, a replay answers with the final receipt and no longer with
    // "exporting".
    EXPECT_EQ(result("quorvesti_file_export", export_args("exp-1", "0")), x);  // replay: nothing new
    EXPECT_EQ(containers(exports), 1u);
    AgentJson other = export_args("exp-1", "0");
    // The request id is bound to its arguments. A different destination under the same id is
    // neither replayed nor run.
    other["destinationDirectory"] = narrow(dir_.path());
    EXPECT_EQ(code_of(result("quorvesti_file_export", other)), "request_conflict");

    // a single file
    AgentJson loose = settle("quorvesti_file_export", export_args("exp-2", "6"));
    ASSERT_EQ(loose.value("state", std::string()), "exported") << loose.dump();
    EXPECT_EQ(loose["entryCount"], 1);
    EXPECT_EQ(read_bytes(agent_wide_from_utf8(loose["directory"].get<std::string>()) + L"\\loose.txt"), "loose");

    // An entry id has one accepted spelling: digits only, without sign, space or leading zero.
    // "100000" is refused as malformed as well, before the entries are consulted.
    for (const char *bad : {"01", "+1", "100000", " 1", "1 ", "-1", "x"})
        EXPECT_EQ(code_of(settle("quorvesti_file_export", export_args(std::string("bad-") + bad, bad))),
                  "invalid_arguments")
            << bad;
    // The seven entries have ids 0 to 6. Id 7 equals the count and is simply not found, while 8
    // lies beyond the end of the list and is answered as a stale listing.
    EXPECT_EQ(code_of(settle("quorvesti_file_export", export_args("past-end", "7"))), "entry_not_found");
    EXPECT_EQ(code_of(settle("quorvesti_file_export", export_args("far", "8"))), "cursor_expired");
    AgentJson climb = export_args("climb", "0");
    climb["destinationDirectory"] = narrow(exports) + "\\..\\elsewhere";
    EXPECT_EQ(code_of(settle("quorvesti_file_export", climb)), "invalid_arguments");
    AgentJson missing = export_args("missing-dest", "0");
    missing["destinationDirectory"] = narrow(exports) + "\\not-there";
    EXPECT_EQ(code_of(settle("quorvesti_file_export", missing)), "file_changed");
    // Still the two containers of exp-1 and exp-2: none of the refused requests left one behind.
    EXPECT_EQ(containers(exports), 2u);
    // an error is final: its replay repeats it
    EXPECT_EQ(code_of(result("quorvesti_file_export", export_args("past-end", "7"))), "entry_not_found");
}

TEST_F(AgentFiles, ChangedSourceAndCollisionsRollBack)
{
    put_card(kTransfer, 0, TRANSFER_STATUS_COMPLETED);
    // Entries 3 and 4 share one path, and retaining them is allowed. The export creates each file
    // only if it is not there yet, so the second b.txt fails after a.txt and the first b.txt are
    // written.
    ASSERT_EQ(retain({{"Tree", true, ""},
                      {"Tree/a.txt", false, "first"},
                      {"Tree/sub", true, ""},
                      {"Tree/sub/b.txt", false, "second"},
                      {"Tree/sub/b.txt", false, "second"}}),  // two entries landing on one file
              1);
    AgentJson collision = settle("quorvesti_file_export", export_args("collide", "0"));
    EXPECT_EQ(code_of(collision), "operation_failed");
    EXPECT_EQ(message_of(collision), "Export will not overwrite an existing file");
    // Everything written before the failure is taken back, the container included.
    EXPECT_EQ(containers(exports), 0u);

    // "second" and "SECOND" both have 6 bytes, so the size check passes and only the digest can
    // tell them apart.
    write_bytes(received + L"\\Tree\\sub\\b.txt", "SECOND");  // same size, other bytes
    AgentJson changed = settle("quorvesti_file_export", export_args("changed", "3"));
    EXPECT_EQ(code_of(changed), "file_changed");
    EXPECT_EQ(message_of(changed), "Saved file bytes no longer match the received digest");
    EXPECT_EQ(containers(exports), 0u);
    EXPECT_EQ(read_bytes(received + L"\\Tree\\sub\\b.txt"), "SECOND");  // saved files are never changed
    // Here the size alone gives it away: "first!" has 6 bytes where 5 were received.
    write_bytes(received + L"\\Tree\\a.txt", "first!");
    EXPECT_EQ(message_of(settle("quorvesti_file_export", export_args("grown", "1"))), "Saved file size changed");
    EXPECT_EQ(containers(exports), 0u);
}

TEST_F(AgentFiles, OpenVerifiesAndNeverStartsWhatCanRun)
{
    put_card(kTransfer, 0, TRANSFER_STATUS_COMPLETED);
    // The ids follow the list again: photo.jpg is 1, the three runnable names are 2 to 4, inner is
    // 5 and readme.txt 6.
    ASSERT_EQ(retain({{"Box", true, ""},
                      {"Box/photo.jpg", false, "jpeg"},
                      {"Box/setup.exe", false, "MZ"},
                      {"Box/run.cmd", false, "@echo"},
                      {"Box/link.LNK", false, "L"},
                      {"Box/inner", true, ""},
                      {"Box/inner/readme.txt", false, "read"}}),
              1);
    AgentJson opened = settle("quorvesti_file_open", open_args("open-1", "1"));
    ASSERT_EQ(opened.value("state", std::string()), "opened") << opened.dump();
    EXPECT_EQ(opened["path"], narrow(received + L"\\Box\\photo.jpg"));
    ASSERT_EQ(opened_paths.size(), 1u);
    // The opener gets the saved file itself, not a copy of it.
    EXPECT_EQ(opened_paths[0], narrow(received + L"\\Box\\photo.jpg"));
    EXPECT_EQ(result("quorvesti_file_open", open_args("open-1", "1")), opened);
    EXPECT_EQ(opened_paths.size(), 1u);  // the replay launched nothing

    // The refusal goes by the name, and link.LNK shows that the case of the extension does not
    // matter.
    for (const char *runnable : {"2", "3", "4"}) {
        AgentJson refused = settle("quorvesti_file_open", open_args(std::string("run-") + runnable, runnable));
        EXPECT_EQ(code_of(refused), "permission_required") << runnable;
        EXPECT_EQ(message_of(refused), "This received file type can run code; export it and open it yourself");
    }
    EXPECT_EQ(opened_paths.size(), 1u);
    // export stays available for them
    AgentJson exported = settle("quorvesti_file_export", export_args("export-exe", "2"));
    ASSERT_EQ(exported.value("state", std::string()), "exported") << exported.dump();
    // The file lies directly in the container: the Box folder above it is not recreated when a
    // single file is exported.
    EXPECT_EQ(read_bytes(agent_wide_from_utf8(exported["directory"].get<std::string>()) + L"\\setup.exe"), "MZ");

    // a folder opens once every file below it is verified
    AgentJson folder = settle("quorvesti_file_open", open_args("open-box", "0"));
    // The folder opens although it holds the three runnable files, because opening a folder starts
    // none of them.
    EXPECT_EQ(folder.value("state", std::string()), "opened") << folder.dump();
    ASSERT_EQ(opened_paths.size(), 2u);
    EXPECT_EQ(opened_paths[1], narrow(received + L"\\Box"));
    // The changed file is two levels down and has kept its size. A new request id is used so that
    // the folder is verified again and the earlier answer is not replayed.
    write_bytes(received + L"\\Box\\inner\\readme.txt", "READ");
    EXPECT_EQ(code_of(settle("quorvesti_file_open", open_args("open-box-2", "0"))), "file_changed");
    EXPECT_EQ(opened_paths.size(), 2u);
}

// The assistant's file_open on received names: what could run code is refused as the list's types
// are, the rest opens. The type answers come from the shared fake system.
TEST_F(AgentFiles, OpenRefusesEveryNameThatCouldRunCode)
{
    // Lives until the end of the test, so the type questions of each request in the loop are
    // answered by the fake.
    FakeAssociations fake;
    put_card(kTransfer, 0, TRANSFER_STATUS_COMPLETED);
    std::vector<Entry> entries{{"Box", true, ""}};
    for (const RunnableCase &c : k_runnable_cases) {
        std::string name = narrow(c.name);
        for (char &ch : name)
            if (ch == '\\') ch = '/';
        // Each file's content is the text of its own case, which the last check uses to recognise
        // it. A folder has to come before its files in the table, as retain requires.
        entries.push_back({"Box/" + name, c.folder != 0, c.folder ? "" : c.why});
    }
    ASSERT_EQ(retain(entries), 1);
    size_t opened = 0;
    for (size_t i = 0; i < sizeof(k_runnable_cases) / sizeof(k_runnable_cases[0]); ++i) {
        const RunnableCase &c = k_runnable_cases[i];
        // Box is entry 0, so case i of the table is entry i + 1.
        AgentJson answer = settle("quorvesti_file_open", open_args("case-" + std::to_string(i), std::to_string(i + 1)));
        if (c.runnable) {
            EXPECT_EQ(code_of(answer), "permission_required") << c.why << ": " << answer.dump();
            // There are two refusals: a case with a junction is refused for a folder on its path,
            // the others for the file's own type.
            EXPECT_EQ(message_of(answer),
                      c.junction != nullptr
                          ? "A folder on this received path opens as a system object; export it and open it yourself"
                          : "This received file type can run code; export it and open it yourself")
                << c.why;
        } else {
            EXPECT_EQ(answer.value("state", std::string()), "opened") << c.why << ": " << answer.dump();
            ++opened;
        }
        EXPECT_EQ(opened_paths.size(), opened) << c.why;
        // The count is taken over from what really happened, so one unexpected launch fails its
        // own case and not every case after it.
        opened = opened_paths.size();
        if (!c.runnable && !opened_paths.empty()) {
            EXPECT_EQ(opened_paths.back(), narrow(received + L"\\Box\\" + c.name)) << c.why;
        }
    }
    // Shows that the type checks did reach the fake. Without this the loop could pass on names
    // alone.
    EXPECT_GT(g_fake_association_questions, 0);

    // export stays available for a folder named with a class id, with what it holds
    size_t junction = 0;
    while (junction < entries.size() && entries[junction].path != "Box/" + narrow(QV_FOLDER_SHORTCUT)) ++junction;
    // The position found is also the entry id, because the entries were retained in this order.
    // The check keeps a missing table row from reading past the end.
    ASSERT_LT(junction, entries.size());
    AgentJson exported = settle("quorvesti_file_export", export_args("export-junction", std::to_string(junction)));
    ASSERT_EQ(exported.value("state", std::string()), "exported") << exported.dump();
    EXPECT_EQ(read_bytes(agent_wide_from_utf8(exported["directory"].get<std::string>()) + L"\\" QV_FOLDER_SHORTCUT
                         L"\\notes.txt"),
              entries[junction + 1].bytes);
}

// While an export runs, its pins keep the destination, the container and every folder it made
// in place; when a pin does not hold and a folder is swapped for someone else's, the rollback
// still removes only through the handles it created its entries with.
TEST_F(AgentFiles, PinnedFoldersStayAndTheRollbackRemovesOnlyItsOwn)
{
    put_card(kTransfer, 0, TRANSFER_STATUS_COMPLETED);
    ASSERT_EQ(retain({{"Tree", true, ""}, {"Tree/a.txt", false, "first"}, {"Tree/b.txt", false, "second"}}), 1);
    // The size stays the same and the digest does not. By the time b.txt fails, Tree and a.txt
    // have been exported, so the rollback has something to remove.
    write_bytes(received + L"\\Tree\\b.txt", "SECOND");   // the export fails at b.txt and rolls back
    agent_set_file_calls(&k_hook_calls);

    // the pins as the export makes them, judged by NT's rule and tried for real
    struct Move {
        std::wstring from;
        BOOL moved;
    };
    std::vector<Move> moves;
    g_hook = ExportHook();
    g_hook.before_file = L"b.txt";
    // The action runs while settle waits for the job, so the locals it captures by reference are
    // still alive, and moves is read only after settle has returned.
    g_hook.action = [&] {
        std::wstring container = only_container(exports);
        // The four folders are the destination, the new container, a folder made inside it, and
        // the source folder being read.
        for (const std::wstring &from : {exports, container, container + L"\\Tree", received + L"\\Tree"}) {
            BOOL moved = MoveFileW(from.c_str(), (from + L"-moved").c_str());
            // A rename that should not have worked is undone at once, so that the remaining tries
            // and the export still find their paths.
            if (moved) MoveFileW((from + L"-moved").c_str(), from.c_str());
            moves.push_back({from, moved});
        }
    };
    AgentJson pinned = settle("quorvesti_file_export", export_args("pinned", "0"));
    EXPECT_EQ(code_of(pinned), "file_changed") << pinned.dump();
    // Proves that the action ran. Without it the loop below could pass over an empty list.
    ASSERT_EQ(moves.size(), 4u);
    for (const Move &m : moves) EXPECT_FALSE(m.moved) << narrow(m.from) << " was renamed while pinned";
    EXPECT_EQ(containers(exports), 0u);
    ASSERT_FALSE(g_hook.folders.empty());
    // The renames above test single folders at one moment; this judges each folder handle of the
    // run by the access and sharing it was opened with.
    for (const FolderOpen &open : g_hook.folders)
        EXPECT_TRUE(keeps_renames_out(open)) << narrow(open.path) << ": access " << open.access << ", sharing "
                                             << open.share;

    // pins that do not hold: the container goes away with the export's own entries, and a
    // folder of the same names, with a file of someone else's, takes its place
    std::wstring swapped;
    BOOL swap_moved = FALSE;
    g_hook = ExportHook();
    g_hook.pins_hold = false;
    g_hook.before_file = L"b.txt";
    g_hook.action = [&] {
        swapped = only_container(exports);
        // The rename works because each folder handle now shares delete. Open handles follow the
        // moved folder, while the old path is free for the stranger's folder created next.
        swap_moved = MoveFileW(swapped.c_str(), (exports + L"\\moved-away").c_str());
        CreateDirectoryW(swapped.c_str(), NULL);
        CreateDirectoryW((swapped + L"\\Tree").c_str(), NULL);
        write_bytes(swapped + L"\\Tree\\a.txt", "someone else's");
    };
    AgentJson swap = settle("quorvesti_file_export", export_args("swapped", "0"));
    EXPECT_EQ(code_of(swap), "file_changed") << swap.dump();
    // If the move had failed, the stranger's file would have been written into the export's own
    // container and the next check would mean nothing.
    ASSERT_TRUE(swap_moved);
    // A rollback that went by path would have deleted this file, since it has the name the export
    // used for its own a.txt.
    EXPECT_EQ(read_bytes(swapped + L"\\Tree\\a.txt"), "someone else's");
    // The file calls are shared by the whole process, so the system's own are put back for the
    // tests that follow.
    agent_set_file_calls(nullptr);
}

TEST_F(AgentFiles, NinthWaitingJobIsRefused)
{
    put_card(kTransfer, 0, TRANSFER_STATUS_COMPLETED);
    ASSERT_EQ(retain({{"doc.txt", false, "doc"}}), 1);
    // Both events are manual-reset and start unset. Once g_release is set it stays set, so an
    // opener that comes later is not held up.
    g_release = CreateEventW(NULL, TRUE, FALSE, NULL);
    g_entered = CreateEventW(NULL, TRUE, FALSE, NULL);
    agent_files_set_opener(blocking_open);
    EXPECT_EQ(result("quorvesti_file_open", open_args("running", "0"))["state"], "opening");
    // the running job holds the worker; eight more may wait
    ASSERT_EQ(WaitForSingleObject(g_entered, 20000), WAIT_OBJECT_0);
    // The test has seen the first job enter the opener, so that job no longer counts as waiting
    // and these eight fill the queue exactly.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(result("quorvesti_file_export", export_args("wait-" + std::to_string(i), "0"))["state"], "exporting");
    AgentJson ninth = result("quorvesti_file_export", export_args("ninth", "0"));
    EXPECT_EQ(code_of(ninth), "resource_limit");
    EXPECT_EQ(message_of(ninth), "Wait for an existing file operation");
    // The refusal comes before admission and leaves no trace under its request id, unlike the
    // final errors of admitted requests, which replay.
    EXPECT_EQ(code_of(result("quorvesti_request_get", {{"requestId", "ninth"}})), "request_not_found");
    SetEvent(g_release);
    // wait-7 was queued last behind a single worker. Once it is exported the seven before it are
    // done as well, hence the eight containers.
    EXPECT_EQ(receipt("wait-7").value("state", std::string()), "exported");
    EXPECT_EQ(containers(exports), 8u);
    // Closed only now, when the held job has left blocking_open and no waiting job uses the
    // opener.
    CloseHandle(g_release);
    CloseHandle(g_entered);
}

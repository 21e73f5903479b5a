// Local-path rules, pinned component-by-component opens and the hashing copy of saved files.
#include <windows.h>
#include <wchar.h>

#include <memory>

#include "agent/agent_runtime.h"
#include "agent/agent_saved_path.h"
#include "transfer/transfer_codec.h"

// Turns path text into open handles that hold every folder on the way, creates new entries beneath
// such handles, and copies or hashes a saved file through them. A path is first normalised and
// checked, then opened prefix by prefix from the drive root, each handle landing in the caller's
// AgentOpenCache. The cache owns those handles and must live as long as they are used. Opening,
// creating, disposition and closing go through one replaceable table of calls. Most failures
// surface as a FileFailure with a code and a message.
static const char k_not_local[] = "Use an absolute local drive path";
static const char k_unsafe[] = "Saved path contains an unsafe component";
static const char k_changed_path[] = "Saved path is missing, redirected or changed type";
static const char k_size_changed[] = "Saved file size changed";
static const char k_stopped[] = "Local Agent access was disabled";

namespace {

const AgentFileCalls k_system_calls = {CreateFileW, NtCreateFile, NtSetInformationFile, CloseHandle};
const AgentFileCalls *volatile g_calls = &k_system_calls;

}  // namespace

// Only the pointer is kept, so the caller's table must stay valid until another one is set,
// including for handles closed later.
void agent_set_file_calls(const AgentFileCalls *calls) { g_calls = calls != nullptr ? calls : &k_system_calls; }

const AgentFileCalls *agent_file_calls() { return g_calls; }

AgentOpenEntry::~AgentOpenEntry()
{
    if (handle != INVALID_HANDLE_VALUE) g_calls->close_handle(handle);
}

void agent_handle_close_guard::close()
{
    if (handle != INVALID_HANDLE_VALUE) g_calls->close_handle(handle);
    // Marks the guard as empty, so a second close does nothing.
    handle = INVALID_HANDLE_VALUE;
}

static bool component_safe(const std::wstring &part)
{
    if (part.empty() || part == L"." || part == L"..") return false;
    wchar_t last = part[part.size() - 1];
    // Win32 strips trailing dots and spaces, so "a.txt." would open "a.txt", a different name from
    // the one checked.
    if (last == L'.' || last == L' ') return false;
    // The colon matters beyond the drive letter: "a.txt:s" would name an alternate data stream of
    // a.txt.
    return part.find_first_of(L":*?\"<>|") == std::wstring::npos;
}

// Returns the path with backslashes and no trailing separator, so "C:/a/b/" becomes "C:\a\b".
// Network, relative and drive-relative forms such as "C:a" fail the drive test.
std::wstring agent_validate_local_path(const std::string &utf8)
{
    std::wstring path = agent_wide_from_utf8(utf8);
    for (wchar_t &c : path)
        if (c == L'/') c = L'\\';
    bool letter = !path.empty() && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    if (path.size() < 3 || path.size() >= AGENT_LOCAL_PATH_MAX || !letter || path[1] != L':' || path[2] != L'\\')
        throw FileFailure("invalid_arguments", k_not_local);
    // Drops one separator only. "C:\a\\" keeps its second one and is then refused for its empty
    // last component. The root "C:\" must keep its own.
    if (path.size() > 3 && path[path.size() - 1] == L'\\') path.erase(path.size() - 1);
    if (path.size() == 3) return path;
    size_t start = 3;
    // For "C:\a\b" start is 3 and end 4, giving "a"; then start is 5 and no separator follows, so
    // "b" is the last part.
    for (;;) {
        size_t end = path.find(L'\\', start);
        if (!component_safe(path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start)))
            throw FileFailure("invalid_arguments", k_unsafe);
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return path;
}

// Compares without case, as "C:\Docs" and "c:\docs" name the same folder by default. The handle
// returned still belongs to the cache and must not be closed by the caller.
static HANDLE cached(AgentOpenCache &cache, const std::wstring &prefix)
{
    for (const AgentOpenEntry &entry : cache)
        if (_wcsicmp(entry.path.c_str(), prefix.c_str()) == 0) return entry.handle;
    return INVALID_HANDLE_VALUE;
}

HANDLE agent_open_saved_path(AgentOpenCache &cache, const std::wstring &path, bool want_directory)
{
    // Checked again here, so the walk can rely on the normal form whatever the caller passed.
    const std::wstring full = agent_validate_local_path(agent_utf8_from_wide(path.c_str()));
    HANDLE current = INVALID_HANDLE_VALUE;
    size_t end = 2;  // the drive root's "\" first
    // For "C:\a\b.txt" the prefixes are "C:\", "C:\a" and the full path. Parents come first, so
    // each component is already held when the next one is opened by name.
    for (;;) {
        bool last = end == std::wstring::npos || end + 1 >= full.size();
        // the root keeps its "\"; deeper prefixes end before the next separator
        std::wstring prefix = end == 2 ? full.substr(0, 3) : full.substr(0, end);
        if (last) prefix = full;
        bool directory = !last || want_directory;
        current = cached(cache, prefix);
        if (current == INVALID_HANDLE_VALUE) {
            // Neither share mode grants FILE_SHARE_DELETE; adding it would let others rename or
            // delete a component while its handle is held. The file open also denies writers, so
            // the content cannot be changed through a new handle during the copy.
            HANDLE handle = directory ? g_calls->create_file(prefix.c_str(), AGENT_FOLDER_PIN_ACCESS,
                                                             FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                                                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                                             NULL)
                                      : g_calls->create_file(prefix.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL,
                                                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, NULL);
            if (handle == INVALID_HANDLE_VALUE) throw FileFailure("file_changed", k_changed_path);
            agent_handle_close_guard guard(handle);
            BY_HANDLE_FILE_INFORMATION info;
            // The open does not follow a link but yields the link itself, so a junction or
            // symbolic link shows its reparse attribute here and is refused. A file where a folder
            // is expected, or the reverse, is refused too.
            if (!GetFileInformationByHandle(handle, &info) ||
                (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
                ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != directory)
                throw FileFailure("file_changed", k_changed_path);
            cache.emplace_back(prefix, handle);
            // Disarmed only after the cache has taken the handle; if emplace_back throws, the
            // guard still closes it.
            guard.handle = INVALID_HANDLE_VALUE;
            current = handle;
        }
        if (last) return current;
        end = full.find(L'\\', end + 1);
    }
}

// Creates a new entry and returns its handle, or INVALID_HANDLE_VALUE if it cannot be created; a
// bad path or parent throws instead. A folder's handle goes to the cache, while a file's handle is
// the caller's to close.
HANDLE agent_create_entry(AgentOpenCache &cache, const std::wstring &path, bool directory)
{
    const std::wstring full = agent_validate_local_path(agent_utf8_from_wide(path.c_str()));
    size_t cut = full.rfind(L'\\');
    if (full.size() <= 3 || cut == std::wstring::npos) return INVALID_HANDLE_VALUE;   // a drive root
    // For "C:\new" the cut is 2 and the parent is "C:\" with its separator; for "C:\a\new" the cut
    // is 4 and the parent is "C:\a".
    HANDLE folder = agent_open_saved_path(cache, full.substr(0, cut == 2 ? 3 : cut), true);
    // created relative to the folder's pin: nothing between the pin and the new name is read again
    const std::wstring name = full.substr(cut + 1);
    UNICODE_STRING text;
    text.Buffer = const_cast<wchar_t *>(name.c_str());
    // Counted in bytes without a terminator: "new" gives 6.
    text.Length = (USHORT)(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, folder, NULL);
    IO_STATUS_BLOCK io;
    HANDLE handle = NULL;
    // FILE_CREATE fails when the name exists, so nothing is overwritten. A new file is shared with
    // nobody while it is written, and DELETE access is requested so that agent_delete_on_close can
    // work on the same handle.
    NTSTATUS status =
        directory ? g_calls->create_child(&handle, DELETE | AGENT_FOLDER_PIN_ACCESS, &attributes, &io, NULL,
                                          FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                                          FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                              FILE_OPEN_FOR_BACKUP_INTENT,
                                          NULL, 0)
                  : g_calls->create_child(&handle, GENERIC_WRITE | DELETE | SYNCHRONIZE, &attributes, &io, NULL,
                                          FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE,
                                          FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, NULL, 0);
    if (!NT_SUCCESS(status) || handle == NULL || handle == INVALID_HANDLE_VALUE) return INVALID_HANDLE_VALUE;
    if (directory) {
        agent_handle_close_guard guard(handle);
        cache.emplace_back(full, handle);
        guard.handle = INVALID_HANDLE_VALUE;
    }
    return handle;
}

// Needs a handle opened with DELETE access; the entry goes away once its handles are closed. Every
// success status is returned as 0, any other as it came.
NTSTATUS agent_delete_on_close(HANDLE handle)
{
    FILE_DISPOSITION_INFORMATION disposition;
    disposition.DoDeleteFile = TRUE;
    IO_STATUS_BLOCK io;
    NTSTATUS status = g_calls->set_information(handle, &io, &disposition, sizeof disposition, FileDispositionInformation);
    return NT_SUCCESS(status) ? 0 : status;
}

static bool stopped(volatile LONG *stop_word)
{
    // Exchanging 0 for 0 leaves the word unchanged and serves as an atomic read. A null pointer
    // means the copy cannot be stopped.
    return stop_word != nullptr && InterlockedCompareExchange(stop_word, 0, 0) != 0;
}

std::string agent_stream_saved_file(HANDLE saved, HANDLE export_file, uint64_t expected_size, volatile LONG *stop_word)
{
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    // A cached handle keeps its position from an earlier pass, so reading has to start from the
    // beginning explicitly.
    if (!SetFilePointerEx(saved, zero, NULL, FILE_BEGIN)) throw FileFailure("file_changed", "Cannot seek saved file");
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[AGENT_STREAM_BUFFER]);
    TransferHash hash;
    transfer_hash_begin(&hash);
    // Clears the hash state on every way out, including the throws below.
    struct Wipe {
        TransferHash *hash;
        ~Wipe() { transfer_hash_wipe(hash); }
    } wipe{&hash};
    if (stopped(stop_word)) throw FileFailure("app_disconnected", k_stopped);
    uint64_t total = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(saved, buffer.get(), AGENT_STREAM_BUFFER, &got, NULL))
            throw FileFailure("file_changed", "Cannot read saved file");
        if (got == 0) break;
        // Written as a subtraction because total never exceeds expected_size, so it cannot wrap.
        // With 10 expected and 8 read, a block of 3 exceeds the remaining 2 and is refused before
        // it is hashed or written.
        if (got > expected_size - total) throw FileFailure("file_changed", k_size_changed);
        total += got;
        transfer_hash_add(&hash, buffer.get(), got);
        // Without an export handle the file is only hashed and measured.
        if (export_file != INVALID_HANDLE_VALUE) {
            DWORD wrote = 0;
            if (!WriteFile(export_file, buffer.get(), got, &wrote, NULL) || wrote != got)
                throw FileFailure("operation_failed", "Cannot write the export");
        }
        if (stopped(stop_word)) throw FileFailure("app_disconnected", k_stopped);
    }
    // Catches a file that ended early; an empty file passes when 0 was expected.
    if (total != expected_size) throw FileFailure("file_changed", k_size_changed);
    char hex[65];
    transfer_hash_end(&hash, hex);
    return std::string(hex, 64);
}

// Folder paths of the receiving side: joining, creating and deleting trees, and the seams.
#include <windows.h>
#include <string.h>
#include <wchar.h>

#include "app/paths.h"
#include "transfer/agent_files.h"
#include "transfer/incoming_transfer.h"

namespace {

// Supplies folder-path helpers and a replaceable table of the calls the receiving side makes to
// the system and the session. Setting the table overwrites one shared copy, with gaps filled from
// the defaults, and readers get a pointer to that copy, so they see later changes. Both tree
// functions recurse and return 1 or 0.
int send_on_session(ControlSession *session, const char *json);

int system_free_bytes(const wchar_t *folder, uint64_t *out)
{
    ULARGE_INTEGER available, total, free_total;
    if (!GetDiskFreeSpaceExW(folder, &available, &total, &free_total)) return 0;
    *out = available.QuadPart;
    return 1;
}

ReceivedRetainer volatile g_retainer = NULL;

int registered_retain(AppState *app, const uint8_t peer[16], const uint8_t record_id[16], uint64_t epoch,
                      uint32_t count, ReceivedEntryGetter getter, void *context)
{
    // Read once, so the null test and the call use the same pointer even if another is registered
    // in between.
    ReceivedRetainer retainer = g_retainer;
    return retainer != NULL ? retainer(app, peer, record_id, epoch, count, getter, context) : 0;
}

const IncomingCalls k_system_calls = {send_on_session, system_free_bytes, MoveFileW, registered_retain, NULL, WriteFile};
IncomingCalls g_calls = k_system_calls;

}  // namespace

int session_send_json_locked(ControlSession *session, const char *json, const uint8_t *payload,
                             uint32_t payload_length);

namespace {
int send_on_session(ControlSession *session, const char *json) { return session_send_json_locked(session, json, NULL, 0); }
}  // namespace

void transfer_incoming_set_calls(const IncomingCalls *calls)
{
    g_calls = calls ? *calls : k_system_calls;
    // cancel_marked is the one member not filled in here, so it can stay null and needs a test
    // before it is called.
    if (g_calls.send_json == NULL) g_calls.send_json = k_system_calls.send_json;
    if (g_calls.free_bytes == NULL) g_calls.free_bytes = k_system_calls.free_bytes;
    if (g_calls.move_file == NULL) g_calls.move_file = k_system_calls.move_file;
    if (g_calls.retain == NULL) g_calls.retain = k_system_calls.retain;
    if (g_calls.write_file == NULL) g_calls.write_file = k_system_calls.write_file;
}

const IncomingCalls *transfer_incoming_calls(void) { return &g_calls; }

void transfer_incoming_register_retainer(ReceivedRetainer retainer) { g_retainer = retainer; }

int u64_at_least(uint64_t a, uint64_t b) { return a >= b ? 1 : 0; }

int transfer_names_equal(const wchar_t *a, const wchar_t *b)
{
    // as the file system compares names: unit by unit after upper-casing, no linguistic rules
    if (a == NULL || b == NULL) return 0;
    for (size_t i = 0;; ++i) {
        wchar_t x = (wchar_t)(ULONG_PTR)CharUpperW((LPWSTR)(ULONG_PTR)a[i]);
        wchar_t y = (wchar_t)(ULONG_PTR)CharUpperW((LPWSTR)(ULONG_PTR)b[i]);
        // Unequal lengths end here at the shorter terminator: "ab" against "abc" compares 0 with
        // C, so neither is overrun.
        if (x != y) return 0;
        if (x == 0) return 1;
    }
}

// The sum leaves room for a separator and the terminator: 250 and 7 units give 259 and pass, 250
// and 8 give 260 and are refused.
int transfer_path_join(wchar_t *out, size_t capacity, const wchar_t *folder, const wchar_t *name)
{
    if (folder == NULL || name == NULL || folder[0] == 0) return 0;
    // every joined path must fit MAX_PATH
    if (wcslen(folder) + wcslen(name) + 2 >= MAX_PATH) return 0;
    return path_join(out, capacity, folder, name);
}

// With neither folder of C:\a\b present, the call recurses for C:\a, which skips C: and creates a,
// and then b is created. A path that exists at the first query succeeds only as a directory that
// is not a reparse point.
int path_create_tree(const wchar_t *path)
{
    if (path == NULL || path[0] == 0) return 0;
    DWORD attributes = GetFileAttributesW(path);
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? 1 : 0;
    size_t length = wcslen(path);
    if (length >= 1024) return 0;
    wchar_t parent[1024];
    memcpy(parent, path, (length + 1) * sizeof(wchar_t));
    wchar_t *last = wcsrchr(parent, L'\\');
    if (last != NULL && last != parent) {
        *last = 0;
        // a drive root ("C:") exists or fails below
        if (!(wcslen(parent) == 2 && parent[1] == L':') && !path_create_tree(parent)) return 0;
    }
    if (CreateDirectoryW(path, NULL)) return 1;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return 0;
    attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 1 : 0;
}

// Empties the folder first, since RemoveDirectoryW takes only empty ones, and stops at the first
// failure without restoring what is already deleted. A path that does not exist counts as deleted.
int path_delete_tree(const wchar_t *path)
{
    if (path == NULL || path[0] == 0) return 0;
    size_t length = wcslen(path);
    if (length + 3 >= 1024) return 0;
    wchar_t pattern[1024];
    memcpy(pattern, path, length * sizeof(wchar_t));
    memcpy(pattern + length, L"\\*", 3 * sizeof(wchar_t));
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find != INVALID_HANDLE_VALUE) {
        int ok = 1;
        do {
            // continue jumps to the loop condition, so the search still advances; without this
            // skip the recursion would re-enter this folder.
            if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0) continue;
            wchar_t child[1024];
            if (!transfer_path_join(child, 1024, path, data.cFileName)) {
                ok = 0;
                break;
            }
            // DeleteFileW refuses read-only files. The branch below uses the attributes the search
            // returned, so this reset does not affect it.
            SetFileAttributesW(child, FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                // a link is removed, never followed into its target
                ok = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? RemoveDirectoryW(child) != 0
                                                                            : path_delete_tree(child);
            } else {
                ok = DeleteFileW(child) != 0;
            }
        } while (ok && FindNextFileW(find, &data));
        // Closed before RemoveDirectoryW, as an open search handle would keep the folder in
        // existence.
        FindClose(find);
        if (!ok) return 0;
    }
    SetFileAttributesW(path, FILE_ATTRIBUTE_NORMAL);
    if (RemoveDirectoryW(path)) return 1;
    DWORD error = GetLastError();
    return error == ERROR_PATH_NOT_FOUND || error == ERROR_FILE_NOT_FOUND ? 1 : 0;
}

// A text too long for one message goes as "MessageExports\{GUID}\message.txt". The file is the
// user's text in the clear, so each one is remembered and deleted as soon as its batch has been
// committed by the peer, cancelled or rejected, or its conversation cleared.
#include <windows.h>
#include <shlobj.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "net/directory.h"
#include "app/peer_record.h"
#include "store/history.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"
#include "ui/composer.h"
#include "ui/composer_attach.h"
#include "ui/message_box.h"
#include "app/ui_text.h"

namespace {
// The text file most recently handed to the transfer whose batch has not been taken yet; an empty
// path means there is none. With replaces set, the replaced record names the message the file
// stands in for. Otherwise composer_text holds a private copy of the text, used to decide whether
// the edit box may be emptied.
struct PendingTextFile {
    wchar_t path[1024];
    uint8_t device_id[16];
    int replaces;
    HistoryRecord replaced;
    wchar_t *composer_text;
};
// Remembers one file on disk and the device it was sent to. It outlives the pending entry, because
// the file is still needed while the transfer runs.
struct TextExport {
    wchar_t path[1024];
    uint8_t device_id[16];
    TextExport *next;
};
PendingTextFile pending;
// Separate from the composer's list of temporary files, so clearing staged attachments does not
// affect these.
TextExport *exports;
}  // namespace

static void delete_export_file(AppState *app, const wchar_t *path)
{
    // A missing file is not an error and its folder is still removed. After any other failure the
    // folder is left, since it still holds the file.
    if (!DeleteFileW(path) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        diag_log_event(app, "text-file-delete-failed", GetLastError());
        return;
    }
    wchar_t folder[1024];
    wcscpy(folder, path);
    wchar_t *slash = wcsrchr(folder, L'\\');
    if (slash != NULL) {
        *slash = 0;
        RemoveDirectoryW(folder);
    }
}

static void clear_pending(void)
{
    if (pending.composer_text != NULL) {
        // The text is overwritten before the memory is released, so that no readable copy remains
        // on the heap.
        SecureZeroMemory(pending.composer_text, wcslen(pending.composer_text) * sizeof(wchar_t));
        free(pending.composer_text);
    }
    memset(&pending, 0, sizeof(pending));
}

static int remember_export(AppState *app, const wchar_t *path, const uint8_t device_id[16])
{
    TextExport *node = (TextExport *)calloc(1, sizeof(TextExport));
    if (node == NULL) {
        diag_log_event(app, "composer-out-of-memory", (unsigned long)sizeof(TextExport));
        return 0;
    }
    // Fits because write_text_file limits its path to 1023 units plus the terminator.
    wcscpy(node->path, path);
    memcpy(node->device_id, device_id, 16);
    node->next = exports;
    exports = node;
    return 1;
}

uint32_t ui_text_file_exports(void)
{
    uint32_t count = 0;
    for (TextExport *node = exports; node != NULL; node = node->next) ++count;
    return count;
}

const wchar_t *ui_text_file_pending_path(void) { return pending.path; }

// Writes the UTF-8 bytes as a new "message.txt" in a new GUID folder; 1 with its path.
static int write_text_file(AppState *app, const char *utf8, int bytes, wchar_t path[1024])
{
    wchar_t base[MAX_PATH], folder[1024], guid_text[40];
    GUID guid;
    if (!composer_local_appdata(base) || FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, guid_text, 40) != 39)
        return 0;
    _snwprintf(folder, 1023, L"%ls\\Quorvesti", base);
    folder[1023] = 0;
    CreateDirectoryW(folder, NULL);
    // The third argument of wcsncat counts the units that may be appended, so 1023 minus the
    // current length always leaves space for the terminator.
    wcsncat(folder, L"\\MessageExports", 1023 - wcslen(folder));
    CreateDirectoryW(folder, NULL);
    wcsncat(folder, L"\\", 1023 - wcslen(folder));
    wcsncat(folder, guid_text, 1023 - wcslen(folder));
    // The shared parents may exist already, but the GUID folder must be new.
    if (!CreateDirectoryW(folder, NULL)) {
        diag_log_event(app, "text-file-folder-failed", GetLastError());
        return 0;
    }
    _snwprintf(path, 1023, L"%ls\\message.txt", folder);
    path[1023] = 0;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD written = 0;
    // Success needs a complete write and a successful flush, so the transfer is not started on a
    // partly written file.
    int ok = file != INVALID_HANDLE_VALUE && WriteFile(file, utf8, (DWORD)bytes, &written, NULL) &&
             written == (DWORD)bytes && FlushFileBuffers(file);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (!ok) {
        diag_log_event(app, "text-file-write-failed", GetLastError());
        DeleteFileW(path);
        RemoveDirectoryW(folder);
        // The empty path tells ui_send_text_as_file that there is nothing left to delete.
        path[0] = 0;
    }
    return ok;
}

// Converts the text, writes the file, remembers it and only then sends it. The composer or the
// replaced message is left alone here; that waits for ui_text_file_batch_taken, so a batch that is
// never taken does not cost the user the text.
void ui_send_text_as_file(AppState *app, const wchar_t *text, const HistoryRecord *replaced)
{
    int slot = app->selected_peer;
    if (slot < 0 || slot >= APP_PEER_SLOTS || InterlockedCompareExchange(&app->offer_running, 0, 0) != 0 || text == NULL)
        return;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    // The count includes the terminator, so 1 means an empty text and 0 a failed conversion. For
    // "é" it is 3, and bytes - 1 puts 2 bytes in the file.
    if (bytes < 2) return;
    char *utf8 = (char *)malloc((size_t)bytes);
    wchar_t paths[1][1024];
    paths[0][0] = 0;
    uint8_t device_id[16];
    history_lock(app);
    memcpy(device_id, app->peers[slot].device_id, 16);
    history_unlock(app);
    int ok = utf8 != NULL && WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, bytes, NULL, NULL) == bytes &&
             write_text_file(app, utf8, bytes - 1, paths[0]);
    if (utf8 != NULL) {
        SecureZeroMemory(utf8, (size_t)bytes);
        free(utf8);
    }
    // tracked before the send, so that no path leaves the file behind
    ok = ok && remember_export(app, paths[0], device_id);
    if (ok && transfer_send_paths(app, slot, paths, 1) == 0) {
        diag_log_event(app, "text-file-send-failed", 0);
        // Also unlinks the export, which was remembered just before the send.
        ui_text_files_forget_and_delete(app, paths[0]);
        ok = 0;
    } else if (!ok && paths[0][0] != 0) {
        // Reached when the file was written but could not be remembered, so it is deleted
        // directly.
        delete_export_file(app, paths[0]);
    }
    if (!ok) {
        ui_message_box(app->main_window, ui_text(app, UI_TEXT_TEXT_FILE_FAILED), ui_caption, MB_ICONWARNING);
        return;
    }
    // A newer send displaces an older pending one; the older file stays in exports and is still
    // removed when its transfer ends.
    clear_pending();
    wcscpy(pending.path, paths[0]);
    memcpy(pending.device_id, device_id, 16);
    if (replaced != NULL) {
        pending.replaces = 1;
        pending.replaced = *replaced;
    } else {
        size_t length = wcslen(text);
        pending.composer_text = (wchar_t *)malloc((length + 1) * sizeof(wchar_t));
        // If the copy could not be allocated, the send stands and the composer simply keeps its
        // text.
        if (pending.composer_text != NULL) wcscpy(pending.composer_text, text);
    }
}

void ui_text_files_forget_and_delete(AppState *app, const wchar_t *path)
{
    TextExport **link = &exports;
    while (*link != NULL) {
        TextExport *node = *link;
        if (wcscmp(node->path, path) != 0) {
            link = &node->next;
            continue;
        }
        delete_export_file(app, node->path);
        *link = node->next;
        free(node);
    }
    // Without this, pending would go on naming a deleted file.
    if (wcscmp(pending.path, path) == 0) clear_pending();
}

// Under the application lock, from ui_commit_sent_batch.
void ui_text_file_batch_taken(AppState *app, const wchar_t (*paths)[1024], uint32_t count)
{
    if (pending.path[0] == 0) return;
    uint32_t i = 0;
    while (i < count && wcscmp(paths[i], pending.path) != 0) ++i;
    if (i == count) return;
    if (pending.replaces) {
        // Looked up by device id, since the slot selected at the time of sending is not stored.
        int slot = directory_find_by_device(app, pending.replaced.peer);
        if (slot >= 0) outbox_cancel_or_retry(app, slot, pending.replaced.id, 0);
    } else if (pending.composer_text != NULL && app->composer_edit != NULL) {
        int slot = app->selected_peer;
        // The edit box may by now belong to another device's conversation, whose text must not be
        // cleared.
        if (slot >= 0 && slot < APP_PEER_SLOTS && memcmp(app->peers[slot].device_id, pending.device_id, 16) == 0) {
            int length = GetWindowTextLengthW(app->composer_edit);
            wchar_t *now = (wchar_t *)calloc((size_t)length + 1, sizeof(wchar_t));
            if (now != NULL) {
                GetWindowTextW(app->composer_edit, now, length + 1);
                // Cleared only if it is still exactly what was sent, so anything typed or changed
                // since then survives.
                if (wcscmp(now, pending.composer_text) == 0) SetWindowTextW(app->composer_edit, L"");
                SecureZeroMemory(now, (size_t)length * sizeof(wchar_t));
                free(now);
            }
        }
    }
    // the path stays remembered: the file goes once the batch has ended
    clear_pending();
}

// 1 when a cached outgoing transfer record of this file has ended for good.
static int export_finished(AppState *app, const TextExport *e)
{
    // Only records currently in the history cache are examined. If none matches, the answer is 0
    // and the file is kept for a later sweep.
    int finished = 0;
    history_lock(app);
    for (uint32_t i = 0; i < app->history_count && i < APP_HISTORY_CAPACITY; ++i) {
        const HistoryRecord *r = history_at(app, i);
        // Both the device and the path must match, on an outgoing transfer record.
        if (r->kind != HISTORY_KIND_TRANSFER || !r->outgoing || memcmp(r->peer, e->device_id, 16) != 0 ||
            wcscmp(r->local_path, e->path) != 0)
            continue;
        // 3 completed (committed by the peer), 5 rejected, 6 cancelled
        if (r->transfer_status == 3 || r->transfer_status == 5 || r->transfer_status == 6) finished = 1;
    }
    history_unlock(app);
    return finished;
}

// Deletes exports whose transfer has ended. link points at the pointer leading to the current
// node, so the first node is unlinked like any other.
void ui_text_files_sweep(AppState *app)
{
    TextExport **link = &exports;
    while (*link != NULL) {
        TextExport *node = *link;
        // The pending file is skipped because its batch has not been taken yet.
        if (wcscmp(node->path, pending.path) == 0 || !export_finished(app, node)) {
            link = &node->next;
            continue;
        }
        delete_export_file(app, node->path);
        *link = node->next;
        free(node);
    }
}

// Deletes this device's exports whatever state their transfers are in, unlike the sweep.
void ui_text_files_peer_cleared(AppState *app, const uint8_t device_id[16])
{
    TextExport **link = &exports;
    while (*link != NULL) {
        TextExport *node = *link;
        if (memcmp(node->device_id, device_id, 16) != 0) {
            link = &node->next;
            continue;
        }
        // Compared before the node is freed, so pending does not outlive the file it names.
        if (wcscmp(node->path, pending.path) == 0) clear_pending();
        delete_export_file(app, node->path);
        *link = node->next;
        free(node);
    }
}

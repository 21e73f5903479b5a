// The walk over the chosen files and folders: identity, size, time and SHA-256 of every entry,
// and the revalidation of a batch against a fresh walk.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/text_convert.h"
#include "store/history.h"
#include "transfer/transfer.h"
#include "transfer/transfer_files.h"

namespace {

void wipe(void *p, size_t n)
{
    volatile uint8_t *b = (volatile uint8_t *)p;
    for (size_t i = 0; i < n; ++i) b[i] = 0;
}

uint64_t filetime_value(const FILETIME &ft) { return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime; }

// Opens for attributes only and reads the identity; 0 on failure or a reparse point.
int read_identity(const wchar_t *path, DWORD flags, BY_HANDLE_FILE_INFORMATION *info)
{
    const TransferFileCalls *calls = transfer_file_calls();
    HANDLE h = calls->create_file(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, NULL, OPEN_EXISTING, flags, NULL);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int ok = calls->get_information(h, info) && !(info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    calls->close_handle(h);
    return ok;
}

// The same for a file inside a walked folder: a walk that refuses reparse points never leaves the
// folder's volume, so the volume serial is the folder's (`volume_serial`) and only the attributes
// and the index are asked of the file.
int read_file_identity(const wchar_t *path, DWORD flags, DWORD volume_serial, BY_HANDLE_FILE_INFORMATION *info)
{
    const TransferFileCalls *calls = transfer_file_calls();
    if (calls->get_attributes_and_index == NULL) return read_identity(path, flags, info);
    HANDLE h = calls->create_file(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ, NULL, OPEN_EXISTING, flags, NULL);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int ok = calls->get_attributes_and_index(h, info) && !(info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    calls->close_handle(h);
    info->dwVolumeSerialNumber = volume_serial;
    return ok;
}

}  // namespace

LONG transfer_state(OutgoingTransfer *transfer) { return InterlockedCompareExchange(&transfer->state, 0, 0); }

int transfer_cancelled(OutgoingTransfer *transfer)
{
    if (InterlockedCompareExchange(&transfer->app->stopping, 0, 0) != 0) return 1;
    if (transfer_state(transfer) == TRANSFER_CANCELLED) return 1;
    return transfer->external_cancel != NULL &&
                   InterlockedCompareExchange(transfer->external_cancel, 0, 0) == TRANSFER_CANCELLED
               ? 1
               : 0;
}

int transfer_fail_unless_cancelled(OutgoingTransfer *transfer)
{
    for (;;) {
        LONG current = transfer_state(transfer);
        if (current == TRANSFER_CANCELLED) return 0;
        if (InterlockedCompareExchange(&transfer->state, TRANSFER_FAILED, current) == current) return 1;
    }
}

void transfer_fail_and_report(OutgoingTransfer *transfer)
{
    AppState *app = transfer->app;
    history_lock(app);
    if (transfer_fail_unless_cancelled(transfer)) transfer_outgoing_update(transfer, TRANSFER_FAILED, 0);
    history_unlock(app);
}

const wchar_t *path_last_component(const wchar_t *path)
{
    if (path == NULL) return NULL;
    const wchar_t *last = path;
    for (const wchar_t *p = path; *p; ++p)
        if (*p == L'\\' || *p == L'/') last = p + 1;
    return last;
}

int transfer_hash_file(OutgoingTransfer *transfer, const wchar_t *path, char out_hex[65])
{
    out_hex[0] = '\0';
    const TransferFileCalls *calls = transfer_file_calls();
    HANDLE h = calls->create_file(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                                  NULL);
    if (h == INVALID_HANDLE_VALUE) return 0;
    uint8_t *block = (uint8_t *)malloc(TRANSFER_HASH_BLOCK);
    int ok = block != NULL;
    TransferHash hash;
    transfer_hash_begin(&hash);
    DWORD used = 0;   // the most of the block a read filled: what the wipe has to cover
    while (ok) {
        if (transfer_cancelled(transfer)) {
            ok = 0;
            break;
        }
        DWORD got = 0;
        if (!calls->read_file(h, block, TRANSFER_HASH_BLOCK, &got, NULL)) {
            used = TRANSFER_HASH_BLOCK;   // a failed read may have left bytes anywhere
            ok = 0;
            break;
        }
        if (got > used) used = got > TRANSFER_HASH_BLOCK ? (DWORD)TRANSFER_HASH_BLOCK : got;
        if (got == 0) break;
        transfer_hash_add(&hash, block, got);
    }
    if (ok) {
        transfer_hash_end(&hash, out_hex);
    } else {
        transfer_hash_wipe(&hash);
    }
    if (block != NULL) {
        wipe(block, used);
        free(block);
    }
    calls->close_handle(h);
    return ok;
}

namespace {

// The files of a walk are opened, checked and hashed on a few worker threads, since each check
// waits on the system (under Wine the volume serial is a request to another process). The walk
// thread still lists the tree depth first and fills every entry's slot in manifest order, so the
// manifest is the one a walk on one thread makes; a file's slot is complete once its job is done.
struct WalkPool {
    OutgoingTransfer *transfer;
    HANDLE threads[TRANSFER_WALK_WORKERS_MAX];
    uint32_t thread_count;
    HANDLE jobs;                             // one unit per published file, then one per worker to end
    HANDLE done;                             // one unit per finished file
    HANDLE large;                            // held while a large file is read: one at a time
    uint32_t job_entry[TRANSFER_ENTRY_MAX];  // the entry index of each job, in manifest order
    uint8_t job_in_folder[TRANSFER_ENTRY_MAX];  // the job's file was listed in a walked folder
    volatile LONG published;
    volatile LONG taken;
    volatile LONG first_failed;              // lowest failed entry index; TRANSFER_ENTRY_MAX for none
    uint32_t settled;                        // done units the walk thread has taken back
};

LONG pool_first_failed(WalkPool *pool) { return InterlockedCompareExchange(&pool->first_failed, 0, 0); }

void pool_record_failure(WalkPool *pool, LONG index)
{
    for (;;) {
        LONG current = pool_first_failed(pool);
        if (current <= index) return;
        if (InterlockedCompareExchange(&pool->first_failed, index, current) == current) return;
    }
}

// Steps of a file after its attributes: identity, hash, attributes and identity again. `in_folder`:
// the file was listed in a walked folder whose volume serial the entry already holds.
int check_and_hash_file(OutgoingTransfer *transfer, OutgoingEntry *entry, int in_folder)
{
    const wchar_t *path = (const wchar_t *)entry->local_path;
    BY_HANDLE_FILE_INFORMATION info;
    DWORD folder_volume = entry->volume_serial;
    if (in_folder ? !read_file_identity(path, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        folder_volume, &info)
                  : !read_identity(path, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, &info))
        return 0;
    entry->volume_serial = info.dwVolumeSerialNumber;
    entry->file_index_high = info.nFileIndexHigh;
    entry->file_index_low = info.nFileIndexLow;
    if (!transfer_hash_file(transfer, path, entry->sha256)) return 0;
    WIN32_FILE_ATTRIBUTE_DATA again;
    if (!transfer_file_calls()->get_attributes(path, GetFileExInfoStandard, &again)) return 0;
    uint64_t size_again = ((uint64_t)again.nFileSizeHigh << 32) | again.nFileSizeLow;
    if (size_again != entry->size || filetime_value(again.ftLastWriteTime) != entry->last_write) return 0;
    BY_HANDLE_FILE_INFORMATION after;
    if (in_folder ? !read_file_identity(path, FILE_FLAG_OPEN_REPARSE_POINT, folder_volume, &after)
                  : !read_identity(path, FILE_FLAG_OPEN_REPARSE_POINT, &after))
        return 0;
    return after.dwVolumeSerialNumber == info.dwVolumeSerialNumber && after.nFileIndexHigh == info.nFileIndexHigh &&
                   after.nFileIndexLow == info.nFileIndexLow
               ? 1
               : 0;
}

DWORD WINAPI walk_worker(LPVOID parameter)
{
    WalkPool *pool = (WalkPool *)parameter;
    for (;;) {
        WaitForSingleObject(pool->jobs, INFINITE);
        LONG job = InterlockedIncrement(&pool->taken) - 1;
        if (job >= InterlockedCompareExchange(&pool->published, 0, 0)) return 0;
        LONG index = (LONG)pool->job_entry[job];
        OutgoingEntry *entry = &pool->transfer->entries[index];
        // a file after a failed one is never looked at, as the walk in order would stop there
        if (index < pool_first_failed(pool)) {
            // large files are read one after another, so a spinning disk is not made to seek
            // between them
            int large = entry->size >= TRANSFER_WALK_LARGE_FILE;
            if (large) WaitForSingleObject(pool->large, INFINITE);
            if (!check_and_hash_file(pool->transfer, entry, pool->job_in_folder[job]))
                pool_record_failure(pool, index);
            if (large) ReleaseSemaphore(pool->large, 1, NULL);
        }
        ReleaseSemaphore(pool->done, 1, NULL);
    }
}

// Waits for every published file; 1 when none failed. Without a pool there is nothing to wait for.
int pool_settle(WalkPool *pool)
{
    if (pool == NULL) return 1;
    while (pool->settled < (uint32_t)pool->published) {
        WaitForSingleObject(pool->done, INFINITE);
        ++pool->settled;
    }
    return pool_first_failed(pool) == TRANSFER_ENTRY_MAX ? 1 : 0;
}

void pool_free(WalkPool *pool)
{
    if (pool->jobs != NULL) CloseHandle(pool->jobs);
    if (pool->done != NULL) CloseHandle(pool->done);
    if (pool->large != NULL) CloseHandle(pool->large);
    free(pool);
}

// Null when no worker could start (or none is wanted): the walk thread then does every step.
WalkPool *pool_start(OutgoingTransfer *transfer)
{
    uint32_t wanted = transfer_walk_workers();
    if (wanted == 0) return NULL;
    WalkPool *pool = (WalkPool *)calloc(1, sizeof(WalkPool));
    if (pool == NULL) return NULL;
    pool->transfer = transfer;
    pool->first_failed = TRANSFER_ENTRY_MAX;
    pool->jobs = CreateSemaphoreW(NULL, 0, TRANSFER_ENTRY_MAX + TRANSFER_WALK_WORKERS_MAX, NULL);
    pool->done = CreateSemaphoreW(NULL, 0, TRANSFER_ENTRY_MAX, NULL);
    pool->large = CreateSemaphoreW(NULL, 1, 1, NULL);
    if (pool->jobs == NULL || pool->done == NULL || pool->large == NULL) {
        pool_free(pool);
        return NULL;
    }
    for (uint32_t k = 0; k < wanted; ++k) {
        HANDLE h = CreateThread(NULL, TRANSFER_WALK_WORKER_STACK, walk_worker, pool, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                NULL);
        if (h == NULL) break;
        pool->threads[pool->thread_count++] = h;
    }
    if (pool->thread_count == 0) {
        pool_free(pool);
        return NULL;
    }
    return pool;
}

// Waits for the files, ends and joins the workers; the lowest failed entry index, or
// TRANSFER_ENTRY_MAX when every file passed.
LONG pool_finish(WalkPool *pool)
{
    pool_settle(pool);
    ReleaseSemaphore(pool->jobs, (LONG)pool->thread_count, NULL);
    WaitForMultipleObjects(pool->thread_count, pool->threads, TRUE, INFINITE);
    for (uint32_t k = 0; k < pool->thread_count; ++k) CloseHandle(pool->threads[k]);
    LONG failed = pool_first_failed(pool);
    pool_free(pool);
    return failed;
}

// `folder_volume`: the volume serial of the walked folder that listed this path, or null.
int add_entry(OutgoingTransfer *transfer, WalkPool *pool, const wchar_t *local_path, const wchar_t *manifest_path,
              const WIN32_FILE_ATTRIBUTE_DATA *data, int is_directory, const DWORD *folder_volume)
{
    if (transfer->entry_count >= TRANSFER_ENTRY_MAX) return 0;
    if (wcslen(local_path) >= TRANSFER_PATH_UNITS || wcslen(manifest_path) >= TRANSFER_PATH_UNITS) return 0;
    OutgoingEntry *entry = &transfer->entries[transfer->entry_count];
    memset(entry, 0, sizeof(*entry));
    wcscpy(entry->local_path, local_path);
    wchar_t slashed[TRANSFER_PATH_UNITS];
    wcscpy(slashed, manifest_path);
    for (wchar_t *p = slashed; *p; ++p)
        if (*p == L'\\') *p = L'/';
    if (!text_wide_to_utf8(slashed, entry->manifest_path, TRANSFER_PATH_BYTES)) return 0;
    // a name the receiver would refuse is refused here, before anything is offered
    TransferChar16 checked[TRANSFER_PATH_UNITS];
    if (!path_validate_relative(entry->manifest_path, checked, TRANSFER_PATH_UNITS)) {
        // logged only when every file before it passed, as in a walk on one thread
        if (pool_settle(pool)) diag_log_event(transfer->app, "attachment-source-name-refused", transfer->entry_count);
        return 0;
    }
    entry->is_directory = is_directory ? 1 : 0;
    entry->last_write = filetime_value(data->ftLastWriteTime);
    entry->size = is_directory ? 0 : (((uint64_t)data->nFileSizeHigh << 32) | data->nFileSizeLow);

    if (is_directory) {
        // checked before the folder is listed, so nothing below a folder that fails is opened
        BY_HANDLE_FILE_INFORMATION info;
        if (!read_identity(local_path, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, &info)) return 0;
        entry->volume_serial = info.dwVolumeSerialNumber;
        entry->file_index_high = info.nFileIndexHigh;
        entry->file_index_low = info.nFileIndexLow;
        ++transfer->entry_count;
        return 1;
    }
    if (folder_volume != NULL) entry->volume_serial = *folder_volume;
    if (pool == NULL && !check_and_hash_file(transfer, entry, folder_volume != NULL)) return 0;
    if (transfer->total_bytes > UINT64_MAX - entry->size) return 0;
    transfer->total_bytes += entry->size;
    if (pool != NULL) {
        LONG job = pool->published;
        pool->job_entry[job] = transfer->entry_count;
        pool->job_in_folder[job] = folder_volume != NULL ? 1 : 0;
        InterlockedExchange(&pool->published, job + 1);
        ReleaseSemaphore(pool->jobs, 1, NULL);
    }
    ++transfer->entry_count;
    return 1;
}

int walk_tree(OutgoingTransfer *transfer, WalkPool *pool, const wchar_t *local_path, const wchar_t *manifest_path,
              const DWORD *folder_volume)
{
    if (transfer_cancelled(transfer)) return 0;
    if (pool != NULL && pool_first_failed(pool) != TRANSFER_ENTRY_MAX) return 0;
    const TransferFileCalls *calls = transfer_file_calls();
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!calls->get_attributes(local_path, GetFileExInfoStandard, &data)) return 0;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return 0;
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return add_entry(transfer, pool, local_path, manifest_path, &data, 0, folder_volume);

    if (!add_entry(transfer, pool, local_path, manifest_path, &data, 1, folder_volume)) return 0;
    DWORD volume = transfer->entries[transfer->entry_count - 1].volume_serial;
    size_t folder_length = wcslen(local_path), manifest_length = wcslen(manifest_path);
    if (folder_length + 3 >= TRANSFER_PATH_UNITS) return 0;
    wchar_t pattern[TRANSFER_PATH_UNITS];
    wcscpy(pattern, local_path);
    wcscat(pattern, L"\\*");
    WIN32_FIND_DATAW found;
    HANDLE find = calls->find_first(pattern, &found);
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? 1 : 0;
    // the two joined paths live on the heap: the recursion can be deep
    wchar_t *child = (wchar_t *)malloc(2 * TRANSFER_PATH_UNITS * sizeof(wchar_t));
    int ok = child != NULL;
    while (ok) {
        const wchar_t *name = found.cFileName;
        if (wcscmp(name, L".") != 0 && wcscmp(name, L"..") != 0) {
            size_t name_length = wcslen(name);
            if (folder_length + name_length + 2 >= TRANSFER_PATH_UNITS ||
                manifest_length + name_length + 2 >= TRANSFER_PATH_UNITS) {
                ok = 0;
                break;
            }
            wchar_t *child_manifest = child + TRANSFER_PATH_UNITS;
            wcscpy(child, local_path);
            wcscat(child, L"\\");
            wcscat(child, name);
            wcscpy(child_manifest, manifest_path);
            wcscat(child_manifest, L"\\");
            wcscat(child_manifest, name);
            if (!walk_tree(transfer, pool, child, child_manifest, &volume)) {
                ok = 0;
                break;
            }
        }
        if (!calls->find_next(find, &found)) {
            ok = GetLastError() == ERROR_NO_MORE_FILES;
            break;
        }
    }
    free(child);
    calls->find_close(find);
    return ok;
}

}  // namespace

int transfer_add_entry(OutgoingTransfer *transfer, const wchar_t *local_path, const wchar_t *manifest_path,
                       const WIN32_FILE_ATTRIBUTE_DATA *data, int is_directory)
{
    return add_entry(transfer, NULL, local_path, manifest_path, data, is_directory, NULL);
}

int transfer_add_folder_tree(OutgoingTransfer *transfer, const wchar_t *local_path, const wchar_t *manifest_path)
{
    return walk_tree(transfer, NULL, local_path, manifest_path, NULL);
}

int transfer_walk_top_paths(OutgoingTransfer *transfer)
{
    WalkPool *pool = pool_start(transfer);
    int ok = 1;
    for (uint32_t i = 0; i < transfer->top_count && ok; ++i) {
        const wchar_t *path = transfer->top_paths[i];
        const wchar_t *last = path_last_component(path);
        ok = path[0] != 0 && last != NULL && last[0] != 0 && walk_tree(transfer, pool, path, last, NULL);
    }
    if (pool != NULL) {
        LONG failed = pool_finish(pool);
        if (failed < (LONG)transfer->entry_count) {
            // the record ends as a walk on one thread leaves it: the entries before the failed file
            transfer->entry_count = (uint32_t)failed;
            transfer->total_bytes = 0;
            for (uint32_t i = 0; i < transfer->entry_count; ++i) transfer->total_bytes += transfer->entries[i].size;
            ok = 0;
        }
    }
    return ok && transfer->entry_count > 0 ? 1 : 0;
}

int transfer_clone_outgoing(OutgoingTransfer *transfer)
{
    OutgoingTransfer *scratch = transfer_outgoing_new(transfer->app);
    if (scratch == NULL) return 0;
    scratch->external_cancel = transfer->external_cancel ? transfer->external_cancel : &transfer->state;
    scratch->top_count = transfer->top_count;
    memcpy(scratch->top_paths, transfer->top_paths, sizeof(scratch->top_paths));
    int same = transfer_walk_top_paths(scratch) && !transfer_cancelled(transfer) &&
               scratch->entry_count == transfer->entry_count && scratch->total_bytes == transfer->total_bytes &&
               memcmp(scratch->entries, transfer->entries, sizeof(OutgoingEntry) * transfer->entry_count) == 0;
    transfer_outgoing_free(scratch);
    return same ? 1 : 0;
}

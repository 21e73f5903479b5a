// Virtual files: a worker thread in the multithreaded apartment writes "FileContents" into a new
// folder under "ComposerFiles"; a 50 ms timer on the window hands the files over when it is done,
// or gives up after the time limit. Whatever is not handed over is deleted.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/diag_log.h"
#include "ui/attachment_drop_internal.h"
#include "ui/main_window.h"

// Extracts dropped virtual files on a worker thread and passes them to the window's owner, or
// removes them. drop_job_start marshals the data object into a stream and starts drop_job_thread,
// which unmarshals it and runs drop_extract_virtual_files; drop_job_poll later sees the done event
// and offers the result to the callback. The job is shared by reference count, one reference for
// the target and one for the worker, and whoever releases last deletes files that were not
// accepted. That lets the UI thread walk away from a stuck worker without waiting for it.
static volatile LONG live_jobs;
// Read on each poll, so a change also affects a job that is already running.
static DWORD time_limit_for_test;

// Comparing and exchanging 0 with 0 changes nothing and serves as an atomic read.
LONG drop_live_jobs(void) { return InterlockedCompareExchange(&live_jobs, 0, 0); }
void drop_set_time_limit_for_test(DWORD ms) { time_limit_for_test = ms; }

// The job's event is manual-reset, so testing it does not clear it and later tests still see the
// cancellation. A null handle means the work cannot be cancelled.
bool drop_is_cancelled(HANDLE cancel) { return cancel != NULL && WaitForSingleObject(cancel, 0) == WAIT_OBJECT_0; }

bool drop_ensure_directory(const wchar_t *path, int create)
{
    DWORD a = GetFileAttributesW(path);
    if (a == INVALID_FILE_ATTRIBUTES && create) {
        CreateDirectoryW(path, NULL);
        // The attributes are read again instead of trusting CreateDirectoryW, so a folder created
        // by someone else in the meantime also counts. Only one level is created.
        a = GetFileAttributesW(path);
    }
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

static void remove_parent(const wchar_t *path)
{
    wchar_t folder[ATTACHMENT_PATH_UNITS];
    wcsncpy(folder, path, ATTACHMENT_PATH_UNITS - 1);
    folder[ATTACHMENT_PATH_UNITS - 1] = 0;
    wchar_t *slash = wcsrchr(folder, L'\\');
    if (slash == NULL) return;
    *slash = 0;
    // This fails while the folder still holds files, so in a set sharing one folder only the
    // deletion of the last file removes it.
    RemoveDirectoryW(folder);
}

void composer_attachments_delete_files(AttachmentSet *set)
{
    for (uint32_t i = 0; i < set->count && i < ATTACHMENT_SET_PATHS; ++i) {
        // Only the first count paths are deleted; count drops to 0 afterwards, so a second call
        // does nothing.
        if (set->paths[i][0] == 0) continue;
        DeleteFileW(set->paths[i]);
        remove_parent(set->paths[i]);
    }
    set->count = 0;
}

static FORMATETC contents_format(LONG index)
{
    FORMATETC f = {drop_format(1), NULL, DVASPECT_CONTENT, index, TYMED_HGLOBAL | TYMED_ISTREAM};
    return f;
}

static int write_all(HANDLE file, const uint8_t *bytes, DWORD size)
{
    DWORD written = 0;
    return WriteFile(file, bytes, size, &written, NULL) && written == size;
}

// One file's contents; 1 when every byte went to the file.
static int write_contents(IDataObject *data, LONG index, const FILEDESCRIPTORW *d, HANDLE file, HANDLE cancel,
                          uint64_t *total, uint8_t *buffer)
{
    FORMATETC f = contents_format(index);
    STGMEDIUM medium;
    memset(&medium, 0, sizeof(medium));
    if (data->GetData(&f, &medium) != S_OK) return 0;
    int sized = (d->dwFlags & FD_FILESIZE) != 0;
    uint64_t declared = (uint64_t)d->nFileSizeHigh << 32 | d->nFileSizeLow;
    uint64_t written = 0;
    int ok = 1;
    if (medium.tymed == TYMED_ISTREAM && medium.pstm != NULL) {
        for (;;) {
            if (drop_is_cancelled(cancel)) {
                ok = 0;
                break;
            }
            ULONG got = 0;
            HRESULT hr = medium.pstm->Read(buffer, 65536, &got);
            if (FAILED(hr) || got > 65536) {
                ok = 0;
                break;
            }
            if (got == 0) break;
            *total += got;
            written += got;
            // The limits are tested before the piece is written, so the file never grows past its
            // declared size or the drop past its total.
            if (*total > DROP_VIRTUAL_BYTES_MAX || (sized && written > declared) || !write_all(file, buffer, got)) {
                ok = 0;
                break;
            }
            // S_FALSE means fewer bytes than asked for were read, which is the end of the stream;
            // the bytes already received were written above.
            if (hr == S_FALSE) break;
        }
    } else if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal != NULL) {
        SIZE_T size = GlobalSize(medium.hGlobal);
        // GlobalSize may round up, so a declared size takes precedence: 100 declared in a block of
        // 104 writes 100 bytes. Without a declared size the whole block is written.
        uint64_t want = sized ? declared : (uint64_t)size;
        const uint8_t *bytes = (const uint8_t *)GlobalLock(medium.hGlobal);
        ok = bytes != NULL && (uint64_t)size >= want && *total + want <= DROP_VIRTUAL_BYTES_MAX;
        while (ok && written < want) {
            if (drop_is_cancelled(cancel)) {
                ok = 0;
                break;
            }
            // Pieces of 64 KB let a cancellation take effect between writes: 150,000 bytes go out
            // as 65,536, 65,536 and 18,928.
            DWORD piece = want - written > 65536 ? 65536 : (DWORD)(want - written);
            ok = write_all(file, bytes + written, piece);
            written += piece;
        }
        if (ok) *total += want;
        if (bytes != NULL) GlobalUnlock(medium.hGlobal);
    } else {
        ok = 0;
    }
    ReleaseStgMedium(&medium);
    if (ok && drop_is_cancelled(cancel)) ok = 0;
    // Catches a stream that ended before its declared size.
    if (ok && sized && written != declared) ok = 0;
    return ok;
}

// 1 when the descriptors may be written: safe distinct names, no folders, sizes within bounds.
static int check_descriptors(const FILEDESCRIPTORW *d, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) {
        // The name is a fixed array filled by the drag source, so its terminator must be found
        // before any string function reads it.
        if (wmemchr(d[i].cFileName, 0, MAX_PATH) == NULL || !drop_is_safe_file_name(d[i].cFileName)) return 0;
        if ((d[i].dwFlags & FD_ATTRIBUTES) &&
            (d[i].dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            return 0;
        if ((d[i].dwFlags & FD_FILESIZE) && ((uint64_t)d[i].nFileSizeHigh << 32 | d[i].nFileSizeLow) > DROP_VIRTUAL_BYTES_MAX)
            return 0;
        // Names are compared without case, as the file system does; otherwise the second of
        // "A.txt" and "a.txt" would fail at CREATE_NEW after extraction had begun.
        for (uint32_t j = 0; j < i; ++j)
            if (_wcsicmp(d[i].cFileName, d[j].cFileName) == 0) return 0;
    }
    return 1;
}

// The file's path inside the folder; 0 when it would not lie directly inside it.
static int form_path(const wchar_t *folder, const wchar_t *name, wchar_t out[ATTACHMENT_PATH_UNITS])
{
    size_t fl = wcslen(folder), nl = wcslen(name);
    if (fl + 1 + nl >= ATTACHMENT_PATH_UNITS) return 0;
    _snwprintf(out, ATTACHMENT_PATH_UNITS - 1, L"%ls\\%ls", folder, name);
    out[ATTACHMENT_PATH_UNITS - 1] = 0;
    wchar_t full[ATTACHMENT_PATH_UNITS];
    DWORD length = GetFullPathNameW(out, ATTACHMENT_PATH_UNITS, full, NULL);
    // A name that Windows would normalise to something else, such as one with a trailing dot,
    // makes the two paths differ and is refused.
    return length > 0 && length < ATTACHMENT_PATH_UNITS && _wcsicmp(full, out) == 0;
}

static int make_folder(wchar_t folder[ATTACHMENT_PATH_UNITS])
{
    wchar_t base[MAX_PATH];
    folder[0] = 0;
    if (!composer_local_appdata(base) || !drop_ensure_directory(base, 0)) return 0;
    GUID guid;
    wchar_t text[40];
    // 39 is the 38 characters of a GUID in braces plus the terminator.
    if (FAILED(CoCreateGuid(&guid)) || StringFromGUID2(guid, text, 40) != 39) return 0;
    _snwprintf(folder, ATTACHMENT_PATH_UNITS - 1, L"%ls\\Quorvesti", base);
    folder[ATTACHMENT_PATH_UNITS - 1] = 0;
    if (!drop_ensure_directory(folder, 1)) return 0;
    wcscat(folder, L"\\ComposerFiles");
    if (!drop_ensure_directory(folder, 1)) return 0;
    wcscat(folder, L"\\");
    wcscat(folder, text);
    // An existing folder counts as failure, so the files of two drops are never mixed.
    return CreateDirectoryW(folder, NULL) != 0;
}

// Returns 1 with every file written and the set marked temporary, or -1 with the set emptied and
// the files it created deleted. Blocks until finished or cancelled, and the source's GetData calls
// may be slow, so it belongs on a worker.
int drop_extract_virtual_files(IDataObject *data, HANDLE cancel, AttachmentSet *out)
{
    memset(out->paths, 0, sizeof(out->paths));
    out->count = 0;
    if (data == NULL || drop_is_cancelled(cancel)) return -1;
    FORMATETC f = {drop_format(0), NULL, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium;
    memset(&medium, 0, sizeof(medium));
    if (data->GetData(&f, &medium) != S_OK) return -1;
    static_assert(sizeof(FILEDESCRIPTORW) == 592, "descriptor layout");
    FILEDESCRIPTORW *d = NULL;
    uint32_t count = 0;
    if (medium.tymed == TYMED_HGLOBAL && medium.hGlobal != NULL) {
        SIZE_T size = GlobalSize(medium.hGlobal);
        const uint8_t *block = (const uint8_t *)GlobalLock(medium.hGlobal);
        if (block != NULL && size >= 4) {
            memcpy(&count, block, 4);
            // The block must really hold the number of descriptors it announces: 3 need 4 + 3 *
            // 592 = 1780 bytes. The descriptors are then copied, as the block is gone once the
            // medium is released.
            if (count >= 1 && count <= ATTACHMENT_SET_PATHS && size >= 4 + (SIZE_T)count * sizeof(FILEDESCRIPTORW)) {
                d = (FILEDESCRIPTORW *)malloc(count * sizeof(FILEDESCRIPTORW));
                if (d != NULL) memcpy(d, block + 4, count * sizeof(FILEDESCRIPTORW));
            }
        }
        if (block != NULL) GlobalUnlock(medium.hGlobal);
    }
    ReleaseStgMedium(&medium);
    if (d == NULL) {
        diag_log_event(ui_window_app(), "drop-virtual-descriptor-refused", count);
        return -1;
    }
    int ok = check_descriptors(d, count);
    if (!ok) diag_log_event(ui_window_app(), "drop-virtual-name-refused", 0);
    wchar_t folder[ATTACHMENT_PATH_UNITS] = L"";
    uint8_t *buffer = ok ? (uint8_t *)malloc(65536) : NULL;
    ok = ok && buffer != NULL && make_folder(folder);
    uint64_t total = 0;
    for (uint32_t i = 0; ok && i < count; ++i) {
        if (drop_is_cancelled(cancel) || !form_path(folder, d[i].cFileName, out->paths[i])) {
            ok = 0;
            break;
        }
        HANDLE file = CreateFileW(out->paths[i], GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file == INVALID_HANDLE_VALUE) {
            ok = 0;
            break;
        }
        // Counted only after CREATE_NEW succeeded, so cleanup covers a half-written file but not
        // one that was already there.
        out->count = i + 1;
        ok = write_contents(data, (LONG)i, &d[i], file, cancel, &total, buffer) && FlushFileBuffers(file);
        // The file was opened without sharing, so it must be closed before the cleanup below can
        // delete it.
        CloseHandle(file);
    }
    free(buffer);
    free(d);
    if (ok) {
        out->temporary = 1;
        return 1;
    }
    diag_log_event(ui_window_app(), "drop-virtual-extract-failed", 0);
    composer_attachments_delete_files(out);
    memset(out->paths, 0, sizeof(out->paths));
    // Needed when no file was created, as the cleanup above then removed no folder. The test keeps
    // a path that make_folder left half built, ending before the GUID, from being removed.
    if (wcsstr(folder, L"\\ComposerFiles\\{") != NULL) RemoveDirectoryW(folder);
    return -1;
}

static IStream *take_stream(VirtualFileJob *job)
{
    // The exchange leaves NULL behind, so when both threads try, only one gets the stream and has
    // to release it.
    return (IStream *)InterlockedExchangePointer((PVOID volatile *)&job->stream, NULL);
}

static void release_stream(VirtualFileJob *job)
{
    IStream *stream = take_stream(job);
    if (stream == NULL) return;
    // The marshalled packet holds its own reference to the data object, which releasing the stream
    // alone would leak.
    CoReleaseMarshalData(stream);
    stream->Release();
}

void drop_job_release(VirtualFileJob *job)
{
    if (InterlockedDecrement(&job->refs) != 0) return;
    // The worker keeps its reference until it has finished, so the files of an abandoned job are
    // deleted only when nothing writes to them any more.
    if (!job->accepted) composer_attachments_delete_files(&job->result);
    if (job->cancel) CloseHandle(job->cancel);
    if (job->done) CloseHandle(job->done);
    free(job);
    InterlockedDecrement(&live_jobs);
}

static DWORD WINAPI drop_job_thread(LPVOID parameter)
{
    VirtualFileJob *job = (VirtualFileJob *)parameter;
    HRESULT init = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    IStream *stream = take_stream(job);
    IDataObject *data = NULL;
    if (stream != NULL && SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, IID_IDataObject, (void **)&data)) && data != NULL) {
        if (drop_extract_virtual_files(data, job->cancel, &job->result) == 1) InterlockedExchange(&job->extracted, 1);
        data->Release();
    }
    if (SUCCEEDED(init)) CoUninitialize();
    // Set after the result and the extracted flag are final, because the poll reads both once it
    // sees this event.
    SetEvent(job->done);
    drop_job_release(job);
    return 0;
}

// Tells the source how the drop ended. EndOperation is called only to match a successful
// StartOperation.
void drop_job_end_async(VirtualFileJob *job, int accepted)
{
    if (job->async != NULL) {
        if (job->async_started) job->async->EndOperation(accepted ? S_OK : E_ABORT, NULL, accepted ? DROPEFFECT_COPY : DROPEFFECT_NONE);
        job->async->Release();
        job->async = NULL;
    }
    if (WaitForSingleObject(job->done, 0) == WAIT_OBJECT_0) release_stream(job);
}

int drop_job_start(AttachmentDropTarget *t, IDataObject *data, int x, int y)
{
    // Counts first and backs out when over the limit, so simultaneous starts cannot exceed it.
    // From here on the count is given back by the last drop_job_release.
    if (InterlockedIncrement(&live_jobs) > DROP_JOBS_MAX) {
        InterlockedDecrement(&live_jobs);
        diag_log_event(ui_window_app(), "drop-virtual-too-many", 0);
        return 0;
    }
    VirtualFileJob *job = (VirtualFileJob *)calloc(1, sizeof(VirtualFileJob));
    if (job == NULL) {
        InterlockedDecrement(&live_jobs);
        diag_log_event(ui_window_app(), "drop-out-of-memory", 0);
        return 0;
    }
    job->refs = 1;
    job->cancel = CreateEventW(NULL, TRUE, FALSE, NULL);
    job->done = CreateEventW(NULL, TRUE, FALSE, NULL);
    job->start_tick = GetTickCount();
    int ok = job->cancel != NULL && job->done != NULL &&
             t->callback(t->context, t->window, x, y, DROP_EVENT_EXTRACT_START, &job->result) != 0;
    if (ok && SUCCEEDED(data->QueryInterface(IID_IDataObjectAsyncCapability, (void **)&job->async)) && job->async != NULL) {
        BOOL async_mode = FALSE;
        if (SUCCEEDED(job->async->GetAsyncMode(&async_mode)) && async_mode &&
            SUCCEEDED(job->async->StartOperation(NULL)))
            job->async_started = 1;
    }
    IStream *stream = NULL;
    // The data object belongs to the UI thread's apartment, so the worker needs a marshalled
    // pointer instead of the raw one.
    ok = ok && SUCCEEDED(CoMarshalInterThreadInterfaceInStream(IID_IDataObject, data, &stream));
    job->stream = stream;
    if (ok) {
        SetTimer(t->window, (UINT_PTR)t, 50, NULL);
        // The worker's reference is taken before the thread exists, because the thread may finish
        // and release it before CreateThread returns.
        InterlockedIncrement(&job->refs);
        HANDLE thread = CreateThread(NULL, 0, drop_job_thread, job, 0, NULL);
        if (thread != NULL) {
            CloseHandle(thread);
            if (!job->async_started && job->async != NULL) {
                job->async->Release();
                job->async = NULL;
            }
            // The creator's reference passes to the target here. An earlier value is overwritten
            // without a release, so t->job has to be NULL on entry.
            t->job = job;
            return 1;
        }
        diag_log_event(ui_window_app(), "drop-thread-failed", GetLastError());
        // The worker's reference is simply taken back; the creator's own remains, so the count
        // cannot reach zero here.
        InterlockedDecrement(&job->refs);
        KillTimer(t->window, (UINT_PTR)t);
    }
    release_stream(job);
    if (job->async != NULL) {
        if (job->async_started) job->async->EndOperation(E_ABORT, NULL, DROPEFFECT_NONE);
        job->async->Release();
        job->async = NULL;
    }
    t->callback(t->context, t->window, x, y, DROP_EVENT_EXTRACT_ENDED, &job->result);
    drop_job_release(job);
    return 0;
}

void drop_job_abandon(AttachmentDropTarget *t)
{
    VirtualFileJob *job = t->job;
    // Cleared before the COM calls below, which may dispatch messages, so a timer tick during them
    // finds no job to handle twice.
    t->job = NULL;
    if (job == NULL) return;
    SetEvent(job->cancel);
    KillTimer(t->window, (UINT_PTR)t);
    if (job->async != NULL) {
        if (job->async_started) job->async->EndOperation(E_ABORT, NULL, DROPEFFECT_NONE);
        job->async->Release();
        job->async = NULL;
    }
    release_stream(job);  // a worker that has not started yet then finds nothing to extract
    drop_job_release(job);
}

void drop_job_poll(AttachmentDropTarget *t)
{
    VirtualFileJob *job = t->job;
    if (job == NULL) {
        KillTimer(t->window, (UINT_PTR)t);
        return;
    }
    if (WaitForSingleObject(job->done, 0) != WAIT_OBJECT_0) {
        DWORD limit = time_limit_for_test != 0 ? time_limit_for_test : (DWORD)DROP_JOB_TIME_LIMIT_MS;
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        if (GetTickCount() - job->start_tick < limit) return;
        diag_log_event(ui_window_app(), "drop-virtual-timed-out", 0);
        drop_job_abandon(t);
        // The set is NULL because the worker may still be filling the result and the target's
        // reference is already gone. The callback must accept NULL here.
        t->callback(t->context, t->window, 0, 0, DROP_EVENT_EXTRACT_ENDED, NULL);
        t->callback(t->context, t->window, 0, 0, DROP_EVENT_FAILED, NULL);
        return;
    }
    // Detached before the callback runs, so a drop_job_abandon called from inside it does not
    // release the job a second time. The local pointer keeps the reference until the end.
    t->job = NULL;
    KillTimer(t->window, (UINT_PTR)t);
    int answer = 0;
    uint32_t tracked = 0;
    if (InterlockedCompareExchange(&job->extracted, 0, 0)) {
        while (tracked < job->result.count && composer_temp_track(job->result.paths[tracked])) ++tracked;
        // The files are offered only when every path could be tracked. If tracking stops at the
        // second of three, the callback is skipped and the first one goes to composer_temp_delete.
        if (tracked == job->result.count)
            answer = t->callback(t->context, t->window, 0, 0, DROP_EVENT_EXTRACTED, &job->result);
        if (!answer)
            for (uint32_t i = 0; i < tracked; ++i) composer_temp_delete(job->result.paths[i]);
    }
    // Must be set before the release below, which deletes the files of a job that was not
    // accepted.
    job->accepted = answer ? 1 : 0;
    drop_job_end_async(job, answer);
    if (!answer) {
        t->callback(t->context, t->window, 0, 0, DROP_EVENT_EXTRACT_ENDED, &job->result);
        t->callback(t->context, t->window, 0, 0, DROP_EVENT_FAILED, NULL);
    }
    // The worker may still hold its reference, as it sets the done event just before releasing;
    // the later of the two frees the job.
    drop_job_release(job);
}

// The recovery record's layout, its write by a new temporary file moved into place without
// replacing, its read and its removal; and the check that lets a restore remove it.
#include <stdio.h>
#include <string.h>

#include "share/audio_recovery.h"
#include "share/audio_worker.h"

namespace {
// Keeps the bridge's recording device and the real speakers on disk as one fixed-size record, so
// the output can be restored later, even after a restart. Writing builds the record in memory,
// validates it and moves a finished temporary file into place; reading applies the same
// validation. recovery_restore_confirmed ties this to the audio worker: it checks the speakers and
// the preferred output, then stops the worker, and removes the record last. Whenever a step fails,
// the record stays.
const uint32_t k_path_offset_bridge = 12, k_path_offset_speaker = 8204, k_name_offset_bridge = 16396,
               k_name_offset_speaker = 16460;

// Units are stored low byte first: bytes 0x41 0x00 give 0x0041.
uint16_t unit_at(const unsigned char *r, uint32_t offset, uint32_t index)
{
    return (uint16_t)(r[offset + index * 2] | (r[offset + index * 2 + 1] << 8));
}

// Writes no terminator; it relies on the record having been zeroed and on max_units leaving the
// field's last unit free.
void put_units(unsigned char *r, uint32_t offset, const wchar_t *text, uint32_t max_units)
{
    for (uint32_t i = 0; i < max_units && text[i] != 0; ++i) {
        r[offset + i * 2] = (unsigned char)(text[i] & 0xFF);
        r[offset + i * 2 + 1] = (unsigned char)((text[i] >> 8) & 0xFF);
    }
}

void get_units(const unsigned char *r, uint32_t offset, wchar_t *out, uint32_t units)
{
    for (uint32_t i = 0; i < units; ++i) out[i] = (wchar_t)unit_at(r, offset, i);
}

bool record_path(const wchar_t *folder, wchar_t *out, size_t capacity)
{
    if (folder == NULL || folder[0] == 0) return false;
    int n = _snwprintf(out, capacity, L"%ls\\%ls", folder, RECOVERY_RECORD_NAME);
    // _snwprintf returns a negative number when the text does not fit, and exactly capacity when
    // there is no room for the zero; both are refused.
    return n > 0 && (size_t)n < capacity;
}

// Without a terminator this returns 4096, which the caller's limit of 4095 turns down.
size_t path_units(const wchar_t *path)
{
    size_t n = 0;
    while (n < AUDIO_PATH_UNITS && path[n] != 0) ++n;
    return n;
}
}  // namespace

// Each path field is 8192 bytes and each name field 64, so 12 + 2 * 8192 + 2 * 64 = 16524. The
// last unit of each field must be zero, which guarantees that the strings end once copied out.
// Paths may not be empty; names may.
bool recovery_record_is_valid(const unsigned char r[RECOVERY_RECORD_BYTES])
{
    if (memcmp(r, "QVXP", 4) != 0 || memcmp(r + 4, "AR1\0", 4) != 0) return false;
    uint32_t size = (uint32_t)r[8] | ((uint32_t)r[9] << 8) | ((uint32_t)r[10] << 16) | ((uint32_t)r[11] << 24);
    if (size != RECOVERY_RECORD_BYTES) return false;
    return unit_at(r, k_path_offset_bridge, 0) != 0 && unit_at(r, k_path_offset_bridge, 4095) == 0 &&
           unit_at(r, k_path_offset_speaker, 0) != 0 && unit_at(r, k_path_offset_speaker, 4095) == 0 &&
           unit_at(r, k_name_offset_bridge, 31) == 0 && unit_at(r, k_name_offset_speaker, 31) == 0;
}

bool recovery_record_write(const wchar_t *folder, const AudioSelection *s)
{
    if (s == NULL || s->mode != 2 || !s->valid || !s->capture.bridge || s->speaker.bridge) return false;
    size_t bridge_units = path_units(s->capture.path), speaker_units = path_units(s->speaker.path);
    if (bridge_units < 1 || bridge_units > 4095 || speaker_units < 1 || speaker_units > 4095) return false;
    unsigned char record[RECOVERY_RECORD_BYTES];
    memset(record, 0, sizeof(record));
    memcpy(record, "QVXP", 4);
    memcpy(record + 4, "AR1\0", 4);
    // 16524 is 0x408C, stored as 8C 40 00 00; the two upper bytes are already zero.
    record[8] = (unsigned char)(RECOVERY_RECORD_BYTES & 0xFF);
    record[9] = (unsigned char)((RECOVERY_RECORD_BYTES >> 8) & 0xFF);
    put_units(record, k_path_offset_bridge, s->capture.path, 4095);
    put_units(record, k_path_offset_speaker, s->speaker.path, 4095);
    put_units(record, k_name_offset_bridge, s->capture.identity.product_name, 31);
    put_units(record, k_name_offset_speaker, s->speaker.identity.product_name, 31);
    if (!recovery_record_is_valid(record)) return false;
    wchar_t path[MAX_PATH + 64], temporary[MAX_PATH + 128];
    if (!record_path(folder, path, MAX_PATH + 64)) return false;
    int n = _snwprintf(temporary, MAX_PATH + 128, L"%ls.%lu.%lu.tmp", path, (unsigned long)GetCurrentProcessId(),
                       (unsigned long)GetTickCount());
    if (n <= 0 || n >= MAX_PATH + 128) return false;
    // CREATE_NEW fails if the temporary name is taken, so another writer's file is not
    // overwritten.
    HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // The data is flushed before the move, so the record's real name does not appear on a
    // half-written file.
    bool ok = WriteFile(file, record, RECOVERY_RECORD_BYTES, &written, NULL) && written == RECOVERY_RECORD_BYTES &&
              FlushFileBuffers(file);
    CloseHandle(file);
    // never MOVEFILE_REPLACE_EXISTING: a record already there names the speakers to restore first
    if (ok) ok = MoveFileExW(temporary, path, MOVEFILE_WRITE_THROUGH) != FALSE;
    // This also runs when a record was already there and the move was refused; only the temporary
    // file goes.
    if (!ok) DeleteFileW(temporary);
    return ok;
}

// out may be null when just the state matters, as in recovery_record_clear. Otherwise it is reset
// first, so a failure leaves it empty.
int recovery_record_read(const wchar_t *folder, AudioSelection *out)
{
    if (out != NULL) audio_selection_reset(out);
    wchar_t path[MAX_PATH + 64];
    if (!record_path(folder, path, MAX_PATH + 64)) return RECOVERY_UNREADABLE;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    // Only a missing file means there is no record. A missing folder or a locked file counts as
    // unreadable, so callers do not take it for a clean start.
    if (file == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? RECOVERY_NONE : RECOVERY_UNREADABLE;
    unsigned char record[RECOVERY_RECORD_BYTES];
    DWORD high = 0, got = 0;
    DWORD low = GetFileSize(file, &high);
    bool ok = low == RECOVERY_RECORD_BYTES && high == 0 &&
              ReadFile(file, record, RECOVERY_RECORD_BYTES, &got, NULL) && got == RECOVERY_RECORD_BYTES &&
              recovery_record_is_valid(record);
    CloseHandle(file);
    if (!ok) return RECOVERY_UNREADABLE;
    if (out != NULL) {
        // valid and the device indexes stay 0 from the reset: the result names the devices, but
        // audio_worker_start would refuse it as it stands.
        out->mode = 2;
        out->capture.bridge = 1;
        get_units(record, k_path_offset_bridge, out->capture.path, 4096);
        get_units(record, k_path_offset_speaker, out->speaker.path, 4096);
        get_units(record, k_name_offset_bridge, out->capture.identity.product_name, 32);
        get_units(record, k_name_offset_speaker, out->speaker.identity.product_name, 32);
    }
    return RECOVERY_VALID;
}

// Having no record already counts as success, so clearing twice does no harm; an unreadable record
// is kept and gives false.
bool recovery_record_clear(const wchar_t *folder)
{
    int state = recovery_record_read(folder, NULL);
    if (state == RECOVERY_NONE) return true;
    if (state != RECOVERY_VALID) return false;
    wchar_t path[MAX_PATH + 64];
    return record_path(folder, path, MAX_PATH + 64) && DeleteFileW(path) != FALSE;
}

namespace {
// Lives on the stack of share_restore_check, which is why that function must wait for the thread
// without a time limit.
struct RestoreJob {
    const AudioSelection *restore;
    RestoreCheck result;
};

DWORD WINAPI restore_check_job(void *arg)
{
    RestoreJob *job = (RestoreJob *)arg;
    std::vector<DeviceEntry> speakers = audio_enumerate_devices(0);
    for (const DeviceEntry &d : speakers)
        if (!d.bridge && wcscmp(d.path, job->restore->speaker.path) == 0) job->result.found = true;
    job->result.default_output = bridge_default_output_state();
    return 0;
}
}  // namespace

RestoreCheck share_restore_check(const AudioSelection *restore)
{
    // Starts as "not found, undetermined", so an empty path or a thread that cannot start reads as
    // a failed check.
    RestoreJob job = {restore, {false, 0}};
    if (restore == NULL || restore->speaker.path[0] == 0) return job.result;
    HANDLE thread = CreateThread(NULL, 0, restore_check_job, &job, 0, NULL);
    if (thread == NULL) return job.result;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return job.result;
}

// The order of steps is the guarantee: any return before the stop leaves both the worker and the
// record untouched.
int recovery_restore_confirmed(const wchar_t *folder, const AudioSelection *restore, AudioWorker *worker)
{
    RestoreCheck check = share_restore_check(restore);
    if (!check.found) return RESTORE_SPEAKERS_MISSING;
    if (check.default_output == 1) return RESTORE_DEFAULT_IS_BRIDGE;
    if (check.default_output != 2) return RESTORE_DEFAULT_UNKNOWN;
    // only now may local monitoring end: the speakers are back and Windows no longer plays to the bridge
    audio_worker_stop(worker);
    // Reads the result atomically after the thread has ended. If the worker gave up closing its
    // devices, the record must outlive this attempt.
    if (worker != NULL && InterlockedCompareExchange(&worker->result, 0, 0) == AUDIO_WORKER_DEVICES_HELD)
        return RESTORE_PENDING;
    return recovery_record_clear(folder) ? RESTORE_DONE : RESTORE_PENDING;
}

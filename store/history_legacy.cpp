// The older single-file history "history-xp.bin" ("XPH2"), read once and never changed.
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "store/history_internal.h"

// Reads the earlier history file into the scratch memory of an open: a 16-byte header with two
// counts, then that many peer entries, then that many records. history_import_legacy_file drives
// it, decode_legacy_peer unpacks each entry, and read_exact makes any short read a failure.
// Nothing is written to the store here; import_legacy does that afterwards from the scratch.
static uint32_t read_u32(const uint8_t *p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// ReadFile in one or more calls until `length` bytes have come, for reads above what one call
// delivers on every system.
static int read_exact(HANDLE file, void *out, uint32_t length)
{
    uint8_t *p = (uint8_t *)out;
    while (length > 0) {
        DWORD got = 0;
        DWORD ask = length > (1u << 20) ? (1u << 20) : length;
        // A successful call that brings 0 bytes is the end of the file, so a file shorter than its
        // counts promise is refused.
        if (!ReadFile(file, p, ask, &got, NULL) || got == 0) return 0;
        p += got;
        length -= got;
    }
    return 1;
}

// The offsets are the file's fixed layout: the name runs from 16 to 272, which is 256 bytes or 128
// two-byte units, and the fingerprint takes the 65 bytes from 272 to 337.
static void decode_legacy_peer(const uint8_t *entry, RestoredPeer *out)
{
    memset(out, 0, sizeof(*out));
    out->in_use = 1;
    memcpy(out->device_id, entry, 16);
    memcpy(out->display_name, entry + 16, sizeof(out->display_name));
    memcpy(out->key_fingerprint, entry + 272, sizeof(out->key_fingerprint));
    memcpy(out->platform, entry + 337, sizeof(out->platform));
    // An unterminated text is cut at its last unit, so the stored directory stays readable.
    out->display_name[127] = 0;
    out->key_fingerprint[64] = 0;
    out->platform[32] = 0;
}

int history_import_legacy_file(AppState *app, HistoryOpenScratch *scratch)
{
    size_t folder = wcslen(app->data_folder);
    // The longest folder taken gives 32752 + 1 + 14 = 32767 units, and then the NUL.
    if (folder > 32752) return 0;
    static const wchar_t name[] = L"history-xp.bin";
    // The 2 is room for the separator and the NUL.
    wchar_t *path = (wchar_t *)malloc((folder + 2 + wcslen(name)) * sizeof(wchar_t));
    if (path == NULL) return 0;
    wmemcpy(path, app->data_folder, folder);
    size_t pos = folder;
    if (folder == 0 || path[folder - 1] != L'\\') path[pos++] = L'\\';
    wcscpy(path + pos, name);
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    // Read before free, which may change the thread's last error.
    DWORD error = GetLastError();
    free(path);
    // A missing file or folder is a success with nothing to import; any other error fails the
    // open.
    if (file == INVALID_HANDLE_VALUE) return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;

    int ok = 0;
    uint8_t header[16];
    if (read_exact(file, header, sizeof(header)) && memcmp(header, "XPH2", 4) == 0 && read_u32(header + 4) == 1 &&
        read_u32(header + 8) <= LEGACY_PEERS_MAX && read_u32(header + 12) <= LEGACY_RECORDS_MAX) {
        uint32_t peers = read_u32(header + 8);
        uint32_t records = read_u32(header + 12);
        ok = 1;
        uint8_t entry[LEGACY_PEER_ENTRY];
        for (uint32_t i = 0; ok && i < peers; ++i) {
            ok = read_exact(file, entry, sizeof(entry));
            if (ok) decode_legacy_peer(entry, &scratch->peers[i]);
        }
        if (ok && records > 0) {
            // The scratch owns this buffer, and history_open_store frees it even when the read
            // below fails.
            scratch->legacy_records = (uint8_t *)malloc((size_t)records * HISTORY_RECORD_BYTES);
            ok = scratch->legacy_records != NULL &&
                 read_exact(file, scratch->legacy_records, records * (uint32_t)HISTORY_RECORD_BYTES);
        }
        if (ok) {
            scratch->legacy_count = records;
            // No transfer of an earlier run can still be going on.
            for (uint32_t i = 0; i < records; ++i) {
                HistoryRecord *r = (HistoryRecord *)(scratch->legacy_records + (size_t)i * HISTORY_RECORD_BYTES);
                if (r->kind == HISTORY_KIND_TRANSFER && (r->transfer_status == TRANSFER_STATUS_OFFERED ||
                                                         r->transfer_status == TRANSFER_STATUS_TRANSFERRING))
                    r->transfer_status = TRANSFER_STATUS_FAILED;
            }
        }
    }
    CloseHandle(file);
    return ok;
}

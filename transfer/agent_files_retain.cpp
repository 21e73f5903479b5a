// Retaining a received transfer's committed entries in the history store, so that an assistant
// can later list what arrived and where it was saved.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "app/json_escape.h"
#include "app/text_convert.h"
#include "store/history.h"
#include "store/store_db.h"
#include "transfer/agent_files.h"
#include "transfer/transfer_codec.h"

namespace {

// The total is counted in bytes of JSON records, not file sizes. RETAIN_RECORD_MAX is no cap on a
// record: it is the room for its fixed text, added to the two escaped paths.
enum { RETAIN_COUNT_MAX = 100000, RETAIN_TOTAL_MAX = 67108864, RETAIN_RECORD_MAX = 8192 };

// A full local path on a drive, without "." or ".." components.
bool local_path_ok(const wchar_t *path)
{
    size_t length = wcslen(path);
    // The length test comes first so that path[1] and path[2] exist; 1024 includes the terminator,
    // as in saved_path.
    if (length < 3 || length >= 1024 || path[1] != L':' || path[2] != L'\\') return false;
    wchar_t drive = path[0];
    if (!((drive >= L'A' && drive <= L'Z') || (drive >= L'a' && drive <= L'z'))) return false;
    const wchar_t *component = path + 3;
    while (*component) {
        const wchar_t *end = wcschr(component, L'\\');
        size_t n = end ? (size_t)(end - component) : wcslen(component);
        // An empty component means a doubled separator, as in C:\a\\b. One trailing backslash
        // passes, because the loop ends before it looks at another component.
        if (n == 0 || (n == 1 && component[0] == L'.') || (n == 2 && component[0] == L'.' && component[1] == L'.'))
            return false;
        component += n;
        if (*component) ++component;
    }
    return true;
}

void free_records(StoredRecord *records, uint32_t count)
{
    if (records == NULL) return;
    for (uint32_t i = 0; i < count; ++i) free(records[i].payload);
    free(records);
}

}  // namespace

// Builds one JSON record per entry, digests them in index order and writes the whole set with a
// single store call. Returns 0 if any entry fails, so a partial list is never passed to the store.
int agent_files_retain_manifest(AppState *app, const uint8_t peer_device_id[16], const uint8_t record_id[16],
                                uint64_t peer_epoch, uint32_t entry_count, ReceivedEntryGetter getter, void *context)
{
    if (app == NULL || peer_device_id == NULL || record_id == NULL) return 0;
    history_lock(app);
    // With neither an open store nor a data folder there is nowhere to keep records, which counts
    // as success. A folder without an open store still ends in 0 below.
    bool nowhere = app->store == NULL && app->data_folder[0] == 0;
    history_unlock(app);
    if (nowhere) return 1;
    if (getter == NULL || entry_count == 0 || entry_count > RETAIN_COUNT_MAX) return 0;
    StoredRecord *records = (StoredRecord *)calloc(entry_count, sizeof(StoredRecord));
    if (records == NULL) return 0;
    TransferHash hash;
    transfer_hash_begin(&hash);
    uint64_t total = 0;
    uint32_t built = 0;
    bool ok = true;
    for (uint32_t i = 0; ok && i < entry_count; ++i) {
        ReceivedEntryInfo info;
        memset(&info, 0, sizeof(info));
        char path_json[2 * 1025 * 6], saved_utf8[4096], saved_json[4096 * 6];
        // The order matters: the getter fills info before its pointers are tested, and the digest
        // must be 64 hex digits because it goes into the JSON unescaped. A directory's digest is
        // not looked at.
        ok = getter(context, i, &info) && info.path != NULL && info.sha256 != NULL && local_path_ok(info.saved_path) &&
             (info.is_directory || transfer_is_hex64(info.sha256)) &&
             json_escape_string(info.path, path_json, sizeof(path_json)) &&
             text_wide_to_utf8(info.saved_path, saved_utf8, sizeof(saved_utf8)) &&
             json_escape_string(saved_utf8, saved_json, sizeof(saved_json));
        if (!ok) break;
        // Sized for both escaped paths at their longest plus the fixed text, since the sprintf
        // below has no bound of its own.
        char *record = (char *)malloc(RETAIN_RECORD_MAX + sizeof(path_json) + sizeof(saved_json));
        if (record == NULL) {
            ok = false;
            break;
        }
        char digest[80];
        if (info.is_directory) strcpy(digest, "null");
        else snprintf(digest, sizeof(digest), "\"%s\"", info.sha256);
        int length = sprintf(record, "{\"index\":%u,\"path\":\"%s\",\"kind\":\"%s\",\"size\":%llu,\"sha256\":%s,\"savedPath\":\"%s\"}",
                             i, path_json, info.is_directory ? "directory" : "file", (unsigned long long)info.size,
                             digest, saved_json);
        total += (uint64_t)length;
        // This record is not yet in the array, so free_records would miss it; it is freed here.
        if (length <= 0 || total > RETAIN_TOTAL_MAX) {
            free(record);
            ok = false;
            break;
        }
        // The length goes in low byte first, so 300 gives 2C 01 00 00. Hashing it before the text
        // makes the digest depend on where each record ends.
        uint8_t length_bytes[4] = {(uint8_t)length, (uint8_t)(length >> 8), (uint8_t)(length >> 16),
                                   (uint8_t)(length >> 24)};
        transfer_hash_add(&hash, length_bytes, 4);
        transfer_hash_add(&hash, record, (size_t)length);
        memcpy(records[i].key.peer, peer_device_id, 16);
        memcpy(records[i].key.id, record_id, 16);
        // The same kind, 3, is passed to store_manifest_write; within one transfer only item
        // differs between keys.
        records[i].key.kind = 3;
        records[i].key.item = (int32_t)i;
        records[i].payload = (uint8_t *)record;
        records[i].payload_length = (uint32_t)length;
        // Counts the records whose payload the array now owns, for the clean-up after a failure
        // midway.
        built = i + 1;
    }
    char digest_hex[65];
    // Ended after a failed loop too, but the digest is used only when ok.
    transfer_hash_end(&hash, digest_hex);
    uint8_t digest[32];
    hex_decode_lower(digest_hex, digest, 32);
    int result = 0;
    if (ok) {
        history_lock(app);
        // The lock was not held while the records were built, so the store is tested again under
        // it.
        result = app->store != NULL && store_manifest_write(app->store, 3, peer_device_id, record_id,
                                                            (int64_t)peer_epoch, digest, records, entry_count) ==
                                           STORE_DONE
                     ? 1
                     : 0;
        history_unlock(app);
    }
    free_records(records, built);
    return result;
}

/*
 * Keeps the known key of each device in memory and in one file, together with the log of how it
 * came to be known. trust_store_open prepares the folder and loads or creates the file. Each
 * change is made on copies from trust_store_grow, extended by trust_event_append where it needs an
 * event, and passed to trust_store_commit, which saves the file before it replaces the arrays in
 * memory. A failed save therefore leaves the store as it was. A commit frees the old arrays, so
 * calls on one store must not overlap and pointers into it must not be kept.
 */
#include "secure/trust_store.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "secure/file_acl.h"
#include "secure/noise_hash.h"
#include "secure/secure_compare.h"
#include "secure/secure_file.h"
#include "secure/secure_keys.h"

namespace {

const wchar_t k_file_name[] = L"trust-v1.bin";

// The working copies of one change, swapped in only after the save succeeded.
struct TrustChange {
    // Both arrays belong to the change until a commit moves them into the store. They are null
    // afterwards, so freeing the change again does nothing.
    TrustPeer *peers;
    uint32_t peer_count;
    TrustEvent *events;
    uint32_t event_count;
};

// Copies the store and leaves zeroed room behind the copies. The counts stay those of the store:
// whoever fills a new slot raises them. On failure both arrays are already freed.
int trust_store_grow(const TrustStore *store, uint32_t extra_peers, uint32_t extra_events, TrustChange *change,
                     SecureError *error)
{
    change->peer_count = store->peer_count;
    change->event_count = store->event_count;
    // The extra element keeps the size above zero for an empty store, where a null from calloc
    // would look like lack of memory.
    change->peers = (TrustPeer *)calloc(store->peer_count + extra_peers + 1, sizeof(TrustPeer));
    change->events = (TrustEvent *)calloc(store->event_count + extra_events + 1, sizeof(TrustEvent));
    if (change->peers == nullptr || change->events == nullptr) {
        free(change->peers);
        free(change->events);
        change->peers = nullptr;
        change->events = nullptr;
        return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_TRUST_OPS, 8, 0);
    }
    // An empty store can hold null arrays, which must not be given to memcpy even with length 0.
    if (store->peer_count) memcpy(change->peers, store->peers, store->peer_count * sizeof(TrustPeer));
    if (store->event_count) memcpy(change->events, store->events, store->event_count * sizeof(TrustEvent));
    return SECURE_OK;
}

void trust_change_free(TrustChange *change)
{
    free(change->peers);
    free(change->events);
    change->peers = nullptr;
    change->events = nullptr;
}

// Takes over the change in either case: its arrays move into the store on success and are freed on
// failure, so callers have nothing to clean up. References into the old store->peers are dead
// after success, which is why callers read the entry again by index.
int trust_store_commit(TrustStore *store, TrustChange *change, SecureError *error)
{
    // The next sequence is always the event count plus 1, as trust_file_parse demands.
    int code = trust_store_save_file(store->path, change->peers, change->peer_count, change->events,
                                     change->event_count, (uint64_t)change->event_count + 1, 1, error);
    if (code != SECURE_OK) {
        trust_change_free(change);
        return code;
    }
    free(store->peers);
    free(store->events);
    store->peers = change->peers;
    store->peer_count = change->peer_count;
    store->events = change->events;
    store->event_count = change->event_count;
    store->next_sequence = (uint64_t)change->event_count + 1;
    change->peers = nullptr;
    change->events = nullptr;
    return SECURE_OK;
}

// An event never goes back in time behind the last one of the log.
uint64_t trust_event_time(const TrustChange *change, uint64_t time)
{
    // With a last event at 5000 and a clock at 4800 the new event gets 5000. Without this a clock
    // set back would produce a log that trust_store_validate refuses at the next load.
    if (change->event_count > 0 && change->events[change->event_count - 1].time > time)
        return change->events[change->event_count - 1].time;
    return time;
}

// Needs a free event slot from trust_store_grow and a peer inside change->peers, not the store's
// own entry. The counters of the peer are updated together with the log, because the replay at
// load compares them.
void trust_event_append(TrustChange *change, TrustPeer *peer, uint32_t type, const uint8_t old_fp[32],
                        const uint8_t new_fp[32], uint64_t time)
{
    TrustEvent &event = change->events[change->event_count];
    trust_event_init(&event);
    event.sequence = (uint64_t)change->event_count + 1;
    // Must run before event_count is raised: trust_event_time looks at the slot before it, which
    // would otherwise be this new event.
    event.time = trust_event_time(change, time);
    memcpy(event.device_id, peer->device_id, 16);
    event.type = type;
    memcpy(event.old_fingerprint, old_fp, 32);
    memcpy(event.new_fingerprint, new_fp, 32);
    change->event_count += 1;
    peer->event_count += 1;
    if (peer->first_event == 0) peer->first_event = event.sequence;
    peer->last_event = event.sequence;
}

// A conflict with this key against the pinned one is in the log already.
bool conflict_recorded(const TrustStore *store, const TrustPeer &peer, const uint8_t fingerprint[32])
{
    for (uint32_t i = 0; i < store->event_count; ++i) {
        const TrustEvent &event = store->events[i];
        // Both fingerprints must match. After a key was replaced, conflicts logged against the
        // former key no longer count, so the same foreign key is logged once more against the new
        // one.
        if (event.type == TRUST_EVENT_CONFLICT && memcmp(event.device_id, peer.device_id, 16) == 0 &&
            secure_equal(event.old_fingerprint, peer.fingerprint, 32) &&
            secure_equal(event.new_fingerprint, fingerprint, 32))
            return true;
    }
    return false;
}

// On success the caller frees *bytes. Content is not examined here, only the size.
int read_whole_file(const wchar_t *path, uint8_t **bytes, uint32_t *length, SecureError *error)
{
    *bytes = nullptr;
    *length = 0;
    // Sharing for reading only keeps others from opening the file for writing or deletion while
    // the handle is open, so the size read next stays true.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_LOAD, GetLastError(), 0);
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        // Saved first, since CloseHandle may change the last error.
        DWORD e = GetLastError();
        CloseHandle(file);
        return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_LOAD, e, 0);
    }
    // Tested before the allocation and before the casts to 32 bits; the detail is the one
    // trust_file_parse uses for a bad size.
    if (size.QuadPart < TRUST_HEADER_SIZE || size.QuadPart > TRUST_FILE_MAX) {
        CloseHandle(file);
        return secure_error_set(error, SECURE_E_TRUST_INVALID, SECURE_STAGE_TRUST_LOAD, ERROR_INVALID_DATA, 2);
    }
    uint8_t *buffer = (uint8_t *)malloc((size_t)size.QuadPart);
    if (buffer == nullptr) {
        CloseHandle(file);
        return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_TRUST_LOAD, ERROR_NOT_ENOUGH_MEMORY, 0);
    }
    DWORD got = 0;
    // Fewer bytes than the file size count as a failure, so the parser never sees a partly filled
    // buffer.
    if (!ReadFile(file, buffer, (DWORD)size.QuadPart, &got, nullptr) || got != (DWORD)size.QuadPart) {
        DWORD e = GetLastError() != 0 ? GetLastError() : ERROR_HANDLE_EOF;
        CloseHandle(file);
        free(buffer);
        return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_LOAD, e, 0);
    }
    CloseHandle(file);
    *bytes = buffer;
    *length = (uint32_t)size.QuadPart;
    return SECURE_OK;
}

// Gives the caller's record a defined, empty content before the other arguments are checked, so a
// refused call does not leave old data in it.
bool init_out(TrustPeer *out)
{
    if (out == nullptr) return false;
    trust_peer_init(out);
    return true;
}

}  // namespace

// Builds the image and writes it in one go. replace is 1 for commits and 0 when trust_store_open
// creates the first file.
int trust_store_save_file(const wchar_t *path, const TrustPeer *peers, uint32_t peer_count, const TrustEvent *events,
                          uint32_t event_count, uint64_t next_sequence, int replace, SecureError *error)
{
    uint8_t *file = nullptr;
    uint32_t length = 0;
    int code = trust_file_build(peers, peer_count, events, event_count, next_sequence, &file, &length, error);
    if (code != SECURE_OK) return code;
    SecureFileResult written = secure_file_write_new(path, file, length, replace);
    free(file);
    // The failed step is turned into a stage and code: access rights have a stage of their own,
    // and lack of memory keeps its own code even when it arrives through the default case.
    switch (written.step) {
    case SECURE_FILE_OK: secure_channel_error_init(error); return SECURE_OK;
    case SECURE_FILE_ACL: return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_ACL, written.error, 0);
    case SECURE_FILE_NO_MEMORY:
        return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_TRUST_SAVE, ERROR_NOT_ENOUGH_MEMORY, 0);
    case SECURE_FILE_NAMES_TAKEN:
        return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_SAVE, ERROR_FILE_EXISTS, 0);
    default:
        return secure_error_set(error, written.error == ERROR_NOT_ENOUGH_MEMORY ? SECURE_E_NO_MEMORY : SECURE_E_SYSTEM,
                                SECURE_STAGE_TRUST_SAVE, written.error, 0);
    }
}

// The arrays of the store are exchanged only after the whole file was read and accepted; any
// failure before that leaves them untouched.
int trust_store_load_file(TrustStore *store, SecureError *error)
{
    // The access rights are set before the first byte is read, and a failure here ends the load.
    DWORD acl_error = file_restrict_acl(store->path, 0);
    if (acl_error != 0) return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_ACL, acl_error, 0);
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    int code = read_whole_file(store->path, &bytes, &length, error);
    if (code != SECURE_OK) return code;
    TrustPeer *peers = nullptr;
    TrustEvent *events = nullptr;
    uint32_t peer_count = 0, event_count = 0;
    uint64_t next_sequence = 0;
    code = trust_file_parse(bytes, length, &peers, &peer_count, &events, &event_count, &next_sequence, error);
    free(bytes);
    if (code != SECURE_OK) return code;
    free(store->peers);
    free(store->events);
    store->peers = peers;
    store->peer_count = peer_count;
    store->events = events;
    store->event_count = event_count;
    store->next_sequence = next_sequence;
    return SECURE_OK;
}

// *out must be null on entry and is set only on full success. The steps are ordered: folder, its
// access rights, path, then the file.
int trust_store_open(const wchar_t *folder, TrustStore **out, SecureError *error)
{
    if (folder == nullptr || folder[0] == 0 || out == nullptr || *out != nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_TRUST_LOAD, ERROR_INVALID_PARAMETER, 0);
    DWORD attributes = GetFileAttributesW(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        // Only a missing folder is created; other errors, such as denied access, are reported.
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_ACL, e, 0);
        // CreateDirectoryW makes the last level only, so the parent must exist. A folder that
        // another process created in between is accepted.
        if (!CreateDirectoryW(folder, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_ACL, GetLastError(), 0);
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_ACL, ERROR_DIRECTORY, 0);
    }
    // Done before the file is created or opened inside the folder.
    DWORD acl_error = file_restrict_acl(folder, 1);
    if (acl_error != 0) return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_ACL, acl_error, 0);

    size_t folder_length = wcslen(folder);
    if (folder_length > 32000)
        return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_TRUST_LOAD, ERROR_NOT_ENOUGH_MEMORY, 0);
    TrustStore *store = (TrustStore *)calloc(1, sizeof(TrustStore));
    // Room for the folder, a separator and the name with its terminator, which sizeof counts. For
    // the folder C:\Data that is 7 + 2 + 13 = 22 characters, of which 21 are used.
    size_t capacity = folder_length + 2 + sizeof(k_file_name) / sizeof(wchar_t);
    wchar_t *path = (wchar_t *)malloc(capacity * sizeof(wchar_t));
    if (store == nullptr || path == nullptr) {
        free(store);
        free(path);
        return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_TRUST_LOAD, ERROR_NOT_ENOUGH_MEMORY, 0);
    }
    wmemcpy(path, folder, folder_length);
    size_t pos = folder_length;
    // folder is not empty, as checked at the top, so pos - 1 is a valid index.
    if (folder[pos - 1] != L'\\' && folder[pos - 1] != L'/') path[pos++] = L'\\';
    wmemcpy(path + pos, k_file_name, sizeof(k_file_name) / sizeof(wchar_t));
    store->path = path;
    // Needed when the file is created below, because that path does not load it back; a load
    // overwrites the value.
    store->next_sequence = 1;

    int code;
    attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        // Only a file that is certainly missing leads to a new one. Treating any other error as
        // missing would start an empty store over an existing but unreadable file.
        if (e == ERROR_FILE_NOT_FOUND) {
            code = trust_store_save_file(path, nullptr, 0, nullptr, 0, 1, 0, error);
            if (code != SECURE_OK) {
                // another process may have created it meanwhile: then that file is loaded
                DWORD now = GetFileAttributesW(path);
                // If there is still no file, the error of the failed save stands.
                if (now != INVALID_FILE_ATTRIBUTES && !(now & FILE_ATTRIBUTE_DIRECTORY))
                    code = trust_store_load_file(store, error);
            }
        } else {
            code = secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_LOAD, e, 0);
        }
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        code = secure_error_set(error, SECURE_E_TRUST_INVALID, SECURE_STAGE_TRUST_LOAD, ERROR_INVALID_DATA, 1);
    } else {
        code = trust_store_load_file(store, error);
    }
    if (code != SECURE_OK) {
        // Frees the path as well, which the store has owned since it was assigned.
        trust_store_close(store);
        return code;
    }
    *out = store;
    secure_channel_error_init(error);
    return SECURE_OK;
}

// Accepts null, and also a store whose arrays were never loaded. Nothing is saved here, because
// each change was written when it was made.
void trust_store_close(TrustStore *store)
{
    if (store == nullptr) return;
    free(store->path);
    free(store->peers);
    free(store->events);
    memset(store, 0, sizeof(*store));
    free(store);
}

uint32_t trust_store_event_count(const TrustStore *store)
{
    return store != nullptr ? store->event_count : 0;
}

// An unknown device is not an error: the call succeeds with *found 0 and an empty record. The
// record is a copy and stays valid after later changes.
int trust_store_lookup(const TrustStore *store, const uint8_t device_id[16], TrustPeer *out, uint32_t *found,
                       SecureError *error)
{
    if (found != nullptr) *found = 0;
    bool have_out = init_out(out);
    if (store == nullptr || device_id == nullptr || !have_out || found == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_TRUST_LOAD, ERROR_INVALID_PARAMETER, 0);
    int32_t index = trust_find_peer(store->peers, store->peer_count, device_id, nullptr);
    if (index >= 0) {
        *out = store->peers[index];
        *found = 1;
    }
    secure_channel_error_init(error);
    return SECURE_OK;
}

// Compares a key that a device has shown with the stored one and reports new, known, verified or
// different. A different key never replaces the stored one; that takes trust_store_accept_new_key.
// The order of the branches matters, because those that need no new event come before the capacity
// test and so still work with a full log.
int trust_store_observe(TrustStore *store, const uint8_t device_id[16], const uint8_t key[32], uint64_t time,
                        uint32_t *result, TrustPeer *out, SecureError *error)
{
    if (result != nullptr) *result = 0;
    bool have_out = init_out(out);
    // Zero ids, keys and times are refused here because trust_store_validate rejects them: once
    // saved, they would make the whole file unreadable.
    if (store == nullptr || device_id == nullptr || key == nullptr || result == nullptr || !have_out || time == 0 ||
        secure_is_zero(device_id, 16) || secure_is_zero(key, 32))
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_TRUST_OPS, 0, 0);
    uint8_t fingerprint[32];
    int code = secure_fingerprint(key, fingerprint, error);
    if (code != SECURE_OK) return code;

    uint32_t insert_at = 0;
    int32_t index = trust_find_peer(store->peers, store->peer_count, device_id, &insert_at);
    TrustChange change = {nullptr, 0, nullptr, 0};
    uint32_t outcome = 0;
    if (index >= 0 && secure_equal(store->peers[index].key, key, 32)) {
        const TrustPeer &peer = store->peers[index];
        outcome = peer.state == TRUST_STATE_VERIFIED ? TRUST_OBSERVED_VERIFIED : TRUST_OBSERVED_KNOWN;
        // Only a later time is worth a write; the same or an older one changes nothing on disk. No
        // event is logged for a repeated sighting.
        if (peer.last_seen < time) {
            code = trust_store_grow(store, 0, 0, &change, error);
            if (code == SECURE_OK) {
                change.peers[index].last_seen = time;
                code = trust_store_commit(store, &change, error);
            }
        }
        // Read through the store again: after a commit the reference above points into freed
        // memory.
        if (code == SECURE_OK) *out = store->peers[index];
    } else if (index >= 0 && conflict_recorded(store, store->peers[index], fingerprint)) {
        // the same different key again: already in the log, so it costs nothing
        outcome = TRUST_OBSERVED_DIFFERENT;
        *out = store->peers[index];
    } else if (store->event_count >= TRUST_MAX_EVENTS) {
        code = secure_error_set(error, SECURE_E_TRUST_CAPACITY, SECURE_STAGE_TRUST_OPS, 0, 9);
    } else if (index >= 0) {
        // A peer slot is not needed, only one event.
        code = trust_store_grow(store, 0, 1, &change, error);
        if (code == SECURE_OK) {
            TrustPeer *peer = &change.peers[index];
            // The stored key, state and last_seen stay as they are; only the log and the event
            // counters of the peer grow.
            trust_event_append(&change, peer, TRUST_EVENT_CONFLICT, peer->fingerprint, fingerprint, time);
            code = trust_store_commit(store, &change, error);
        }
        if (code == SECURE_OK) {
            outcome = TRUST_OBSERVED_DIFFERENT;
            *out = store->peers[index];
        }
    } else if (store->peer_count >= TRUST_MAX_PEERS) {
        code = secure_error_set(error, SECURE_E_TRUST_CAPACITY, SECURE_STAGE_TRUST_OPS, 0, 8);
    } else {
        code = trust_store_grow(store, 1, 1, &change, error);
        if (code == SECURE_OK) {
            // Opens a gap at the sorted place. With 3 peers and insert_at 1 the records 1 and 2
            // move to 2 and 3, and slot 1 is filled below. peer_count is still the old count here,
            // so it must be raised afterwards.
            memmove(change.peers + insert_at + 1, change.peers + insert_at,
                    (change.peer_count - insert_at) * sizeof(TrustPeer));
            change.peer_count += 1;
            TrustPeer *peer = &change.peers[insert_at];
            // The slot may still hold a copy of the record that was moved, so it is cleared first;
            // old event counters would otherwise carry over into the new peer.
            trust_peer_init(peer);
            memcpy(peer->device_id, device_id, 16);
            memcpy(peer->key, key, 32);
            memcpy(peer->fingerprint, fingerprint, 32);
            peer->first_seen = peer->last_seen = time;
            peer->state = TRUST_STATE_SEEN;
            static const uint8_t zero[32] = {0};
            // The replay accepts a first contact only with an all-zero old fingerprint.
            trust_event_append(&change, peer, TRUST_EVENT_FIRST_CONTACT, zero, fingerprint, time);
            code = trust_store_commit(store, &change, error);
        }
        if (code == SECURE_OK) {
            outcome = TRUST_OBSERVED_NEW;
            *out = store->peers[insert_at];
        }
    }
    noise_clean(fingerprint, sizeof(fingerprint));
    if (code != SECURE_OK) {
        trust_peer_init(out);
        return code;
    }
    *result = outcome;
    secure_channel_error_init(error);
    return SECURE_OK;
}

// The caller names the key it has verified. If the store holds another one by now, the call is
// refused, so the mark cannot land on a key that was not meant.
int trust_store_mark_verified(TrustStore *store, const uint8_t device_id[16], const uint8_t expected_key[32],
                              uint64_t time, TrustPeer *out, SecureError *error)
{
    bool have_out = init_out(out);
    if (store == nullptr || device_id == nullptr || expected_key == nullptr || !have_out || time == 0)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_TRUST_OPS, 0, 0);
    int32_t index = trust_find_peer(store->peers, store->peer_count, device_id, nullptr);
    if (index < 0) return secure_error_set(error, SECURE_E_TRUST_NOT_FOUND, SECURE_STAGE_TRUST_OPS, 0, 0);
    if (!secure_equal(store->peers[index].key, expected_key, 32))
        return secure_error_set(error, SECURE_E_TRUST_MISMATCH, SECURE_STAGE_TRUST_OPS, 0, 0);
    // Marking twice succeeds without a second event or a write, and also works when the log is
    // full.
    if (store->peers[index].state == TRUST_STATE_VERIFIED) {
        *out = store->peers[index];
        secure_channel_error_init(error);
        return SECURE_OK;
    }
    if (store->event_count >= TRUST_MAX_EVENTS)
        return secure_error_set(error, SECURE_E_TRUST_CAPACITY, SECURE_STAGE_TRUST_OPS, 0, 9);
    TrustChange change;
    int code = trust_store_grow(store, 0, 1, &change, error);
    // No cleanup is needed, since trust_store_grow frees its arrays on failure and
    // trust_store_commit does the same below.
    if (code != SECURE_OK) return code;
    TrustPeer *peer = &change.peers[index];
    peer->state = TRUST_STATE_VERIFIED;
    // The key does not change, so old and new fingerprint are the same, as the replay requires for
    // this event.
    trust_event_append(&change, peer, TRUST_EVENT_VERIFIED, peer->fingerprint, peer->fingerprint, time);
    code = trust_store_commit(store, &change, error);
    if (code != SECURE_OK) return code;
    *out = store->peers[index];
    secure_channel_error_init(error);
    return SECURE_OK;
}

// Replaces the stored key, but only if the caller names the current one; a decision based on an
// outdated record is refused as a mismatch. The new key starts as seen and needs
// trust_store_mark_verified again.
int trust_store_accept_new_key(TrustStore *store, const uint8_t device_id[16], const uint8_t old_key[32],
                               const uint8_t new_key[32], uint64_t time, TrustPeer *out, SecureError *error)
{
    bool have_out = init_out(out);
    if (store == nullptr || device_id == nullptr || old_key == nullptr || new_key == nullptr || !have_out ||
        time == 0 || secure_is_zero(new_key, 32))
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_TRUST_OPS, 0, 0);
    int32_t index = trust_find_peer(store->peers, store->peer_count, device_id, nullptr);
    if (index < 0) return secure_error_set(error, SECURE_E_TRUST_NOT_FOUND, SECURE_STAGE_TRUST_OPS, 0, 0);
    // Refers into the array that a commit frees, so it is used only for the checks before the
    // change.
    const TrustPeer &current = store->peers[index];
    if (!secure_equal(current.key, old_key, 32))
        return secure_error_set(error, SECURE_E_TRUST_MISMATCH, SECURE_STAGE_TRUST_OPS, 0, 0);
    // A replacement by the same key would be refused by the replay, which wants two different
    // fingerprints.
    if (secure_equal(current.key, new_key, 32)) return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_TRUST_OPS, 0, 0);
    if (store->event_count >= TRUST_MAX_EVENTS)
        return secure_error_set(error, SECURE_E_TRUST_CAPACITY, SECURE_STAGE_TRUST_OPS, 0, 9);
    uint8_t new_fp[32], old_fp[32];
    int code = secure_fingerprint(new_key, new_fp, error);
    if (code != SECURE_OK) return code;
    TrustChange change;
    code = trust_store_grow(store, 0, 1, &change, error);
    if (code == SECURE_OK) {
        TrustPeer *peer = &change.peers[index];
        // Saved before the record is overwritten; the event needs the old fingerprint next to the
        // new one.
        memcpy(old_fp, peer->fingerprint, 32);
        memcpy(peer->key, new_key, 32);
        memcpy(peer->fingerprint, new_fp, 32);
        peer->state = TRUST_STATE_SEEN;
        // last_seen only moves forward, which keeps it from falling behind first_seen when the
        // clock was set back.
        if (time > peer->last_seen) peer->last_seen = time;
        trust_event_append(&change, peer, TRUST_EVENT_REPLACED, old_fp, new_fp, time);
        code = trust_store_commit(store, &change, error);
    }
    noise_clean(new_fp, sizeof(new_fp));
    noise_clean(old_fp, sizeof(old_fp));
    if (code != SECURE_OK) return code;
    *out = store->peers[index];
    secure_channel_error_init(error);
    return SECURE_OK;
}

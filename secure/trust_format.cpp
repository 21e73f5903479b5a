/*
 * Turns arrays of peers and events into one byte image and back, and checks that the two arrays
 * agree. trust_file_build writes header, peer records and event records at fixed offsets and then
 * stores the digest. trust_file_parse tests sizes, header, counts and digest before it reads
 * records, and ends in trust_store_validate, which replays the events. Each offset is written out
 * by hand on both sides, so a layout change must be made in both. Peers must be sorted by device
 * id, since trust_find_peer is a binary search.
 */
#include "secure/trust_format.h"

#include <stdlib.h>
#include <string.h>

#include "secure/noise_errors.h"
#include "secure/noise_hash.h"
#include "secure/secure_compare.h"
#include "secure/secure_keys.h"

// "Quorvesti trust-v1 file", without a terminator
const uint8_t TRUST_DIGEST_LABEL[23] = {'Q', 'u', 'o', 'r', 'v', 'e', 's', 't', 'i', ' ', 't', 'r',
                                        'u', 's', 't', '-', 'v', '1', ' ', 'f', 'i', 'l', 'e'};

namespace {

const uint8_t k_magic[8] = {'Q', 'V', 'T', 'R', 'V', '1', '\r', '\n'};
const uint32_t k_error_data = 13;   // ERROR_INVALID_DATA

// The put and get helpers fix little-endian order whatever the host uses: put16 of 96 writes 0x60
// then 0x00, and get16 reads them back as 96.
void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
void put64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p)
{
    // Each byte is widened before the shift; a top byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
uint64_t get64(const uint8_t *p) { return (uint64_t)get32(p) | ((uint64_t)get32(p + 4) << 32); }

// One code for all refused content; the detail tells the test: 1 header, 2 size or counts, 3
// digest, 4 peer record, 5 event record, 6 replay, 7 fingerprint.
int refuse(SecureError *error, uint32_t detail)
{
    return secure_error_set(error, SECURE_E_TRUST_INVALID, SECURE_STAGE_TRUST_LOAD, k_error_data, detail);
}

// BLAKE2s over the label, header bytes 0 to 63 and every record.
int file_digest(const uint8_t *file, uint32_t length, uint8_t digest[32])
{
    NoiseHashState state;
    int result = noise_hashstate_init(&state, NOISE_HASH_BLAKE2s);
    if (result == NOISE_ERROR_NONE) result = noise_hashstate_update(&state, TRUST_DIGEST_LABEL, sizeof(TRUST_DIGEST_LABEL));
    if (result == NOISE_ERROR_NONE) result = noise_hashstate_update(&state, file, 64);
    // Bytes 64 to 95 are left out because the digest itself is stored there. length must be at
    // least 96 or the subtraction wraps; at exactly 96, an empty store, this step adds no bytes.
    if (result == NOISE_ERROR_NONE) result = noise_hashstate_update(&state, file + TRUST_HEADER_SIZE, length - TRUST_HEADER_SIZE);
    if (result == NOISE_ERROR_NONE) return noise_hashstate_finalize(&state, digest);
    noise_hashstate_clear(&state);
    return result;
}

// What the log says about one peer so far; slot i belongs to peers[i]. A count of 0 means no event
// was met, and first can use 0 for "not set" because sequences start at 1.
struct Replay {
    uint8_t fingerprint[32];
    uint32_t state;
    uint32_t count;
    uint64_t first, last;
};

}  // namespace

void trust_peer_init(TrustPeer *peer)
{
    memset(peer, 0, sizeof(*peer));
    peer->size = sizeof(TrustPeer);
    peer->version = 1;
}

void trust_event_init(TrustEvent *event)
{
    memset(event, 0, sizeof(*event));
    event->size = sizeof(TrustEvent);
    event->version = 1;
}

// Binary search over [low, high). With ids A, C, E and a search for D, mid is 1 (C is smaller, low
// becomes 2), then 2 (E is larger, high becomes 2), so the result is -1 with *insert_at 2. A count
// of 0 never touches peers, which may then be null.
int32_t trust_find_peer(const TrustPeer *peers, uint32_t count, const uint8_t device_id[16], uint32_t *insert_at)
{
    uint32_t low = 0, high = count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        int order = memcmp(peers[mid].device_id, device_id, 16);
        if (order == 0) {
            if (insert_at != nullptr) *insert_at = mid;
            return (int32_t)mid;
        }
        if (order < 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (insert_at != nullptr) *insert_at = low;
    return -1;
}

// Checks only capacity, not content: the caller must pass sorted peers and a consistent log, or
// trust_file_parse will refuse the result. The arrays may be null when their counts are 0.
int trust_file_build(const TrustPeer *peers, uint32_t peer_count, const TrustEvent *events, uint32_t event_count,
                     uint64_t next_sequence, uint8_t **out, uint32_t *out_length, SecureError *error)
{
    *out = nullptr;
    *out_length = 0;
    if (peer_count > TRUST_MAX_PEERS)
        return secure_error_set(error, SECURE_E_TRUST_CAPACITY, SECURE_STAGE_TRUST_SAVE, 223, 8);
    if (event_count > TRUST_MAX_EVENTS)
        return secure_error_set(error, SECURE_E_TRUST_CAPACITY, SECURE_STAGE_TRUST_SAVE, 223, 9);
    // Computed in 64 bits so that the products cannot wrap before the limit test. Full tables give
    // 96 + 128 * 1024 + 112 * 4096 = 589920 bytes.
    uint64_t size = TRUST_HEADER_SIZE + (uint64_t)TRUST_PEER_RECORD_SIZE * peer_count +
                    (uint64_t)TRUST_EVENT_RECORD_SIZE * event_count;
    if (size > TRUST_FILE_MAX) return secure_error_set(error, SECURE_E_TRUST_CAPACITY, SECURE_STAGE_TRUST_SAVE, 223, 2);
    // The zero fill matters: header bytes 40 to 63 and the last 8 bytes of each record are not
    // written below, and trust_file_parse requires them to be zero.
    uint8_t *file = (uint8_t *)calloc(1, (size_t)size);
    if (file == nullptr) return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_TRUST_SAVE, 8, 0);
    memcpy(file, k_magic, 8);
    put16(file + 8, 1);
    put16(file + 10, TRUST_HEADER_SIZE);
    put32(file + 12, (uint32_t)size);
    put32(file + 16, peer_count);
    put32(file + 20, event_count);
    put16(file + 24, TRUST_PEER_RECORD_SIZE);
    put16(file + 26, TRUST_EVENT_RECORD_SIZE);
    put32(file + 28, 1);
    put64(file + 32, next_sequence);
    uint8_t *p = file + TRUST_HEADER_SIZE;
    for (uint32_t i = 0; i < peer_count; ++i, p += TRUST_PEER_RECORD_SIZE) {
        const TrustPeer &peer = peers[i];
        memcpy(p, peer.device_id, 16);
        memcpy(p + 16, peer.key, 32);
        memcpy(p + 48, peer.fingerprint, 32);
        put64(p + 80, peer.first_seen);
        put64(p + 88, peer.last_seen);
        put32(p + 96, peer.state);
        put32(p + 100, peer.event_count);
        put64(p + 104, peer.first_event);
        put64(p + 112, peer.last_event);
    }
    for (uint32_t i = 0; i < event_count; ++i, p += TRUST_EVENT_RECORD_SIZE) {
        const TrustEvent &event = events[i];
        put64(p, event.sequence);
        put64(p + 8, event.time);
        memcpy(p + 16, event.device_id, 16);
        put32(p + 32, event.type);
        put32(p + 36, event.reserved);
        memcpy(p + 40, event.old_fingerprint, 32);
        memcpy(p + 72, event.new_fingerprint, 32);
    }
    uint8_t digest[32];
    // The digest comes after all other fields, since it covers header bytes 0 to 63 and the
    // records; a field changed later would make the file unreadable.
    if (file_digest(file, (uint32_t)size, digest) != NOISE_ERROR_NONE) {
        free(file);
        return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_SAVE, k_error_data, 3);
    }
    memcpy(file + 64, digest, 32);
    noise_clean(digest, sizeof(digest));
    *out = file;
    *out_length = (uint32_t)size;
    secure_channel_error_init(error);
    return SECURE_OK;
}

// Works in three passes: each peer alone, each event alone, then a replay of the log whose end
// state must equal the peer records. The later passes rely on what the earlier ones have proved.
int trust_store_validate(const TrustPeer *peers, uint32_t peer_count, const TrustEvent *events, uint32_t event_count,
                         SecureError *error)
{
    for (uint32_t i = 0; i < peer_count; ++i) {
        const TrustPeer &peer = peers[i];
        // The comparison with the previous id must be strictly greater, which refuses duplicates
        // as well as a wrong order. The searches below depend on it.
        if (secure_is_zero(peer.device_id, 16) || secure_is_zero(peer.key, 32) || peer.first_seen == 0 ||
            peer.last_seen < peer.first_seen || (peer.state != TRUST_STATE_SEEN && peer.state != TRUST_STATE_VERIFIED) ||
            peer.event_count == 0 || (i > 0 && memcmp(peer.device_id, peers[i - 1].device_id, 16) <= 0))
            return refuse(error, 4);
        uint8_t fingerprint[32];
        // Failing to compute the fingerprint is a system error, while a wrong fingerprint is
        // refused content; both carry detail 7.
        if (secure_fingerprint(peer.key, fingerprint, nullptr) != SECURE_OK)
            return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_LOAD, 0, 7);
        int same = secure_equal(fingerprint, peer.fingerprint, 32);
        noise_clean(fingerprint, sizeof(fingerprint));
        if (!same) return refuse(error, 7);
    }
    for (uint32_t i = 0; i < event_count; ++i) {
        const TrustEvent &event = events[i];
        // Sequences run 1, 2, 3 without gaps, and times may repeat but not fall. An event for a
        // device without a peer record is refused too.
        if (event.sequence != (uint64_t)i + 1 || event.time == 0 || (i > 0 && event.time < events[i - 1].time) ||
            event.reserved != 0 || event.type < TRUST_EVENT_FIRST_CONTACT || event.type > TRUST_EVENT_REPLACED ||
            trust_find_peer(peers, peer_count, event.device_id, nullptr) < 0)
            return refuse(error, 5);
    }
    // At least one slot is allocated, so an empty store does not depend on what calloc returns for
    // zero elements.
    Replay *replay = (Replay *)calloc(peer_count ? peer_count : 1, sizeof(Replay));
    if (replay == nullptr) return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_TRUST_LOAD, 8, 0);
    int code = SECURE_OK;
    for (uint32_t i = 0; i < event_count && code == SECURE_OK; ++i) {
        const TrustEvent &event = events[i];
        // The index cannot be negative here, because the pass above refused events with unknown
        // ids.
        Replay &r = replay[trust_find_peer(peers, peer_count, event.device_id, nullptr)];
        bool ok;
        if (event.type == TRUST_EVENT_FIRST_CONTACT) {
            // First contact must be the peer's first event and has no earlier key, hence the
            // all-zero old fingerprint.
            ok = r.count == 0 && secure_is_zero(event.old_fingerprint, 32) && !secure_is_zero(event.new_fingerprint, 32);
            if (ok) {
                memcpy(r.fingerprint, event.new_fingerprint, 32);
                r.state = TRUST_STATE_SEEN;
            }
        } else {
            // Every later event must start from the fingerprint that the log has pinned so far.
            // For example first contact A, verified A to A, conflict A to B, replaced A to B ends
            // with fingerprint B, state seen, count 4, first 1 and last 4 when these are the only
            // events.
            ok = r.count != 0 && secure_equal(event.old_fingerprint, r.fingerprint, 32);
            bool same_new = secure_equal(event.new_fingerprint, r.fingerprint, 32);
            if (event.type == TRUST_EVENT_VERIFIED) {
                ok = ok && same_new;
                if (ok) r.state = TRUST_STATE_VERIFIED;
            } else if (event.type == TRUST_EVENT_CONFLICT) {
                // A conflict is only noted: the pinned fingerprint and the state stay as they
                // were.
                ok = ok && !same_new;
            } else {
                ok = ok && !same_new;
                if (ok) {
                    memcpy(r.fingerprint, event.new_fingerprint, 32);
                    // A replaced key starts again as seen, even if the old one was verified.
                    r.state = TRUST_STATE_SEEN;
                }
            }
        }
        if (!ok) {
            code = refuse(error, 6);
            break;
        }
        r.count += 1;
        if (r.first == 0) r.first = event.sequence;
        r.last = event.sequence;
    }
    for (uint32_t i = 0; i < peer_count && code == SECURE_OK; ++i) {
        const TrustPeer &peer = peers[i];
        const Replay &r = replay[i];
        // A peer that no event mentions is refused as well, so records cannot exist without a
        // history.
        if (r.count == 0 || peer.state != r.state || peer.event_count != r.count || peer.first_event != r.first ||
            peer.last_event != r.last || !secure_equal(peer.fingerprint, r.fingerprint, 32))
            code = refuse(error, 6);
    }
    noise_clean(replay, sizeof(Replay) * (peer_count ? peer_count : 1));
    free(replay);
    if (code == SECURE_OK) secure_channel_error_init(error);
    return code;
}

// On success the caller owns both arrays and must free them, also when the counts are 0, since one
// element is allocated then.
int trust_file_parse(const uint8_t *bytes, uint32_t length, TrustPeer **peers_out, uint32_t *peer_count_out,
                     TrustEvent **events_out, uint32_t *event_count_out, uint64_t *next_sequence_out,
                     SecureError *error)
{
    *peers_out = nullptr;
    *events_out = nullptr;
    *peer_count_out = *event_count_out = 0;
    *next_sequence_out = 0;
    // Must come first: the header reads below and file_digest need 96 bytes to be present.
    if (length < TRUST_HEADER_SIZE || length > TRUST_FILE_MAX) return refuse(error, 2);
    if (memcmp(bytes, k_magic, 8) != 0 || get16(bytes + 8) != 1 || get16(bytes + 10) != TRUST_HEADER_SIZE ||
        get32(bytes + 12) != length || get16(bytes + 24) != TRUST_PEER_RECORD_SIZE ||
        get16(bytes + 26) != TRUST_EVENT_RECORD_SIZE || get32(bytes + 28) != 1 || !secure_is_zero(bytes + 40, 24))
        return refuse(error, 1);
    uint32_t peer_count = get32(bytes + 16), event_count = get32(bytes + 20);
    uint64_t next_sequence = get64(bytes + 32);
    // The count limits are tested before the product, which keeps its 32-bit arithmetic from
    // wrapping. The exact length leaves no room for trailing bytes, and with 5 events
    // next_sequence must be 6.
    if (peer_count > TRUST_MAX_PEERS || event_count > TRUST_MAX_EVENTS || next_sequence != (uint64_t)event_count + 1 ||
        length != TRUST_HEADER_SIZE + TRUST_PEER_RECORD_SIZE * peer_count + TRUST_EVENT_RECORD_SIZE * event_count)
        return refuse(error, 2);
    uint8_t digest[32];
    if (file_digest(bytes, length, digest) != NOISE_ERROR_NONE)
        return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_TRUST_LOAD, k_error_data, 3);
    int same = secure_equal(digest, bytes + 64, 32);
    noise_clean(digest, sizeof(digest));
    if (!same) return refuse(error, 3);

    TrustPeer *peers = (TrustPeer *)calloc(peer_count ? peer_count : 1, sizeof(TrustPeer));
    TrustEvent *events = (TrustEvent *)calloc(event_count ? event_count : 1, sizeof(TrustEvent));
    // Either allocation may have succeeded; free accepts null for the other.
    if (peers == nullptr || events == nullptr) {
        free(peers);
        free(events);
        return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_TRUST_LOAD, 8, 0);
    }
    int code = SECURE_OK;
    const uint8_t *p = bytes + TRUST_HEADER_SIZE;
    for (uint32_t i = 0; i < peer_count && code == SECURE_OK; ++i, p += TRUST_PEER_RECORD_SIZE) {
        // The peer fields end at byte 120 of 128; the rest must be zero.
        if (!secure_is_zero(p + 120, 8)) {
            code = refuse(error, 4);
            break;
        }
        TrustPeer &peer = peers[i];
        trust_peer_init(&peer);
        memcpy(peer.device_id, p, 16);
        memcpy(peer.key, p + 16, 32);
        memcpy(peer.fingerprint, p + 48, 32);
        peer.first_seen = get64(p + 80);
        peer.last_seen = get64(p + 88);
        peer.state = get32(p + 96);
        peer.event_count = get32(p + 100);
        peer.first_event = get64(p + 104);
        peer.last_event = get64(p + 112);
    }
    for (uint32_t i = 0; i < event_count && code == SECURE_OK; ++i, p += TRUST_EVENT_RECORD_SIZE) {
        // The event fields end at byte 104 of 112. After the peer loop p already stands on the
        // first event.
        if (!secure_is_zero(p + 104, 8)) {
            code = refuse(error, 5);
            break;
        }
        TrustEvent &event = events[i];
        trust_event_init(&event);
        event.sequence = get64(p);
        event.time = get64(p + 8);
        memcpy(event.device_id, p + 16, 16);
        event.type = get32(p + 32);
        event.reserved = get32(p + 36);
        memcpy(event.old_fingerprint, p + 40, 32);
        memcpy(event.new_fingerprint, p + 72, 32);
    }
    // The digest shows only that the bytes belong together; whether records and log make sense is
    // decided here.
    if (code == SECURE_OK) code = trust_store_validate(peers, peer_count, events, event_count, error);
    if (code != SECURE_OK) {
        free(peers);
        free(events);
        return code;
    }
    *peers_out = peers;
    *events_out = events;
    *peer_count_out = peer_count;
    *event_count_out = event_count;
    *next_sequence_out = next_sequence;
    secure_channel_error_init(error);
    return SECURE_OK;
}

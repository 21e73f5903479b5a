// The peer's HELLO: identity binding to the announced device, key check against the trust store,
// and the notes that tell the user about a first contact or a changed key.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/clock.h"
#include "app/diag_log.h"
#include "app/hex_uuid.h"
#include "app/peer_record.h"
#include "app/ui_text.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/wire_json.h"
#include "secure/secure_keys.h"
#include "secure/secure_verifier.h"
#include "secure/trust_store.h"
#include "secure/uuid_random.h"
#include "store/history.h"

// Decides whether the peer at the other end of a finished handshake is the device it claims to be,
// and binds the session to that device's slot. The HELLO is parsed, matched to a directory slot,
// compared with the announced nonce and key fingerprint, run through the verifier and then shown
// to the trust store; the first failure ends it with 0. Shared peer records are touched only under
// app->lock, and the checks between work on a copy. The order of these names is also the index
// order of the session's peer_capabilities.
const char *const k_session_capabilities[SESSION_CAPABILITY_COUNT] = {
    "durable_ack_v1", "notify_v1", "long_text_v1", "screen_share_v1", "screen_audio_v1",
};

namespace {

// The nonce is kept twice: as text to compare with the peer record, and as bytes for the verifier.
struct HelloFields {
    uint8_t device_id[16];
    uint8_t nonce[32];
    char nonce_hex[65];
    uint32_t capabilities[SESSION_CAPABILITY_COUNT];
};

// Accepts only a HELLO without payload whose purpose is control. On a 0 return the output may be
// partly filled and must not be used.
int read_hello_fields(const WireFrame *frame, HelloFields *out)
{
    if (frame->payload_length != 0 || frame->json == NULL) return 0;
    const char *json = frame->json;
    char type[32], sender[40], device[40], purpose[16];
    if (!wire_json_get_type(json, type, sizeof(type)) || strcmp(type, "HELLO") != 0) return 0;
    if (!wire_json_get_string(json, "sender", sender, sizeof(sender))) return 0;
    if (!wire_json_get_string(json, "device_id", device, sizeof(device))) return 0;
    // Both fields must hold the same text, not merely the same id written differently.
    if (strcmp(sender, device) != 0 || !uuid_parse_text(device, out->device_id)) return 0;
    if (!wire_json_get_string(json, "process_nonce", out->nonce_hex, sizeof(out->nonce_hex))) return 0;
    if (!wire_json_get_string(json, "purpose", purpose, sizeof(purpose)) || strcmp(purpose, "control") != 0) return 0;
    // Exactly 64 digits make the 32 bytes; a shorter text is refused before decoding.
    if (strlen(out->nonce_hex) != 64 || !hex_decode_lower(out->nonce_hex, out->nonce, 32)) return 0;
    for (int i = 0; i < SESSION_CAPABILITY_COUNT; ++i) {
        // A flag that cannot be read rejects the whole HELLO; its value is only stored here.
        if (!wire_json_get_flag(json, k_session_capabilities[i], &out->capabilities[i])) return 0;
    }
    return 1;
}

// A system note in the slot's conversation.
void add_note(AppState *app, const uint8_t device_id[16], uint32_t text_id, int count_unread)
{
    // Notes are best effort: if the allocation or the id fails, none is written and the caller is
    // not told.
    HistoryRecord *record = (HistoryRecord *)calloc(1, sizeof(HistoryRecord));
    if (record == NULL) return;
    memcpy(record->peer, device_id, 16);
    if (uuid_generate_v4(app, record->id)) {
        record->kind = HISTORY_KIND_NOTE;
        record->time_ms = clock_unix_ms();
        const wchar_t *text = ui_text(app, text_id);
        history_set_inline_text(record, text, wcslen(text));
        history_store_and_append(app, record, count_unread);
    }
    free(record);
}

// Prefers the more specific detail and falls back to the general code when detail is 0.
unsigned long verifier_failure_code(const SecureError *error)
{
    return error->detail != 0 ? error->detail : error->code;
}

}  // namespace

// Compares the ids as big-endian numbers: 1 when the own id is smaller, otherwise 2. If the first
// differing bytes are 0x0a here and 0x0b at the peer, this side gets 1 and the peer, with the
// arguments swapped, gets 2. Equal ids give 2.
int session_compare_device_ids(const uint8_t own_id[16], const uint8_t peer_id[16])
{
    for (int i = 0; i < 16; ++i) {
        if (own_id[i] != peer_id[i]) return own_id[i] < peer_id[i] ? 1 : 2;
    }
    return 2;
}

// Needs the completed handshake, since the key under test is the channel's remote_static. Returns
// 1 only when the peer is accepted and its slot is bound.
int session_process_hello(ControlSession *session, const WireFrame *frame)
{
    if (session == NULL || frame == NULL) return 0;
    AppState *app = session->app;
    HelloFields hello;
    memset(&hello, 0, sizeof(hello));
    if (!read_hello_fields(frame, &hello)) return 0;
    // Stored before the identity checks, so the capabilities mean nothing unless this function
    // returns 1.
    memcpy(session->peer_capabilities, hello.capabilities, sizeof(hello.capabilities));

    uint8_t fingerprint[32];
    char fingerprint_hex[65];
    // Computed from the key used in the handshake, not from anything the HELLO says.
    if (secure_fingerprint(session->channel.remote_static, fingerprint, NULL) != SECURE_OK) return 0;
    hex_encode_lower(fingerprint, 32, fingerprint_hex);

    EnterCriticalSection(&app->lock);
    int slot = directory_find_by_identity(app, hello.device_id, fingerprint_hex);
    // A negative peer_slot means the session is not bound yet and takes any slot found. One bound
    // to slot 3 is refused if the lookup now gives 5.
    if (slot < 0 || (session->peer_slot >= 0 && slot != session->peer_slot)) {
        LeaveCriticalSection(&app->lock);
        diag_log_event(app, "identity-binding-conflict", 1);
        return 0;
    }
    // A copy, so that the comparisons and the verifier can run without holding the lock.
    PeerRecord peer = app->peers[slot];
    // Generation 0 means none is set yet, and the record's is adopted below. A session from
    // generation 4 is refused once the record has moved to 5.
    if (session->endpoint_generation != 0 && peer.endpoint_generation != session->endpoint_generation) {
        LeaveCriticalSection(&app->lock);
        diag_log_event(app, "late-connection-generation", 1);
        return 0;
    }
    session->endpoint_generation = peer.endpoint_generation;
    LeaveCriticalSection(&app->lock);

    // The nonce ties the connection to the process that was announced, and the fingerprint ties it
    // to the announced key.
    if (strcmp(hello.nonce_hex, peer.process_nonce) != 0 || strcmp(fingerprint_hex, peer.key_fingerprint) != 0) {
        diag_log_event(app, "identity-binding-conflict", 2);
        return 0;
    }

    uint8_t announced_fingerprint[32], announced_nonce[32];
    // Both texts have just matched a nonce that decoded and a fingerprint encoded here, so these
    // decodes cannot fail.
    hex_decode_lower(peer.key_fingerprint, announced_fingerprint, 32);
    hex_decode_lower(peer.process_nonce, announced_nonce, 32);
    SecureError error;
    secure_channel_error_init(&error);
    PeerVerifier *verifier = NULL;
    // The chain stops at the first step that fails, so the error logged below belongs to that
    // step.
    int verified = secure_verifier_create(app->secure_context, hello.device_id, announced_fingerprint,
                                          announced_nonce, 1, &verifier, &error) == SECURE_OK &&
                   secure_verifier_check_key(verifier, session->channel.remote_static, &error) == SECURE_OK &&
                   secure_verifier_check_peer(verifier, hello.device_id, hello.nonce, 1, &error) == SECURE_OK &&
                   secure_verifier_passed(verifier);
    secure_verifier_destroy(verifier);
    if (!verified) {
        diag_log_event(app, "identity-binding-conflict", verifier_failure_code(&error));
        return 0;
    }

    uint32_t observed = 0;
    TrustPeer trusted;
    secure_channel_error_init(&error);
    EnterCriticalSection(&app->lock);
    // The store compares the handshake key with what it holds for this device and reports the
    // outcome in observed.
    int trust_ok = trust_store_observe(app->trust_store, peer.device_id, session->channel.remote_static,
                                       clock_unix_ms(), &observed, &trusted, &error) == SECURE_OK;
    LeaveCriticalSection(&app->lock);
    if (!trust_ok) {
        diag_log_event(app, "identity-trust-store-failure",
                       error.system_error != 0 ? error.system_error : error.code);
        return 0;
    }

    if (observed == TRUST_OBSERVED_DIFFERENT) {
        bool tell = false;
        EnterCriticalSection(&app->lock);
        // The live record is needed here, as a change to the copy would be lost.
        PeerRecord &record = app->peers[slot];
        // The user is told once per conflicting key: the same key on a reconnect adds no second
        // note, but another key does.
        if (!record.key_conflict || memcmp(record.conflicting_key, session->channel.remote_static, 32) != 0) {
            memcpy(record.conflicting_key, session->channel.remote_static, 32);
            memcpy(record.conflicting_key_hash, session->channel.handshake_hash, 32);
            record.key_conflict = 1;
            tell = true;
        }
        LeaveCriticalSection(&app->lock);
        diag_log_event(app, "identity-key-conflict", 0);
        // Added after the lock is released, and counted as unread, unlike the first-contact note.
        if (tell) add_note(app, peer.device_id, UI_TEXT_NOTE_KEY_CHANGED, 1);
        return 0;
    }
    // Only these three outcomes may go on to pin the key; any other value is refused.
    if (observed != TRUST_OBSERVED_NEW && observed != TRUST_OBSERVED_KNOWN && observed != TRUST_OBSERVED_VERIFIED)
        return 0;

    EnterCriticalSection(&app->lock);
    PeerRecord &record = app->peers[slot];
    memcpy(record.pinned_key, session->channel.remote_static, 32);
    memcpy(record.pinned_key_hash, session->channel.handshake_hash, 32);
    record.key_known = 1;
    // Clearing the old conflict means that a different key appearing later is reported to the user
    // again.
    record.key_conflict = 0;
    memset(record.conflicting_key, 0, 32);
    memset(record.conflicting_key_hash, 0, 32);
    // From here on, a further HELLO on this session must resolve to the same slot.
    session->peer_slot = slot;
    int epoch_ok = 1;
    // Without a store the session's peer_epoch is left as it was, and the peer is still accepted.
    if (app->store != NULL) {
        int64_t epoch = 0;
        epoch_ok = store_get_epoch(app->store, peer.device_id, &epoch);
        session->peer_epoch = (uint64_t)epoch;
    }
    LeaveCriticalSection(&app->lock);
    // The key and slot are already recorded at this point, but the HELLO still counts as failed.
    if (!epoch_ok) return 0;
    if (observed == TRUST_OBSERVED_NEW) add_note(app, peer.device_id, UI_TEXT_NOTE_FIRST_CONTACT, 0);
    return 1;
}

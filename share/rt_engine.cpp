// The realtime engine: creation, the worker, the control-record queue, and the signalling
// operations (invite, accept, incoming records, close).
#include "share/rt_engine.h"
#include "share/rt_memory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Negotiates one media stream with a peer by exchanging fixed-size control records that the caller
// carries in both directions. An invitation (type 1) opens a session on each side, the acceptance
// (type 2) returns a listening port and an offer, and the inviter checks these and connects.
// Records to send wait in a small ring until the caller takes them. A worker thread polls the same
// engine, so the lock guards the state, key and buffers they share. Failures and stops close the
// state first and then reset the session's resources, leaving the ring intact so that a final
// record can still go out.
DWORD WINAPI engine_worker(LPVOID parameter)
{
    RtEngine *engine = (RtEngine *)parameter;
    for (;;) {
        rt_mutex_lock(&engine->lock);
        if (engine->stop) {
            rt_mutex_unlock(&engine->lock);
            return 0;
        }
        rt_engine_poll(engine);
        rt_mutex_unlock(&engine->lock);
        // Sleeping after the unlock gives callers on other threads a chance to take the lock
        // between passes.
        Sleep(RT_WORKER_STEP_MS);
    }
}

void close_socket(SOCKET *s)
{
    if (*s != INVALID_SOCKET) closesocket(*s);
    *s = INVALID_SOCKET;
}

// Serves both a half-built engine and a finished one, so the worker must have ended or never
// started. The context goes after the key wipe that uses it, and the struct is wiped last because
// the earlier steps read its pointers.
void engine_free(RtEngine *engine)
{
    if (engine->state != NULL) rt_state_destroy(engine->state);
    secure_wipe(engine->context, engine->private_key, sizeof(engine->private_key));
    secure_context_destroy(engine->context);
    if (engine->send_buffer != NULL) rt_free(engine->send_buffer);
    if (engine->receive_scratch != NULL) rt_free(engine->receive_scratch);
    if (engine->message_scratch != NULL) rt_free(engine->message_scratch);
    if (engine->lock_ready) rt_mutex_release(&engine->lock);
    rt_wipe(engine, sizeof(*engine));
    rt_free(engine);
}

bool has_nul(const char *text, size_t size) { return memchr(text, 0, size) != NULL; }

bool is_live(const RtEngine *engine) { return rt_state_is_live(engine->state->state); }

}  // namespace

// Whole seconds and the remainder are scaled separately because counter * 1000000000 would
// overflow 64 bits after about 30 minutes at 10 MHz. With f = 10000000 and c = 25000000, the parts
// are 2000000000 and 500000000 ns, giving 2500 ms.
uint64_t rt_clock_ms(void)
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    uint64_t f = (uint64_t)frequency.QuadPart, c = (uint64_t)counter.QuadPart;
    uint64_t ns = (c / f) * 1000000000ull + (c % f) * 1000000000ull / f;
    return ns / 1000000ull;
}

// Fills in the family and address and leaves the port 0 for the caller. A refused text leaves the
// address zero.
bool rt_parse_ipv4(const char *text, sockaddr_in *out)
{
    if (out == NULL) return false;
    memset(out, 0, sizeof(*out));
    out->sin_family = AF_INET;
    if (text == NULL) return false;
    unsigned a, b, c, d;
    char probe;
    if (sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &probe) != 4) return false;
    // A first octet of 0 or from 224 up, where multicast begins, cannot name a single host.
    if (a > 255 || b > 255 || c > 255 || d > 255 || a < 1 || a > 223) return false;
    out->sin_addr.s_addr = htonl((a << 24) | (b << 16) | (c << 8) | d);
    return true;
}

// Random source in the callback form that rt_offers_create takes, with the engine as user; returns
// 1 on success and 0 on failure.
int rt_engine_random(void *user, void *buffer, uint32_t length)
{
    RtEngine *engine = (RtEngine *)user;
    return engine != NULL && secure_random(engine->context, buffer, length, NULL) == SECURE_OK ? 1 : 0;
}

// Returns a running engine or null, with partial work released on each failure path. The address
// fields must contain a terminator because they are parsed as C strings.
RtEngine *rt_engine_create(const RtConfig *config, uint32_t type)
{
    if (config == NULL || config->static_keys.private_key_length != 32 || config->static_keys.public_key_length != 32 ||
        config->static_keys.private_key == NULL || config->static_keys.public_key == NULL ||
        !has_nul(config->local_ipv4, sizeof(config->local_ipv4)) || !has_nul(config->peer_ipv4, sizeof(config->peer_ipv4)))
        return NULL;
    RtEngine *engine = (RtEngine *)rt_calloc(1, sizeof(RtEngine));
    if (engine == NULL) return NULL;
    engine->type = 1;
    engine->media = 1;
    engine->stream_kind = 1;
    engine->media_byte = 1;
    // Zeroed memory does not mean "no socket", so the three handles need the explicit marker that
    // close_socket tests.
    engine->listening = engine->media_socket = engine->lingering = INVALID_SOCKET;
    if (type == 2) {
        engine->type = 2;
        engine->stream_kind = 2;
    } else if (type != 1) {
        // Types other than 1 and 2 become sound engines: type 4 gets stream kind 3 and the rest
        // get 4. rt_audio_engine_create is the entry that narrows these to 4 and 8.
        engine->type = type;
        engine->media = 2;
        engine->media_byte = 2;
        engine->stream_kind = type == 4 ? 3 : 4;
    }
    engine->lock_ready = rt_mutex_init(&engine->lock) ? 1 : 0;
    engine->send_buffer = (uint8_t *)rt_alloc(RT_SEND_BUFFER_MAX);
    engine->receive_scratch = (uint8_t *)rt_alloc(RT_RECV_CHUNK);
    engine->message_scratch = (uint8_t *)rt_alloc(RT_MESSAGE_MAX);
    // The allocations are checked together here, since engine_free copes with those that failed.
    if (!engine->lock_ready || engine->send_buffer == NULL || engine->receive_scratch == NULL ||
        engine->message_scratch == NULL ||
        !rt_parse_ipv4(config->local_ipv4, &engine->local_address) ||
        !rt_parse_ipv4(config->peer_ipv4, &engine->peer_address) ||
        secure_context_create(&config->secure, &engine->context, NULL) != SECURE_OK) {
        engine_free(engine);
        return NULL;
    }
    memcpy(engine->private_key, config->static_keys.private_key, 32);
    memcpy(engine->public_key, config->static_keys.public_key, 32);
    engine->static_keys.size = sizeof(SecureKeyPairRef);
    // The reference points at the engine's own key copies, so the caller's keys may go away once
    // creation returns.
    engine->static_keys.private_key = engine->private_key;
    engine->static_keys.private_key_length = 32;
    engine->static_keys.public_key = engine->public_key;
    engine->static_keys.public_key_length = 32;
    memcpy(engine->key.local_device_id, config->local_device_id, 16);
    memcpy(engine->key.peer_device_id, config->peer_device_id, 16);
    memcpy(engine->key.control_hash, config->control_hash, 32);
    memcpy(engine->peer_static_key, config->peer_static_key, 32);
    engine->state = rt_state_create(engine->type, engine->type);
    if (engine->state == NULL) {
        engine_free(engine);
        return NULL;
    }
    // Started last, because the worker may poll the engine at once and needs its state and buffers
    // complete. If it cannot start, no other thread holds the engine and it can be freed directly.
    engine->worker = CreateThread(NULL, 0, engine_worker, engine, 0, NULL);
    if (engine->worker == NULL) {
        engine_free(engine);
        return NULL;
    }
    return engine;
}

RtEngine *rt_screen_engine_create(const RtConfig *config) { return rt_engine_create(config, RT_ENGINE_SCREEN); }

RtEngine *rt_audio_engine_create(const RtConfig *config, uint32_t type)
{
    return type == 4 || type == 8 ? rt_engine_create(config, type) : NULL;
}

// No other call may be using the engine or start using it from here on, since its lock and memory
// are released at the end.
void rt_engine_destroy(RtEngine *engine)
{
    if (engine == NULL) return;
    rt_mutex_lock(&engine->lock);
    engine->stop = 1;
    rt_mutex_unlock(&engine->lock);
    // The lock is free during the wait; holding it would keep the worker from ever seeing stop.
    // After the wait, the cleanup can run without locking.
    WaitForSingleObject(engine->worker, INFINITE);
    CloseHandle(engine->worker);
    // A reset leaves the lingering socket and the control queue alone, so destruction has to clear
    // both itself.
    close_socket(&engine->lingering);
    rt_engine_reset(engine);
    rt_wipe(engine->control_queue, sizeof(engine->control_queue));
    engine_free(engine);
}

void rt_audio_engine_destroy(RtEngine *engine) { rt_engine_destroy(engine); }

// Wipes the frame before freeing it. The zeroed struct then means "no frame", so clearing it again
// does nothing.
void rt_frame_buffer_clear(const RtEngine *engine, RtFrameBuffer *frame)
{
    if (frame->bytes != NULL) {
        secure_wipe(engine->context, frame->bytes, frame->length);
        rt_free(frame->bytes);
    }
    memset(frame, 0, sizeof(*frame));
}

// Drops what belongs to one session but keeps the state object, key, control queue, lingering
// socket and frame counters. Status can therefore still report how a closed stream ended. Pointers
// are nulled as they are released, so repeated resets are harmless. The caller holds the lock, or
// the worker has already ended.
void rt_engine_reset(RtEngine *engine)
{
    rt_jitter_destroy(engine->sound_queue);
    engine->sound_queue = NULL;
    engine->frame_in_message = 0;
    secure_wipe(engine->context, engine->pcm, sizeof(engine->pcm));
    engine->pcm_filled = 0;
    engine->pcm_timestamp = engine->pcm_started = engine->pcm_last_submitted = engine->pcm_next_timestamp = 0;
    engine->pcm_has_last = 0;
    close_socket(&engine->listening);
    close_socket(&engine->media_socket);
    engine->connect_pending = 0;
    rt_link_destroy(engine->link);
    engine->link = NULL;
    rt_offers_destroy(engine->offers);
    engine->offers = NULL;
    rt_reassembly_destroy(engine->reassembly);
    engine->reassembly = NULL;
    secure_session_destroy(engine->handshake);
    engine->handshake = NULL;
    secure_cipher_free(engine->send_cipher);
    engine->send_cipher = NULL;
    secure_wipe(engine->context, engine->offer_to_send, sizeof(engine->offer_to_send));
    rt_frame_buffer_clear(engine, &engine->submitted);
    rt_frame_buffer_clear(engine, &engine->sending);
    rt_frame_buffer_clear(engine, &engine->received);
    // send_length bounds the bytes to wipe, so it must be cleared only after this.
    if (engine->send_length != 0) secure_wipe(engine->context, engine->send_buffer, engine->send_length);
    engine->send_length = 0;
    engine->bytes_sent = 0;
    engine->frame_bytes_packed = 0;
    engine->ready_received = 0;
    engine->offer_sent = 0;
}

void rt_engine_reset_stats(RtEngine *engine)
{
    rt_engine_reset(engine);
    engine->submission_counter = 0;
    engine->frames_sent = 0;
    engine->frames_received = 0;
    // Progress is measured from the new session's start, not from the last send of an earlier one.
    engine->last_send_progress = rt_clock_ms();
}

// Layout: tag at 0, stream class at 4, record type at 5, stream kind at 6, session id at 8, sender
// at 24, receiver at 40 and control hash at 56. The rest stays zero; only an acceptance later
// fills in the port at 88 and the offer at 96. A null session_id means the engine's current
// session.
void rt_control_build(const RtEngine *engine, uint32_t type, const uint8_t *session_id,
                      uint8_t out[RT_CONTROL_RECORD_SIZE])
{
    memset(out, 0, RT_CONTROL_RECORD_SIZE);
    memcpy(out, "QVRC", 4);
    out[4] = engine->type == 1 ? 1 : 2;
    out[5] = (uint8_t)type;
    out[6] = engine->type == 1 ? 0 : engine->stream_kind;
    memcpy(out + 8, session_id != NULL ? session_id : engine->key.session_id, 16);
    memcpy(out + 24, engine->key.local_device_id, 16);
    memcpy(out + 40, engine->key.peer_device_id, 16);
    memcpy(out + 56, engine->key.control_hash, 32);
}

// After a false return the session's resources are gone, so the caller must not go on using them.
bool rt_control_enqueue(RtEngine *engine, const uint8_t record[RT_CONTROL_RECORD_SIZE])
{
    if (engine->control_count >= RT_CONTROL_QUEUE_MAX) {
        rt_state_close(engine->state, RT_REASON_STREAM_FAILED);
        rt_engine_reset(engine);
        return false;
    }
    // The tail is derived from head and count: with head 14 and 3 records waiting, the next slot
    // is 17 % 16 = 1.
    uint32_t index = (engine->control_head + engine->control_count) % RT_CONTROL_QUEUE_MAX;
    memcpy(engine->control_queue[index], record, RT_CONTROL_RECORD_SIZE);
    ++engine->control_count;
    return true;
}

// The stop record (type 3) is built before the close because it is sent only for a live session.
void rt_engine_fail(RtEngine *engine, uint32_t reason, bool with_stop)
{
    if (with_stop) {
        // Enqueuing into a full ring would close the stream as failed and hide the reason given
        // here, so the record is skipped then.
        if (is_live(engine) && engine->control_count < RT_CONTROL_QUEUE_MAX) {
            uint8_t record[RT_CONTROL_RECORD_SIZE];
            rt_control_build(engine, 3, NULL, record);
            rt_control_enqueue(engine, record);
        }
        // On a local stop the socket moves to lingering with a 250 ms deadline, out of reach of
        // the reset below, which would close it at once. An earlier lingering socket is closed
        // first, as there is room for one.
        if (reason == RT_REASON_STOPPED_HERE && engine->media_socket != INVALID_SOCKET) {
            close_socket(&engine->lingering);
            engine->lingering = engine->media_socket;
            engine->linger_deadline = rt_clock_ms() + RT_LINGER_MS;
            engine->media_socket = INVALID_SOCKET;
        }
    }
    rt_state_close(engine->state, reason);
    rt_engine_reset(engine);
}

void rt_engine_close(RtEngine *engine, uint32_t reason)
{
    if (engine == NULL || reason < 1 || reason > 7) return;
    RtMutexHold hold(&engine->lock);
    // Declining a pending invitation sends type 4 in place of the usual stop. If the ring is full,
    // enqueue has already closed and reset the stream, so nothing more is done.
    if (reason == RT_REASON_DECLINED && engine->state->state == RT_STATE_INVITED) {
        uint8_t record[RT_CONTROL_RECORD_SIZE];
        rt_control_build(engine, 4, NULL, record);
        if (rt_control_enqueue(engine, record)) {
            rt_state_close(engine->state, RT_REASON_DECLINED);
            rt_engine_reset(engine);
        }
        return;
    }
    // With the control connection lost, no stop record is queued.
    rt_engine_fail(engine, reason, reason != RT_REASON_CONTROL_LOST);
}

// Returns 0 once the invitation is queued, 1 for a null engine, 3 when a session is already open,
// 2 for a failed step, or the code from rt_state_open.
int rt_engine_invite(RtEngine *engine)
{
    if (engine == NULL) return 1;
    RtMutexHold hold(&engine->lock);
    if (engine->state->state != RT_STATE_IDLE && engine->state->state != RT_STATE_CLOSED) return 3;
    rt_engine_reset_stats(engine);
    // The fresh session id goes into a copy, and the engine's key changes only after the state has
    // opened with it.
    RtSessionKey key = engine->key;
    if (secure_random(engine->context, key.session_id, 16, NULL) != SECURE_OK) return 2;
    uint64_t now = rt_clock_ms();
    int code = rt_state_open(engine->state, &key, engine->type, 0, engine->type, 0, 0, now, RT_SETUP_TIMEOUT_MS);
    if (code != 0) return code;
    engine->inviter = 1;
    engine->key = key;
    // Only sound streams need a queue on this side; the screen engine's reassembly is made by the
    // accepting side.
    if (engine->media == 2) {
        engine->sound_queue = rt_jitter_create(key.session_id, engine->stream_kind, RT_PCM_FRAME_BYTES,
                                               RT_SOUND_LATENCY_MS);
        if (engine->sound_queue == NULL) {
            rt_engine_fail(engine, RT_REASON_STREAM_FAILED, true);
            return 2;
        }
    }
    if (rt_state_propose(engine->state, &key, engine->type, 0, now) != 0) return 2;
    uint8_t record[RT_CONTROL_RECORD_SIZE];
    rt_control_build(engine, 1, NULL, record);
    return rt_control_enqueue(engine, record) ? 0 : 2;
}

// Returns 0 once the acceptance is queued, 1 for a null engine, 2 for a wrong state or failed
// setup, and 8 when the ring is full.
int rt_engine_accept(RtEngine *engine)
{
    if (engine == NULL) return 1;
    RtMutexHold hold(&engine->lock);
    if (engine->state->state != RT_STATE_INVITED) return 2;
    uint64_t now = rt_clock_ms();
    if (rt_state_propose(engine->state, &engine->key, 0, engine->type, now) != 0 ||
        rt_state_accept(engine->state, &engine->key, 0, engine->type, now) != 0)
        return 2;
    engine->offers = rt_offers_create(engine->state, &engine->key, engine->peer_static_key, rt_engine_random, engine);
    uint8_t record[RT_CONTROL_RECORD_SIZE];
    rt_control_build(engine, 2, NULL, record);
    bool ok = engine->offers != NULL && rt_engine_open_socket(engine);
    if (ok) {
        // The new socket arrives in media_socket and becomes the listener, which leaves
        // media_socket empty for the media connection.
        engine->listening = engine->media_socket;
        engine->media_socket = INVALID_SOCKET;
        ok = listen(engine->listening, 1) == 0;
    }
    sockaddr_in bound;
    int bound_length = sizeof(bound);
    // The port is read back from the bound socket because the peer must be told the actual one.
    // The ok chain skips the remaining steps after the first failure.
    ok = ok && getsockname(engine->listening, (sockaddr *)&bound, &bound_length) == 0 && ntohs(bound.sin_port) != 0;
    ok = ok && rt_offer_build(engine->offers, engine->media, engine->type, now, record + 96) == 0;
    if (ok && engine->media == 1) {
        ok = rt_reassembly_create(engine->key.session_id, engine->stream_kind, RT_FRAME_MAX, RT_REASSEMBLY_AGE_MS,
                                  &engine->reassembly) == 0;
    } else if (ok) {
        engine->sound_queue = rt_jitter_create(engine->key.session_id, engine->stream_kind, RT_PCM_FRAME_BYTES,
                                               RT_SOUND_LATENCY_MS);
        ok = engine->sound_queue != NULL;
    }
    if (!ok) {
        secure_wipe(engine->context, record, sizeof(record));
        // The peer may be waiting for an answer, so the failure also queues a stop record.
        rt_engine_fail(engine, RT_REASON_STREAM_FAILED, true);
        return 2;
    }
    rt_put_u16(record + 88, ntohs(bound.sin_port));
    bool queued = rt_control_enqueue(engine, record);
    // The offer in this local copy is wiped whether or not the record was queued.
    secure_wipe(engine->context, record, sizeof(record));
    return queued ? 0 : 8;
}

// Checks run from form to identity to session before anything is changed. Returns 0 when handled,
// 1 for a malformed record, 4 for a wrong device, control hash or session, 2 for a record that
// does not fit the state, and 3 for an invitation while busy.
int rt_engine_on_control(RtEngine *engine, const uint8_t *r, uint32_t size)
{
    if (engine == NULL || r == NULL || size != RT_CONTROL_RECORD_SIZE || memcmp(r, "QVRC", 4) != 0) return 1;
    if (r[4] != (engine->type == 1 ? 1 : 2) || r[5] < 1 || r[5] > 6) return 1;
    if (r[6] != (engine->type == 1 ? 0 : engine->stream_kind) || r[7] != 0) return 1;
    RtMutexHold hold(&engine->lock);
    // The sender wrote the ids from its own side, so its local device is the peer here and the
    // other way round.
    if (!rt_equal(r + 24, engine->key.peer_device_id, 16) || !rt_equal(r + 40, engine->key.local_device_id, 16) ||
        !rt_equal(r + 56, engine->key.control_hash, 32))
        return 4;
    uint32_t type = r[5];
    // Bytes 90 to 95 must be zero in each record; outside an acceptance the whole tail from 88 to
    // 223 must be.
    if (!rt_all_zero(r + 90, 6) || (type != 2 && !rt_all_zero(r + 88, 136))) return 1;
    uint64_t now = rt_clock_ms();
    if (type == 1) {
        if (engine->state->state != RT_STATE_IDLE && engine->state->state != RT_STATE_CLOSED) {
            uint8_t busy[RT_CONTROL_RECORD_SIZE];
            // The busy reply carries the id of the refused invitation, not of the running session,
            // so that the other side can match it.
            rt_control_build(engine, 5, r + 8, busy);
            rt_control_enqueue(engine, busy);
            return 3;
        }
        RtSessionKey key = engine->key;
        memcpy(key.session_id, r + 8, 16);
        // The state opens before the reset, so a refused invitation leaves the previous key and
        // counters in place.
        int code = rt_state_open(engine->state, &key, 0, engine->type, 0, engine->type, 1, now, RT_SETUP_TIMEOUT_MS);
        if (code == 0) {
            rt_engine_reset_stats(engine);
            engine->inviter = 0;
            engine->key = key;
        }
        return code;
    }
    // Records that arrive late for an earlier session, or after the close, stop here and cannot
    // affect a newer one.
    if (!rt_equal(r + 8, engine->key.session_id, 16) || !is_live(engine)) return 4;
    // A stop (3), decline (4) or busy (5) ends the session without a reply, so the two sides do
    // not answer each other's endings.
    if (type == 3 || type == 4 || type == 5) {
        rt_state_close(engine->state, type == 3 ? RT_REASON_STOPPED_BY_PEER : RT_REASON_DECLINED);
        rt_engine_reset(engine);
        return 0;
    }
    if (type == 6) {
        // Readiness counts only for the inviter, and only after its acceptance was processed.
        if (!engine->inviter || engine->state->state != RT_STATE_ACCEPTED) return 2;
        engine->ready_received = 1;
        return 0;
    }
    // accept
    uint16_t port = rt_get_u16(r + 88);
    if (port == 0 || !engine->inviter || engine->state->state != RT_STATE_INVITING) return 2;
    const uint8_t *o = r + 96;
    // Unlike the record around it, the offer lists the inviter's device first, so the local id is
    // expected at 24 and the peer's at 40. Type, media and reserved bytes must match as well
    // before the state moves on.
    if (memcmp(o, "QVRA", 4) != 0 || o[4] != 1 || o[5] != engine->media || o[6] != 0 || o[7] != 0 ||
        !rt_equal(o + 8, engine->key.session_id, 16) || !rt_equal(o + 24, engine->key.local_device_id, 16) ||
        !rt_equal(o + 40, engine->key.peer_device_id, 16) || !rt_equal(o + 56, engine->key.control_hash, 32) ||
        rt_get_u32(o + 120) != engine->type || o[124] != engine->media_byte || o[125] != 0 || o[126] != 0 ||
        o[127] != 0)
        return 1;
    if (rt_state_accept(engine->state, &engine->key, engine->type, 0, now) != 0) return 2;
    // The offer is kept before connecting; if the connection fails, the reset inside
    // rt_engine_fail wipes it.
    memcpy(engine->offer_to_send, o, RT_OFFER_SIZE);
    if (!rt_engine_connect(engine, port)) {
        rt_engine_fail(engine, RT_REASON_STREAM_FAILED, true);
        return 2;
    }
    return 0;
}

// Hands out the oldest record and returns 1, or 0 when none waits. It also works on a closed
// stream, which is how a final stop or decline gets out.
int rt_engine_next_control(RtEngine *engine, uint8_t out[RT_CONTROL_RECORD_SIZE])
{
    if (engine == NULL || out == NULL) return 0;
    RtMutexHold hold(&engine->lock);
    if (engine->control_count == 0) return 0;
    uint8_t *record = engine->control_queue[engine->control_head];
    memcpy(out, record, RT_CONTROL_RECORD_SIZE);
    // The slot is wiped because an acceptance carries an offer and the slot may not be reused for
    // some time.
    rt_wipe(record, RT_CONTROL_RECORD_SIZE);
    engine->control_head = (engine->control_head + 1) % RT_CONTROL_QUEUE_MAX;
    --engine->control_count;
    return 1;
}

// The state, session id and counters are read under one lock, so they describe the same moment.
void rt_engine_status(RtEngine *engine, RtEngineStatus *out)
{
    if (out == NULL) return;
    memset(out, 0, sizeof(*out));
    if (engine == NULL) return;
    RtMutexHold hold(&engine->lock);
    RtStateSnapshot snap;
    rt_state_snapshot(engine->state, &snap);
    out->state = snap.state;
    out->close_reason = snap.close_reason;
    out->agreed_local = snap.agreed_local;
    out->agreed_remote = snap.agreed_remote;
    out->deadline = snap.deadline;
    memcpy(out->session_id, engine->key.session_id, 16);
    out->inviter = engine->inviter ? 1 : 0;
    out->frames_sent = engine->frames_sent;
    out->frames_received = engine->frames_received;
}

// The sound entry points refuse a screen engine with 1. They read media before locking, which
// works because it is set only during creation.
int rt_audio_invite(RtEngine *engine) { return engine == NULL || engine->media != 2 ? 1 : rt_engine_invite(engine); }
int rt_audio_accept(RtEngine *engine) { return engine == NULL || engine->media != 2 ? 1 : rt_engine_accept(engine); }
int rt_audio_on_control(RtEngine *engine, const uint8_t *record, uint32_t size)
{
    return engine == NULL || engine->media != 2 ? 1 : rt_engine_on_control(engine, record, size);
}
int rt_audio_next_control(RtEngine *engine, uint8_t out[RT_CONTROL_RECORD_SIZE])
{
    return rt_engine_next_control(engine, out);
}

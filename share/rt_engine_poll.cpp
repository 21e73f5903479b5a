// One worker pass of an engine: the listener, the connect, the media handshake, receiving and
// the sending steps. Every socket is non-blocking, so a pass never waits on the network.
#include "share/rt_engine.h"

#include <string.h>

namespace {

// These two codes mean that a non-blocking socket is not ready yet; callers try again in the next
// pass instead of failing.
bool would_block(int error) { return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS; }

// Viewer: admit one connection from the peer's address.
bool accept_once(RtEngine *engine, uint64_t now)
{
    sockaddr_in from;
    int from_length = sizeof(from);
    SOCKET s = accept(engine->listening, (sockaddr *)&from, &from_length);
    // No waiting connection is the normal case and counts as success.
    if (s == INVALID_SOCKET) return would_block(WSAGetLastError());
    // Only the address is compared, not the port, because the inviter binds to port 0 and the
    // system picks its port.
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != engine->peer_address.sin_addr.s_addr ||
        !rt_socket_configure(s)) {
        closesocket(s);   // a stranger never disturbs the listener
        return true;
    }
    engine->media_socket = s;
    // One admitted connection ends the listening, so a later one cannot take its place.
    closesocket(engine->listening);
    engine->listening = INVALID_SOCKET;
    engine->link = rt_link_create(engine->context, &engine->static_keys, engine->offers, engine->media, now);
    return engine->link != NULL;
}

// Asks without waiting whether the connect has finished. True also covers a connect still under
// way, so the caller must look at connect_pending afterwards.
bool finish_connect(RtEngine *engine)
{
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(engine->media_socket, &writable);
    // Windows reports a failed non-blocking connect in the exception set, not in the writable one.
    FD_SET(engine->media_socket, &failed);
    timeval zero = {0, 0};
    int ready = select(0, NULL, &writable, &failed, &zero);
    if (ready < 0 || FD_ISSET(engine->media_socket, &failed)) return false;
    if (ready == 0) return true;
    int error = 0;
    int error_length = sizeof(error);
    // A writable socket can still carry an error, so SO_ERROR has the last word.
    if (getsockopt(engine->media_socket, SOL_SOCKET, SO_ERROR, (char *)&error, &error_length) != 0 || error != 0) return false;
    engine->connect_pending = 0;
    return true;
}

// The inviter's bytes come from its handshake session and the viewer's from its link; the two
// paths share one send.
bool send_handshake(RtEngine *engine, uint64_t now)
{
    const uint8_t *bytes = NULL;
    uint32_t count = 0;
    if (engine->handshake != NULL) {
        if (secure_session_output(engine->handshake, now, &bytes, &count, NULL) != SECURE_OK) return false;
    } else if (engine->link != NULL) {
        if (rt_link_output(engine->link, now, &bytes, &count) != 0) return false;
    }
    // This also covers an engine that has neither: count is then still 0.
    if (count == 0) return true;
    int n = send(engine->media_socket, (const char *)bytes, (int)count, 0);
    if (n < 0) return would_block(WSAGetLastError());
    if (n == 0) return false;
    // Only the n bytes the socket took are reported as sent, so a partial send loses nothing.
    if (engine->handshake != NULL) return secure_session_sent(engine->handshake, (uint32_t)n, now, NULL) == SECURE_OK;
    return rt_link_sent(engine->link, (uint32_t)n, now) == 0;
}

// Inviter: after the split, the offer is the first transport message.
bool finish_inviter_handshake(RtEngine *engine, uint64_t now)
{
    // Nothing to do on the viewer, or once the inviter's handshake has been finished and removed.
    if (engine->handshake == NULL) return true;
    uint32_t flags = 0;
    if (secure_session_poll(engine->handshake, now, &flags, NULL) != SECURE_OK) return false;
    if (!(flags & SECURE_POLL_READY)) return true;
    SecureCipher *receive = NULL;
    uint8_t remote[32], hash[32];
    int split = secure_session_split(engine->handshake, &engine->send_cipher, &receive, remote, hash, NULL);
    // The inviter only sends media on this connection, so the receiving cipher is dropped at once.
    secure_cipher_free(receive);
    secure_session_destroy(engine->handshake);
    engine->handshake = NULL;
    // The remote key is compared only after a successful split, since it may not be filled in
    // otherwise. The offer below goes out only if the key is the expected one.
    bool same_key = split == SECURE_OK && rt_equal(remote, engine->peer_static_key, 32);
    rt_wipe(hash, sizeof(hash));
    if (!same_key) return false;
    bool ok = rt_engine_send_message(engine, engine->offer_to_send, RT_OFFER_SIZE);
    secure_wipe(engine->context, engine->offer_to_send, sizeof(engine->offer_to_send));
    // Set once the offer is encrypted into the send buffer. The bytes leave later, in the sending
    // step of this pass or a following one.
    engine->offer_sent = ok ? 1 : 0;
    return ok;
}

}  // namespace

// Turns off the delay TCP may put on small messages and makes calls on the socket return at once.
// The callers close the socket if either setting fails.
bool rt_socket_configure(SOCKET s)
{
    BOOL no_delay = TRUE;
    u_long non_blocking = 1;
    return setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char *)&no_delay, sizeof(no_delay)) == 0 &&
           ioctlsocket(s, FIONBIO, &non_blocking) == 0;
}

bool rt_engine_open_socket(RtEngine *engine)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in local = engine->local_address;
    // Port 0 lets the system choose a free port while the local address stays fixed.
    local.sin_port = 0;
    if (!rt_socket_configure(s) || bind(s, (const sockaddr *)&local, sizeof(local)) != 0) {
        closesocket(s);
        return false;
    }
    // Stored only after all steps succeeded, so the engine never holds a socket closed here.
    engine->media_socket = s;
    return true;
}

// Starts the inviter's connection and creates its handshake as initiator. The connect may still be
// running on return; rt_engine_poll sends no handshake bytes until it has finished.
bool rt_engine_connect(RtEngine *engine, uint16_t port)
{
    if (!rt_engine_open_socket(engine)) return false;
    sockaddr_in peer = engine->peer_address;
    peer.sin_port = htons(port);
    if (connect(engine->media_socket, (const sockaddr *)&peer, sizeof(peer)) != 0) {
        if (!would_block(WSAGetLastError())) return false;
        engine->connect_pending = 1;
    }
    SecureSessionParams params;
    // Fields that are not set below stay zero.
    memset(&params, 0, sizeof(params));
    params.size = sizeof(params);
    params.version = 1;
    params.role = SECURE_ROLE_INITIATOR;
    params.kind = SECURE_KIND_DATA;
    params.handshake_timeout_ms = RT_MEDIA_HANDSHAKE_MS;
    params.static_keys = engine->static_keys;
    return secure_session_create(engine->context, &params, rt_clock_ms(), &engine->handshake, NULL) == SECURE_OK;
}

// Encrypts one message into the send buffer and sends nothing itself; send_pending does that
// later. It overwrites the buffer, so the sending steps call it only after send_buffer_done
// returned true. The offer is the first message, so the buffer is still empty then.
bool rt_engine_send_message(RtEngine *engine, const uint8_t *data, uint32_t length)
{
    if (engine->send_cipher == NULL || length + 18 > RT_SEND_BUFFER_MAX) return false;
    uint32_t written = 0;
    if (secure_send_message(engine->send_cipher, data, length, engine->send_buffer, RT_SEND_BUFFER_MAX, &written,
                            NULL) != SECURE_OK)
        return false;
    engine->send_length = written;
    engine->bytes_sent = 0;
    return true;
}

// Makes one read per pass and feeds it to the inviter's handshake or the viewer's link. One read
// may hold several messages or only part of one, hence the loop over consumed bytes.
bool rt_engine_receive(RtEngine *engine, uint64_t now)
{
    int n = recv(engine->media_socket, (char *)engine->receive_scratch, RT_RECV_CHUNK, 0);
    if (n < 0) return would_block(WSAGetLastError());
    // Zero means the peer closed the connection, which is treated as a failure here.
    if (n == 0) return false;
    if (engine->handshake == NULL && engine->link == NULL) return false;   // the inviter receives nothing after its handshake
    uint32_t at = 0;
    bool ok = true;
    while (ok && at < (uint32_t)n) {
        uint32_t consumed = 0;
        if (engine->handshake != NULL) {
            ok = secure_session_receive(engine->handshake, engine->receive_scratch + at, (uint32_t)n - at, &consumed,
                                        now, NULL) == SECURE_OK;
        } else if (engine->link != NULL) {
            RtLinkFrame frame;
            int code = rt_link_receive(engine->link, engine->receive_scratch + at, (uint32_t)n - at, &consumed, now,
                                       &frame);
            if (code > 2) {
                ok = false;
            } else if (code == RT_LINK_OFFER_VERIFIED) {
                uint8_t ready[RT_CONTROL_RECORD_SIZE];
                rt_control_build(engine, 6, NULL, ready);
                // The viewer becomes active first; the record is queued only if that worked.
                ok = rt_state_activate(engine->state, &engine->key, now) == 0 && rt_control_enqueue(engine, ready);
            } else if (code == RT_LINK_FRAME) {
                ok = rt_engine_handle_frame(engine, &frame, now);
            }
        } else {
            ok = false;   // bytes after the inviter's handshake
        }
        // A call that succeeds without consuming anything would repeat forever, so it counts as an
        // error.
        if (ok && consumed == 0) ok = false;
        at += consumed;
    }
    // Wiped on success and failure alike, and only after the loop, which still reads from it.
    secure_wipe(engine->context, engine->receive_scratch, (uint32_t)n);
    return ok;
}

void rt_engine_poll(RtEngine *engine)
{
    // One time value serves the whole pass, so its steps measure limits against the same moment.
    uint64_t now = rt_clock_ms();
    // This comes before the check for a live state, so a lingering socket is closed even after its
    // stream has ended.
    if (engine->lingering != INVALID_SOCKET && now >= engine->linger_deadline) {
        closesocket(engine->lingering);
        engine->lingering = INVALID_SOCKET;
    }
    if (rt_state_tick(engine->state, now) == 7) {
        // the tick already closed the stream with reason 4: only the stop record is left to queue
        if (engine->control_count < RT_CONTROL_QUEUE_MAX) {
            uint8_t record[RT_CONTROL_RECORD_SIZE];
            rt_control_build(engine, 3, NULL, record);
            rt_control_enqueue(engine, record);
        }
        rt_engine_reset(engine);
        return;
    }
    if (!rt_state_is_live(engine->state->state)) return;
    if (engine->listening != INVALID_SOCKET && !accept_once(engine, now)) {
        rt_engine_fail(engine, RT_REASON_STREAM_FAILED, true);
        return;
    }
    // The viewer has no media socket until a connection was admitted. After an admission the same
    // pass goes straight on to the handshake.
    if (engine->media_socket == INVALID_SOCKET) return;
    if (engine->connect_pending) {
        if (!finish_connect(engine)) {
            rt_engine_fail(engine, RT_REASON_STREAM_FAILED, true);
            return;
        }
        if (engine->connect_pending) return;
    }
    // The order matters: bytes received in this pass may complete the handshake, and the last call
    // then splits it and prepares the offer at once.
    if (!send_handshake(engine, now) || !rt_engine_receive(engine, now) || !finish_inviter_handshake(engine, now)) {
        rt_engine_fail(engine, RT_REASON_STREAM_FAILED, true);
        return;
    }
    // The inviter activates only after its offer was prepared and ready_received is set. Requiring
    // the accepted state keeps later passes from activating again.
    if (engine->offer_sent && engine->ready_received && engine->state->state == RT_STATE_ACCEPTED &&
        rt_state_activate(engine->state, &engine->key, now) != 0) {
        rt_engine_fail(engine, RT_REASON_STREAM_FAILED, true);
        return;
    }
    if (engine->media == 2 && engine->send_cipher != NULL) {
        // Up to four sound frames, 80 ms, may go out in one pass. The loop ends early when no
        // frame was completed, because the queue gave none or the socket took only part.
        for (int i = 0; i < 4; ++i) {
            uint64_t before = engine->frames_sent;
            if (!rt_engine_send_audio_step(engine, now)) {
                rt_engine_fail(engine, RT_REASON_STREAM_FAILED, true);
                return;
            }
            if (engine->frames_sent == before) break;
        }
    } else if (!rt_engine_send_video_step(engine, now)) {
        rt_engine_fail(engine, RT_REASON_STREAM_FAILED, true);
        return;
    }
    if (engine->link != NULL && rt_link_tick(engine->link, now) != 0) rt_engine_fail(engine, RT_REASON_STREAM_FAILED, true);
}

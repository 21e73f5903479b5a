// Transfer fixtures of the network step: staging removal, a destination too deep for staging,
// offers failed with their control session, and a 128-chunk data stream against a scripted receiver.
#include <winsock2.h>
#include <windows.h>
#include <inttypes.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "net/control_session.h"
#include "net/secure_channel.h"
#include "net/wire_frame.h"
#include "net/wire_json.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/uuid_random.h"
#include "selftest/network_selftest.h"
#include "selftest/selftest.h"
#include "store/history.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"

namespace {

// Checks the transfer code against real folders under the temp path, hand-filled session state and
// a connected socket pair; a test returns 1 on success and 0 otherwise. The folder tests build
// their own tree and remove it again even when a check has failed. The stream test runs both ends
// in one process: stream_fixture prepares identity, keys and transfer, then stream_run plays the
// sender while a thread plays the receiver. Both ends share one AppState but keep separate
// channels. The feedback rules are checked inside stream_run before the thread starts, and
// selftest_net_transfer_stream joins the thread before it releases what the two sides share.
enum { CHUNKS = 128, CHUNK = 4096, STREAM_TOTAL = CHUNKS * CHUNK, MESSAGE = 768, IO_MS = 3000 };

// CREATE_NEW makes this fail if the path already exists, so a leftover file cannot pass as a fresh
// one. A short write also counts as failure; the file then stays on disk for the caller's tree
// removal.
int file_write_new(const wchar_t *path, const char *bytes, DWORD attributes)
{
    HANDLE h = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, attributes, NULL);
    if (h == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    DWORD length = (DWORD)strlen(bytes);
    int ok = WriteFile(h, bytes, length, &written, NULL) && written == length;
    CloseHandle(h);
    return ok;
}

// A failed attribute query of whatever kind counts as gone, not just "not found".
int gone(const wchar_t *path) { return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES; }

// Winsock takes these timeouts as a DWORD in milliseconds. With them a silent peer turns into a
// failed receive or send instead of an endless wait.
void set_timeouts(SOCKET s, DWORD ms)
{
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof(ms));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&ms, sizeof(ms));
}

} // namespace

// Builds folder\nested\partial.bin with a hidden file and a non-ASCII folder name, then expects
// path_delete_tree to remove all of it. That covers recursion, the hidden attribute and wide
// characters in one go.
int selftest_net_staging_cleanup(void)
{
    wchar_t temp[1024], folder[1024], nested[1024], file[1024], unique[32];
    if (GetTempPathW(1024, temp) == 0 || !selftest_fixture_unique(unique, 32)) return 0;
    // The dash after \x7406 also ends that escape; a hex digit in its place would be read as part
    // of the character code.
    swprintf(folder, 1024, L"%lsQuorvesti-XP-\x6682\x5B58\x6E05\x7406-%ls", temp, unique);
    int ok = CreateDirectoryW(folder, NULL) || GetLastError() == ERROR_ALREADY_EXISTS;
    ok = ok && transfer_path_join(nested, 1024, folder, L"nested") && CreateDirectoryW(nested, NULL);
    ok = ok && transfer_path_join(file, 1024, nested, L"partial.bin") &&
         file_write_new(file, "partial", FILE_ATTRIBUTE_HIDDEN);
    // Runs even if the setup above failed, so a half-built tree is removed too; ok still reports
    // the setup failure afterwards.
    if (!path_delete_tree(folder) || !gone(folder)) return 0;
    return ok;
}

// Prepares the same transfer twice, first in a short folder where it must work and then in a
// 220-character one where it must be refused. The first success shows that the refusal comes from
// the destination and not from a badly filled transfer.
int selftest_net_deep_staging_path(void)
{
    wchar_t temp[1024], folder[1024], deep[1024], keep[1024], received[1024];
    if (GetTempPathW(1024, temp) == 0) return 0;
    int n = swprintf(folder, 1023, L"%lsQuorvesti-XP-deep-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    // The limit of 180 leaves room for the separator and the padding up to 220 below. Nothing is
    // allocated yet, so a plain return is enough.
    if (n <= 0 || n >= 180 || !CreateDirectoryW(folder, NULL)) return 0;

    IncomingTransfer *t = (IncomingTransfer *)calloc(1, sizeof(IncomingTransfer));
    ManifestEntry *entry = (ManifestEntry *)calloc(1, sizeof(ManifestEntry));
    TopLevelItem *top = (TopLevelItem *)calloc(1, sizeof(TopLevelItem));
    int ok = t != NULL && entry != NULL && top != NULL;
    if (ok) {
        // calloc leaves 0 here, which would read as peer slot 0 and as a socket value other than
        // INVALID_SOCKET, so both are set to "none" by hand.
        t->peer_slot = -1;
        t->data_socket = INVALID_SOCKET;
        memset(t->transfer_id, 0x5B, 16);
        t->manifest = entry;
        t->top_level = top;
        strcpy(entry->path, "received.txt");
        // The three counts describe the single manifest entry and the single top-level item, so
        // the totals check has matching numbers to accept.
        t->received_entries = 1;
        t->declared_entries = 1;
        t->declared_top_level = 1;
        ok = transfer_incoming_check_totals(t) && transfer_prepare_staging(t, folder) && path_delete_tree(t->staging);
        // Forget the removed staging path, so that the empty-path check after the second attempt
        // cannot trip over the first one.
        t->staging[0] = 0;
    }
    if (ok) {
        size_t length = wcslen(folder);
        wcscpy(deep, folder);
        // Pads to exactly 220 characters: a 100-character folder gets a separator and then 119
        // letters. The directory itself and deep\received.txt, at 233 characters, still fit the
        // classic 260-character limit, so a direct path would work where a longer staging path
        // does not.
        deep[length++] = L'\\';
        while (length < 220) deep[length++] = L'd';
        deep[length] = 0;
        ok = CreateDirectoryW(deep, NULL) && transfer_path_join(keep, 1024, deep, L"keep.txt") &&
             file_write_new(keep, "keep", FILE_ATTRIBUTE_NORMAL);
    }
    if (ok) {
        // The refusal must also leave no staging path behind, since a non-empty one would name a
        // folder that was never set up.
        ok = !transfer_prepare_staging(t, deep) && t->staging[0] == 0;
        ok = ok && transfer_path_join(received, 1024, deep, L"received.txt") && gone(received);
        HANDLE h = CreateFileW(keep, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        // The buffer is larger than the four expected bytes, so a file that had grown would show
        // up in got as well as in the size.
        char buffer[8] = {0};
        DWORD got = 0;
        ok = ok && h != INVALID_HANDLE_VALUE && ReadFile(h, buffer, sizeof(buffer), &got, NULL) && got == 4 &&
             memcmp(buffer, "keep", 4) == 0 && GetFileSize(h, NULL) == 4;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    // The manifest and top-level pointers inside t refer to these separate blocks, so they are
    // freed one by one here. free accepts NULL if an allocation failed.
    free(t);
    free(entry);
    free(top);
    if (!path_delete_tree(folder) || !gone(folder)) return 0;
    return ok;
}

// Shows that an offer fails just when peer slot, handshake hash and state all match. Four calls
// each spoil one of these conditions and must change nothing, the fifth matches and must fail the
// offer, and the sixth must leave the failed state alone.
int selftest_net_fail_for_session(void)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    ControlSession *session = (ControlSession *)calloc(1, sizeof(ControlSession));
    IncomingTransfer *t = (IncomingTransfer *)calloc(1, sizeof(IncomingTransfer));
    if (app == NULL || session == NULL || t == NULL) {
        free(app);
        free(session);
        free(t);
        return 0;
    }
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    app->peers[0].in_use = 1;
    memset(app->peers[0].device_id, 0x34, 16);
    app->peers[1].in_use = 1;
    memset(app->peers[1].device_id, 0x45, 16);
    session->app = app;
    session->socket = INVALID_SOCKET;
    session->peer_slot = 0;
    session->alive = 1;
    // One non-zero byte is enough to tell sessions apart: the test later switches it to 0x02 to
    // stand for a different session and back to 0x01.
    session->channel.handshake_hash[0] = 0x01;
    t->app = app;
    t->peer_slot = 0;
    t->data_socket = INVALID_SOCKET;
    t->record_id[0] = 0x07;
    t->state = INCOMING_OFFERED;
    // The transfer stores the hash as text taken now, so later changes to the session's hash do
    // not follow into the transfer.
    hex_encode_lower(session->channel.handshake_hash, 32, t->control_session_id);
    app->incoming_transfer = t;
    // Both records carry the same peer and id and differ in their text. The test later expects
    // both to change, so an update that stopped at the first match would be caught.
    for (int i = 0; i < 2; ++i) {
        HistoryRecord *r = history_at(app, i);
        memcpy(r->peer, app->peers[0].device_id, 16);
        memcpy(r->id, t->record_id, 16);
        r->kind = HISTORY_KIND_TRANSFER;
        r->transfer_status = 1;
        wcscpy(r->text, i == 0 ? L"one" : L"two");
    }
    app->history_count = 2;

    int ok = 1;
    // Same handshake but the wrong peer slot.
    session->peer_slot = 1;
    transfer_fail_for_session(session);
    ok = ok && t->state == INCOMING_OFFERED;
    session->peer_slot = 0;
    // Right peer again, but the hash no longer matches the text stored in the transfer.
    session->channel.handshake_hash[0] = 0x02;
    transfer_fail_for_session(session);
    ok = ok && t->state == INCOMING_OFFERED;
    session->channel.handshake_hash[0] = 0x01;
    // The session matches from here on, so the state alone has to protect an accepted and then a
    // committed transfer.
    t->state = INCOMING_ACCEPTED;
    transfer_fail_for_session(session);
    ok = ok && t->state == INCOMING_ACCEPTED;
    t->state = INCOMING_COMMITTED;
    transfer_fail_for_session(session);
    ok = ok && t->state == INCOMING_COMMITTED;
    t->state = INCOMING_OFFERED;
    transfer_fail_for_session(session);
    // The matching call must move the transfer to failed and both history records from status 1 to
    // 4.
    ok = ok && t->state == INCOMING_FAILED && history_at(app, 0)->transfer_status == 4 &&
         history_at(app, 1)->transfer_status == 4;
    transfer_fail_for_session(session);
    ok = ok && t->state == INCOMING_FAILED;

    // the engine may have let go of the record itself once it failed
    if (app->incoming_transfer == t) app->incoming_transfer = NULL;
    // The lock lives inside app, so it has to go before app is freed.
    DeleteCriticalSection(&app->lock);
    free(t);
    free(session);
    free(app);
    return ok;
}

// Data stream.
namespace {

// Everything the sender side owns, gathered in one block so that a failure at any step can return
// at once and leave the release to selftest_net_transfer_stream.
struct Stream {
    AppState *app;
    OutgoingTransfer *transfer;
    PeerRecord peer;
    SOCKET listener, client, accepted;
    SecureChannel channel;
    uint8_t message_id[16];
    uint8_t *payload;
    WSADATA wsa;
    int wsa_ready;
};

// What the receiver thread may touch. It lives on the stack of selftest_net_transfer_stream, which
// therefore has to join the thread before it returns.
struct ReceiverContext {
    AppState *app;
    SOCKET socket;
    uint8_t transfer_id[16];
    volatile LONG result;
};

// Wraps literal JSON in a frame and hands it to the feedback check without a socket. The frame
// borrows both its pointers, so it must not go to wire_free_frame.
int feedback_case(OutgoingTransfer *t, const PeerRecord *peer, const char *json, uint32_t payload_length,
                  uint64_t sent, int done, uint64_t *acknowledged, int *committed)
{
    static const uint8_t one_byte[1] = {0};
    WireFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.json = (char *)json;
    frame.json_length = (uint32_t)strlen(json);
    frame.payload = payload_length ? (uint8_t *)one_byte : NULL;
    frame.payload_length = payload_length;
    return transfer_check_receiver_feedback(t, peer, &frame, sent, done, acknowledged, committed);
}

} // namespace

// Feeds seven prepared messages to the feedback check. It needs a transfer whose app and id are
// filled in, and a peer whose device id equals that of app, because the messages are built in
// app's name.
int selftest_net_feedback_validation(OutgoingTransfer *t, const PeerRecord *peer)
{
    AppState *app = t->app;
    uint8_t id[16], other[16];
    if (!uuid_generate_v4(app, id)) return 0;
    memcpy(other, t->transfer_id, 16);
    // One flipped bit gives an id that is certain to differ from the real one.
    other[0] ^= 1;
    char m4096[MESSAGE], m4095[MESSAGE], m4097[MESSAGE], wrong_id[MESSAGE], complete[MESSAGE], tail[128];
    snprintf(tail, sizeof(tail), ",\"status\":\"receiver_committed\",\"acknowledged_bytes\":\"%" PRIu64 "\"",
             (uint64_t)STREAM_TOTAL);
    if (!transfer_build_message(m4096, MESSAGE, "TRANSFER_PROGRESS", app, id, t->transfer_id,
                                ",\"acknowledged_bytes\":\"4096\"") ||
        !transfer_build_message(m4095, MESSAGE, "TRANSFER_PROGRESS", app, id, t->transfer_id,
                                ",\"acknowledged_bytes\":\"4095\"") ||
        !transfer_build_message(m4097, MESSAGE, "TRANSFER_PROGRESS", app, id, t->transfer_id,
                                ",\"acknowledged_bytes\":\"4097\"") ||
        !transfer_build_message(wrong_id, MESSAGE, "TRANSFER_PROGRESS", app, id, other,
                                ",\"acknowledged_bytes\":\"4096\"") ||
        !transfer_build_message(complete, MESSAGE, "TRANSFER_COMPLETE", app, id, t->transfer_id, tail))
        return 0;
    struct Case {
        const char *json;
        uint32_t payload;
        uint64_t sent;
        int done;
        int accepted;
        uint64_t acknowledged_after;
        int committed_after;
    };
    // With 4096 bytes sent, 4096 is accepted; after that 4095 would go backwards and 4097 would
    // exceed what was sent. A foreign transfer id and a progress message with a payload are
    // refused too. The same completion message is refused while done is 0 and accepted once it is
    // 1.
    const Case cases[] = {
        {m4096, 0, 4096, 0, 1, 4096, 0},
        {m4095, 0, 4096, 0, 0, 4096, 0},
        {m4097, 0, 4096, 0, 0, 4096, 0},
        {wrong_id, 0, 4096, 0, 0, 4096, 0},
        {m4096, 1, 4096, 0, 0, 4096, 0},
        {complete, 0, STREAM_TOTAL, 0, 0, 4096, 0},
        {complete, 0, STREAM_TOTAL, 1, 1, STREAM_TOTAL, 1},
    };
    // Carried from case to case on purpose: the first case raises it to 4096, and the refused ones
    // must leave it there.
    uint64_t acknowledged = 0;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        const Case &c = cases[i];
        int committed = 0;
        int accepted = feedback_case(t, peer, c.json, c.payload, c.sent, c.done, &acknowledged, &committed) ? 1 : 0;
        if (accepted != c.accepted || acknowledged != c.acknowledged_after || (committed ? 1 : 0) != c.committed_after) {
            fprintf(stderr, "transfer feedback case %u failed\n", (unsigned)(i + 1));
            return 0;
        }
    }
    return 1;
}

// Plays the receiving end: handshake, then one cumulative acknowledgement per chunk, then the
// sender's completion, then its own commit. The first failure clears ok, which skips the remaining
// steps but not the cleanup at the end.
unsigned __stdcall selftest_net_fake_receiver_thread(void *parameter)
{
    ReceiverContext *c = (ReceiverContext *)parameter;
    SecureChannel channel;
    memset(&channel, 0, sizeof(channel));
    int ok = channel_handshake(c->app, c->socket, SESSION_ROLE_RESPONDER, 2, &channel);
    if (ok) set_timeouts(c->socket, IO_MS);
    uint64_t total = 0;
    char json[MESSAGE], tail[128], type[64];
    for (int n = 0; ok && n < CHUNKS; ++n) {
        WireFrame frame;
        memset(&frame, 0, sizeof(frame));
        ok = wire_receive_frame(c->socket, &channel, &frame) && frame.payload_length == CHUNK &&
             wire_json_get_type(frame.json, type, sizeof(type)) && strcmp(type, "FILE_CHUNK") == 0;
        // Acknowledgements state the running total, not the chunk size: 4096, 8192 and so on up to
        // 524288.
        if (ok) total += frame.payload_length;
        // Reached after a failed receive as well, which is why the frame is zeroed before use.
        wire_free_frame(&frame);
        uint8_t id[16];
        ok = ok && uuid_generate_v4(c->app, id);
        snprintf(tail, sizeof(tail), ",\"acknowledged_bytes\":\"%" PRIu64 "\"", total);
        ok = ok && transfer_build_message(json, MESSAGE, "TRANSFER_PROGRESS", c->app, id, c->transfer_id, tail) &&
             channel_send_frame(c->socket, &channel, json, NULL, 0);
    }
    if (ok) {
        WireFrame frame;
        memset(&frame, 0, sizeof(frame));
        ok = wire_receive_frame(c->socket, &channel, &frame) && frame.payload_length == 0 &&
             wire_json_get_type(frame.json, type, sizeof(type)) && strcmp(type, "TRANSFER_COMPLETE") == 0;
        wire_free_frame(&frame);
    }
    if (ok) {
        uint8_t id[16];
        uint8_t *bytes = NULL;
        uint32_t length = 0;
        snprintf(tail, sizeof(tail), ",\"status\":\"receiver_committed\",\"acknowledged_bytes\":\"%" PRIu64 "\"",
                 total);
        // The commit goes out as separately encoded bytes, the same route the sender uses for
        // chunks. The encoded buffer belongs to this function; it stays NULL if an earlier step
        // fails, and free accepts that.
        ok = uuid_generate_v4(c->app, id) &&
             transfer_build_message(json, MESSAGE, "TRANSFER_COMPLETE", c->app, id, c->transfer_id, tail) &&
             wire_encode_frame(json, NULL, 0, &bytes, &length) &&
             channel_send_frame_bytes(c->socket, &channel, bytes, length);
        free(bytes);
    }
    // Ends the connection so that a sender waiting for feedback fails at once instead of sitting
    // out its timeout. Closing the socket is left to the main thread.
    if (!ok) shutdown(c->socket, SD_BOTH);
    channel_destroy(&channel);
    c->result = ok ? 1 : 0;
    return 0;
}

namespace {

// On failure it returns with part of the fixture built; the zeroed fields and the wsa_ready and
// lock_ready flags tell the caller what there is to undo.
int stream_fixture(Stream *s)
{
    if (WSAStartup(MAKEWORD(2, 2), &s->wsa) != 0) return 0;
    s->wsa_ready = 1;
    AppState *app = s->app;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    app->listen_socket = INVALID_SOCKET;
    app->discovery_socket = INVALID_SOCKET;
    memset(app->identity_keys.device_id, 0x11, 16);
    app->identity_keys.size = sizeof(IdentityKeys);
    app->identity_keys.version = 1;
    uuid_format_text(app->identity_keys.device_id, app->device_id_text);
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, app, app_provider_random, app_provider_wipe};
    SecureError error;
    memset(&error, 0, sizeof(error));
    if (secure_context_create(&config, &app->secure_context, &error) != SECURE_OK ||
        secure_keypair_generate(app->secure_context, app->identity_keys.private_key, app->identity_keys.public_key,
                                &error) != SECURE_OK)
        return 0;
    s->transfer = (OutgoingTransfer *)calloc(1, sizeof(OutgoingTransfer));
    if (s->transfer == NULL) return 0;
    OutgoingTransfer *t = s->transfer;
    t->app = app;
    t->peer_slot = 0;
    t->data_socket = INVALID_SOCKET;
    t->total_bytes = STREAM_TOTAL;
    t->state = TRANSFER_SENDING;
    if (!uuid_generate_v4(app, t->transfer_id)) return 0;
    s->peer.in_use = 1;
    // Both ends run on the same AppState, so the peer the sender expects has to carry app's own
    // device id.
    memcpy(s->peer.device_id, app->identity_keys.device_id, 16);
    s->payload = (uint8_t *)malloc(CHUNK);
    if (s->payload == NULL) return 0;
    memset(s->payload, 0xA5, CHUNK);
    return 1;
}

// Sender side of the stream. It returns 0 at the first problem without cleaning up, even with the
// thread running; the caller shuts the sockets down and joins.
int stream_run(Stream *s, ReceiverContext *receiver, HANDLE *thread)
{
    if (!selftest_tcp_pair(&s->listener, &s->client, &s->accepted, 1)) return 0;
    // Shrinks the buffers on the way from receiver to sender. Feedback left unread would fill them
    // and stall the receiver, so the test depends on the sender draining while it is still
    // sending.
    int small = CHUNK;
    BOOL on = TRUE;
    setsockopt(s->client, SOL_SOCKET, SO_RCVBUF, (const char *)&small, sizeof(small));
    setsockopt(s->accepted, SOL_SOCKET, SO_SNDBUF, (const char *)&small, sizeof(small));
    setsockopt(s->client, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof(on));
    setsockopt(s->accepted, IPPROTO_TCP, TCP_NODELAY, (const char *)&on, sizeof(on));
    set_timeouts(s->accepted, IO_MS);
    if (!selftest_net_feedback_validation(s->transfer, &s->peer)) return 0;

    receiver->app = s->app;
    receiver->socket = s->accepted;
    memcpy(receiver->transfer_id, s->transfer->transfer_id, 16);
    *thread = (HANDLE)_beginthreadex(NULL, 0, selftest_net_fake_receiver_thread, receiver, 0, NULL);
    // The handle is already stored through the caller's pointer, so the returns below still leave
    // the caller able to join.
    if (*thread == NULL) return 0;
    if (!channel_handshake(s->app, s->client, SESSION_ROLE_INITIATOR, 2, &s->channel)) return 0;
    set_timeouts(s->client, IO_MS);

    uint64_t acknowledged = 0, sent = 0;
    char json[MESSAGE], tail[128];
    for (int n = 0; n < CHUNKS; ++n) {
        uint8_t id[16];
        uint8_t *bytes = NULL;
        uint32_t length = 0;
        // The offset follows from the chunk number: chunk 0 starts at 0 and the last, number 127,
        // at 520192.
        snprintf(tail, sizeof(tail), ",\"index\":0,\"offset\":\"%" PRIu64 "\",\"length\":4096",
                 ((uint64_t)CHUNK * (uint64_t)n));
        int ok = uuid_generate_v4(s->app, id) &&
                 transfer_build_message(json, MESSAGE, "FILE_CHUNK", s->app, id, s->transfer->transfer_id, tail) &&
                 wire_encode_frame(json, s->payload, CHUNK, &bytes, &length) &&
                 channel_send_frame_bytes(s->client, &s->channel, bytes, length);
        free(bytes);
        if (!ok) return 0;
        // Raised before draining, because the receiver may already have acknowledged this chunk.
        // With the old value that acknowledgement would exceed the bytes sent and be refused.
        sent += CHUNK;
        if (!transfer_drain_feedback(s->transfer, &s->peer, s->client, &s->channel, sent, &acknowledged)) return 0;
    }
    uint8_t id[16];
    snprintf(tail, sizeof(tail), ",\"status\":\"sender_done\",\"acknowledged_bytes\":\"%" PRIu64 "\"",
             (uint64_t)STREAM_TOTAL);
    if (!uuid_generate_v4(s->app, id) ||
        !transfer_build_message(json, MESSAGE, "TRANSFER_COMPLETE", s->app, id, s->transfer->transfer_id, tail) ||
        !channel_send_frame(s->client, &s->channel, json, NULL, 0))
        return 0;
    int committed = 0;
    // Progress messages still under way may arrive ahead of the commit, so frames are checked
    // until one sets committed. The receive timeout ends the wait if none comes.
    while (!committed) {
        WireFrame frame;
        memset(&frame, 0, sizeof(frame));
        if (!wire_receive_frame(s->client, &s->channel, &frame)) return 0;
        int ok = transfer_check_receiver_feedback(s->transfer, &s->peer, &frame, sent, 1, &acknowledged, &committed);
        wire_free_frame(&frame);
        if (!ok) return 0;
    }
    return acknowledged == STREAM_TOTAL;
}

} // namespace

int selftest_net_transfer_stream(void)
{
    Stream *s = (Stream *)calloc(1, sizeof(Stream));
    if (s == NULL) return 0;
    // calloc leaves 0, which is not INVALID_SOCKET, so without this the shutdown and close steps
    // would act on sockets that were never opened.
    s->listener = s->client = s->accepted = INVALID_SOCKET;
    s->app = (AppState *)calloc(1, sizeof(AppState));
    ReceiverContext receiver;
    memset(&receiver, 0, sizeof(receiver));
    HANDLE thread = NULL;
    int ok = s->app != NULL && stream_fixture(s) && stream_run(s, &receiver, &thread);
    // Wakes a thread blocked in a socket call; the unlimited wait below relies on this and on the
    // socket timeouts.
    if (s->client != INVALID_SOCKET) shutdown(s->client, SD_BOTH);
    if (s->accepted != INVALID_SOCKET) shutdown(s->accepted, SD_BOTH);
    if (thread != NULL) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    } else {
        ok = 0;
    }
    // Read after the join, when the thread can no longer write it.
    ok = ok && receiver.result == 1;
    channel_destroy(&s->channel);
    selftest_close_socket(&s->client);
    selftest_close_socket(&s->accepted);
    selftest_close_socket(&s->listener);
    free(s->transfer);
    free(s->payload);
    if (s->app != NULL) {
        AppState *app = s->app;
        if (app->secure_context != NULL) {
            // The wipe needs the context, so it comes before the destroy. The SecureZeroMemory
            // that follows also covers a run in which no context was created.
            secure_wipe(app->secure_context, &app->identity_keys, sizeof(app->identity_keys));
            secure_context_destroy(app->secure_context);
        }
        SecureZeroMemory(&app->identity_keys, sizeof(app->identity_keys));
        if (app->lock_ready) DeleteCriticalSection(&app->lock);
        free(app);
    }
    // Balances the WSAStartup of the fixture and has to follow the last socket call.
    if (s->wsa_ready) WSACleanup();
    free(s);
    return ok;
}

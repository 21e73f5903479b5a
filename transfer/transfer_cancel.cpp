// Early ends of a transfer: a cancel from either side, the end of the control session that
// carried an offer, and the reset of a peer.
#include <winsock2.h>
#include <windows.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "net/control_session.h"
#include "net/wire_frame.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "transfer/incoming_transfer.h"


namespace {

bool is_final(LONG state) { return state >= 3 && state <= 6; }

bool session_alive(ControlSession *s) { return s != NULL && InterlockedCompareExchange(&s->alive, 0, 0) != 0; }

// Sets 6 unless the state is already final; 1 when it did.
bool cancel_state(volatile LONG *state)
{
    for (;;) {
        LONG now = InterlockedCompareExchange(state, 0, 0);
        if (is_final(now)) return false;
        if (InterlockedCompareExchange(state, 6, now) == now) return true;
    }
}

// A cancel shuts its data connection before its CANCEL goes out, so this side may have failed
// on the closed connection first. The peer did cancel: the failed transfer becomes cancelled,
// and a held batch is not offered again. Failures are set and reported under the lock.
void cancel_after_failure(AppState *app, const uint8_t transfer_id[16])
{
    history_lock(app);
    OutgoingTransfer *out = app->outgoing_transfer;
    IncomingTransfer *in = app->incoming_transfer;
    if (out != NULL && memcmp(out->transfer_id, transfer_id, 16) == 0) {
        if (InterlockedCompareExchange(&out->state, 6, 4) == 4) transfer_outgoing_update(out, 6, 0);
    } else if (in != NULL && memcmp(in->transfer_id, transfer_id, 16) == 0) {
        if (InterlockedCompareExchange(&in->state, INCOMING_CANCELLED, INCOMING_FAILED) == INCOMING_FAILED)
            transfer_incoming_update(in, INCOMING_CANCELLED, 0, NULL);
    }
    history_unlock(app);
}

}  // namespace

int transfer_abort_by_id(AppState *app, const uint8_t transfer_id[16])
{
    if (app == NULL || transfer_id == NULL) return 0;
    SOCKET socket = INVALID_SOCKET;
    wchar_t staging[1024];
    staging[0] = 0;
    int which = 0;   // 1 outgoing, 2 incoming
    history_lock(app);
    OutgoingTransfer *out = app->outgoing_transfer;
    if (out != NULL && memcmp(out->transfer_id, transfer_id, 16) == 0 && cancel_state(&out->state)) {
        socket = out->data_socket;
        which = 1;
    }
    IncomingTransfer *in = app->incoming_transfer;
    if (which == 0 && in != NULL && memcmp(in->transfer_id, transfer_id, 16) == 0 && cancel_state(&in->state)) {
        socket = in->data_socket;
        which = 2;
        // without a receiver thread nobody else deletes the staging folder
        if (InterlockedCompareExchange(&in->receiver_busy, 0, 0) == 0 && in->staging[0]) {
            wcscpy(staging, in->staging);
            in->staging[0] = 0;
        }
    }
    if (which != 0 && socket != INVALID_SOCKET && socket != 0) shutdown(socket, SD_BOTH);
    // Reported before the lock is left: a final record is replaceable, and an offer or batch
    // taking its place would free it under a report made after the lock.
    if (which != 0 && transfer_incoming_calls()->cancel_marked != NULL)
        transfer_incoming_calls()->cancel_marked(app, transfer_id);
    if (which == 1) transfer_outgoing_update(out, 6, 0);
    if (which == 2) transfer_incoming_update(in, INCOMING_CANCELLED, 0, NULL);
    history_unlock(app);
    if (which == 0) return 0;
    if (staging[0]) path_delete_tree(staging);
    return 1;
}

int transfer_cancel(AppState *app, const uint8_t id[16])
{
    if (app == NULL || id == NULL) return 0;
    uint8_t transfer_id[16];
    int found = 0, slot = -1;
    history_lock(app);
    OutgoingTransfer *out = app->outgoing_transfer;
    if (out != NULL && (memcmp(out->transfer_id, id, 16) == 0 || memcmp(out->record_id, id, 16) == 0)) {
        memcpy(transfer_id, out->transfer_id, 16);
        slot = out->peer_slot;
        found = 1;
    }
    IncomingTransfer *in = app->incoming_transfer;
    if (!found && in != NULL && (memcmp(in->transfer_id, id, 16) == 0 || memcmp(in->record_id, id, 16) == 0)) {
        memcpy(transfer_id, in->transfer_id, 16);
        slot = in->peer_slot;
        found = 1;
    }
    // held by reference: the session stays readable until the CANCEL is out
    ControlSession *session = found ? session_borrow_current(app, slot) : NULL;
    history_unlock(app);
    if (!found) return 0;
    if (!transfer_abort_by_id(app, transfer_id)) {
        session_release(session);
        return 0;
    }
    uint8_t message_id[16];
    char tail[64], json[TRANSFER_SHORT_TEXT_MAX];
    if (session_alive(session) && uuid_generate_v4(app, message_id) && transfer_tail_cancel(tail, sizeof(tail)) &&
        transfer_build_message(json, sizeof(json), "CANCEL", app, message_id, transfer_id, tail))
        transfer_incoming_calls()->send_json(session, json);   // its result does not matter
    session_release(session);
    return 1;
}

void transfer_handle_cancel(ControlSession *session, const WireFrame *frame)
{
    if (session == NULL || frame == NULL || frame->payload_length != 0) return;
    uint8_t transfer_id[16];
    if (!transfer_validate_control_message(session, frame, "CANCEL", transfer_id) || !transfer_read_cancel(frame->json))
        return;
    AppState *app = session->app;
    // only the peer of a transfer may end it
    int ours = 0;
    history_lock(app);
    OutgoingTransfer *out = app->outgoing_transfer;
    if (out != NULL && memcmp(out->transfer_id, transfer_id, 16) == 0)
        ours = out->peer_slot == session->peer_slot;
    else
    {
        IncomingTransfer *in = app->incoming_transfer;
        ours = in != NULL && memcmp(in->transfer_id, transfer_id, 16) == 0 && in->peer_slot == session->peer_slot;
    }
    history_unlock(app);
    if (ours && !transfer_abort_by_id(app, transfer_id)) cancel_after_failure(app, transfer_id);
}

void transfer_fail_for_session(ControlSession *session)
{
    if (session == NULL) return;
    AppState *app = session->app;
    char id[65];
    hex_encode_lower(session->channel.handshake_hash, 32, id);
    history_lock(app);
    IncomingTransfer *in = app->incoming_transfer;
    if (in != NULL && in->peer_slot == session->peer_slot && strcmp(in->control_session_id, id) == 0) {
        // a manifest still arriving can never complete once its session is gone
        if (InterlockedCompareExchange(&in->state, INCOMING_FAILED, INCOMING_OFFERED) == INCOMING_OFFERED ||
            InterlockedCompareExchange(&in->state, INCOMING_FAILED, INCOMING_RECEIVING_MANIFEST) ==
                INCOMING_RECEIVING_MANIFEST)
            transfer_incoming_update(in, INCOMING_FAILED, 0, NULL);
    }
    OutgoingTransfer *out = app->outgoing_transfer;
    if (out != NULL && out->peer_slot == session->peer_slot && strcmp(out->control_session_id, id) == 0 &&
        InterlockedCompareExchange(&out->state, 4, 1) == 1)
        transfer_outgoing_update(out, 4, 0);
    history_unlock(app);
}

void session_reset_peer(AppState *app, int slot)
{
    if (app == NULL || slot < 0 || slot >= APP_PEER_SLOTS) return;
    history_lock(app);
    uint8_t ids[2][16];
    int count = 0;
    if (app->outgoing_transfer != NULL && app->outgoing_transfer->peer_slot == slot)
        memcpy(ids[count++], app->outgoing_transfer->transfer_id, 16);
    if (app->incoming_transfer != NULL && app->incoming_transfer->peer_slot == slot)
        memcpy(ids[count++], app->incoming_transfer->transfer_id, 16);
    for (int i = 0; i < count; ++i) transfer_abort_by_id(app, ids[i]);
    // a connector under way works for the old endpoint generation and gives up; none works for
    // the new one, so the next start must find 0 (raising it would bar every later start)
    InterlockedIncrement((volatile LONG *)&app->peers[slot].endpoint_generation);
    InterlockedExchange((volatile LONG *)&app->peers[slot].connector_generation, 0);
    for (ControlSession *s = app->sessions; s != NULL; s = s->next) {
        if (s->peer_slot != slot) continue;
        InterlockedExchange(&s->alive, 0);
        if (s->socket != INVALID_SOCKET) shutdown(s->socket, SD_BOTH);
    }
    app->peers[slot].current_session = NULL;
    history_unlock(app);
}

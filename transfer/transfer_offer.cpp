// The offer thread (offer mode): revalidation, TRANSFER_OFFER and the whole manifest under the
// session's send lock; and the handler of the receiver's TRANSFER_RESPONSE.
#include <stdio.h>
#include <string.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "app/json_escape.h"
#include "app/text_convert.h"
#include "net/control_session.h"
#include "net/wire_json.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "transfer/transfer.h"
#include "app/data_path_profile.h"

namespace {

int make_display_name(OutgoingTransfer *t, char out[TRANSFER_CONTROL_TEXT_MAX])
{
    char name[TRANSFER_DATA_TEXT_MAX];
    if (t->top_count != 1) {
        snprintf(name, sizeof(name), "%u items", (unsigned)t->top_count);
    } else if (!text_wide_to_utf8(path_last_component(t->top_paths[0]), name, sizeof(name))) {
        return 0;
    }
    return json_escape_string(name, out, TRANSFER_CONTROL_TEXT_MAX);
}

// Sends every MANIFEST_ENTRY and MANIFEST_END; the send lock is held. The frames are sealed into
// one batch and leave in a few send calls, with ids drawn 64 at a time (each draw and each send is
// a request to Wine's server, which cost a 3,000-entry manifest seconds). After a failure what the
// batch holds still goes out, so the peer sees the frames it would have seen one by one.
int send_manifest(OutgoingTransfer *t, ControlSession *session)
{
    ChannelSendBatch batch;
    if (!channel_batch_init(&batch)) return 0;
    UuidPool ids;
    uuid_pool_init(&ids);
    TransferHash digest;
    transfer_hash_begin(&digest);
    char tail[TRANSFER_CONTROL_TEXT_MAX], json[TRANSFER_CONTROL_TEXT_MAX], modified[25], hex[65];
    uint8_t id[16];
    int ok = 1;
    for (uint32_t i = 0; i < t->entry_count && ok; ++i) {
        ok = transfer_state(t) != TRANSFER_CANCELLED && uuid_pool_next(t->app, &ids, id) &&
             time_format_iso8601(t->entries[i].last_write, modified) &&
             transfer_tail_manifest_entry(tail, sizeof(tail), i, &t->entries[i], modified) &&
             transfer_build_message(json, sizeof(json), "MANIFEST_ENTRY", t->app, id, t->transfer_id, tail);
        if (ok) {
            transfer_hash_add(&digest, json, strlen(json));
            ok = session_batch_frame(session, &batch, json);
        }
    }
    if (!ok) {
        session_batch_flush(session, &batch);
        transfer_hash_wipe(&digest);
    } else {
        transfer_hash_end(&digest, hex);
        ok = uuid_pool_next(t->app, &ids, id) && transfer_tail_manifest_end(tail, sizeof(tail), t->entry_count, hex) &&
             transfer_build_message(json, sizeof(json), "MANIFEST_END", t->app, id, t->transfer_id, tail) &&
             session_batch_frame(session, &batch, json);
        // the entries go out even when MANIFEST_END could not be made, as they did one by one
        int flushed = session_batch_flush(session, &batch);
        ok = ok && flushed;
    }
    uuid_pool_release(&ids);
    channel_batch_release(&batch);
    return ok;
}

void offer(OutgoingTransfer *t)
{
    AppState *app = t->app;
    ControlSession *session = NULL;
    QV_PROF_BEGIN(revalidating);
    int ok = t->entry_count > 0 && (!t->from_outbox || transfer_clone_outgoing(t));
    QV_PROF_END(PROF_REVALIDATE, revalidating, t->total_bytes);
    if (ok) {
        history_lock(app);
        session = session_borrow_current(app, t->peer_slot);
        if (session != NULL) hex_encode_lower(session->channel.handshake_hash, 32, t->control_session_id);
        history_unlock(app);
        ok = session != NULL;
    }
    ok = ok && (!t->from_outbox || memcmp(session->channel.remote_static, t->recipient_key, 32) == 0);
    char display[TRANSFER_CONTROL_TEXT_MAX], json[TRANSFER_CONTROL_TEXT_MAX];
    ok = ok && make_display_name(t, display) &&
         transfer_format_offer(json, sizeof(json), t->offer_id, app->identity_keys.device_id, t->transfer_id, display,
                               t->entry_count, t->top_count, t->total_bytes);
    if (ok) {
        EnterCriticalSection(&session->send_lock);
        history_lock(app);
        int sent = 0;
        if (transfer_state(t) != TRANSFER_CANCELLED && transfer_outgoing_update(t, TRANSFER_OFFERED, 0)) {
            InterlockedCompareExchange(&t->state, TRANSFER_OFFERED, TRANSFER_PREPARING);
            sent = transfer_state(t) == TRANSFER_OFFERED && session_send_frame(session, json, NULL, 0);
        }
        history_unlock(app);
        ok = sent && send_manifest(t, session);
        LeaveCriticalSection(&session->send_lock);
    }
    if (session != NULL) session_release(session);
    if (ok) return;
    transfer_fail_and_report(t);
}

}  // namespace

DWORD WINAPI transfer_offer_thread(LPVOID parameter)
{
    OutgoingTransfer *t = (OutgoingTransfer *)parameter;
    if (t->prepare_for_outbox) {
        transfer_prepare_for_outbox(t);
    } else {
        offer(t);
    }
    return 0;
}

void transfer_handle_response(ControlSession *session, const WireFrame *frame)
{
    if (session == NULL || frame == NULL) return;
    TransferResponseInfo info;
    if (!transfer_read_response(frame->json, &info)) return;
    AppState *app = session->app;
    history_lock(app);
    OutgoingTransfer *t = app->outgoing_transfer;
    if (t == NULL || t->peer_slot != session->peer_slot || memcmp(t->transfer_id, info.transfer_id, 16) != 0 ||
        memcmp(t->offer_id, info.correlation_id, 16) != 0 || transfer_state(t) != TRANSFER_OFFERED) {
        history_unlock(app);
        return;
    }
    if (strcmp(info.decision, "accept") != 0) {
        // a retried offer of a batch the receiver already committed was delivered, not refused
        char reason[32];
        int delivered = wire_json_get_string(frame->json, "reason", reason, sizeof(reason)) &&
                        strcmp(reason, "already_received") == 0;
        LONG final_state = delivered ? TRANSFER_COMPLETE : TRANSFER_REJECTED;
        int changed = InterlockedCompareExchange(&t->state, final_state, TRANSFER_OFFERED) == TRANSFER_OFFERED;
        history_unlock(app);
        if (changed) transfer_outgoing_update(t, final_state, delivered ? t->total_bytes : 0);
        return;
    }
    if (!transfer_is_hex64(info.token)) {
        history_unlock(app);
        return;
    }
    memcpy(t->transfer_token, info.token, 65);
    if (InterlockedCompareExchange(&t->state, TRANSFER_SENDING, TRANSFER_OFFERED) != TRANSFER_OFFERED) {
        history_unlock(app);
        return;
    }
    if (t->thread != NULL) {
        CloseHandle(t->thread);
        t->thread = NULL;
    }
    history_unlock(app);
    int started = 0;
    if (transfer_outgoing_update(t, TRANSFER_SENDING, 0)) {
        history_lock(app);
        t->thread = CreateThread(NULL, 0, transfer_sender_thread, t, 0, NULL);
        started = t->thread != NULL;
        history_unlock(app);
    }
    if (!started) transfer_fail_and_report(t);
}

// Until the sending side's module is in this build: the message helpers both sides share,
// with the same names and rules. Compiled only while "transfer/transfer.h" is absent.
#if !__has_include("transfer/transfer.h")
#include <winsock2.h>
#include <windows.h>
#include <string.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "app/uuid_random.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/secure_channel.h"
#include "secure/secure_compare.h"
#include "transfer/incoming_transfer.h"
#include "ui/window_messages.h"

// Builds and checks the messages that need the application record or a peer: a sender is accepted
// only if its id equals the one the directory gives for that peer. The data connection's HELLO
// exchange also compares the process nonce and the pinned key, and state changes reach the main
// window as posted messages.
int transfer_build_message(char *out, size_t capacity, const char *type, AppState *app, const uint8_t message_id[16],
                           const uint8_t transfer_id[16], const char *tail)
{
    if (app == NULL) return 0;
    return transfer_format_message(out, capacity, type, message_id, app->identity_keys.device_id, transfer_id, tail);
}

int transfer_validate_control_message(ControlSession *session, const WireFrame *frame, const char *expected_type,
                                      uint8_t out_transfer_id[16])
{
    if (session == NULL || frame == NULL) return 0;
    int slot = session->peer_slot;
    if (slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    uint8_t sender[16], transfer[16], route[16];
    if (!transfer_read_common(frame->json, expected_type, sender, transfer)) return 0;
    directory_route_device_id(session->app, slot, route);
    if (memcmp(sender, route, 16) != 0) return 0;
    // Written only after the sender matched, so on 0 the caller's buffer is untouched; null means
    // the id is not wanted.
    if (out_transfer_id) memcpy(out_transfer_id, transfer, 16);
    return 1;
}

// Unlike the control check, this one also ties the message to one transfer, so
// expected_transfer_id must point to 16 bytes.
int transfer_validate_data_message(AppState *app, const PeerRecord *peer, const WireFrame *frame,
                                   const char *expected_type, const uint8_t expected_transfer_id[16])
{
    if (app == NULL || peer == NULL || frame == NULL) return 0;
    uint8_t sender[16], transfer[16], route[16];
    if (!transfer_read_common(frame->json, expected_type, sender, transfer)) return 0;
    directory_route_id_of(app, peer, route);
    return memcmp(sender, route, 16) == 0 && memcmp(transfer, expected_transfer_id, 16) == 0 ? 1 : 0;
}

int transfer_data_hello_exchange(AppState *app, SOCKET socket, SecureChannel *channel, const PeerRecord *peer)
{
    if (app == NULL || channel == NULL || peer == NULL) return 0;
    uint8_t id[16];
    char hello[TRANSFER_SHORT_TEXT_MAX];
    if (!uuid_generate_v4(app, id) ||
        !transfer_format_data_hello(hello, sizeof(hello), id, app->identity_keys.device_id, app->process_nonce_hex) ||
        !channel_send_frame(socket, channel, hello, NULL, 0))
        return 0;
    WireFrame frame;
    memset(&frame, 0, sizeof(frame));
    if (!wire_receive_frame(socket, channel, &frame)) return 0;
    TransferDataHelloInfo info;
    uint8_t route[16], nonce[32];
    directory_route_id_of(app, peer, route);
    // All must hold: the device id, the nonce stored for this peer and a channel key equal to the
    // pinned one. A pinned key of only zeros is refused even when the channel's key matches it.
    int ok = transfer_read_data_hello(frame.json, &info) && memcmp(info.device_id, route, 16) == 0 &&
             hex_decode_lower(peer->process_nonce, nonce, 32) && memcmp(info.process_nonce, nonce, 32) == 0 &&
             peer->key_known && secure_equal(channel->remote_static, peer->pinned_key, 32) &&
             !secure_is_zero(peer->pinned_key, 32);
    // Needed after a failed check too, which is why the result is kept in ok instead of returned
    // at once.
    wire_free_frame(&frame);
    return ok;
}

void transfer_notify_ui(AppState *app, LONG state, int slot)
{
    if (app == NULL || app->main_window == NULL) return;
    if (state == 2) {
        // While progress_posted is 1, further reports post nothing: ten in that time put one
        // message in the queue. A failed post sets the flag back to 0, or it would block later
        // reports.
        if (InterlockedCompareExchange(&app->progress_posted, 1, 0) == 0 &&
            !PostMessageW(app->main_window, WM_APP_TRANSFER_PROGRESS, 0, 0))
            InterlockedExchange(&app->progress_posted, 0);
        return;
    }
    PostMessageW(app->main_window, WM_APP_NETWORK_EVENT, 4, (LPARAM)slot);
}
#endif

// Transfer messages bound to the application record and to a connection.
#include <string.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/secure_channel.h"
#include "secure/secure_compare.h"
#include "secure/uuid_random.h"
#include "transfer/transfer.h"

// The sender id comes from the application's own identity keys and not from the caller, so a
// message built here carries this device as its sender. Returns 0 without an app, otherwise the
// result of transfer_format_message.
int transfer_build_message(char *out, size_t capacity, const char *type, AppState *app, const uint8_t message_id[16],
                           const uint8_t transfer_id[16], const char *tail)
{
    if (app == NULL) return 0;
    return transfer_format_message(out, capacity, type, message_id, app->identity_keys.device_id, transfer_id, tail);
}

// Ties a control message to the session it came in on: the sender id in the JSON must equal the id
// the directory gives for the session's peer slot. out_transfer_id may be null and is written only
// once every check has passed.
int transfer_validate_control_message(ControlSession *session, const WireFrame *frame, const char *expected_type,
                                      uint8_t out_transfer_id[16])
{
    if (session == NULL || frame == NULL) return 0;
    int slot = session->peer_slot;
    // The slot selects the peer in the directory lookup below, so a value outside 0 to
    // APP_PEER_SLOTS - 1 ends here.
    if (slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    uint8_t sender[16], transfer[16], route[16];
    if (!transfer_read_common(frame->json, expected_type, sender, transfer)) return 0;
    directory_route_device_id(session->app, slot, route);
    if (memcmp(sender, route, 16) != 0) return 0;
    if (out_transfer_id) memcpy(out_transfer_id, transfer, 16);
    return 1;
}

// Unlike the control variant, this also requires the expected transfer id, so a well-formed
// message from the same peer about another transfer gives 0.
int transfer_validate_data_message(AppState *app, const PeerRecord *peer, const WireFrame *frame,
                                   const char *expected_type, const uint8_t expected_transfer_id[16])
{
    if (app == NULL || peer == NULL || frame == NULL) return 0;
    uint8_t sender[16], transfer[16], route[16];
    if (!transfer_read_common(frame->json, expected_type, sender, transfer)) return 0;
    directory_route_id_of(app, peer, route);
    return memcmp(sender, route, 16) == 0 && memcmp(transfer, expected_transfer_id, 16) == 0 ? 1 : 0;
}

int transfer_send_file_marker(OutgoingTransfer *transfer, SOCKET socket, SecureChannel *channel, const char *type,
                              uint32_t index)
{
    // With 3 entries the indexes 0 to 2 pass and 3 is refused before entries is read.
    if (transfer == NULL || index >= transfer->entry_count) return 0;
    char tail[TRANSFER_DATA_TEXT_MAX], json[TRANSFER_DATA_TEXT_MAX];
    uint8_t id[16];
    if (!transfer_tail_file_marker(tail, sizeof(tail), index, &transfer->entries[index]) ||
        !uuid_generate_v4(transfer->app, id) ||
        !transfer_build_message(json, sizeof(json), type, transfer->app, id, transfer->transfer_id, tail))
        return 0;
    return channel_send_frame(socket, channel, json, NULL, 0);
}

// Gathers what this side knows of the transfer into one check record, then leaves the verdict and
// both outputs to transfer_check_feedback.
int transfer_check_receiver_feedback(OutgoingTransfer *transfer, const PeerRecord *peer, const WireFrame *frame,
                                     uint64_t bytes_sent, int completion_allowed, uint64_t *acknowledged,
                                     int *committed)
{
    if (transfer == NULL || peer == NULL || frame == NULL) return 0;
    TransferFeedbackCheck check;
    memset(&check, 0, sizeof(check));
    directory_route_id_of(transfer->app, peer, check.peer_route_id);
    memcpy(check.transfer_id, transfer->transfer_id, 16);
    check.total_bytes = transfer->total_bytes;
    check.bytes_sent = bytes_sent;
    check.completion_allowed = completion_allowed;
    return transfer_check_feedback(&check, frame->json, frame->payload_length, acknowledged, committed);
}

// Sends this side's hello before reading the peer's, so two ends that both run this do not wait
// for each other. Returns 1 only when the device id, the process nonce and the channel key all
// match the peer record.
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
    // The order of the tests matters: info is read only after parsing succeeded, and nonce only
    // after its hex was decoded.
    int ok = transfer_read_data_hello(frame.json, &info) && memcmp(info.device_id, route, 16) == 0 &&
             hex_decode_lower(peer->process_nonce, nonce, 32) && memcmp(info.process_nonce, nonce, 32) == 0 &&
             // the key that was pinned for this peer, not what its announcements claim
             peer->key_known && secure_equal(channel->remote_static, peer->pinned_key, 32) &&
             !secure_is_zero(peer->pinned_key, 32);
    wire_free_frame(&frame);
    return ok;
}

// "--interop-server FOLDER": the XP side of a scripted session with another edition (or with
// "--interop-client"), through exchange files and loopback UDP and TCP.
#include <winsock2.h>
#include <windows.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/clock.h"
#include "app/hex_uuid.h"
#include "net/announce.h"
#include "net/app_messages.h"
#include "net/wire_json.h"
#include "secure/trust_store.h"
#include "secure/uuid_random.h"
#include "selftest/interop_peer.h"
#include "selftest/interop_server.h"
#include "selftest/selftest.h"

namespace {

// The client checks this peer's HELLO for the same device id and for 64 'd' characters, the hex
// form of 0xDD bytes.
const InteropIdentity k_server = {k_interop_server_id, 0x52, 0xDD, L"XP interop peer"};

// Mismatched fingerprints, kept for the report.
struct FingerprintMismatch {
    // Stays 0 until a comparison fails, and write_report prints the two texts only when it is 1.
    int kept;
    char expected[65];
    char actual[65];
};

// Compares the key proved in the handshake with the fingerprint from modern.info. expected must
// point to a full 65-byte buffer, since a mismatch copies all of it.
int presented_key_matches(const SecureChannel *channel, const char *expected, FingerprintMismatch *mismatch)
{
    char actual[65];
    if (!interop_fingerprint_hex(channel->remote_static, actual)) return 0;
    if (strcmp(actual, expected) == 0) return 1;
    mismatch->kept = 1;
    memcpy(mismatch->expected, expected, 65);
    memcpy(mismatch->actual, actual, 65);
    return 0;
}

// Handles one accepted connection as the counterpart of client_chat_exchange. *stage moves from
// 101 to 110 before each step and goes back to 0 on success. All exits pass through done, which
// releases the frame, text, channel and socket.
int server_chat_exchange(AppState *app, SOCKET listener, const char *expected_fingerprint, const char *text,
                         uint32_t expected_trust, int mark_verified, int *stage, FingerprintMismatch *mismatch)
{
    SOCKET s = INVALID_SOCKET;
    SecureChannel channel;
    memset(&channel, 0, sizeof(channel));
    WireFrame frame;
    memset(&frame, 0, sizeof(frame));
    uint8_t peer_id[16], wire_id[16], message_id[16], ack_id[16];
    char got_id[40], got_message[40], sender[40], ack[512];
    char *got_text = NULL;
    uint32_t observed = 0;
    TrustPeer entry;
    int ok = 0;

    *stage = 101;
    s = interop_accept(listener);
    if (s == INVALID_SOCKET) goto done;
    interop_set_timeouts(s, INTEROP_SOCKET_TIMEOUT_MS);
    *stage = 102;
    if (!channel_handshake(app, s, 2, 1, &channel)) goto done;
    *stage = 103;
    if (!presented_key_matches(&channel, expected_fingerprint, mismatch)) goto done;
    *stage = 104;
    // The client's HELLO is read and checked before this side answers, so a peer with the wrong id
    // or nonce gets no HELLO back.
    if (!interop_receive_plain(s, &channel, "HELLO", &frame)) goto done;
    if (!interop_check_hello(&frame, k_interop_client_id, 'c')) goto done;
    uuid_parse_text(k_interop_client_id, peer_id);
    wire_free_frame(&frame);
    *stage = 105;
    if (!interop_send_hello(app, s, &channel)) goto done;
    *stage = 106;
    // On the first connection the client must be new to the store. On the second it must come back
    // as verified, so the two calls in interop_server_main cannot be swapped.
    if (trust_store_observe(app->trust_store, peer_id, channel.remote_static, clock_unix_ms(), &observed, &entry,
                            NULL) != SECURE_OK ||
        observed != expected_trust)
        goto done;
    *stage = 107;
    // Marking happens before the chat is read, so the trust state is already in place when the
    // client reconnects.
    if (mark_verified && trust_store_mark_verified(app->trust_store, peer_id, channel.remote_static, clock_unix_ms(),
                                                   &entry, NULL) != SECURE_OK)
        goto done;
    *stage = 108;
    if (!interop_receive_plain(s, &channel, "CHAT", &frame)) goto done;
    // The text goes on the heap because it may take INTEROP_TEXT_CAPACITY (16384) bytes; the short
    // fields use the stack.
    got_text = (char *)malloc(INTEROP_TEXT_CAPACITY);
    if (got_text == NULL || !wire_json_get_string(frame.json, "sender", sender, sizeof(sender)) ||
        strcmp(sender, k_interop_client_id) != 0 || !wire_json_get_string(frame.json, "id", got_id, sizeof(got_id)) ||
        !wire_json_get_string(frame.json, "message_id", got_message, sizeof(got_message)) ||
        !wire_json_get_string(frame.json, "text", got_text, INTEROP_TEXT_CAPACITY) || strcmp(got_text, text) != 0 ||
        !uuid_parse_text(got_id, wire_id) || !uuid_parse_text(got_message, message_id))
        goto done;
    // The fields needed for the answer are already in local buffers. The frame must be released
    // before interop_receive_plain clears it for the PONG.
    wire_free_frame(&frame);
    *stage = 109;
    // The acknowledgement gets a fresh id of its own and carries the two ids taken from the chat,
    // which the client compares with those it sent.
    if (!uuid_generate_v4(app, ack_id) || !chat_build_ack(app, ack_id, wire_id, message_id, ack, sizeof(ack)) ||
        !interop_send_frame(s, &channel, ack))
        goto done;
    *stage = 110;
    if (!interop_receive_plain(s, &channel, "PONG", &frame)) goto done;
    *stage = 0;
    ok = 1;
done:
    wire_free_frame(&frame);
    free(got_text);
    channel_destroy(&channel);
    interop_close(&s);
    return ok;
}

// Writes up to three parts: the stage and socket error, then the fingerprints if they differed,
// then the transfer position if stage_code is not 0. If the file cannot be opened, the run still
// ends with its failure code.
void write_report(const wchar_t *folder, int stage, int wsa, const FingerprintMismatch *mismatch,
                  const InteropTransferReport *transfer)
{
    FILE *f = interop_open_report(folder, L"server-error.txt");
    if (f == NULL) return;
    fprintf(f, "XP interop failure stage=%d wsa=%d\n", stage, wsa);
    if (mismatch->kept) fprintf(f, "expected=%s\nactual=%s\n", mismatch->expected, mismatch->actual);
    if (transfer->stage_code != 0)
        fprintf(f, "transfer_stage=%ld state=%ld index=%" PRIu32 " offset=%" PRIu64 " expected=%" PRIu64 "\n",
                transfer->stage_code,
                transfer->state, transfer->index, transfer->offset, transfer->expected);
    fclose(f);
}

// Checks the sender's id and fingerprint but not its TCP port; the fingerprint must equal the one
// in modern.info.
int parse_client_announce(const char *datagram, int length, const InteropInfo *modern)
{
    AnnounceInfo info;
    uint8_t client[16];
    return length > 0 && discovery_parse_announce(datagram, (size_t)length, &info) &&
           uuid_parse_text(k_interop_client_id, client) && memcmp(info.device_id, client, 16) == 0 &&
           strcmp(info.key_fingerprint, modern->fingerprint) == 0;
}

}  // namespace

// Exits with 0 on success and 20 on failure. Small stage numbers mark the setup here, while the
// chats store their own numbers through &stage, so one value in the report locates the failure.
int interop_server_main(const wchar_t *folder)
{
    if (folder == NULL || folder[0] == 0) return 20;
    AppState *app = interop_app_alloc();
    if (app == NULL) return 20;
    int stage = 1, wsa = 0, winsock = 0, ok = 0;
    SOCKET tcp = INVALID_SOCKET, udp = INVALID_SOCKET;
    uint16_t tcp_port = 0, udp_port = 0;
    InteropInfo modern;
    FingerprintMismatch mismatch;
    InteropTransferReport transfer;
    // Both records are zeroed before the first goto, because a failure at any stage passes them to
    // write_report.
    memset(&mismatch, 0, sizeof(mismatch));
    memset(&transfer, 0, sizeof(transfer));
    char *datagram = (char *)malloc(8193);
    int length = 0;
    WSADATA data;
    if (datagram == NULL || WSAStartup(MAKEWORD(2, 2), &data) != 0) goto done;
    winsock = 1;
    stage = 2;
    // The trust store opens in the exchange folder itself. The client uses a subfolder, so the two
    // stores stay apart when both peers share the folder.
    if (!interop_app_setup(app, &k_server, folder)) goto done;
    stage = 3;
    tcp = interop_bound_socket(SOCK_STREAM, &tcp_port);
    udp = interop_bound_socket(SOCK_DGRAM, &udp_port);
    // Listening starts before xp.info gives out the port, so a client that connects early waits in
    // the queue instead of being refused.
    if (tcp == INVALID_SOCKET || udp == INVALID_SOCKET || listen(tcp, 4) != 0) goto done;
    interop_set_timeouts(tcp, INTEROP_SOCKET_TIMEOUT_MS);
    interop_set_timeouts(udp, INTEROP_SOCKET_TIMEOUT_MS);
    app->listen_port = tcp_port;
    stage = 4;
    if (!interop_write_info(folder, L"xp.info", tcp_port, udp_port, app->fingerprint_hex) ||
        !interop_await_info(folder, L"modern.info", &modern))
        goto done;
    stage = 5;
    length = recvfrom(udp, datagram, 8192, 0, NULL, NULL);
    if (length <= 0) goto done;
    datagram[length] = 0;
    if (!parse_client_announce(datagram, length, &modern)) goto done;
    stage = 6;
    // The answer goes to the port from modern.info, not to the address the datagram came from.
    if (!interop_send_announce(app, udp, modern.udp_port)) goto done;
    if (!server_chat_exchange(app, tcp, modern.fingerprint, "modern-to-xp initial", TRUST_OBSERVED_NEW, 1, &stage,
                              &mismatch) ||
        !server_chat_exchange(app, tcp, modern.fingerprint, "modern-to-xp reconnect", TRUST_OBSERVED_VERIFIED, 0,
                              &stage, &mismatch))
        goto done;
    // The flag file is looked for only after both chats, and its presence alone skips the
    // transfer; its content is not read.
    if (!interop_file_exists(folder, L"chat-only.flag") &&
        !interop_server_transfer_exchange(app, tcp, modern.fingerprint, modern.tcp_port, folder, &stage, &transfer))
        goto done;
    ok = 1;
done:
    if (!ok) {
        // The error code is asked for only if WSAStartup succeeded, and before the cleanup below
        // can replace it.
        wsa = winsock ? WSAGetLastError() : 0;
        write_report(folder, stage, wsa, &mismatch, &transfer);
    }
    interop_close(&tcp);
    interop_close(&udp);
    free(datagram);
    interop_app_free(app);
    if (winsock) WSACleanup();
    return ok ? 0 : 20;
}

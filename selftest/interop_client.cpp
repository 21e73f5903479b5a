// "--interop-client FOLDER": plays the other edition's side against an interoperability server,
// connecting to it twice for a first contact and a reconnect. It accepts no connections.
#include <winsock2.h>
#include <windows.h>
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
#include "selftest/selftest.h"

namespace {

// The nonce byte 0xCC is written in hex as "cc", and the server compares the nonce with 64 'c'
// characters, so the two must change together.
const InteropIdentity k_client = {k_interop_client_id, 0x41, 0xCC, L"XP interop client"};

SOCKET connect_loopback(unsigned port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    interop_set_timeouts(s, INTEROP_SOCKET_TIMEOUT_MS);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((u_short)port);
    if (connect(s, (sockaddr *)&to, sizeof(to)) != 0) interop_close(&s);
    return s;
}

// Runs one connection from connect to PONG, in step with server_chat_exchange, which reads
// whenever this side writes. *stage is set before each step, so after a failure it names the step
// that failed (201 to 208), and it returns to 0 only on success.
int client_chat_exchange(AppState *app, unsigned port, const char *expected_fingerprint, const char *text,
                         uint32_t expected_trust, int mark_verified, int *stage)
{
    SOCKET s = INVALID_SOCKET;
    SecureChannel channel;
    // The channel and the frame are zeroed before the first goto, since the cleanup at the end
    // releases both however early the exchange stops.
    memset(&channel, 0, sizeof(channel));
    WireFrame frame;
    memset(&frame, 0, sizeof(frame));
    uint8_t server_id[16], wire_id[16], message_id[16];
    char presented[65], sender[40], correlation[40], message[40], want_wire[37], want_message[37];
    char *chat = NULL;
    int in_payload = 0;
    uint32_t observed = 0;
    TrustPeer entry;
    int ok = 0;
    uuid_parse_text(k_interop_server_id, server_id);

    *stage = 201;
    s = connect_loopback(port);
    if (s == INVALID_SOCKET) goto done;
    *stage = 202;
    if (!channel_handshake(app, s, 1, 1, &channel)) goto done;
    *stage = 203;
    if (!interop_fingerprint_hex(channel.remote_static, presented) || strcmp(presented, expected_fingerprint) != 0)
        goto done;
    *stage = 204;
    // This side speaks first and the server answers only after checking that HELLO. If both waited
    // to read first, neither would send and the run would end in socket timeouts.
    if (!interop_send_hello(app, s, &channel) || !interop_receive_plain(s, &channel, "HELLO", &frame) ||
        !interop_check_hello(&frame, k_interop_server_id, 'd'))
        goto done;
    wire_free_frame(&frame);
    *stage = 205;
    // The first connection must find a server the store has not seen. The second must find it
    // verified, which holds only because the first one marked it.
    if (trust_store_observe(app->trust_store, server_id, channel.remote_static, clock_unix_ms(), &observed, &entry,
                            NULL) != SECURE_OK ||
        observed != expected_trust)
        goto done;
    *stage = 206;
    // The text has to fit in the JSON itself: interop_send_frame sends no payload, so a message
    // that chat_build_message_now moved into one (in_payload set) counts as a failure.
    chat = (char *)malloc(INTEROP_TEXT_CAPACITY);
    if (chat == NULL || !uuid_generate_v4(app, wire_id) || !uuid_generate_v4(app, message_id) ||
        !chat_build_message_now(app, wire_id, message_id, text, chat, INTEROP_TEXT_CAPACITY, &in_payload) ||
        in_payload || !interop_send_frame(s, &channel, chat))
        goto done;
    uuid_format_text(wire_id, want_wire);
    uuid_format_text(message_id, want_message);
    // The acknowledgement must repeat both ids of this chat: correlation_id the frame's id and
    // message_id the message's. A reply to another message fails here even if its type is right.
    if (!interop_receive_plain(s, &channel, "CHAT_ACK", &frame) ||
        !wire_json_get_string(frame.json, "sender", sender, sizeof(sender)) ||
        !wire_json_get_string(frame.json, "correlation_id", correlation, sizeof(correlation)) ||
        !wire_json_get_string(frame.json, "message_id", message, sizeof(message)) ||
        strcmp(sender, k_interop_server_id) != 0 || strcmp(correlation, want_wire) != 0 ||
        strcmp(message, want_message) != 0)
        goto done;
    *stage = 207;
    // The server's exchange succeeds only after it has read this PONG, so it has to go out before
    // the socket is closed.
    if (!interop_send_frame(s, &channel, "{\"major\":2,\"type\":\"PONG\"}")) goto done;
    *stage = 208;
    if (mark_verified &&
        (trust_store_mark_verified(app->trust_store, server_id, channel.remote_static, clock_unix_ms(), &entry,
                                   NULL) != SECURE_OK ||
         entry.state != 2))
        goto done;
    *stage = 0;
    ok = 1;
done:
    wire_free_frame(&frame);
    free(chat);
    channel_destroy(&channel);
    interop_close(&s);
    return ok;
}

// The announcement has to agree with xp.info on TCP port and fingerprint, which ties the UDP
// answer to the peer that wrote the file.
int server_announce_matches(const char *datagram, int length, const InteropInfo *xp)
{
    AnnounceInfo info;
    uint8_t server[16];
    return length > 0 && discovery_parse_announce(datagram, (size_t)length, &info) &&
           uuid_parse_text(k_interop_server_id, server) && memcmp(info.device_id, server, 16) == 0 &&
           info.tcp_port == xp->tcp_port && strcmp(info.key_fingerprint, xp->fingerprint) == 0;
}

}  // namespace

// Exits with 0 on success and 21 on failure. The order is fixed by the server: exchange files
// first, then one announcement each way, then the two chats.
int interop_client_main(const wchar_t *folder)
{
    if (folder == NULL || folder[0] == 0) return 21;
    AppState *app = interop_app_alloc();
    if (app == NULL) return 21;
    int stage = 1, winsock = 0, ok = 0, length = 0;
    SOCKET udp = INVALID_SOCKET;
    uint16_t udp_port = 0;
    InteropInfo xp;
    wchar_t trust_folder[1024];
    char *datagram = (char *)malloc(8193);
    // A result of 1023 would fill the limit without a terminator and a longer path gives a
    // negative value, so the check below turns both away.
    int n = _snwprintf(trust_folder, 1023, L"%ls\\xp-client-trust", folder);
    WSADATA data;
    if (datagram == NULL || n <= 0 || n >= 1023 || WSAStartup(MAKEWORD(2, 2), &data) != 0) goto done;
    winsock = 1;
    // The folder may exist already, but the first chat still needs a trust store that does not
    // know the server.
    if (!CreateDirectoryW(trust_folder, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) goto done;
    if (!interop_app_setup(app, &k_client, trust_folder)) goto done;
    stage = 2;
    udp = interop_bound_socket(SOCK_DGRAM, &udp_port);
    if (udp == INVALID_SOCKET) goto done;
    interop_set_timeouts(udp, INTEROP_SOCKET_TIMEOUT_MS);
    app->listen_port = 1;   // accepts no connections
    stage = 3;
    // Writing before waiting lets the two peers start in either order. The TCP port is given as 1
    // because interop_await_info rejects a file with port 0.
    if (!interop_write_info(folder, L"modern.info", 1, udp_port, app->fingerprint_hex) ||
        !interop_await_info(folder, L"xp.info", &xp))
        goto done;
    stage = 4;
    // The server waits for this announcement before sending its own. Its answer goes to the UDP
    // port in modern.info, which was bound before the file was written.
    if (!interop_send_announce(app, udp, xp.udp_port)) goto done;
    length = recvfrom(udp, datagram, 8192, 0, NULL, NULL);
    if (length <= 0) goto done;
    // recvfrom adds no terminator. At most 8192 bytes are read into 8193, so index 8192 is still
    // inside the buffer.
    datagram[length] = 0;
    if (!server_announce_matches(datagram, length, &xp)) goto done;
    stage = 5;
    if (!client_chat_exchange(app, xp.tcp_port, xp.fingerprint, "modern-to-xp initial", TRUST_OBSERVED_NEW, 1,
                              &stage) ||
        !client_chat_exchange(app, xp.tcp_port, xp.fingerprint, "modern-to-xp reconnect", TRUST_OBSERVED_VERIFIED, 0,
                              &stage))
        goto done;
    ok = 1;
done:
    if (!ok) {
        FILE *f = interop_open_report(folder, L"client-error.txt");
        if (f != NULL) {
            fprintf(f, "XP client failure stage=%d wsa=%d\n", stage, winsock ? WSAGetLastError() : 0);
            fclose(f);
        }
    }
    interop_close(&udp);
    free(datagram);
    interop_app_free(app);
    if (winsock) WSACleanup();
    return ok ? 0 : 21;
}

#pragma once
// Shared parts of the two interoperability test peers ("--interop-server", "--interop-client"):
// fixed identities, the exchange files, loopback sockets and the frames they read and send.
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include "net/secure_channel.h"

struct AppState;
struct ControlSession;

enum {
    INTEROP_SOCKET_TIMEOUT_MS = 10000,
    INTEROP_INFO_ATTEMPTS = 750,
    INTEROP_INFO_STEP_MS = 20,
    // Longest wait for the other peer's next connection; it connects right after the step
    // before, so a peer that never comes ends the run instead of holding it forever.
    INTEROP_ACCEPT_LIMIT_MS = 30000,
    INTEROP_TEXT_CAPACITY = 16384,
};

extern const char k_interop_server_id[];   // "22222222-2222-4222-8222-222222222222"
extern const char k_interop_client_id[];   // "11111111-1111-4111-8111-111111111111"

struct InteropIdentity {
    const char *device_id;
    uint8_t private_byte;   // every byte of the fixed private key
    uint8_t nonce_byte;     // every byte of the process nonce
    const wchar_t *computer_name;
};

// What one exchange file says.
struct InteropInfo {
    unsigned tcp_port;
    unsigned udp_port;
    char fingerprint[65];
};

// A zero-filled record with its lock; null when out of memory.
AppState *interop_app_alloc(void);
// Context, fixed identity and texts, trust store in the folder, computer name; 1 ok.
int interop_app_setup(AppState *app, const InteropIdentity *who, const wchar_t *trust_folder);
// Trust store, keys, context, lock and the record itself.
void interop_app_free(AppState *app);

int interop_file_exists(const wchar_t *folder, const wchar_t *name);
int interop_write_info(const wchar_t *folder, const wchar_t *name, unsigned tcp_port, unsigned udp_port,
                       const char *fingerprint);
// Waits for a valid exchange file (750 attempts 20 ms apart); 1 when one was read.
int interop_await_info(const wchar_t *folder, const wchar_t *name, InteropInfo *out);
// The report file, "wb", in the folder; null when it cannot be made.
FILE *interop_open_report(const wchar_t *folder, const wchar_t *name);

// A blocking IPv4 socket bound to 127.0.0.1 with an ephemeral port (read back into *port).
SOCKET interop_bound_socket(int type, uint16_t *port);
void interop_set_timeouts(SOCKET s, DWORD ms);
void interop_close(SOCKET *s);
// Waits at most INTEROP_ACCEPT_LIMIT_MS for a connection on the listener.
SOCKET interop_accept(SOCKET listener);
int interop_send_announce(AppState *app, SOCKET udp, unsigned to_port);

int interop_fingerprint_hex(const uint8_t key[32], char out[65]);
int interop_send_frame(SOCKET socket, SecureChannel *channel, const char *json);
// One frame without payload of the given type; 1 ok (release it with wire_free_frame).
int interop_receive_plain(SOCKET socket, SecureChannel *channel, const char *type, WireFrame *frame);
// The peer's HELLO: sender and device id both `peer_id`, the nonce 64 times `nonce_char`,
// purpose "control".
int interop_check_hello(const WireFrame *frame, const char *peer_id, char nonce_char);
int interop_send_hello(AppState *app, SOCKET socket, SecureChannel *channel);
// Reads one whole offer on the session and hands each frame to the engine's handler: a
// TRANSFER_OFFER, any number of MANIFEST_ENTRY, then MANIFEST_END; 1 once the end was handled.
// Another type, a second offer, a frame without a type or a receive failure gives 0.
int interop_handle_offer_frame(ControlSession *session);

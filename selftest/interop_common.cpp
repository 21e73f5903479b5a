/*
 * Gives both interoperability peers their application record, exchange files, loopback sockets and
 * framed messages. A peer allocates the record, sets it up with a fixed identity, and swaps ports
 * and fingerprints with the other side through small text files. Announcements then go over UDP,
 * and JSON frames travel through a secure channel whose handshake the caller has already done.
 * Functions return 0, null or INVALID_SOCKET on failure and leave the cleanup of the record to
 * interop_app_free, which also accepts one that was only partly set up.
 */
#include "selftest/interop_peer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/atomic_file.h"
#include "app/hex_uuid.h"
#include "net/announce.h"
#include "net/app_messages.h"
#include "net/control_session.h"
#include "net/discovery.h"
#include "net/wire_json.h"
#include "secure/identity.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "secure/uuid_random.h"
#include "transfer/incoming_transfer.h"

const char k_interop_server_id[] = "22222222-2222-4222-8222-222222222222";
const char k_interop_client_id[] = "11111111-1111-4111-8111-111111111111";

AppState *interop_app_alloc(void)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) return NULL;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    // Zero is not the "no socket" value in Winsock, so the zero fill is not enough for these two
    // fields.
    app->listen_socket = INVALID_SOCKET;
    app->discovery_socket = INVALID_SOCKET;
    return app;
}

// Each step needs the one before: the context derives the public key, the key gives the
// fingerprint, and the texts are made from the finished bytes. On failure it returns at once and
// keeps what was made, so the caller must still call interop_app_free.
int interop_app_setup(AppState *app, const InteropIdentity *who, const wchar_t *trust_folder)
{
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, app, app_provider_random, app_provider_wipe};
    if (secure_context_create(&config, &app->secure_context, NULL) != SECURE_OK) return 0;
    IdentityKeys *keys = &app->identity_keys;
    keys->size = sizeof(IdentityKeys);
    keys->version = 1;
    if (!uuid_parse_text(who->device_id, keys->device_id)) return 0;
    // The private key is one byte repeated, so a peer has the same public key and fingerprint in
    // each run.
    memset(keys->private_key, who->private_byte, sizeof(keys->private_key));
    if (secure_public_from_private(app->secure_context, keys->private_key, keys->public_key, NULL) != SECURE_OK ||
        secure_fingerprint(keys->public_key, app->own_fingerprint, NULL) != SECURE_OK)
        return 0;
    if (trust_store_open(trust_folder, &app->trust_store, NULL) != SECURE_OK) return 0;
    memset(app->own_process_nonce, who->nonce_byte, sizeof(app->own_process_nonce));
    uuid_format_text(keys->device_id, app->device_id_text);
    hex_encode_lower(app->own_fingerprint, sizeof(app->own_fingerprint), app->fingerprint_hex);
    hex_encode_lower(app->own_process_nonce, sizeof(app->own_process_nonce), app->process_nonce_hex);
    wcsncpy(app->computer_name, who->computer_name, 127);
    return 1;
}

void interop_app_free(AppState *app)
{
    if (app == NULL) return;
    trust_store_close(app->trust_store);
    app->trust_store = NULL;
    if (app->secure_context != NULL) {
        // The keys are wiped through the context, so this has to come before the context is
        // destroyed.
        identity_keys_wipe(app->secure_context, &app->identity_keys);
        secure_context_destroy(app->secure_context);
        app->secure_context = NULL;
    }
    if (app->lock_ready) DeleteCriticalSection(&app->lock);
    // Clears the whole record, key bytes included, before the memory goes back to the heap. Unlike
    // memset, SecureZeroMemory is not dropped by the compiler when the memory is freed right
    // after.
    SecureZeroMemory(app, sizeof(*app));
    free(app);
}

namespace {

// _snwprintf returns a negative value when the path is too long and exactly capacity when it fits
// without a terminator; both count as failure. With 1023, a path of 1022 characters is accepted
// and one of 1023 is refused.
int file_path(wchar_t *out, size_t capacity, const wchar_t *folder, const wchar_t *name)
{
    int n = _snwprintf(out, capacity, L"%ls\\%ls", folder, name);
    return n > 0 && (size_t)n < capacity;
}

}  // namespace

int interop_file_exists(const wchar_t *folder, const wchar_t *name)
{
    wchar_t path[1024];
    if (!file_path(path, 1023, folder, name)) return 0;
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

int interop_write_info(const wchar_t *folder, const wchar_t *name, unsigned tcp_port, unsigned udp_port,
                       const char *fingerprint)
{
    wchar_t path[1024];
    char text[128];
    // Two ports of at most 5 digits, a fingerprint of 64 and three line ends make 77 characters,
    // well within the 128.
    int n = _snprintf(text, sizeof(text), "%u\n%u\n%s\n", tcp_port, udp_port, fingerprint);
    if (n <= 0 || n >= (int)sizeof(text) || !file_path(path, 1023, folder, name)) return 0;
    return file_write_atomic(path, text, (size_t)n);
}

// Polls for about 15 seconds (750 times 20 ms) before giving up. A missing, partial or invalid
// file only costs one attempt, and *out is written only when a file passes all the checks.
int interop_await_info(const wchar_t *folder, const wchar_t *name, InteropInfo *out)
{
    wchar_t path[1024];
    if (!file_path(path, 1023, folder, name)) return 0;
    for (int attempt = 0; attempt < INTEROP_INFO_ATTEMPTS; ++attempt) {
        FILE *f = _wfopen(path, L"rb");
        if (f != NULL) {
            InteropInfo info;
            memset(&info, 0, sizeof(info));
            // %64s leaves the last of the 65 bytes for the terminator. The line ends in the format
            // match any white space.
            int fields = fscanf(f, "%u\n%u\n%64s", &info.tcp_port, &info.udp_port, info.fingerprint);
            fclose(f);
            // a port of 0 or a short fingerprint is a file still being replaced or a wrong one
            if (fields == 3 && info.tcp_port >= 1 && info.tcp_port <= 65535 && info.udp_port >= 1 &&
                info.udp_port <= 65535 && strlen(info.fingerprint) == 64) {
                *out = info;
                return 1;
            }
        }
        Sleep(INTEROP_INFO_STEP_MS);
    }
    return 0;
}

FILE *interop_open_report(const wchar_t *folder, const wchar_t *name)
{
    wchar_t path[1024];
    if (!file_path(path, 1023, folder, name)) return NULL;
    return _wfopen(path, L"wb");
}

void interop_set_timeouts(SOCKET s, DWORD ms)
{
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof(ms));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&ms, sizeof(ms));
}

// Storing INVALID_SOCKET afterwards makes a second call do nothing, so cleanup code can call this
// whatever was opened or closed before.
void interop_close(SOCKET *s)
{
    if (*s == INVALID_SOCKET) return;
    shutdown(*s, SD_BOTH);
    closesocket(*s);
    *s = INVALID_SOCKET;
}

SOCKET interop_bound_socket(int type, uint16_t *port)
{
    SOCKET s = socket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    // The address still has port 0 from the memset, which makes bind pick a free port. getsockname
    // then reads back the number chosen, in network byte order.
    if (bind(s, (sockaddr *)&address, sizeof(address)) != 0 ||
        getsockname(s, (sockaddr *)&address, &length) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    *port = ntohs(address.sin_port);
    return s;
}

SOCKET interop_accept(SOCKET listener)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    // timeval takes seconds and microseconds: 30000 ms becomes 30 s and 0 us.
    timeval limit = {INTEROP_ACCEPT_LIMIT_MS / 1000, (INTEROP_ACCEPT_LIMIT_MS % 1000) * 1000};
    int ready = select(0, &readable, NULL, NULL, &limit);
    // A select that times out sets no error code, so one is set here for the caller's report.
    if (ready == 0) WSASetLastError(WSAETIMEDOUT);
    if (ready != 1) return INVALID_SOCKET;
    return accept(listener, NULL, NULL);
}

int interop_send_announce(AppState *app, SOCKET udp, unsigned to_port)
{
    char text[DISCOVERY_DATAGRAM_MAX + 1];
    if (!discovery_build_announce(app, 1, text, sizeof(text))) return 0;
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons((u_short)to_port);
    // The terminator is not sent, which is why the receivers add their own before parsing.
    int length = (int)strlen(text);
    return sendto(udp, text, length, 0, (sockaddr *)&to, sizeof(to)) == length;
}

int interop_fingerprint_hex(const uint8_t key[32], char out[65])
{
    uint8_t fingerprint[32];
    if (secure_fingerprint(key, fingerprint, NULL) != SECURE_OK) return 0;
    hex_encode_lower(fingerprint, sizeof(fingerprint), out);
    return 1;
}

int interop_send_frame(SOCKET socket, SecureChannel *channel, const char *json)
{
    uint8_t *bytes = NULL;
    uint32_t length = 0;
    if (!wire_encode_frame(json, NULL, 0, &bytes, &length)) return 0;
    int sent = channel_send_frame_bytes(socket, channel, bytes, length);
    // The encoded bytes belong to this function and are freed whether or not the send worked.
    free(bytes);
    return sent;
}

// The frame is cleared without being released, so a caller that reuses one must call
// wire_free_frame first or lose its memory. A frame of the wrong type or with a payload is
// released here before returning 0.
int interop_receive_plain(SOCKET socket, SecureChannel *channel, const char *type, WireFrame *frame)
{
    memset(frame, 0, sizeof(*frame));
    if (!wire_receive_frame(socket, channel, frame)) return 0;
    char got[32];
    if (frame->payload_length == 0 && wire_json_get_type(frame->json, got, sizeof(got)) && strcmp(got, type) == 0)
        return 1;
    wire_free_frame(frame);
    return 0;
}

int interop_check_hello(const WireFrame *frame, const char *peer_id, char nonce_char)
{
    char sender[40], device[40], nonce[65], purpose[16];
    if (!wire_json_get_string(frame->json, "sender", sender, sizeof(sender)) ||
        !wire_json_get_string(frame->json, "device_id", device, sizeof(device)) ||
        !wire_json_get_string(frame->json, "process_nonce", nonce, sizeof(nonce)) ||
        !wire_json_get_string(frame->json, "purpose", purpose, sizeof(purpose)))
        return 0;
    // The nonce is compared as text: a peer whose nonce bytes are all 0xDD sends "dd" 32 times,
    // which equals 64 times 'd'.
    char want_nonce[65];
    memset(want_nonce, nonce_char, 64);
    want_nonce[64] = 0;
    uint8_t id[16];
    return strcmp(sender, peer_id) == 0 && strcmp(device, peer_id) == 0 && strcmp(nonce, want_nonce) == 0 &&
           strcmp(purpose, "control") == 0 && uuid_parse_text(device, id);
}

int interop_send_hello(AppState *app, SOCKET socket, SecureChannel *channel)
{
    uint8_t id[16];
    char *hello = (char *)malloc(16896);
    // The chain stops at the first failure, so nothing is built in a null buffer and no half-built
    // HELLO is sent.
    int ok = hello != NULL && uuid_generate_v4(app, id) && session_build_hello(app, id, hello, 16896) &&
             interop_send_frame(socket, channel, hello);
    free(hello);
    return ok;
}

// Returning 1 means that MANIFEST_END was reached and handed over, not that the engine accepted
// the offer. For an offer with three entries, the loop reads five frames and entries ends at 3.
int interop_handle_offer_frame(ControlSession *session)
{
    if (session == NULL) return 0;
    int offered = 0;
    // a manifest has at most TRANSFER_ENTRY_MAX entries: a longer run can never end in a valid offer
    for (uint32_t entries = 0; entries <= TRANSFER_ENTRY_MAX;) {
        WireFrame frame;
        memset(&frame, 0, sizeof(frame));
        if (!wire_receive_frame(session->socket, &session->channel, &frame)) return 0;
        char type[32];
        int known = wire_json_get_type(frame.json, type, sizeof(type));
        int result = -1;   // -1 go on, 0 refused, 1 the end was handled
        if (known && !offered && strcmp(type, "TRANSFER_OFFER") == 0) {
            transfer_handle_offer(session, &frame);
            offered = 1;
        } else if (known && offered && strcmp(type, "MANIFEST_ENTRY") == 0) {
            transfer_handle_manifest_entry(session, &frame);
            // Only entries count towards the limit. One more than TRANSFER_ENTRY_MAX ends the
            // loop, and the function returns 0 without waiting for the end frame.
            ++entries;
        } else if (known && offered && strcmp(type, "MANIFEST_END") == 0) {
            transfer_handle_manifest_end(session, &frame);
            result = 1;
        } else {
            result = 0;
        }
        // Runs for refused frames as well, so each frame received is released before the loop goes
        // on or returns.
        wire_free_frame(&frame);
        if (result >= 0) return result;
    }
    return 0;
}

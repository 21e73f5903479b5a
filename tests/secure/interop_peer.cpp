// Our end of the interoperability test: SecureSession and the transport ciphers over a real
// loopback TCP connection, against an outside Noise implementation (interop_peer.py).
//   secure-interop-peer initiator PORT | responder 0, OWN_PRIVATE_HEX PEER_PUBLIC_HEX SMALL BIG
// A responder listens on a free port and prints "listening PORT". Phase A receives SMALL + BIG
// messages and checks them, phase B sends as many back. Prints the handshake hash and the rekeys
// it saw; exit code 0 only when everything matched. Builds for Windows and for the host.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// Winsock's getsockname takes a pointer to int, so this lets the same call compile on both
// systems.
typedef int socklen_t;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
// POSIX sockets are plain ints with -1 for failure; these names let the code below keep the
// Winsock spelling everywhere.
typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define closesocket close
#define SD_SEND SHUT_WR
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "secure/secure_cipher.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/secure_receiver.h"
#include "secure/secure_session.h"
#include "secure/os_random.h"

namespace {

// Returns 1 so that main can report and leave in one statement. The number is whatever helps at
// that point: an error code, poll flags or the index of a message.
int fail(const char *what, int code = 0)
{
    fprintf(stderr, "secure-interop-peer: %s (%d)\n", what, code);
    return 1;
}

void pause_ms(int ms)
{
#ifdef _WIN32
    Sleep(ms);
#else
    usleep(ms * 1000);
#endif
}

// Only differences between these times matter, so the starting point is free. The monotonic clock
// keeps a change of the wall clock from tripping the handshake timeout; 3 s and 250,000,000 ns
// become 3250.
uint64_t now_ms()
{
#ifdef _WIN32
    return GetTickCount();
#else
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
#endif
}

bool from_hex(const char *text, uint8_t *out, size_t n)
{
    // A 32-byte key must be exactly 64 characters. Checking this first keeps the loop from reading
    // past the end of the text or leaving part of the key unset.
    if (strlen(text) != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned v = 0;
        if (sscanf(text + 2 * i, "%2x", &v) != 1) return false;
        out[i] = (uint8_t)v;
    }
    return true;
}

std::string hex(const uint8_t *b, size_t n)
{
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(two, sizeof(two), "%02x", b[i]);
        s += two;
    }
    return s;
}

int provider_random(void *, void *buffer, uint32_t length) { return os_random_default(nullptr, buffer, length); }
void provider_wipe(void *, void *buffer, uint32_t length)
{
    memset(buffer, 0, length);
    // The empty assembly takes the pointer and claims to touch memory, so the compiler must assume
    // the zeros are read and cannot drop the memset.
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

// send may take fewer bytes than offered: of 1000 it may take 600, and the next turn offers the
// remaining 400. A result of zero or less ends in failure, and a count of zero succeeds without a
// call.
bool send_all(SOCKET s, const uint8_t *bytes, uint32_t count)
{
    while (count > 0) {
        int n = (int)send(s, (const char *)bytes, (int)count, 0);
        if (n <= 0) return false;
        bytes += n;
        count -= (uint32_t)n;
    }
    return true;
}

// Small messages step through the sizes 0, 37, 74 and so on: index 27 gives 999 and index 28 wraps
// to 36. Index 0 is empty, so empty messages are covered too. The peer must compute the same
// sizes.
uint32_t message_size(uint32_t index, uint32_t small) { return index < small ? (index * 37) % 1000 : 61440; }

void pattern(uint32_t index, uint32_t size, uint32_t direction, std::vector<uint8_t> &out)
{
    out.resize(size);
    // Index, position and direction all shift the byte, modulo 256, so a message that is swapped,
    // moved or echoed back does not match. Index 1, position 2, direction 1 gives 131 + 14 + 29 =
    // 174.
    for (uint32_t j = 0; j < size; ++j) out[j] = (uint8_t)(index * 131 + j * 7 + direction * 29);
}

SOCKET open_connection(bool initiator, unsigned short port)
{
    sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (initiator) {
        // The listening side may not be up yet, so the initiator keeps trying for about 30 seconds
        // (300 pauses of 100 ms). Each try uses a new socket, since one whose connect failed
        // cannot be relied on for another.
        for (int attempt = 0; attempt < 300; ++attempt) {
            SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            if (connect(s, (sockaddr *)&addr, sizeof(addr)) == 0) return s;
            closesocket(s);
            pause_ms(100);
        }
        return INVALID_SOCKET;
    }
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (bind(listener, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(listener, 1) != 0) return INVALID_SOCKET;
    socklen_t length = sizeof(addr);
    // With port 0 the system picks the port at bind, so the number must be read back before it can
    // be printed.
    if (getsockname(listener, (sockaddr *)&addr, &length) != 0) return INVALID_SOCKET;
    printf("listening %u\n", (unsigned)ntohs(addr.sin_port));
    // Output to a pipe is buffered, and accept blocks next. Without the flush, a process waiting
    // for this line to learn the port would wait for ever.
    fflush(stdout);
    SOCKET s = accept(listener, nullptr, nullptr);
    // One connection is all the test needs; closing the listener does not touch the accepted
    // socket.
    closesocket(listener);
    return s;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 7) return fail("usage: initiator|responder PORT OWN_PRIVATE PEER_PUBLIC SMALL BIG");
    bool initiator = strcmp(argv[1], "initiator") == 0;
    unsigned short port = (unsigned short)atoi(argv[2]);
    uint8_t own_private[32], own_public[32], peer_public[32];
    if (!from_hex(argv[3], own_private, 32) || !from_hex(argv[4], peer_public, 32)) return fail("bad key text");
    uint32_t small = (uint32_t)atoi(argv[5]), big = (uint32_t)atoi(argv[6]);

#ifdef _WIN32
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return fail("WSAStartup");
#endif
    SecureContext *context = nullptr;
    SecureContextConfig config = {sizeof(config), 1, nullptr, provider_random, provider_wipe};
    SecureError error;
    if (secure_context_create(&config, &context, &error) != 0) return fail("context", error.code);
    // The command line carries only the private half, but the session parameters want both halves,
    // so the public one is computed here.
    if (secure_public_from_private(context, own_private, own_public, &error) != 0) return fail("public key", error.code);

    SOCKET s = open_connection(initiator, port);
    if (s == INVALID_SOCKET) return fail("connection");

    SecureSessionParams params;
    memset(&params, 0, sizeof(params));
    params.size = sizeof(params);
    params.version = 1;
    params.role = initiator ? SECURE_ROLE_INITIATOR : SECURE_ROLE_RESPONDER;
    params.kind = SECURE_KIND_CONTROL;
    params.handshake_timeout_ms = 15000;
    params.static_keys = {sizeof(SecureKeyPairRef), own_private, 32, own_public, 32};
    SecureSession *session = nullptr;
    if (secure_session_create(context, &params, now_ms(), &session, &error) != 0) return fail("session", error.code);
    SecureCipher *send_cipher = nullptr, *receive_cipher = nullptr;
    uint8_t remote[32], hash[32];
    // Each turn first sends all pending output, then polls, and reads only when neither output nor
    // a finished handshake is left. Blocking in recv with unsent bytes could leave both ends
    // waiting for each other.
    for (;;) {
        const uint8_t *bytes = nullptr;
        uint32_t count = 0;
        if (secure_session_output(session, now_ms(), &bytes, &count, &error) != 0) return fail("output", error.code);
        if (count > 0) {
            if (!send_all(s, bytes, count)) return fail("send");
            // The session is told how much went out, and the loop then asks again, because more
            // output may be pending.
            if (secure_session_sent(session, count, now_ms(), &error) != 0) return fail("sent", error.code);
            continue;
        }
        uint32_t flags = 0;
        if (secure_session_poll(session, now_ms(), &flags, &error) != 0) return fail("poll", error.code);
        if (flags & SECURE_POLL_READY) {
            // The session gives up its results here: one cipher for each direction, the peer's
            // static key and the handshake hash. The ciphers go on being used after the session is
            // destroyed and are freed separately at the end.
            if (secure_session_split(session, &send_cipher, &receive_cipher, remote, hash, &error) != 0)
                return fail("split", error.code);
            break;
        }
        // No output, not ready and no wish for input means nothing can move the handshake on, so
        // this fails instead of blocking in recv.
        if (!(flags & SECURE_POLL_WANT_INPUT)) return fail("handshake stalled", (int)flags);
        uint8_t byte;   // one byte at a time: what follows the handshake stays in the socket
        if (recv(s, (char *)&byte, 1, 0) != 1) return fail("recv");
        uint32_t used = 0;
        if (secure_session_receive(session, &byte, 1, &used, now_ms(), &error) != 0)
            return fail("handshake", (int)(error.code * 100 + error.stage));
    }
    secure_session_destroy(session);
    // A Noise handshake hash is the same at both ends, so the two programs' outputs can be
    // compared.
    printf("hash=%s\nremote=%s\n", hex(hash, 32).c_str(), hex(remote, 32).c_str());
    // The session was given no expected peer key, so this comparison is where the key from the
    // command line is enforced.
    if (memcmp(remote, peer_public, 32) != 0) return fail("remote static key differs");

    // phase A: whole socket reads pushed into the receiver
    SecureReceiver *receiver = nullptr;
    if (secure_receiver_create(receive_cipher, &receiver, &error) != 0) return fail("receiver");
    std::vector<uint8_t> buffer(65536), plain(SECURE_MAX_PLAINTEXT), expected;
    uint32_t index = 0, total = small + big, rekeys_in = 0;
    while (index < total) {
        int n = (int)recv(s, (char *)buffer.data(), (int)buffer.size(), 0);
        if (n <= 0) return fail("recv transport", (int)index);
        uint32_t offset = 0;
        // A TCP read knows nothing of message borders: it may hold several messages or part of
        // one. Each push reports how much it took, and a completed message is taken out before the
        // rest of the read is pushed.
        while (offset < (uint32_t)n) {
            uint32_t used = 0;
            if (secure_receiver_push(receiver, buffer.data() + offset, (uint32_t)n - offset, &used, &error) != 0)
                return fail("push", error.code);
            offset += used;
            if (!secure_receiver_ready(receiver)) continue;
            uint32_t length = 0;
            uint64_t before = receive_cipher->messages_since_rekey;
            if (secure_receiver_next(receiver, plain.data(), (uint32_t)plain.size(), &length, &error) != 0)
                return fail("decrypt", (int)index);
            // A message normally raises the counter. If it did not rise, a rekey has set it back:
            // 41 to 42 is an ordinary message, 41 to 0 is counted.
            if (receive_cipher->messages_since_rekey <= before) ++rekeys_in;
            pattern(index, message_size(index, small), 0, expected);
            // The data pointer of an empty vector may be null, which memcmp must not be given even
            // for zero bytes, so empty messages are compared by length alone.
            if (length != expected.size() || (length != 0 && memcmp(plain.data(), expected.data(), length) != 0))
                return fail("message differs", (int)index);
            ++index;
        }
    }
    // phase B
    std::vector<uint8_t> wire(SECURE_MAX_TRANSPORT);
    uint32_t rekeys_out = 0;
    for (index = 0; index < total; ++index) {
        pattern(index, message_size(index, small), 1, expected);
        uint32_t written = 0;
        uint64_t before = send_cipher->messages_since_rekey;
        // The encrypted form differs in length from the message, so the wire buffer is allocated
        // once at the transport maximum and only the written bytes are sent.
        if (secure_send_message(send_cipher, expected.data(), (uint32_t)expected.size(), wire.data(),
                                (uint32_t)wire.size(), &written, &error) != 0)
            return fail("encrypt", (int)index);
        if (send_cipher->messages_since_rekey <= before) ++rekeys_out;
        if (!send_all(s, wire.data(), written)) return fail("send transport", (int)index);
    }
    printf("received_rekeys=%u\nsent_rekeys=%u\n", rekeys_in, rekeys_out);
    // Closes the sending direction only, which tells the peer that no more data follows. Reading
    // on until the peer closes as well avoids a reset that could cut off messages it has not read
    // yet.
    shutdown(s, SD_SEND);
    char rest;
    while (recv(s, &rest, 1, 0) > 0) {
    }
    closesocket(s);
    // The receiver was built on the receive cipher, so it goes before the cipher, and the context
    // goes last.
    secure_receiver_destroy(receiver);
    secure_cipher_free(send_cipher);
    secure_cipher_free(receive_cipher);
    secure_context_destroy(context);
#ifdef _WIN32
    WSACleanup();
#endif
    return 0;
}

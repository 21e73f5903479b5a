// The handshake reader: one of our sessions, with the fixed keys and ephemeral key of the test
// vector, takes the input as the bytes its peer sends (preamble, then the peer's handshake
// messages, then whatever follows). The first byte picks our side (bit 0: 0 responder, 1
// initiator), the kind (bit 1), how the bytes are cut into receive calls (bits 2-4), and
// whether the clock passes the handshake's deadline before the last call (bit 5). The seeds are
// the real peer's bytes, so a run starts from a handshake that completes.
// A session that completes must name the fixed peer's key, reach the real handshake hash, have
// taken exactly the handshake's bytes, and its receive cipher must open what the real peer's
// send cipher seals.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "secure/secure_receiver.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_secure_fixture.h"

namespace {

using fuzz_secure::Reference;

Reference *g_refs[2] = {nullptr, nullptr};   // [0] control, [1] data
const uint32_t k_cuts[8] = {1, 2, 3, 16, 33, 64, 97, 1u << 30};

// Our receive cipher opens a message the real peer seals.
void check_transport(const Reference *ref, bool we_initiate, SecureCipher *our_receive)
{
    const fuzz_secure::End *peer = we_initiate ? &ref->responder : &ref->initiator;
    SecureCipher *peer_send =
        fuzz_secure::cipher_from(peer->context, we_initiate ? &ref->responder_send : &ref->initiator_send);
    FUZZ_CHECK(peer_send != nullptr);
    static const char k_text[] = "after the handshake";
    uint8_t wire[64], plain[64];
    uint32_t written = 0, used = 0, length = 0;
    FUZZ_CHECK(secure_send_message(peer_send, k_text, sizeof(k_text), wire, sizeof(wire), &written, nullptr) ==
               SECURE_OK);
    SecureReceiver *receiver = nullptr;
    FUZZ_CHECK(secure_receiver_create(our_receive, &receiver, nullptr) == SECURE_OK);
    FUZZ_CHECK(secure_receiver_push(receiver, wire, written, &used, nullptr) == SECURE_OK && used == written);
    FUZZ_CHECK(secure_receiver_next(receiver, plain, sizeof(plain), &length, nullptr) == SECURE_OK);
    FUZZ_CHECK(length == sizeof(k_text) && memcmp(plain, k_text, length) == 0);
    secure_receiver_destroy(receiver);
    secure_cipher_free(peer_send);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (int k = 0; k < 2; ++k) {
        g_refs[k] = new Reference;
        if (!fuzz_secure::reference_make(g_refs[k], k == 0 ? SECURE_KIND_CONTROL : SECURE_KIND_DATA)) {
            fprintf(stderr, "fuzz_handshake: the fixed handshake failed\n");
            abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    bool we_initiate = data[0] & 1;
    Reference *ref = g_refs[(data[0] >> 1) & 1];
    uint32_t cut = k_cuts[(data[0] >> 2) & 7];
    bool late = (data[0] >> 5) & 1;
    ++data;
    --size;
    fuzz_secure::End *we = we_initiate ? &ref->initiator : &ref->responder;
    const std::vector<uint8_t> &real = we_initiate ? ref->responder_wire : ref->initiator_wire;
    SecureSession *session = fuzz_secure::end_session(we, we_initiate ? SECURE_ROLE_INITIATOR : SECURE_ROLE_RESPONDER,
                                                      ref->kind, 1);
    FUZZ_CHECK(session != nullptr);

    size_t at = 0;
    uint32_t flags = 0;
    bool failed = false;
    for (;;) {
        fuzz_secure::drain(session, 1, nullptr);
        flags = 0;
        secure_session_poll(session, 1, &flags, nullptr);
        if ((flags & (SECURE_POLL_READY | SECURE_POLL_FAILED)) || at >= size) break;
        uint32_t chunk = (uint32_t)(size - at < cut ? size - at : cut), used = 0;
        uint64_t now = late && size - at <= cut ? 1 + 15000 : 1;
        int code = secure_session_receive(session, data + at, chunk, &used, now, nullptr);
        FUZZ_CHECK(used <= chunk);
        at += used;
        if (code != SECURE_OK) {
            failed = true;
            break;
        }
        if (used == 0) {
            // a session takes nothing only once it waits to send or has finished
            FUZZ_CHECK(secure_session_poll(session, 1, &flags, nullptr) == SECURE_OK);
            FUZZ_CHECK(flags & (SECURE_POLL_OUTPUT | SECURE_POLL_READY));
        }
    }
    if (failed || (flags & SECURE_POLL_FAILED)) {
        SecureCipher *send = nullptr, *receive = nullptr;
        uint8_t remote[32], hash[32];
        FUZZ_CHECK(secure_session_split(session, &send, &receive, remote, hash, nullptr) != SECURE_OK);
        FUZZ_CHECK(send == nullptr && receive == nullptr);
    } else if (flags & SECURE_POLL_READY) {
        const fuzz_secure::End *peer = we_initiate ? &ref->responder : &ref->initiator;
        SecureCipher *send = nullptr, *receive = nullptr;
        uint8_t remote[32], hash[32];
        FUZZ_CHECK(secure_session_split(session, &send, &receive, remote, hash, nullptr) == SECURE_OK);
        FUZZ_CHECK(memcmp(remote, peer->public_key, 32) == 0);
        FUZZ_CHECK(memcmp(hash, ref->handshake_hash, 32) == 0);
        // only the handshake's bytes are taken, and they are the real peer's
        FUZZ_CHECK(at == real.size() && memcmp(data, real.data(), real.size()) == 0);
        check_transport(ref, we_initiate, receive);
        secure_cipher_free(send);
        secure_cipher_free(receive);
    }
    secure_session_destroy(session);
    return 0;
}

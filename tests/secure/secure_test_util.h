/*
 * Gives the secure-channel tests contexts, keys and complete handshakes in memory, without sockets
 * or a clock. ContextHolder owns a context whose random and wipe callbacks report to the
 * TestProvider beside it, so a test can make the random source fail or count wipes. SessionPair
 * creates both ends on a context; run carries bytes between them with drain_output and feed until
 * both are ready, and split then turns the sessions into four ciphers. Split belongs after a run
 * that returned true. Times are plain numbers passed in by the caller, so timeouts do not depend
 * on the speed of the machine.
 */
#pragma once
// Shared fixtures of the secure-channel tests (portable: also built on the host).
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "secure/os_random.h"
#include "secure/secure_cipher.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/secure_receiver.h"
#include "secure/secure_session.h"

inline std::vector<uint8_t> from_hex(const std::string &hex)
{
    std::vector<uint8_t> out;
    // Takes whole pairs only: "abc" gives the single byte 0xab and the odd digit is left out. Text
    // that is not hexadecimal makes std::stoul throw, which fails the test.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string to_hex(const uint8_t *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        // The high half goes first: 0xa7 gives digit 10, "a", and then 7.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}
inline std::string to_hex(const std::vector<uint8_t> &v) { return to_hex(v.data(), v.size()); }

// A random callback that can be told to fail, and counts its calls and wipes.
struct TestProvider {
    int fail_after = -1;   // calls that succeed before every later one fails; -1 never fails
    int calls = 0;
    int wipes = 0;
};

inline int test_random(void *user, void *buffer, uint32_t length)
{
    TestProvider *p = (TestProvider *)user;
    // Calls are numbered from 0 and failing ones count too. With fail_after at 1, call 0 succeeds
    // and every later call fails.
    int call = p->calls++;
    if (p->fail_after >= 0 && call >= p->fail_after) {
        memset(buffer, 0xA5, length);   // a failing source may leave garbage behind
        return 0;
    }
    return os_random_default(nullptr, buffer, length);
}

inline void test_wipe(void *user, void *buffer, uint32_t length)
{
    ((TestProvider *)user)->wipes++;
    // Writes through a volatile pointer must really happen, so the zeroing survives even when
    // nothing reads the buffer afterwards.
    volatile uint8_t *b = (volatile uint8_t *)buffer;
    while (length--) *b++ = 0;
}

// The context is given the address of the provider inside this object, so a holder must stay where
// it was made. It must not be copied either, or two destructors would destroy one context.
class ContextHolder {
public:
    ContextHolder()
    {
        SecureContextConfig config = {sizeof(SecureContextConfig), 1, &provider, test_random, test_wipe};
        // ASSERT macros return from the function and cannot be used in a constructor, so a failure
        // here is recorded and the test runs on.
        EXPECT_EQ(secure_context_create(&config, &context, nullptr), 0);
    }
    ~ContextHolder() { secure_context_destroy(context); }
    // Members outlive the destructor's body, so wipes made while the context is destroyed still
    // reach a live counter.
    TestProvider provider;
    SecureContext *context = nullptr;
};

struct KeyPair {
    uint8_t private_key[32];
    uint8_t public_key[32];
};

inline KeyPair make_keypair(const SecureContext *context)
{
    KeyPair k;
    EXPECT_EQ(secure_keypair_generate(context, k.private_key, k.public_key, nullptr), 0);
    return k;
}

// The result points into keys and holds no copy, so the key pair must still exist when a session
// is created from it; do not pass a temporary.
inline SecureSessionParams session_params(uint32_t role, uint32_t kind, const KeyPair &keys, uint64_t timeout = 15000)
{
    SecureSessionParams p;
    memset(&p, 0, sizeof(p));
    p.size = sizeof(p);
    p.version = 1;
    p.role = role;
    p.kind = kind;
    p.handshake_timeout_ms = timeout;
    p.static_keys.size = sizeof(SecureKeyPairRef);
    p.static_keys.private_key = keys.private_key;
    p.static_keys.private_key_length = 32;
    p.static_keys.public_key = keys.public_key;
    p.static_keys.public_key_length = 32;
    return p;
}

// The bytes one session puts on the wire, collected until it has nothing more to send.
inline std::vector<uint8_t> drain_output(SecureSession *session, uint64_t now)
{
    std::vector<uint8_t> wire;
    for (;;) {
        const uint8_t *bytes = nullptr;
        uint32_t count = 0;
        // An error and an empty output end the loop alike. The caller sees only the bytes gathered
        // so far, and a broken session shows up later as a handshake that does not finish.
        if (secure_session_output(session, now, &bytes, &count, nullptr) != 0 || count == 0) break;
        // The bytes are copied out before the session is told they were sent, because the pointer
        // is the session's own and may not stay valid after that.
        wire.insert(wire.end(), bytes, bytes + count);
        if (secure_session_sent(session, count, now, nullptr) != 0) break;
    }
    return wire;
}

// Hands bytes over, `step` at a time; returns the first non-zero code and how many were taken.
inline int feed(SecureSession *session, const std::vector<uint8_t> &bytes, uint64_t now, uint32_t *taken,
                SecureError *error = nullptr, size_t step = 0)
{
    *taken = 0;
    size_t pos = 0;
    // Step 0 means everything in one call. For empty input the step becomes 1, but the loop never
    // runs and the result is 0 with nothing taken.
    if (step == 0) step = bytes.size() ? bytes.size() : 1;
    while (pos < bytes.size()) {
        // Ten bytes with a step of 4 go over as 4, 4 and 2.
        uint32_t chunk = (uint32_t)std::min(step, bytes.size() - pos), used = 0;
        int code = secure_session_receive(session, bytes.data() + pos, chunk, &used, now, error);
        // Added before the code is checked, so bytes used by a failing call are counted as well.
        pos += used;
        *taken += used;
        if (code != 0) return code;
        // The session took less than it was offered and wants no more for now. The caller notices
        // by comparing taken with the size.
        if (used < chunk) break;
    }
    return 0;
}

// Both ends of one handshake, driven in memory.
struct SessionPair {
    const SecureContext *context;
    KeyPair initiator_keys, responder_keys;
    SecureSession *initiator = nullptr, *responder = nullptr;
    SecureCipher *i_send = nullptr, *i_receive = nullptr, *r_send = nullptr, *r_receive = nullptr;
    uint8_t i_remote[32], r_remote[32], i_hash[32], r_hash[32];

    explicit SessionPair(const SecureContext *c, uint32_t kind = SECURE_KIND_CONTROL) : context(c)
    {
        initiator_keys = make_keypair(c);
        responder_keys = make_keypair(c);
        // The parameters point at the key pairs held as members, which live as long as the
        // sessions do.
        SecureSessionParams ip = session_params(SECURE_ROLE_INITIATOR, kind, initiator_keys);
        SecureSessionParams rp = session_params(SECURE_ROLE_RESPONDER, kind, responder_keys);
        EXPECT_EQ(secure_session_create(c, &ip, 0, &initiator, nullptr), 0);
        EXPECT_EQ(secure_session_create(c, &rp, 0, &responder, nullptr), 0);
    }
    ~SessionPair()
    {
        secure_session_destroy(initiator);
        secure_session_destroy(responder);
        secure_cipher_free(i_send);
        secure_cipher_free(i_receive);
        secure_cipher_free(r_send);
        secure_cipher_free(r_receive);
    }
    // Runs the handshake to completion (a few rounds), one byte or whole buffers at a time.
    bool run(size_t step = 0)
    {
        // The limit turns a stalled handshake into a false result instead of an endless loop.
        for (int round = 0; round < 8; ++round) {
            uint32_t taken = 0;
            std::vector<uint8_t> to_responder = drain_output(initiator, 1);
            // Bytes left over are a failure too: during the handshake neither end may send more
            // than the other will take.
            if (feed(responder, to_responder, 1, &taken, nullptr, step) != 0 || taken != to_responder.size()) return false;
            std::vector<uint8_t> to_initiator = drain_output(responder, 1);
            if (feed(initiator, to_initiator, 1, &taken, nullptr, step) != 0 || taken != to_initiator.size()) return false;
            uint32_t fi = 0, fr = 0;
            secure_session_poll(initiator, 1, &fi, nullptr);
            secure_session_poll(responder, 1, &fr, nullptr);
            if ((fi & SECURE_POLL_READY) && (fr & SECURE_POLL_READY)) return true;
        }
        return false;
    }
    bool split()
    {
        // The send cipher of one end belongs with the receive cipher of the other: i_send with
        // r_receive, and r_send with i_receive.
        return secure_session_split(initiator, &i_send, &i_receive, i_remote, i_hash, nullptr) == 0 &&
               secure_session_split(responder, &r_send, &r_receive, r_remote, r_hash, nullptr) == 0;
    }
};

#pragma once
// The fixed secure channel of the secure-receiver and handshake targets and of their seeds: the
// static and ephemeral keys of the first public Noise XX test vector (cacophony), the ephemeral
// keys handed out through a scripted random source. Both ends of the handshake therefore come
// out the same in every process, and the transport messages in a seed decrypt when a target
// runs it. No libFuzzer in here: the seed generator uses it too.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "secure/noise_cipherstate.h"
#include "secure/secure_cipher.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/secure_session.h"

namespace fuzz_secure {

inline void from_hex(const char *hex, uint8_t out[32])
{
    for (int i = 0; i < 32; ++i) {
        char pair[3] = {hex[2 * i], hex[2 * i + 1], 0};
        out[i] = (uint8_t)strtoul(pair, nullptr, 16);
    }
}

const char k_initiator_static[] = "e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1";
const char k_initiator_ephemeral[] = "893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a";
const char k_responder_static[] = "4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893";
const char k_responder_ephemeral[] = "bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b";

// The first draw of a session is its ephemeral key; later draws (mbedTLS's blinding) get
// counter bytes, which change no result. Rearmed for every session.
struct Script {
    uint8_t ephemeral[32];
    int drawn;
    uint8_t counter;
};

inline int scripted_random(void *user, void *buffer, uint32_t length)
{
    Script *s = (Script *)user;
    uint8_t *out = (uint8_t *)buffer;
    if (!s->drawn) {
        if (length != 32) return 0;   // the key draw is not first any more: fail loudly
        memcpy(out, s->ephemeral, 32);
        s->drawn = 1;
        return 1;
    }
    for (uint32_t i = 0; i < length; ++i) out[i] = s->counter++;
    return 1;
}

// memset with a barrier, not a byte loop: the receiver wipes 60 KiB buffers on every run
inline void plain_wipe(void *, void *buffer, uint32_t length)
{
    memset(buffer, 0, length);
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

// One end: its context with the scripted source and its static key pair.
struct End {
    Script script;
    SecureContext *context;
    uint8_t private_key[32];
    uint8_t public_key[32];
};

inline bool end_init(End *end, uint32_t role)
{
    memset(end, 0, sizeof(*end));
    bool initiator = role == SECURE_ROLE_INITIATOR;
    from_hex(initiator ? k_initiator_ephemeral : k_responder_ephemeral, end->script.ephemeral);
    from_hex(initiator ? k_initiator_static : k_responder_static, end->private_key);
    end->script.counter = 1;
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, &end->script, scripted_random, plain_wipe};
    if (secure_context_create(&config, &end->context, nullptr) != SECURE_OK) return false;
    end->script.drawn = 1;   // the public key needs no ephemeral
    bool ok = secure_public_from_private(end->context, end->private_key, end->public_key, nullptr) == SECURE_OK;
    end->script.drawn = 0;
    return ok;
}

inline SecureSession *end_session(End *end, uint32_t role, uint32_t kind, uint64_t now)
{
    end->script.drawn = 0;
    end->script.counter = 1;
    SecureSessionParams p;
    memset(&p, 0, sizeof(p));
    p.size = sizeof(p);
    p.version = 1;
    p.role = role;
    p.kind = kind;
    p.handshake_timeout_ms = 15000;
    p.static_keys.size = sizeof(SecureKeyPairRef);
    p.static_keys.private_key = end->private_key;
    p.static_keys.private_key_length = 32;
    p.static_keys.public_key = end->public_key;
    p.static_keys.public_key_length = 32;
    SecureSession *session = nullptr;
    if (secure_session_create(end->context, &p, now, &session, nullptr) != SECURE_OK) return nullptr;
    return session;
}

inline void drain(SecureSession *session, uint64_t now, std::vector<uint8_t> *wire)
{
    for (;;) {
        const uint8_t *bytes = nullptr;
        uint32_t count = 0;
        if (secure_session_output(session, now, &bytes, &count, nullptr) != SECURE_OK || count == 0) return;
        if (wire != nullptr) wire->insert(wire->end(), bytes, bytes + count);
        if (secure_session_sent(session, count, now, nullptr) != SECURE_OK) return;
    }
}

// A copy of a split cipher's state, to start fresh ciphers at nonce 0 from (the ChaCha20-Poly1305
// context holds no pointers).
inline SecureCipher *cipher_from(const SecureContext *context, const NoiseCipherState *state)
{
    NoiseCipherState *copy = (NoiseCipherState *)malloc(sizeof(NoiseCipherState));
    if (copy == nullptr) return nullptr;
    memcpy(copy, state, sizeof(*copy));
    SecureCipher *cipher = nullptr;
    if (secure_cipher_create(context, copy, &cipher, nullptr) != SECURE_OK) return nullptr;
    return cipher;
}

// One real handshake of the given kind between the two fixed ends, in memory: what each end put
// on the wire, the handshake hash and the four transport cipher states right after the split.
struct Reference {
    End initiator, responder;
    uint32_t kind;
    std::vector<uint8_t> initiator_wire;   // preamble, message 1, message 3
    std::vector<uint8_t> responder_wire;   // preamble, message 2
    uint8_t handshake_hash[32];
    NoiseCipherState initiator_send, initiator_receive, responder_send, responder_receive;
};

inline bool reference_make(Reference *ref, uint32_t kind)
{
    ref->kind = kind;
    if (!end_init(&ref->initiator, SECURE_ROLE_INITIATOR) || !end_init(&ref->responder, SECURE_ROLE_RESPONDER))
        return false;
    SecureSession *i = end_session(&ref->initiator, SECURE_ROLE_INITIATOR, kind, 1);
    SecureSession *r = end_session(&ref->responder, SECURE_ROLE_RESPONDER, kind, 1);
    bool ok = i != nullptr && r != nullptr;
    for (int round = 0; ok && round < 8; ++round) {
        size_t i_at = ref->initiator_wire.size(), r_at = ref->responder_wire.size();
        drain(i, 1, &ref->initiator_wire);
        for (size_t at = i_at; ok && at < ref->initiator_wire.size();) {
            uint32_t used = 0;
            ok = secure_session_receive(r, ref->initiator_wire.data() + at, (uint32_t)(ref->initiator_wire.size() - at),
                                        &used, 1, nullptr) == SECURE_OK && used > 0;
            at += used;
        }
        drain(r, 1, &ref->responder_wire);
        for (size_t at = r_at; ok && at < ref->responder_wire.size();) {
            uint32_t used = 0;
            ok = secure_session_receive(i, ref->responder_wire.data() + at, (uint32_t)(ref->responder_wire.size() - at),
                                        &used, 1, nullptr) == SECURE_OK && used > 0;
            at += used;
        }
        uint32_t fi = 0, fr = 0;
        secure_session_poll(i, 1, &fi, nullptr);
        secure_session_poll(r, 1, &fr, nullptr);
        if ((fi & SECURE_POLL_READY) && (fr & SECURE_POLL_READY)) break;
        if (round == 7) ok = false;
    }
    SecureCipher *is = nullptr, *ir = nullptr, *rs = nullptr, *rr = nullptr;
    uint8_t remote[32], hash_i[32];
    ok = ok && secure_session_split(i, &is, &ir, remote, hash_i, nullptr) == SECURE_OK &&
         memcmp(remote, ref->responder.public_key, 32) == 0;
    ok = ok && secure_session_split(r, &rs, &rr, remote, ref->handshake_hash, nullptr) == SECURE_OK &&
         memcmp(remote, ref->initiator.public_key, 32) == 0 && memcmp(hash_i, ref->handshake_hash, 32) == 0;
    if (ok) {
        memcpy(&ref->initiator_send, is->state, sizeof(NoiseCipherState));
        memcpy(&ref->initiator_receive, ir->state, sizeof(NoiseCipherState));
        memcpy(&ref->responder_send, rs->state, sizeof(NoiseCipherState));
        memcpy(&ref->responder_receive, rr->state, sizeof(NoiseCipherState));
    }
    secure_cipher_free(is);
    secure_cipher_free(ir);
    secure_cipher_free(rs);
    secure_cipher_free(rr);
    secure_session_destroy(i);
    secure_session_destroy(r);
    return ok;
}

}  // namespace fuzz_secure

// The public Noise_XX_25519_ChaChaPoly_BLAKE2s vectors (cacophony, snow), byte for byte: the
// handshake messages, the handshake hash where given and the transport messages after the split.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "secure/noise_errors.h"
#include "secure/noise_handshake.h"
#include "tests/secure/secure_test_util.h"

namespace {

// Both strings are hex. The payload is what the sender passes in and the ciphertext is the whole
// message expected on the wire, so for a handshake message it also covers the key fields. They are
// compared as text with to_hex output, so letter case has to match too.
struct VectorMessage {
    const char *payload, *ciphertext;
};
// The prologues, keys and hash are hex, source only labels a failure, and protocol is the name
// given to noise_handshakestate_new_by_name. An empty handshake_hash means the vector gives none
// and that comparison is skipped.
struct Vector {
    const char *source, *protocol, *init_prologue, *init_static, *init_ephemeral, *resp_prologue, *resp_static,
        *resp_ephemeral, *handshake_hash;
    // Counts handshake and transport messages together, at most 8. It has to be at least 3,
    // because the cipher states used and cleared later are filled only by the split after the
    // third message.
    int message_count;
    VectorMessage messages[8];
};
// The included text lands inside this initializer, so it must be a comma-separated list of Vector
// initializers in field order. Unused message slots become null pointers, which is why the loop
// stops at message_count.
const Vector k_vectors[] = {
#include "noise_vectors.inc"
};

// Hands out a fixed ephemeral key on the first draw after it is armed; any later draw gets
// counter bytes.
struct ScriptedSource {
    // Not empty means armed. The draw that uses the key empties it, so the test can tell whether
    // it was taken.
    std::vector<uint8_t> next_key;
    uint8_t counter = 1;
};

// The user pointer is the ScriptedSource. Returns 1 when the buffer is filled and 0 to refuse. An
// armed key goes only to a draw of exactly its length: a 16-byte draw while a 32-byte key waits
// gets 0 and leaves the key armed.
int scripted_fill(void *user, void *buffer, uint32_t length)
{
    ScriptedSource *s = (ScriptedSource *)user;
    uint8_t *out = (uint8_t *)buffer;
    if (!s->next_key.empty()) {
        if (length != s->next_key.size()) return 0;
        memcpy(out, s->next_key.data(), length);
        s->next_key.clear();
        return 1;
    }
    for (uint32_t i = 0; i < length; ++i) out[i] = s->counter++;
    return 1;
}

// Returns a handshake that is ready for its first message; the caller frees it. The static key and
// prologue go in before the start call, because starting without a key and setting a prologue
// afterwards are both state errors. The checks are EXPECT since gtest's ASSERT macros need a
// function returning void.
NoiseHandshakeState *start(int role, const char *protocol, const char *prologue, const char *static_key)
{
    NoiseHandshakeState *hs = nullptr;
    EXPECT_EQ(noise_handshakestate_new_by_name(&hs, protocol, role), NOISE_ERROR_NONE);
    std::vector<uint8_t> s = from_hex(static_key), p = from_hex(prologue);
    EXPECT_EQ(noise_dhstate_set_keypair_private(noise_handshakestate_get_local_keypair_dh(hs), s.data(), s.size()),
              NOISE_ERROR_NONE);
    EXPECT_EQ(noise_handshakestate_set_prologue(hs, p.data(), p.size()), NOISE_ERROR_NONE);
    EXPECT_EQ(noise_handshakestate_start(hs), NOISE_ERROR_NONE);
    return hs;
}

}  // namespace

TEST(NoiseVectors, ReproducedByteForByte)
{
    // Without this, an empty or cut-down include would let the loop pass while checking little or
    // nothing.
    ASSERT_GE(sizeof(k_vectors) / sizeof(k_vectors[0]), 2u);
    for (const Vector &v : k_vectors) {
        SCOPED_TRACE(v.source);
        ScriptedSource script;
        SecureRandomSource source = {scripted_fill, &script};
        // Must come before the handshakes draw anything. The earlier source is kept and put back
        // at the end of the iteration, because script lives only that long.
        const SecureRandomSource *previous = secure_rng_swap_thread(&source);

        NoiseHandshakeState *init = start(NOISE_ROLE_INITIATOR, v.protocol, v.init_prologue, v.init_static);
        NoiseHandshakeState *resp = start(NOISE_ROLE_RESPONDER, v.protocol, v.resp_prologue, v.resp_static);
        NoiseCipherState send[2], receive[2];   // [0] initiator, [1] responder
        for (int i = 0; i < v.message_count; ++i) {
            SCOPED_TRACE(i);
            // The initiator sends messages 0, 2, 4 and so on. The transport messages carry on the
            // alternation, so message 3 comes from the responder.
            bool by_initiator = i % 2 == 0;
            std::vector<uint8_t> payload = from_hex(v.messages[i].payload);
            uint8_t message[1024], plain[1024];
            size_t message_length = 0, plain_length = 0;
            // The XX pattern has exactly three handshake messages; from index 3 on, the split
            // cipher states take over.
            if (i < 3) {
                NoiseHandshakeState *writer = by_initiator ? init : resp;
                NoiseHandshakeState *reader = by_initiator ? resp : init;
                ASSERT_EQ(noise_handshakestate_get_action(writer), NOISE_ACTION_WRITE_MESSAGE);
                ASSERT_EQ(noise_handshakestate_get_action(reader), NOISE_ACTION_READ_MESSAGE);
                // Each side sends its ephemeral key in its first message, so only messages 0 and 1
                // arm one. Message 2 carries the initiator's static key and needs no draw.
                if (i < 2) script.next_key = from_hex(by_initiator ? v.init_ephemeral : v.resp_ephemeral);
                ASSERT_EQ(noise_handshakestate_write_message(writer, payload.data(), payload.size(), message,
                                                             sizeof(message), &message_length),
                          NOISE_ERROR_NONE);
                ASSERT_TRUE(script.next_key.empty()) << "the ephemeral key was not drawn";
                EXPECT_EQ(to_hex(message, message_length), v.messages[i].ciphertext);
                ASSERT_EQ(noise_handshakestate_read_message(reader, message, message_length, plain, sizeof(plain),
                                                            &plain_length),
                          NOISE_ERROR_NONE);
                EXPECT_EQ(to_hex(plain, plain_length), v.messages[i].payload);
                if (i == 2) {
                    ASSERT_EQ(noise_handshakestate_get_action(init), NOISE_ACTION_SPLIT);
                    ASSERT_EQ(noise_handshakestate_get_action(resp), NOISE_ACTION_SPLIT);
                    uint8_t hi[32], hr[32];
                    ASSERT_EQ(noise_handshakestate_get_handshake_hash(init, hi, 32), NOISE_ERROR_NONE);
                    ASSERT_EQ(noise_handshakestate_get_handshake_hash(resp, hr, 32), NOISE_ERROR_NONE);
                    // Equal hashes show that both sides processed the same transcript, which is
                    // checked even when the vector gives no hash.
                    EXPECT_EQ(to_hex(hi, 32), to_hex(hr, 32));
                    if (v.handshake_hash[0] != 0) {
                        EXPECT_EQ(to_hex(hi, 32), v.handshake_hash);
                    }
                    // The split outputs are ordered from the caller's own side, sending first. The
                    // initiator's send[0] therefore shares its key with the responder's
                    // receive[1], and send[1] with receive[0].
                    ASSERT_EQ(noise_handshakestate_split(init, &send[0], &receive[0]), NOISE_ERROR_NONE);
                    ASSERT_EQ(noise_handshakestate_split(resp, &send[1], &receive[1]), NOISE_ERROR_NONE);
                    EXPECT_EQ(noise_handshakestate_get_action(init), NOISE_ACTION_COMPLETE);
                }
                continue;
            }
            // Each direction has its own key and nonce, so messages must be handled in order.
            // Messages 3 and 5 use the responder's nonces 0 and 1, while message 4 uses the
            // initiator's nonce 0.
            NoiseCipherState *out = &send[by_initiator ? 0 : 1];
            NoiseCipherState *in = &receive[by_initiator ? 1 : 0];
            // Encryption works in place and appends a 16-byte tag, so a payload may be at most
            // 1008 bytes in this 1024-byte buffer.
            memcpy(message, payload.data(), payload.size());
            ASSERT_EQ(noise_cipherstate_encrypt_with_ad(out, nullptr, 0, message, payload.size(), sizeof(message),
                                                        &message_length),
                      NOISE_ERROR_NONE);
            EXPECT_EQ(to_hex(message, message_length), v.messages[i].ciphertext);
            ASSERT_EQ(noise_cipherstate_decrypt_with_ad(in, nullptr, 0, message, message_length, &plain_length),
                      NOISE_ERROR_NONE);
            // Decryption was in place as well, so the plaintext is read from message and not from
            // plain.
            EXPECT_EQ(to_hex(message, plain_length), v.messages[i].payload);
        }
        for (int side = 0; side < 2; ++side) {
            noise_cipherstate_clear(&send[side]);
            noise_cipherstate_clear(&receive[side]);
        }
        noise_handshakestate_free(init);
        noise_handshakestate_free(resp);
        secure_rng_set_thread(previous);
    }
}

// Each round flips one bit in a different handshake message and checks where the failure shows up,
// after trying calls that are not allowed in the current state.
TEST(NoiseHandshake, FailsOnTamperedMessagesAndWrongOrder)
{
    ContextHolder holder;
    SecureRngScope scope(holder.context);
    KeyPair a = make_keypair(holder.context), b = make_keypair(holder.context);
    for (int tampered = 0; tampered < 3; ++tampered) {
        SCOPED_TRACE(tampered);
        NoiseHandshakeState *init = nullptr, *resp = nullptr;
        ASSERT_EQ(noise_handshakestate_new_by_name(&init, NOISE_XX_PROTOCOL_NAME, NOISE_ROLE_INITIATOR), 0);
        ASSERT_EQ(noise_handshakestate_new_by_name(&resp, NOISE_XX_PROTOCOL_NAME, NOISE_ROLE_RESPONDER), 0);
        // reading before start, or writing out of turn, is a state error
        uint8_t m[256], p[256];
        size_t ml = 0, pl = 0;
        EXPECT_EQ(noise_handshakestate_write_message(init, nullptr, 0, m, sizeof(m), &ml), NOISE_ERROR_INVALID_STATE);
        EXPECT_EQ(noise_handshakestate_start(init), NOISE_ERROR_INVALID_STATE);   // no static key yet
        noise_dhstate_set_keypair(noise_handshakestate_get_local_keypair_dh(init), a.private_key, 32, a.public_key, 32);
        noise_dhstate_set_keypair(noise_handshakestate_get_local_keypair_dh(resp), b.private_key, 32, b.public_key, 32);
        ASSERT_EQ(noise_handshakestate_start(init), 0);
        ASSERT_EQ(noise_handshakestate_start(resp), 0);
        // The prologue is hashed in ahead of the first message, so it can no longer change once
        // the handshake has started.
        EXPECT_EQ(noise_handshakestate_set_prologue(init, "x", 1), NOISE_ERROR_INVALID_STATE);
        EXPECT_EQ(noise_handshakestate_write_message(resp, nullptr, 0, m, sizeof(m), &ml), NOISE_ERROR_INVALID_STATE);
        NoiseHandshakeState *writer = init, *reader = resp;
        int failed_at = -1;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(noise_handshakestate_write_message(writer, nullptr, 0, m, sizeof(m), &ml), 0);
            // With an empty payload, the last byte of messages 1 and 2 belongs to a tag. Message 0
            // is just the 32-byte ephemeral key, and 0x01 in its last byte changes the point,
            // unlike the top bit, which X25519 ignores.
            if (i == tampered) m[ml - 1] ^= 0x01;
            int r = noise_handshakestate_read_message(reader, m, ml, p, sizeof(p), &pl);
            if (r != 0) {
                failed_at = i;
                // the first message carries no MAC: its flipped bit changes the hash, and the
                // responder's answer then fails at the initiator
                EXPECT_EQ(r, NOISE_ERROR_MAC_FAILURE);
                EXPECT_EQ(noise_handshakestate_get_action(reader), NOISE_ACTION_FAILED);
                break;
            }
            std::swap(writer, reader);
        }
        // Tampering with message 0 or 1 fails at index 1, and with message 2 at index 2. If
        // nothing fails, failed_at stays -1 and this check reports it.
        EXPECT_EQ(failed_at, tampered == 0 ? 1 : tampered);
        noise_handshakestate_free(init);
        noise_handshakestate_free(resp);
    }
    NoiseHandshakeState *other = nullptr;
    // A well-formed Noise name with a cipher and hash that are not supported here. No state is
    // handed back, so there is nothing to free.
    EXPECT_EQ(noise_handshakestate_new_by_name(&other, "Noise_XX_25519_AESGCM_SHA256", NOISE_ROLE_INITIATOR),
              NOISE_ERROR_UNKNOWN_NAME);
    EXPECT_EQ(other, nullptr);
}

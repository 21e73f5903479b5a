// Known-answer tests of the primitives under the Noise layer, from their RFCs and FIPS 180.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <mbedtls/chachapoly.h>
#include <sodium/crypto_aead_chacha20poly1305.h>

#include "secure/noise_cipherstate.h"
#include "secure/noise_dh.h"
#include "secure/noise_errors.h"
#include "secure/noise_hash.h"
#include "tests/secure/secure_test_util.h"

// Scalars, coordinates and results are little-endian hex. The scalars are not clamped beforehand:
// the first one's low byte a5 has to become a0 and its high byte c4 has to become 44, so
// noise_x25519 must clamp on its own.
TEST(X25519, Rfc7748Vectors)
{
    struct {
        const char *scalar, *u, *out;
    } cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // the u coordinate has its top bit set, which X25519 ignores
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // Alice's and Bob's public keys, and their shared secret both ways
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "0900000000000000000000000000000000000000000000000000000000000000",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
        {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
         "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.scalar);
        std::vector<uint8_t> k = from_hex(c.scalar), u = from_hex(c.u);
        uint8_t out[32];
        ASSERT_EQ(noise_x25519(k.data(), u.data(), out), NOISE_ERROR_NONE);
        EXPECT_EQ(to_hex(out, 32), c.out);
    }
}

// Feeds the function its own results: each round's output becomes the next scalar and the old
// scalar becomes the next u. A single wrong result spoils all later rounds, so the final value
// covers 1000 different inputs.
TEST(X25519, Rfc7748Iterations)
{
    uint8_t k[32] = {9}, u[32] = {9}, next[32];
    for (int i = 1; i <= 1000; ++i) {
        ASSERT_EQ(noise_x25519(k, u, next), NOISE_ERROR_NONE);
        // u must take the old k before k is overwritten by the result. Swapping these two copies
        // would make both equal.
        memcpy(u, k, 32);
        memcpy(k, next, 32);
        // The value after one round tells a plainly wrong multiplication from an error that only
        // some later input brings out.
        if (i == 1) {
            EXPECT_EQ(to_hex(k, 32), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(to_hex(k, 32), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// A clamped scalar is a multiple of 8, so it takes a point of order 1, 2, 4 or 8 to the neutral
// element whatever the key is. The shared secret would be all zeros and independent of the private
// key, so the function has to report an error.
TEST(X25519, LowOrderPeerPointsAreRefused)
{
    uint8_t k[32];
    memset(k, 0x42, sizeof(k));
    // every encoding of a point of order 1, 2, 4 or 8 (with the top bit, which X25519 ignores)
    const char *bad[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",   // 0
        "0100000000000000000000000000000000000000000000000000000000000000",   // 1
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",   // order 8
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",   // order 8
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",   // p - 1
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",   // p, that is 0
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",   // p + 1, that is 1
        "0000000000000000000000000000000000000000000000000000000000000080",
        "0100000000000000000000000000000000000000000000000000000000000080",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f11d7",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
    };
    for (const char *u : bad) {
        SCOPED_TRACE(u);
        uint8_t out[32];
        // The non-zero fill makes the check below meaningful: the output is zero only if the
        // function wrote zeros there despite returning an error.
        memset(out, 0x77, sizeof(out));
        EXPECT_EQ(noise_x25519(k, from_hex(u).data(), out), NOISE_ERROR_INVALID_PUBLIC_KEY);
        uint8_t zero[32] = {0};
        EXPECT_EQ(memcmp(out, zero, 32), 0);
    }
    // a u of p or more is taken modulo p, as RFC 7748 asks: p + 2 gives what 2 gives
    uint8_t two[32] = {2}, from_two[32], from_p2[32];
    ASSERT_EQ(noise_x25519(k, two, from_two), NOISE_ERROR_NONE);
    // p is 2^255 - 19 and its little-endian encoding starts with ed, so ef in the first byte is p
    // + 2.
    ASSERT_EQ(noise_x25519(k, from_hex("efffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f").data(), from_p2),
              NOISE_ERROR_NONE);
    EXPECT_EQ(to_hex(from_p2, 32), to_hex(from_two, 32));
}

TEST(X25519, KeyPairDerivesThePublicKeyOfTheLadder)
{
    // the key pair's public key (the fixed-base path) equals X25519(private, 9) for clamped and
    // unclamped private keys alike
    const uint8_t base[32] = {9};
    for (int seed = 0; seed < 8; ++seed) {
        SCOPED_TRACE(seed);
        uint8_t priv[32], ladder[32], pub[32];
        // Odd seeds add 0xF0 for more variety. Seed 0 gives a first byte of 0x00 and a last byte
        // of 0x55, which is already clamped. Seed 1 gives a first byte of 0x15, whose low bits
        // clamping must clear, so both kinds of key occur.
        for (int i = 0; i < 32; ++i) priv[i] = (uint8_t)(seed * 37 + i * 11 + (seed & 1 ? 0xF0 : 0));
        ASSERT_EQ(noise_x25519(priv, base, ladder), NOISE_ERROR_NONE);
        NoiseDHState state;
        noise_dhstate_init(&state);
        // Only the private key is given, so the public key read back next is the one the state
        // derived itself.
        ASSERT_EQ(noise_dhstate_set_keypair_private(&state, priv, 32), NOISE_ERROR_NONE);
        ASSERT_EQ(noise_dhstate_get_public_key(&state, pub, 32), NOISE_ERROR_NONE);
        EXPECT_EQ(to_hex(pub, 32), to_hex(ladder, 32));
        noise_dhstate_clear(&state);
    }
}

TEST(ChaChaPoly, Rfc8439AeadVector)
{
    // RFC 8439 2.8.2 uses the nonce 07000000 40414243 44454647; a cipher state's nonce is 4 zero
    // bytes and the counter little-endian, so that vector cannot be reached through it. The
    // vector is checked on libsodium (under the cipher state) and on mbedTLS (the independent
    // implementation the cipher state is compared with below), the Noise nonce layout on the
    // cipher state.
    std::vector<uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = (uint8_t)(0x80 + i);
    std::vector<uint8_t> nonce = from_hex("070000004041424344454647");
    std::vector<uint8_t> aad = from_hex("50515253c0c1c2c3c4c5c6c7");
    const char *text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                       "sunscreen would be it.";
    // The text is 114 bytes, one full 64-byte ChaCha20 block and 50 bytes more, so a partial last
    // block is covered too.
    size_t n = strlen(text);
    // Both libraries must give the same published ciphertext and tag, which makes mbedTLS a sound
    // reference for the cipher state test that follows.
    for (int library = 0; library < 2; ++library) {
        SCOPED_TRACE(library == 0 ? "libsodium" : "mbedTLS");
        std::vector<uint8_t> out(n), tag(16);
        if (library == 0) {
            // The null after the tag is the optional tag length output, and the one before the
            // nonce is a secret nonce parameter that this construction does not use.
            ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), tag.data(), nullptr,
                                                                         (const unsigned char *)text, n, aad.data(),
                                                                         aad.size(), nullptr, nonce.data(), key.data()),
                      0);
        } else {
            mbedtls_chachapoly_context ctx;
            mbedtls_chachapoly_init(&ctx);
            ASSERT_EQ(mbedtls_chachapoly_setkey(&ctx, key.data()), 0);
            ASSERT_EQ(mbedtls_chachapoly_encrypt_and_tag(&ctx, n, nonce.data(), aad.data(), aad.size(),
                                                         (const unsigned char *)text, out.data(), tag.data()),
                      0);
            mbedtls_chachapoly_free(&ctx);
        }
        EXPECT_EQ(to_hex(out), "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
                               "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad6759455"
                               "85808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116");
        EXPECT_EQ(to_hex(tag), "1ae10b594f09e26a7e902ecbd0600691");
    }
}

TEST(CipherState, MatchesAnIndependentImplementationAtEveryBlockEdge)
{
    // the SIMD paths work in 64-, 256- and 512-byte blocks: lengths on and beside each edge, up
    // to a whole transport message, must give mbedTLS's ciphertext and tag, decrypt in place, and
    // fail on a flipped tag bit with the nonce kept and the buffer wiped
    const size_t lengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 127, 128, 129, 255, 256, 257, 383, 511, 512, 513,
                              1023, 1024, 1025, 4103, 61440};
    // Poly1305 pads the associated data to 16 bytes, so these lengths cover no data, a partial
    // block, and two full blocks plus one byte.
    const size_t ad_lengths[] = {0, 2, 33};
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = (uint8_t)(0xA0 ^ (i * 7));
    // All eight bytes differ, so a counter written in the wrong byte order cannot give the right
    // ciphertext.
    const uint64_t counter = 0x0102030405060708ull;
    uint8_t nonce[12] = {0};
    // Fills bytes 4 to 11 with 08 07 06 05 04 03 02 01 and leaves the first four zero. This is the
    // nonce the cipher state has to build from the same counter.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = (uint8_t)(counter >> (8 * i));
    mbedtls_chachapoly_context ref;
    mbedtls_chachapoly_init(&ref);
    ASSERT_EQ(mbedtls_chachapoly_setkey(&ref, key), 0);
    for (size_t ad_length : ad_lengths) {
        for (size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", ad " << ad_length);
            std::vector<uint8_t> plain(length), ad(ad_length);
            for (size_t i = 0; i < length; ++i) plain[i] = (uint8_t)(i * 31 + length);
            for (size_t i = 0; i < ad_length; ++i) ad[i] = (uint8_t)(0x55 + i);
            // Ciphertext first and tag right after it, the same layout the cipher state writes, so
            // the two buffers can be compared whole.
            std::vector<uint8_t> expected(length + 16);
            ASSERT_EQ(mbedtls_chachapoly_encrypt_and_tag(&ref, length, nonce, ad.data(), ad_length, plain.data(),
                                                         expected.data(), expected.data() + length),
                      0);

            // Two states with the same key and counter stand for the two ends of one direction.
            // Each moves its own nonce, so both are set up anew for each pair of lengths.
            NoiseCipherState send, receive;
            noise_cipherstate_init(&send);
            noise_cipherstate_init(&receive);
            ASSERT_EQ(noise_cipherstate_initialize_key(&send, key), NOISE_ERROR_NONE);
            ASSERT_EQ(noise_cipherstate_initialize_key(&receive, key), NOISE_ERROR_NONE);
            noise_cipherstate_set_nonce(&send, counter);
            noise_cipherstate_set_nonce(&receive, counter);
            // Encryption is in place, so the buffer starts as the plaintext and then grows by 16
            // bytes to make room for the tag.
            std::vector<uint8_t> buffer(plain);
            buffer.resize(length + 16);
            size_t out = 0;
            ASSERT_EQ(noise_cipherstate_encrypt_with_ad(&send, ad.data(), ad_length, buffer.data(), length,
                                                        buffer.size(), &out),
                      NOISE_ERROR_NONE);
            ASSERT_EQ(out, length + 16);
            EXPECT_TRUE(buffer == expected);

            // Works on a copy because a failed decryption wipes its buffer, and the intact message
            // is needed again below. Index length is the first byte of the tag, which exists even
            // for an empty message.
            std::vector<uint8_t> tampered(buffer);
            tampered[length] ^= 0x01;
            size_t plain_length = 99;
            EXPECT_EQ(noise_cipherstate_decrypt_with_ad(&receive, ad.data(), ad_length, tampered.data(), out,
                                                        &plain_length),
                      NOISE_ERROR_MAC_FAILURE);
            // A rejected message must not use up a nonce. Otherwise the receiver would fall out of
            // step, and the genuine message decrypted next with the same state would fail.
            EXPECT_EQ(receive.nonce, counter);
            // Only the ciphertext part is checked for zeros, not the tag. With length 0 this
            // compares two empty vectors.
            EXPECT_TRUE(std::vector<uint8_t>(tampered.begin(), tampered.begin() + length) ==
                        std::vector<uint8_t>(length, 0));

            ASSERT_EQ(noise_cipherstate_decrypt_with_ad(&receive, ad.data(), ad_length, buffer.data(), out,
                                                        &plain_length),
                      NOISE_ERROR_NONE);
            EXPECT_EQ(plain_length, length);
            EXPECT_TRUE(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length) == plain);
            // Only a successful decryption advances the nonce, and by exactly one.
            EXPECT_EQ(receive.nonce, counter + 1);
            noise_cipherstate_clear(&send);
            noise_cipherstate_clear(&receive);
        }
    }
    mbedtls_chachapoly_free(&ref);
}

// Takes one state through its life: no key yet, keyed and rekeyed, then at its limits. A second
// state holding the expected final key checks the result from the receiving side.
TEST(CipherState, NonceLayoutRekeyAndFailures)
{
    std::vector<uint8_t> key(32);
    for (int i = 0; i < 32; ++i) key[i] = (uint8_t)i;
    NoiseCipherState cs;
    noise_cipherstate_init(&cs);
    uint8_t buf[64];
    size_t len = 0;
    // without a key the data passes through unchanged
    memcpy(buf, "plain", 5);
    ASSERT_EQ(noise_cipherstate_encrypt_with_ad(&cs, nullptr, 0, buf, 5, sizeof(buf), &len), NOISE_ERROR_NONE);
    // No tag is added either, so the length stays 5 where a keyed state would give 21.
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(memcmp(buf, "plain", 5), 0);

    ASSERT_EQ(noise_cipherstate_initialize_key(&cs, key.data()), NOISE_ERROR_NONE);
    // REKEY three times: the key becomes ENCRYPT(k, 2^64-1, empty, zeros)[0..32] each time
    // (values from an independent ChaCha20-Poly1305), and the nonce is kept
    ASSERT_EQ(noise_cipherstate_set_nonce(&cs, 5), NOISE_ERROR_NONE);
    // The nonce was set to 5 before this so that a rekey which reset it would show: the next
    // message has to be sealed at nonce 5 and leave 6.
    for (int r = 0; r < 3; ++r) ASSERT_EQ(noise_cipherstate_rekey(&cs), NOISE_ERROR_NONE);
    memcpy(buf, "noise", 5);
    const uint8_t ad[2] = {'a', 'd'};
    ASSERT_EQ(noise_cipherstate_encrypt_with_ad(&cs, ad, 2, buf, 5, sizeof(buf), &len), NOISE_ERROR_NONE);
    // 42 hex digits, that is 5 bytes of ciphertext and the 16-byte tag.
    EXPECT_EQ(to_hex(buf, len), "fc9f5c495a997971b5fecaeb2b720b9bbe6743a684");
    EXPECT_EQ(cs.nonce, 6u);

    // the same key decrypts at nonce 5; a flipped bit or another nonce fails and keeps the nonce
    NoiseCipherState peer;
    noise_cipherstate_init(&peer);
    // This is the key expected after three rekeys, written out and not derived here. The peer
    // never calls rekey, so an error that both ends would share cannot hide.
    std::vector<uint8_t> rekeyed = from_hex("83a272a70ec674e16167ca927f6556225f00403ccf784202ea421eec6250d359");
    ASSERT_EQ(noise_cipherstate_initialize_key(&peer, rekeyed.data()), NOISE_ERROR_NONE);
    uint8_t copy[64];
    memcpy(copy, buf, len);
    // Byte 3 lies in the 5 bytes of ciphertext, so this shows that the tag covers the data; the
    // block edge test flips a bit of the tag instead.
    copy[3] ^= 0x10;
    noise_cipherstate_set_nonce(&peer, 5);
    size_t plain = 0;
    EXPECT_EQ(noise_cipherstate_decrypt_with_ad(&peer, ad, 2, copy, len, &plain), NOISE_ERROR_MAC_FAILURE);
    EXPECT_EQ(peer.nonce, 5u);
    // The failed attempt worked in place on copy, so the message has to be restored before it can
    // be decrypted.
    memcpy(copy, buf, len);
    ASSERT_EQ(noise_cipherstate_decrypt_with_ad(&peer, ad, 2, copy, len, &plain), NOISE_ERROR_NONE);
    EXPECT_EQ(plain, 5u);
    EXPECT_EQ(memcmp(copy, "noise", 5), 0);
    EXPECT_EQ(peer.nonce, 6u);

    // the last nonce is reserved; too little room for the tag is refused
    noise_cipherstate_set_nonce(&cs, 0xFFFFFFFFFFFFFFFFull);
    // 2^64-1 is the nonce that rekeying encrypts with. Using it for a message as well would repeat
    // a nonce under the same key.
    EXPECT_EQ(noise_cipherstate_encrypt_with_ad(&cs, nullptr, 0, buf, 5, sizeof(buf), &len), NOISE_ERROR_INVALID_NONCE);
    // Puts the nonce back in range so that the length is the only reason left to refuse. The room
    // of 20 is one byte short of the 5 + 16 = 21 needed.
    noise_cipherstate_set_nonce(&cs, 0);
    EXPECT_EQ(noise_cipherstate_encrypt_with_ad(&cs, nullptr, 0, buf, 5, 20, &len), NOISE_ERROR_INVALID_LENGTH);
    noise_cipherstate_clear(&cs);
    noise_cipherstate_clear(&peer);
}

// Checks one plain digest, then folds many digests into a single hash, so that one expected value
// covers all the length combinations.
TEST(Blake2s, Rfc7693Vectors)
{
    uint8_t digest[32];
    ASSERT_EQ(noise_hashstate_hash_one(NOISE_HASH_BLAKE2s, "abc", 3, digest), NOISE_ERROR_NONE);
    EXPECT_EQ(to_hex(digest, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");

    // RFC 7693 appendix E: one BLAKE2s-256 over keyed and unkeyed digests of many lengths
    auto sequence = [](uint8_t *out, size_t n, uint32_t seed) {
        // A Fibonacci sequence modulo 2^32 that gives out the top byte of each sum. For seed 3, a
        // starts as 0x9C07E307, the first sum is 0x9C07E308 and the first byte is 0x9C. The
        // wrap-around is intended and well defined for unsigned types.
        uint32_t a = 0xDEAD4BADu * seed, b = 1;
        for (size_t i = 0; i < n; ++i) {
            uint32_t t = a + b;
            a = b;
            b = t;
            out[i] = (uint8_t)(t >> 24);
        }
    };
    blake2s_state grand;
    ASSERT_EQ(blake2s_init(&grand, 32), 0);
    // Four output lengths, six input lengths and two modes make 48 digests, 1152 bytes in all
    // going into grand. The inputs include nothing at all, exactly one 64-byte block, and one byte
    // more.
    const size_t outlens[] = {16, 20, 28, 32};
    const size_t inlens[] = {0, 3, 64, 65, 255, 1024};
    uint8_t in[1024], key[32], md[32];
    for (size_t outlen : outlens) {
        for (size_t inlen : inlens) {
            sequence(in, inlen, (uint32_t)inlen);
            ASSERT_EQ(blake2s(md, in, nullptr, outlen, inlen, 0), 0);
            // The order matters: for each pair of lengths the unkeyed digest goes in before the
            // keyed one, and only outlen bytes of md are valid. Any other order or length changes
            // the final value.
            blake2s_update(&grand, md, outlen);
            // The key is as long as the digest, and that length is also its seed, so the generator
            // alone reproduces each key.
            sequence(key, outlen, (uint32_t)outlen);
            ASSERT_EQ(blake2s(md, in, key, outlen, inlen, outlen), 0);
            blake2s_update(&grand, md, outlen);
        }
    }
    ASSERT_EQ(blake2s_final(&grand, md, 32), 0);
    // A mismatch here says that at least one of the 48 digests is wrong, but not which one.
    EXPECT_EQ(to_hex(md, 32), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, HmacAndHkdfChains)
{
    // expected values from Python's hmac over hashlib.blake2s (block size 64)
    std::vector<uint8_t> k32(32), k64(64, 'k'), k65(65, 'K'), k200(200), m255(255);
    for (int i = 0; i < 32; ++i) k32[i] = (uint8_t)i;
    for (int i = 0; i < 200; ++i) k200[i] = (uint8_t)i;
    for (int i = 0; i < 255; ++i) m255[i] = (uint8_t)i;
    std::string x100(100, 'x');
    // HMAC pads keys of up to 64 bytes with zeros and hashes longer ones first. The lengths 64 and
    // 65 sit on either side of that limit, with 0, 32 and 200 further away.
    struct {
        std::vector<uint8_t> key;
        std::string message;
        const char *mac;
    } cases[] = {
        {{}, "", "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
        {k32, "hello", "ca3386d2021b8c299b42476827e7e729b48255da7aee060261072790ea0fc3fa"},
        {k64, x100, "245789b0330eb522e4ca1126d8c6d1f9893b9396417094307002cad6d2268cd4"},
        {k65, "block-sized key plus one", "8af085e5f327d67972d7d6ff4d1fea51b0b3a507584a07858c26211c37d4b2b4"},
        {k200, std::string(m255.begin(), m255.end()), "1c23bfbe68a8cc4963ac17dbe2853987e49337cdee976fb0c6738f68bc7b73e7"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.mac);
        uint8_t mac[32];
        // The function takes the message in two pieces, and here the second one is absent, given
        // as null with length 0.
        ASSERT_EQ(noise_hmac_blake2s(c.key.data(), c.key.size(), c.message.data(), c.message.size(), nullptr, 0, mac),
                  NOISE_ERROR_NONE);
        EXPECT_EQ(to_hex(mac, 32), c.mac);
        // the same message split in two gives the same MAC
        size_t half = c.message.size() / 2;
        // "hello" is split into 2 and 3 bytes. For the empty message both pieces have length 0.
        ASSERT_EQ(noise_hmac_blake2s(c.key.data(), c.key.size(), c.message.data(), half, c.message.data() + half,
                                     c.message.size() - half, mac),
                  NOISE_ERROR_NONE);
        EXPECT_EQ(to_hex(mac, 32), c.mac);
    }

    uint8_t ck[32];
    const char *name = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
    // The name is 33 bytes, one more than the hash length, so by the Noise rules it is hashed and
    // not padded with zeros. The result is the chaining key a handshake under this name starts
    // from.
    ASSERT_EQ(noise_hashstate_hash_one(NOISE_HASH_BLAKE2s, name, strlen(name), ck), NOISE_ERROR_NONE);
    std::vector<uint8_t> ff100(100, 0xff);
    // Input of 0, 32 and 100 bytes. Empty input is a real case, since the Noise split derives its
    // two keys that way.
    struct {
        std::vector<uint8_t> ikm;
        const char *out[3];
    } hkdf[] = {
        {{},
         {"3ba1feb6336ca3663c233939f9bca613e9912a8d3f5b25aeb379a31f1fc5440f",
          "76e26bdb23b271c9e15a7d69a7387c56c8f23e2236c6d8180b928db47a42fb58",
          "a91f111c0ed058ac883919cd9c2be51d58be0bc7410794cceca428682e42a377"}},
        {k32,
         {"8ae66ac7c88c99b71a0609688256366e1892c632fb1c09c4cfdfd3f3d1b04e5d",
          "3cdb19b047ee0ab8621a7a6f086e9b91d6a402d03f1936a5c1066277727ba7bd",
          "73405dbd3c91a293b246b07f32e91caf9915ec49f0f1e15a3de774c6e3a60602"}},
        {ff100,
         {"3abb5b7410e6c04d3c0bd8d4b6437a2f614b2b50c9c7e093861407d81af060da",
          "23d85e76a7cc6bf69fd0bcbfd7cb49e3d12f666fe6f226a7ef4c6469558dd3e6",
          "84c53e8380f7e1c16836b02d0a22ca1cbed4580d10bba924f4637fd46bcaa0fd"}},
    };
    for (auto &c : hkdf) {
        SCOPED_TRACE(c.out[0]);
        uint8_t o1[32], o2[32], o3[32];
        // Each output after the first is computed from the one before it, so if only the last
        // comparison fails, the first two steps are sound.
        ASSERT_EQ(noise_hkdf_blake2s(ck, c.ikm.data(), c.ikm.size(), o1, o2, o3), NOISE_ERROR_NONE);
        EXPECT_EQ(to_hex(o1, 32), c.out[0]);
        EXPECT_EQ(to_hex(o2, 32), c.out[1]);
        EXPECT_EQ(to_hex(o3, 32), c.out[2]);
    }
    // a chain of five MixKey-like steps, the first output written over the chaining key itself
    uint8_t chain[32], second[32];
    memcpy(chain, ck, 32);
    for (int i = 0; i < 5; ++i) {
        uint8_t ikm[32];
        memset(ikm, i, sizeof(ikm));
        // chain is both the key and the first output, so the function must be done reading the key
        // before it writes there. The null third output asks for two outputs only.
        ASSERT_EQ(noise_hkdf_blake2s(chain, ikm, sizeof(ikm), chain, second, nullptr), NOISE_ERROR_NONE);
    }
    EXPECT_EQ(to_hex(chain, 32), "500dd9a2ea4b6c759544f7c7019a3caaf6da47440fbd72c0dab5847556e58ae0");
    EXPECT_EQ(to_hex(second, 32), "f74410768df4fe9d4e5a0ae4885ad8b98f90cdf4cb0c1d1a9d4067a23bcce0a2");
}

// Checks the one-shot call first, then the init, update and finalize sequence on a long input.
TEST(Sha256, Fips180Vectors)
{
    uint8_t digest[32];
    ASSERT_EQ(noise_hashstate_hash_one(NOISE_HASH_SHA256, "abc", 3, digest), NOISE_ERROR_NONE);
    EXPECT_EQ(to_hex(digest, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    // one million 'a', fed in uneven pieces
    NoiseHashState state;
    ASSERT_EQ(noise_hashstate_init(&state, NOISE_HASH_SHA256), NOISE_ERROR_NONE);
    // 9973 is 155 blocks of 64 bytes and 53 bytes more, so the pieces do not line up with the
    // blocks and the state has to carry a partial block between updates.
    std::vector<uint8_t> piece(9973, 'a');
    size_t left = 1000000;
    while (left > 0) {
        // One hundred full pieces make 997300 bytes, so the last update gets the remaining 2700.
        size_t n = left < piece.size() ? left : piece.size();
        ASSERT_EQ(noise_hashstate_update(&state, piece.data(), n), NOISE_ERROR_NONE);
        left -= n;
    }
    ASSERT_EQ(noise_hashstate_finalize(&state, digest), NOISE_ERROR_NONE);
    EXPECT_EQ(to_hex(digest, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
    // An identifier that stands for no supported hash must be refused at init.
    EXPECT_EQ(noise_hashstate_init(&state, 99), NOISE_ERROR_UNKNOWN_NAME);
}

// SHA-256 and ChaCha20-Poly1305 speed of this build on 60 KiB blocks (the transfer's chunk size
// scale), for the transfer benchmark's comparison: mbedTLS's SHA-256 (the transfer's file hashes)
// beside libsodium's, and libsodium's ChaCha20-Poly1305 (the secure channel's) beside mbedTLS's.
// The last two lines are the ones the channel and the transfers use. Not a test: run it by hand
// and read the figures.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <mbedtls/chachapoly.h>
#include <mbedtls/sha256.h>
#include <sodium/core.h>
#include <sodium/crypto_aead_chacha20poly1305.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/runtime.h>

namespace {

// The counter has no meaningful zero, so only the difference of two readings is of use.
double now_s()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart / (double)f.QuadPart;
}

// 60 x 1024 bytes. The input and output buffers have exactly this size, and every round works on
// the same block.
const size_t k_block = 61440;

// Hashes one long message made of the block repeated rounds times, not a separate digest per
// block. Setting up and freeing the context stay outside the timed part.
double mbedtls_sha256_s(const unsigned char *data, size_t rounds, unsigned char digest[32])
{
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    double t0 = now_s();
    // The 0 selects SHA-256; 1 would select SHA-224.
    mbedtls_sha256_starts(&sha, 0);
    for (size_t i = 0; i < rounds; ++i) mbedtls_sha256_update(&sha, data, k_block);
    mbedtls_sha256_finish(&sha, digest);
    double s = now_s() - t0;
    mbedtls_sha256_free(&sha);
    return s;
}

// Feeds the same message as the mbedTLS function, so that main can compare the two digests.
double sodium_sha256_s(const unsigned char *data, size_t rounds, unsigned char digest[32])
{
    crypto_hash_sha256_state sha;
    double t0 = now_s();
    crypto_hash_sha256_init(&sha);
    for (size_t i = 0; i < rounds; ++i) crypto_hash_sha256_update(&sha, data, k_block);
    crypto_hash_sha256_final(&sha, digest);
    return now_s() - t0;
}

// -1 on a failed call
double mbedtls_aead_s(const unsigned char *data, unsigned char *out, size_t rounds)
{
    mbedtls_chachapoly_context aead;
    mbedtls_chachapoly_init(&aead);
    unsigned char key[32], nonce[12] = {0}, tag[16];
    memset(key, 0x42, sizeof(key));
    if (mbedtls_chachapoly_setkey(&aead, key) != 0) return -1;
    // The key is already set here, so this time leaves out keying; libsodium's call below takes
    // the key in each round.
    double t0 = now_s();
    for (size_t i = 0; i < rounds; ++i) {
        // The round number goes into nonce bytes 4 to 7, so each round under this key has a
        // different nonce. The rounds main asks for stay far below the 2^32 at which it would
        // repeat.
        memcpy(nonce + 4, &i, sizeof(uint32_t));
        if (mbedtls_chachapoly_encrypt_and_tag(&aead, k_block, nonce, NULL, 0, data, out, tag) != 0) return -1;
    }
    double s = now_s() - t0;
    mbedtls_chachapoly_free(&aead);
    return s;
}

double sodium_aead_s(const unsigned char *data, unsigned char *out, size_t rounds)
{
    unsigned char key[32], nonce[12] = {0}, tag[16];
    memset(key, 0x42, sizeof(key));
    double t0 = now_s();
    for (size_t i = 0; i < rounds; ++i) {
        memcpy(nonce + 4, &i, sizeof(uint32_t));
        // The detached form puts the tag in its own buffer, so out needs no 16 extra bytes. Each
        // round overwrites the ciphertext of the one before.
        if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, tag, NULL, data, k_block, NULL, 0, NULL, nonce,
                                                               key) != 0)
            return -1;
    }
    return now_s() - t0;
}

}  // namespace

int main(int argc, char **argv)
{
    int megabytes = argc > 1 ? atoi(argv[1]) : 256;
    // Text that is not a number reads as 0 and is refused here.
    if (megabytes < 1 || megabytes > 4096) return 2;
    // Must come before the other libsodium calls, as it picks the implementations for this CPU. It
    // returns 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0) return 3;
    std::vector<unsigned char> data(k_block), out(k_block);
    for (size_t i = 0; i < k_block; ++i) data[i] = (unsigned char)(i * 131 + 7);
    // The division drops a partial block: 256 MiB gives 4369 rounds. mb is computed back from the
    // rounds, here about 255.996, so the speeds rest on the bytes really processed.
    size_t rounds = (size_t)megabytes * 1048576 / k_block;
    double mb = (double)rounds * k_block / 1048576.0;

    unsigned char mbedtls_digest[32], sodium_digest[32];
    double mbedtls_sha = mbedtls_sha256_s(data.data(), rounds, mbedtls_digest);
    double sodium_sha = sodium_sha256_s(data.data(), rounds, sodium_digest);
    // Two libraries hashing the same message must agree; otherwise the speeds would compare
    // different work.
    if (memcmp(mbedtls_digest, sodium_digest, 32) != 0) return 4;
    double mbedtls_aead = mbedtls_aead_s(data.data(), out.data(), rounds);
    double sodium_aead = sodium_aead_s(data.data(), out.data(), rounds);
    if (mbedtls_aead < 0 || sodium_aead < 0) return 5;

    printf("libsodium paths on this CPU: sse2 %d, ssse3 %d, avx2 %d (SHA-256 has no SIMD path in libsodium)\n",
           sodium_runtime_has_sse2(), sodium_runtime_has_ssse3(), sodium_runtime_has_avx2());
    printf("sha256 libsodium: %.1f MiB/s; chacha20-poly1305 mbedTLS: %.1f MiB/s\n", mb / sodium_sha,
           mb / mbedtls_aead);
    printf("sha256: %.1f MiB/s (mbedTLS, %.0f MiB in %.2f s, digest starts %02x%02x)\n", mb / mbedtls_sha, mb,
           mbedtls_sha, mbedtls_digest[0], mbedtls_digest[1]);
    printf("chacha20-poly1305 encrypt: %.1f MiB/s (libsodium, %.0f MiB in %.2f s)\n", mb / sodium_aead, mb,
           sodium_aead);
    return 0;
}

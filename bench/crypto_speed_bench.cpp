// SHA-256 and ChaCha20-Poly1305 speed of this build on 60 KiB blocks (the transfer's chunk size
// scale), for the transfer benchmark's comparison. Not a test: run it by hand and read the figures.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <mbedtls/chachapoly.h>
#include <mbedtls/sha256.h>

namespace {

double now_s()
{
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return (double)c.QuadPart / (double)f.QuadPart;
}

}  // namespace

int main(int argc, char **argv)
{
    int megabytes = argc > 1 ? atoi(argv[1]) : 256;
    if (megabytes < 1 || megabytes > 4096) return 2;
    const size_t block = 61440;
    std::vector<unsigned char> data(block), out(block);
    for (size_t i = 0; i < block; ++i) data[i] = (unsigned char)(i * 131 + 7);
    size_t rounds = (size_t)megabytes * 1048576 / block;

    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    unsigned char digest[32];
    double t0 = now_s();
    mbedtls_sha256_starts(&sha, 0);
    for (size_t i = 0; i < rounds; ++i) mbedtls_sha256_update(&sha, data.data(), block);
    mbedtls_sha256_finish(&sha, digest);
    double sha_s = now_s() - t0;
    mbedtls_sha256_free(&sha);

    mbedtls_chachapoly_context aead;
    mbedtls_chachapoly_init(&aead);
    unsigned char key[32], nonce[12] = {0}, tag[16];
    memset(key, 0x42, sizeof(key));
    if (mbedtls_chachapoly_setkey(&aead, key) != 0) return 3;
    t0 = now_s();
    for (size_t i = 0; i < rounds; ++i) {
        memcpy(nonce + 4, &i, sizeof(uint32_t));
        if (mbedtls_chachapoly_encrypt_and_tag(&aead, block, nonce, NULL, 0, data.data(), out.data(), tag) != 0)
            return 4;
    }
    double aead_s = now_s() - t0;
    mbedtls_chachapoly_free(&aead);

    double mb = (double)rounds * block / 1048576.0;
    printf("sha256: %.1f MiB/s (%.0f MiB in %.2f s, digest starts %02x%02x)\n", mb / sha_s, mb, sha_s, digest[0],
           digest[1]);
    printf("chacha20-poly1305 encrypt: %.1f MiB/s (%.0f MiB in %.2f s)\n", mb / aead_s, mb, aead_s);
    return 0;
}

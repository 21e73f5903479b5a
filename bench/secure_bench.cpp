// Speed of the secure channel: CPU time of one handshake per side (and the X25519 share of it),
// and transport throughput of 61,440-byte messages next to raw ChaCha20-Poly1305 of the same
// build. Not a test: run it by hand under Wine or Windows and read the figures.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include <mbedtls/chachapoly.h>

#include "secure/noise_dh.h"
#include "secure/os_random.h"
#include "secure/secure_cipher.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/secure_receiver.h"
#include "secure/secure_session.h"

namespace {

int bench_random(void *, void *buffer, uint32_t length) { return os_random_default(nullptr, buffer, length); }
void bench_wipe(void *, void *buffer, uint32_t length)
{
    memset(buffer, 0, length);
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

// CPU time of this thread in microseconds, and the wall clock as a check.
double thread_cpu_us()
{
    FILETIME created, ended, kernel, user;
    GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user);
    ULARGE_INTEGER k, u;
    k.LowPart = kernel.dwLowDateTime;
    k.HighPart = kernel.dwHighDateTime;
    u.LowPart = user.dwLowDateTime;
    u.HighPart = user.dwHighDateTime;
    return (double)(k.QuadPart + u.QuadPart) / 10.0;
}
double wall_us()
{
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart * 1e6 / (double)frequency.QuadPart;
}

struct Clock {
    double cpu = 0, wall = 0;
    double cpu_start = 0, wall_start = 0;
    void start()
    {
        cpu_start = thread_cpu_us();
        wall_start = wall_us();
    }
    void stop()
    {
        cpu += thread_cpu_us() - cpu_start;
        wall += wall_us() - wall_start;
    }
};

// Moves every pending byte of `from` into `to`, timing each side's calls on its own clock.
bool pump(SecureSession *from, Clock &from_clock, SecureSession *to, Clock &to_clock)
{
    for (;;) {
        const uint8_t *bytes = nullptr;
        uint32_t count = 0;
        from_clock.start();
        int code = secure_session_output(from, 1, &bytes, &count, nullptr);
        std::vector<uint8_t> copy(bytes, bytes + count);
        if (code == 0 && count > 0) code = secure_session_sent(from, count, 1, nullptr);
        from_clock.stop();
        if (code != 0) return false;
        if (count == 0) return true;
        uint32_t used = 0;
        to_clock.start();
        code = secure_session_receive(to, copy.data(), count, &used, 1, nullptr);
        to_clock.stop();
        if (code != 0 || used != count) return false;
    }
}

}  // namespace

int main()
{
    SecureContextConfig config = {sizeof(config), 1, nullptr, bench_random, bench_wipe};
    SecureContext *context = nullptr;
    if (secure_context_create(&config, &context, nullptr) != 0) return 1;
    uint8_t ip[32], ipub[32], rp[32], rpub[32];
    secure_keypair_generate(context, ip, ipub, nullptr);
    secure_keypair_generate(context, rp, rpub, nullptr);

    // X25519 alone
    const int dh_rounds = 200;
    uint8_t out[32];
    Clock dh;
    {
        SecureRngScope scope(context);
        dh.start();
        for (int i = 0; i < dh_rounds; ++i) noise_x25519(ip, rpub, out);
        dh.stop();
    }
    double dh_us = dh.cpu / dh_rounds;

    // handshakes, each side on its own clock
    const int rounds = 100;
    Clock init_clock, resp_clock;
    for (int r = 0; r < rounds; ++r) {
        SecureSessionParams p;
        memset(&p, 0, sizeof(p));
        p.size = sizeof(p);
        p.version = 1;
        p.kind = SECURE_KIND_CONTROL;
        p.handshake_timeout_ms = 15000;
        SecureSession *init = nullptr, *resp = nullptr;
        p.role = SECURE_ROLE_INITIATOR;
        p.static_keys = {sizeof(SecureKeyPairRef), ip, 32, ipub, 32};
        init_clock.start();
        secure_session_create(context, &p, 0, &init, nullptr);
        init_clock.stop();
        p.role = SECURE_ROLE_RESPONDER;
        p.static_keys = {sizeof(SecureKeyPairRef), rp, 32, rpub, 32};
        resp_clock.start();
        secure_session_create(context, &p, 0, &resp, nullptr);
        resp_clock.stop();
        for (int step = 0; step < 4; ++step) {
            if (!pump(init, init_clock, resp, resp_clock) || !pump(resp, resp_clock, init, init_clock)) return 2;
        }
        SecureCipher *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
        uint8_t k1[32], h1[32], k2[32], h2[32];
        init_clock.start();
        int ok = secure_session_split(init, &a, &b, k1, h1, nullptr) == 0;
        secure_session_destroy(init);
        init_clock.stop();
        resp_clock.start();
        ok = ok && secure_session_split(resp, &c, &d, k2, h2, nullptr) == 0;
        secure_session_destroy(resp);
        resp_clock.stop();
        if (!ok || memcmp(h1, h2, 32) != 0) return 3;
        secure_cipher_free(a);
        secure_cipher_free(b);
        secure_cipher_free(c);
        secure_cipher_free(d);
    }
    double init_us = init_clock.cpu / rounds, resp_us = resp_clock.cpu / rounds;
    printf("X25519: %.0f us CPU per operation (%.0f us wall)\n", dh_us, dh.wall / dh_rounds);
    printf("handshake initiator: %.0f us CPU (%.0f us wall), 4 X25519 = %.0f%%\n", init_us,
           init_clock.wall / rounds, 100.0 * 4 * dh_us / init_us);
    printf("handshake responder: %.0f us CPU (%.0f us wall), 4 X25519 = %.0f%%\n", resp_us,
           resp_clock.wall / rounds, 100.0 * 4 * dh_us / resp_us);

    // transport against raw ChaCha20-Poly1305, 61,440-byte messages
    const uint32_t size = SECURE_MAX_PLAINTEXT;
    const int messages = 1500;   // about 92 MB, across one rekey at 64 MiB
    std::vector<uint8_t> plain(size, 0x5C), wire(SECURE_MAX_TRANSPORT), back(size);
    SecureCipher *send = nullptr, *receive = nullptr;
    {
        // a pair of ciphers from one more handshake
        SecureSessionParams p;
        memset(&p, 0, sizeof(p));
        p.size = sizeof(p);
        p.version = 1;
        p.kind = SECURE_KIND_DATA;
        p.handshake_timeout_ms = 15000;
        SecureSession *init = nullptr, *resp = nullptr;
        p.role = SECURE_ROLE_INITIATOR;
        p.static_keys = {sizeof(SecureKeyPairRef), ip, 32, ipub, 32};
        secure_session_create(context, &p, 0, &init, nullptr);
        p.role = SECURE_ROLE_RESPONDER;
        p.static_keys = {sizeof(SecureKeyPairRef), rp, 32, rpub, 32};
        secure_session_create(context, &p, 0, &resp, nullptr);
        Clock unused;
        for (int step = 0; step < 4; ++step) {
            pump(init, unused, resp, unused);
            pump(resp, unused, init, unused);
        }
        SecureCipher *x = nullptr, *y = nullptr;
        uint8_t k[32], h[32];
        secure_session_split(init, &send, &x, k, h, nullptr);
        secure_session_split(resp, &y, &receive, k, h, nullptr);
        secure_cipher_free(x);
        secure_cipher_free(y);
        secure_session_destroy(init);
        secure_session_destroy(resp);
    }
    SecureReceiver *receiver = nullptr;
    secure_receiver_create(receive, &receiver, nullptr);
    Clock encrypt, decrypt;
    for (int i = 0; i < messages; ++i) {
        uint32_t written = 0, used = 0, n = 0;
        encrypt.start();
        int code = secure_send_message(send, plain.data(), size, wire.data(), (uint32_t)wire.size(), &written, nullptr);
        encrypt.stop();
        if (code != 0) return 4;
        decrypt.start();
        code = secure_receiver_push(receiver, wire.data(), written, &used, nullptr);
        if (code == 0) code = secure_receiver_next(receiver, back.data(), size, &n, nullptr);
        decrypt.stop();
        if (code != 0 || n != size) return 5;
    }

    mbedtls_chachapoly_context raw;
    mbedtls_chachapoly_init(&raw);
    uint8_t key[32] = {1}, nonce[12] = {0}, tag[16];
    mbedtls_chachapoly_setkey(&raw, key);
    std::vector<uint8_t> raw_out(size);
    Clock raw_encrypt, raw_decrypt;
    for (int i = 0; i < messages; ++i) {
        memcpy(nonce + 4, &i, sizeof(i));
        raw_encrypt.start();
        mbedtls_chachapoly_encrypt_and_tag(&raw, size, nonce, wire.data(), 2, plain.data(), raw_out.data(), tag);
        raw_encrypt.stop();
        raw_decrypt.start();
        int code = mbedtls_chachapoly_auth_decrypt(&raw, size, nonce, wire.data(), 2, tag, raw_out.data(), back.data());
        raw_decrypt.stop();
        if (code != 0) return 6;
    }
    mbedtls_chachapoly_free(&raw);
    double mb = (double)size * messages / 1e6;
    auto rate = [&](const Clock &c) { return mb / (c.cpu / 1e6); };
    printf("transport encrypt: %.1f MB/s CPU (%.1f MB/s wall); raw ChaCha20-Poly1305 encrypt %.1f MB/s; %.1f%%\n",
           rate(encrypt), mb / (encrypt.wall / 1e6), rate(raw_encrypt), 100.0 * raw_encrypt.cpu / encrypt.cpu);
    printf("transport decrypt: %.1f MB/s CPU (%.1f MB/s wall); raw ChaCha20-Poly1305 decrypt %.1f MB/s; %.1f%%\n",
           rate(decrypt), mb / (decrypt.wall / 1e6), rate(raw_decrypt), 100.0 * raw_decrypt.cpu / decrypt.cpu);
    printf("by wall clock: encrypt %.1f%%, decrypt %.1f%% of raw\n", 100.0 * raw_encrypt.wall / encrypt.wall,
           100.0 * raw_decrypt.wall / decrypt.wall);
    secure_receiver_destroy(receiver);
    secure_cipher_free(send);
    secure_cipher_free(receive);
    secure_context_destroy(context);
    return 0;
}

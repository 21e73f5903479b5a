// Speed of the secure channel: CPU time of one handshake per side (and the X25519 share of it),
// and transport throughput of 61,440-byte messages next to the raw libsodium ChaCha20-Poly1305
// call under the cipher state. Not a test: run it by hand under Wine or Windows and read the
// figures.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include <sodium/core.h>
#include <sodium/crypto_aead_chacha20poly1305.h>
#include <sodium/randombytes.h>

#include "secure/noise_dh.h"
#include "secure/os_random.h"
#include "secure/secure_cipher.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/secure_receiver.h"
#include "secure/secure_session.h"

namespace {

int bench_random(void *, void *buffer, uint32_t length) { return os_random_default(nullptr, buffer, length); }
int bench_fast_random(void *, void *buffer, uint32_t length)
{
    randombytes_buf(buffer, length);
    return 1;
}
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

struct HandshakeFigures {
    int rounds = 0;
    Clock initiator, responder;
};

// Full XX handshakes between two sessions of `context`, each side on its own clock: at least 100,
// and at least a second.
bool time_handshakes(SecureContext *context, const uint8_t *ip, const uint8_t *ipub, const uint8_t *rp,
                     const uint8_t *rpub, HandshakeFigures &f)
{
    Clock &init_clock = f.initiator, &resp_clock = f.responder;
    double until = wall_us() + 1000000;
    for (; f.rounds < 100 || wall_us() < until; ++f.rounds) {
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
            if (!pump(init, init_clock, resp, resp_clock) || !pump(resp, resp_clock, init, init_clock)) return false;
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
        if (!ok || memcmp(h1, h2, 32) != 0) return false;
        secure_cipher_free(a);
        secure_cipher_free(b);
        secure_cipher_free(c);
        secure_cipher_free(d);
    }
    return true;
}

}  // namespace

int main()
{
    SecureContextConfig config = {sizeof(config), 1, nullptr, bench_random, bench_wipe};
    SecureContext *context = nullptr;
    if (sodium_init() < 0 || secure_context_create(&config, &context, nullptr) != 0) return 1;
    uint8_t ip[32], ipub[32], rp[32], rpub[32];
    secure_keypair_generate(context, ip, ipub, nullptr);
    secure_keypair_generate(context, rp, rpub, nullptr);

    // X25519 alone, the ladder and the fixed-base key derivation; run for half a second at least,
    // since a thread's CPU time under Wine and Windows ticks in 10 to 16 ms steps
    uint8_t out[32];
    Clock dh, base;
    int dh_rounds = 0, base_rounds = 0;
    double until = wall_us() + 500000;
    dh.start();
    while (dh_rounds < 200 || wall_us() < until) {
        noise_x25519(ip, rpub, out);
        ++dh_rounds;
    }
    dh.stop();
    until = wall_us() + 500000;
    base.start();
    while (base_rounds < 200 || wall_us() < until) {
        NoiseDHState state;
        noise_dhstate_init(&state);
        noise_dhstate_set_keypair_private(&state, ip, 32);
        noise_dhstate_clear(&state);
        ++base_rounds;
    }
    base.stop();
    double dh_us = dh.cpu / dh_rounds, base_us = base.cpu / base_rounds;
    // the context's random source: one 32-byte draw, as for an ephemeral key
    Clock draw;
    int draw_rounds = 0;
    until = wall_us() + 500000;
    draw.start();
    while (draw_rounds < 20 || wall_us() < until) {
        bench_random(nullptr, out, 32);
        ++draw_rounds;
    }
    draw.stop();

    // the program's source (a CryptoAPI context acquired for every draw), then a source without
    // that cost (libsodium's RtlGenRandom, for this figure only) to show the handshake's own work
    HandshakeFigures system, fast;
    if (!time_handshakes(context, ip, ipub, rp, rpub, system)) return 2;
    SecureContextConfig fast_config = {sizeof(fast_config), 1, nullptr, bench_fast_random, bench_wipe};
    SecureContext *fast_context = nullptr;
    if (secure_context_create(&fast_config, &fast_context, nullptr) != 0) return 1;
    if (!time_handshakes(fast_context, ip, ipub, rp, rpub, fast)) return 3;
    secure_context_destroy(fast_context);

    // an XX handshake side makes one key pair (its ephemeral) and three DH
    double share = 3 * dh_us + base_us;
    printf("X25519: %.1f us CPU per operation (%.1f us wall, %d runs); key pair from a private key %.1f us CPU\n",
           dh_us, dh.wall / dh_rounds, dh_rounds, base_us);
    printf("random source: %.1f us CPU (%.1f us wall) per 32-byte draw\n", draw.cpu / draw_rounds,
           draw.wall / draw_rounds);
    const struct {
        const char *source;
        HandshakeFigures *f;
    } lines[] = {{"CryptoAPI source", &system}, {"fast source", &fast}};
    for (const auto &line : lines) {
        const HandshakeFigures &f = *line.f;
        double init_us = f.initiator.cpu / f.rounds, resp_us = f.responder.cpu / f.rounds;
        printf("handshake initiator, %s: %.0f us CPU (%.0f us wall, %d runs), 3 X25519 + 1 key pair = %.0f%%\n",
               line.source, init_us, f.initiator.wall / f.rounds, f.rounds, 100.0 * share / init_us);
        printf("handshake responder, %s: %.0f us CPU (%.0f us wall), 3 X25519 + 1 key pair = %.0f%%\n", line.source,
               resp_us, f.responder.wall / f.rounds, 100.0 * share / resp_us);
    }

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

    // raw: the library call under the cipher state, with no framing
    uint8_t key[32] = {1}, nonce[12] = {0}, tag[16];
    std::vector<uint8_t> raw_out(size);
    Clock raw_encrypt, raw_decrypt;
    for (int i = 0; i < messages; ++i) {
        memcpy(nonce + 4, &i, sizeof(i));
        raw_encrypt.start();
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(raw_out.data(), tag, nullptr, plain.data(), size,
                                                           wire.data(), 2, nullptr, nonce, key);
        raw_encrypt.stop();
        raw_decrypt.start();
        int code = crypto_aead_chacha20poly1305_ietf_decrypt_detached(back.data(), nullptr, raw_out.data(), size, tag,
                                                                      wire.data(), 2, nonce, key);
        raw_decrypt.stop();
        if (code != 0) return 6;
    }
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

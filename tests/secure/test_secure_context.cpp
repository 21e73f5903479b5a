// The secure-channel context, its random sources and the error mapping.
#include <gtest/gtest.h>

#include <string.h>

#include <thread>

#include "secure/noise_dh.h"
#include "secure/noise_errors.h"
#include "tests/secure/secure_test_util.h"

// Checks the context from creation to destruction, random draws through it or through a per-thread
// source, the translation of Noise codes into the module's own codes, and key generation with
// fingerprints. Tests that need a context build their own holder, whose provider counts calls and
// wipes and can be told to fail through fail_after. They take a count before a call and compare it
// afterwards, so the order of calls inside a test matters. The thread test changes state that
// outlives its own objects, the calling thread's source, and restores it before it returns.
TEST(SecureContext, ConfigurationChecks)
{
    TestProvider provider;
    struct {
        // The size field may be larger than the struct but not smaller, while the version has to
        // be exactly 1. The two flags drop one callback at a time, which shows that both are
        // required.
        uint32_t size, version;
        bool random, wipe;
        int expect;
    } cases[] = {
        {sizeof(SecureContextConfig) - 1, 1, true, true, SECURE_E_ARGUMENT},
        {sizeof(SecureContextConfig), 1, true, true, SECURE_OK},
        {sizeof(SecureContextConfig) + 4, 1, true, true, SECURE_OK},
        {sizeof(SecureContextConfig), 2, true, true, SECURE_E_ARGUMENT},
        {sizeof(SecureContextConfig), 1, false, true, SECURE_E_ARGUMENT},
        {sizeof(SecureContextConfig), 1, true, false, SECURE_E_ARGUMENT},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << "/" << c.version << "/" << c.random << c.wipe);
        // The object behind the pointer has its real size in each row and only the field differs.
        // The + 4 row therefore also relies on create not reading beyond the fields it knows.
        SecureContextConfig config = {c.size, c.version, &provider, c.random ? test_random : nullptr,
                                      c.wipe ? test_wipe : nullptr};
        SecureContext *context = nullptr;
        // Left uninitialised, so the checks on code, size and version hold only if create fills
        // them on success as well as on failure.
        SecureError error;
        EXPECT_EQ(secure_context_create(&config, &context, &error), c.expect);
        EXPECT_EQ(error.code, (uint32_t)c.expect);
        EXPECT_EQ(error.size, 24u);
        EXPECT_EQ(error.version, 1u);
        if (c.expect != SECURE_OK) {
            EXPECT_EQ(error.stage, (uint32_t)SECURE_STAGE_CONTEXT);
            EXPECT_EQ(context, nullptr);
        } else {
            EXPECT_NE(context, nullptr);
        }
        // Also reached by the refused rows, where context is still null, so destroy has to accept
        // null.
        secure_context_destroy(context);
    }
    // an out-pointer that already holds a context is refused and left alone
    ContextHolder holder;
    // A second pointer to the same context. The holder keeps ownership, so nothing is destroyed
    // through this one.
    SecureContext *held = holder.context;
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, &provider, test_random, test_wipe};
    EXPECT_EQ(secure_context_create(&config, &holder.context, nullptr), SECURE_E_ARGUMENT);
    EXPECT_EQ(holder.context, held);
    EXPECT_EQ(secure_context_create(nullptr, &held, nullptr), SECURE_E_ARGUMENT);
    secure_context_destroy(nullptr);
    // destroying wipes through the context's own callback
    int wipes = holder.provider.wipes;
    SecureContext *other = nullptr;
    // This context shares the holder's provider, so its wipe lands in the same counter. Another
    // wipe added to destroy would break the exact + 1 below.
    SecureContextConfig mine = {sizeof(SecureContextConfig), 1, &holder.provider, test_random, test_wipe};
    ASSERT_EQ(secure_context_create(&mine, &other, nullptr), 0);
    secure_context_destroy(other);
    EXPECT_EQ(holder.provider.wipes, wipes + 1);
}

TEST(SecureContext, RandomFillAndFailure)
{
    ContextHolder holder;
    SecureError error;
    // A null buffer is accepted with length 0 and refused with length 5, so the length decides
    // whether the pointer matters.
    EXPECT_EQ(secure_random(holder.context, nullptr, 0, &error), SECURE_OK);
    EXPECT_EQ(secure_random(holder.context, nullptr, 5, &error), SECURE_E_ARGUMENT);
    EXPECT_EQ(error.stage, (uint32_t)SECURE_STAGE_RANDOM);
    uint8_t buffer[64];
    EXPECT_EQ(secure_random(nullptr, buffer, sizeof(buffer), &error), SECURE_E_ARGUMENT);
    int calls = holder.provider.calls;
    EXPECT_EQ(secure_random(holder.context, buffer, 0, &error), SECURE_OK);
    EXPECT_EQ(holder.provider.calls, calls);   // length 0 does not call the source
    uint8_t second[64];
    ASSERT_EQ(secure_random(holder.context, buffer, sizeof(buffer), &error), SECURE_OK);
    ASSERT_EQ(secure_random(holder.context, second, sizeof(second), &error), SECURE_OK);
    EXPECT_NE(memcmp(buffer, second, sizeof(buffer)), 0);

    // a failing source leaves nothing behind: all zero, code 5, stage 2
    holder.provider.fail_after = 0;
    // The non-zero fill gives the comparison below its meaning: zeros can then only come from the
    // failed call clearing the buffer.
    memset(buffer, 0x11, sizeof(buffer));
    EXPECT_EQ(secure_random(holder.context, buffer, sizeof(buffer), &error), SECURE_E_RANDOM);
    EXPECT_EQ(error.stage, (uint32_t)SECURE_STAGE_RANDOM);
    EXPECT_EQ(error.system_error, 0u);
    uint8_t zero[64] = {0};
    EXPECT_EQ(memcmp(buffer, zero, sizeof(buffer)), 0);
}

TEST(SecureContext, NoiseErrorMapping)
{
    // The stage is an input to the mapping and not just a label. NOISE_ERROR_SYSTEM becomes
    // SECURE_E_RANDOM at the random, keypair and handshake stages, but SECURE_E_SYSTEM at send and
    // split. A number the mapping doesn't know, such as 12345, ends as SECURE_E_PROTOCOL.
    struct {
        int noise;
        uint32_t stage;
        int code;
    } cases[] = {
        {NOISE_ERROR_NONE, SECURE_STAGE_SEND, SECURE_OK},
        {NOISE_ERROR_NO_MEMORY, SECURE_STAGE_SPLIT, SECURE_E_NO_MEMORY},
        {NOISE_ERROR_MAC_FAILURE, SECURE_STAGE_RECEIVE, SECURE_E_AUTH},
        {NOISE_ERROR_SYSTEM, SECURE_STAGE_RANDOM, SECURE_E_RANDOM},
        {NOISE_ERROR_SYSTEM, SECURE_STAGE_KEYPAIR, SECURE_E_RANDOM},
        {NOISE_ERROR_SYSTEM, SECURE_STAGE_HANDSHAKE_OUT, SECURE_E_RANDOM},
        {NOISE_ERROR_SYSTEM, SECURE_STAGE_HANDSHAKE_IN, SECURE_E_RANDOM},
        {NOISE_ERROR_SYSTEM, SECURE_STAGE_SEND, SECURE_E_SYSTEM},
        {NOISE_ERROR_SYSTEM, SECURE_STAGE_SPLIT, SECURE_E_SYSTEM},
        {NOISE_ERROR_INVALID_LENGTH, SECURE_STAGE_SEND, SECURE_E_BUFFER},
        {NOISE_ERROR_INVALID_PARAM, SECURE_STAGE_SEND, SECURE_E_ARGUMENT},
        {NOISE_ERROR_INVALID_STATE, SECURE_STAGE_SEND, SECURE_E_STATE},
        {NOISE_ERROR_INVALID_NONCE, SECURE_STAGE_SEND, SECURE_E_LIMIT},
        {NOISE_ERROR_INVALID_PRIVATE_KEY, SECURE_STAGE_KEYPAIR, SECURE_E_KEY},
        {NOISE_ERROR_INVALID_PUBLIC_KEY, SECURE_STAGE_HANDSHAKE_IN, SECURE_E_KEY},
        {NOISE_ERROR_UNKNOWN_NAME, SECURE_STAGE_SESSION, SECURE_E_PROTOCOL},
        {12345, SECURE_STAGE_SESSION, SECURE_E_PROTOCOL},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.noise << " at " << c.stage);
        SecureError error;
        // A checked field that the mapping forgot to write would still read 0xCCCCCCCC and fail
        // its check.
        memset(&error, 0xCC, sizeof(error));
        EXPECT_EQ(secure_error_from_noise(c.noise, c.stage, &error), c.code);
        EXPECT_EQ(error.code, (uint32_t)c.code);
        EXPECT_EQ(error.size, 24u);
        EXPECT_EQ(error.system_error, 0u);
        // Success clears the stage and detail even though the first row passes SECURE_STAGE_SEND.
        // On failure the detail keeps the raw Noise code, so the 12345 row can still be told from
        // NOISE_ERROR_UNKNOWN_NAME.
        EXPECT_EQ(error.stage, c.code == 0 ? 0u : c.stage);
        EXPECT_EQ(error.detail, c.code == 0 ? 0u : (uint32_t)c.noise);
    }
}

namespace {
// The plain counter needs no lock here: each object is filled from one thread, and theirs.calls is
// read after the join.
struct CountingSource {
    int calls = 0;
    bool fail = false;
};
// Returns 1 for success and 0 for failure. It writes 0x5A even when it fails, so zeros seen after
// a failed draw must come from the code that called it.
int counting_fill(void *user, void *buffer, uint32_t length)
{
    CountingSource *s = (CountingSource *)user;
    s->calls++;
    memset(buffer, 0x5A, length);
    return s->fail ? 0 : 1;
}
}  // namespace

TEST(SecureContext, ThreadSourcesStayApart)
{
    // Requires that no earlier test left a source installed on this thread.
    EXPECT_EQ(secure_rng_thread(), nullptr);
    // without an installed source the hook draws from the default one
    uint8_t a[32], b[32];
    ASSERT_EQ(noise_rand_bytes(a, sizeof(a)), NOISE_ERROR_NONE);
    ASSERT_EQ(noise_rand_bytes(b, sizeof(b)), NOISE_ERROR_NONE);
    EXPECT_NE(memcmp(a, b, sizeof(a)), 0);
    EXPECT_EQ(secure_rng_fill(secure_rng_default(), a, sizeof(a)), 1);

    CountingSource mine, theirs;
    // Both sources use the same function and differ only in the user pointer. They live on this
    // stack frame, so the thread's slot must stop pointing at my_source before the test returns.
    SecureRandomSource my_source = {counting_fill, &mine}, their_source = {counting_fill, &theirs};
    const SecureRandomSource *previous = secure_rng_swap_thread(&my_source);
    EXPECT_EQ(previous, nullptr);
    std::thread other([&] {
        // The parent has already installed its source, so null here shows that a new thread does
        // not inherit it.
        EXPECT_EQ(secure_rng_thread(), nullptr);
        secure_rng_set_thread(&their_source);
        uint8_t x[8];
        EXPECT_EQ(noise_rand_bytes(x, sizeof(x)), NOISE_ERROR_NONE);
    });
    other.join();
    // Drawn after the other thread installed its own source. With one slot shared by both threads,
    // theirs.calls would end at 2 and mine.calls at 0 instead of 1 and 1.
    EXPECT_EQ(noise_rand_bytes(a, sizeof(a)), NOISE_ERROR_NONE);
    EXPECT_EQ(mine.calls, 1);
    EXPECT_EQ(theirs.calls, 1);
    EXPECT_EQ(secure_rng_thread(), &my_source);

    // a failing source: the hook reports a system error and the bytes are zero
    mine.fail = true;
    EXPECT_EQ(noise_rand_bytes(a, sizeof(a)), NOISE_ERROR_SYSTEM);
    uint8_t zero[32] = {0};
    EXPECT_EQ(memcmp(a, zero, 32), 0);
    // mine.fail is still set, so this success cannot come from the callback, which would return 0.
    // A zero length is settled before the source is asked.
    EXPECT_EQ(secure_rng_fill(&my_source, nullptr, 0), 1);
    EXPECT_EQ(secure_rng_fill(&my_source, nullptr, 4), 0);
    EXPECT_EQ(secure_rng_fill(nullptr, a, 4), 0);
    secure_rng_set_thread(previous);
    EXPECT_EQ(secure_rng_thread(), nullptr);
}

TEST(SecureKeys, GenerationDerivationAndFailingSource)
{
    ContextHolder holder;
    KeyPair k = make_keypair(holder.context);
    uint8_t derived[32];
    ASSERT_EQ(secure_public_from_private(holder.context, k.private_key, derived, nullptr), 0);
    EXPECT_EQ(memcmp(derived, k.public_key, 32), 0);
    KeyPair other = make_keypair(holder.context);
    EXPECT_NE(memcmp(other.private_key, k.private_key, 32), 0);

    // the key is drawn from the context's source in one draw (X25519 itself draws nothing), and
    // a failing source makes no key
    {
        holder.provider.calls = 0;
        // One draw is allowed, so a key generation that needed a second one would fail here.
        holder.provider.fail_after = 1;
        uint8_t priv[32], pub[32], again[32];
        SecureError error;
        ASSERT_EQ(secure_keypair_generate(holder.context, priv, pub, &error), 0);
        EXPECT_EQ(holder.provider.calls, 1);
        ASSERT_EQ(secure_public_from_private(holder.context, priv, again, nullptr), 0);
        EXPECT_EQ(memcmp(again, pub, 32), 0);
    }
    {
        holder.provider.calls = 0;
        holder.provider.fail_after = 0;
        uint8_t priv[32], pub[32];
        // Both outputs start non-zero, so the checks below prove that the failed call cleared the
        // public key as well as the private one.
        memset(priv, 0x33, 32);
        memset(pub, 0x33, 32);
        SecureError error;
        EXPECT_EQ(secure_keypair_generate(holder.context, priv, pub, &error), SECURE_E_RANDOM);
        EXPECT_EQ(error.stage, (uint32_t)SECURE_STAGE_KEYPAIR);
        EXPECT_GE(holder.provider.calls, 1);
        uint8_t zero[32] = {0};
        EXPECT_EQ(memcmp(priv, zero, 32), 0);
        EXPECT_EQ(memcmp(pub, zero, 32), 0);
    }
    holder.provider.fail_after = -1;
    SecureError error;
    EXPECT_EQ(secure_keypair_generate(nullptr, derived, derived, &error), SECURE_E_ARGUMENT);
    EXPECT_EQ(error.stage, (uint32_t)SECURE_STAGE_KEYPAIR);

    // the fingerprint is BLAKE2s-256 of the public key (RFC 7748's Alice key, digest from Python)
    std::vector<uint8_t> alice = from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    uint8_t fp[32];
    // The fixed digest pins the exact bytes. Comparing two calls with each other would miss a
    // change of hash function.
    ASSERT_EQ(secure_fingerprint(alice.data(), fp, nullptr), 0);
    EXPECT_EQ(to_hex(fp, 32), "156c329c9ca9dea7d5cdd2c4e5c3b25f6dede1b38fe34ad3e4a1a1bed9b4922b");
    EXPECT_EQ(secure_fingerprint(nullptr, fp, &error), SECURE_E_ARGUMENT);
    EXPECT_EQ(error.stage, (uint32_t)SECURE_STAGE_HASHING);
}

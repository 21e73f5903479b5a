#pragma once
// The secure-channel context: the caller's random and wipe callbacks, and the random sources
// through which the Noise layer draws key material. No platform calls.
#include <stdint.h>

#include "secure/secure_error.h"

typedef int (*SecureRandomCallback)(void *user, void *buffer, uint32_t length);   // non-zero ok
typedef void (*SecureWipeCallback)(void *user, void *buffer, uint32_t length);

struct SecureContextConfig {
    uint32_t size;      // at least sizeof(SecureContextConfig): 20 on the 32-bit target
    uint32_t version;   // 1
    void *user;
    SecureRandomCallback random;
    SecureWipeCallback wipe;
};

struct SecureRandomSource {
    SecureRandomCallback fill;
    void *user;
};

struct SecureContext {
    uint32_t size;
    uint32_t version;
    void *user;
    SecureRandomCallback random;
    SecureWipeCallback wipe;
    SecureRandomSource own_source;   // secure_context_random_thunk with the context as user
};

int secure_context_create(const SecureContextConfig *config, SecureContext **out, SecureError *error);
// Wipes the context through its own wipe callback and frees it; null is ignored.
void secure_context_destroy(SecureContext *context);
// Fills the buffer from the context's random callback; a failure leaves it all zero (code 5).
int secure_random(const SecureContext *context, void *buffer, uint32_t length, SecureError *error);
// Wipes through the context's callback, or byte by byte without one.
void secure_wipe(const SecureContext *context, void *buffer, uint32_t length);
int secure_context_random_thunk(void *context, void *buffer, uint32_t length);

// The thread's current random source (null at thread start).
const SecureRandomSource *secure_rng_swap_thread(const SecureRandomSource *source);
void secure_rng_set_thread(const SecureRandomSource *source);
const SecureRandomSource *secure_rng_thread(void);
// Non-zero on success; a failed fill leaves the buffer zeroed.
int secure_rng_fill(const SecureRandomSource *source, void *buffer, uint32_t length);
// The platform's source (CryptGenRandom on Windows), used when a thread installed none.
const SecureRandomSource *secure_rng_default(void);

// Installs the context's own source on this thread for one scope and puts the previous one back.
class SecureRngScope {
public:
    explicit SecureRngScope(const SecureContext *context)
        : previous_(secure_rng_swap_thread(context != nullptr ? &context->own_source : nullptr)) {}
    ~SecureRngScope() { secure_rng_set_thread(previous_); }
    SecureRngScope(const SecureRngScope &) = delete;
    SecureRngScope &operator=(const SecureRngScope &) = delete;

private:
    const SecureRandomSource *previous_;
};

/*
 * Holds the caller's random and wipe callbacks and chooses the source for each random draw.
 * secure_random and secure_wipe are handed a context, but noise_rand_bytes has no such parameter,
 * so it uses the source installed on the current thread, or the platform's when there is none. A
 * context's own_source links the two: once installed, it sends those draws through
 * secure_context_random_thunk to the context's callback. A failed draw is reported and its buffer
 * wiped, so partial output is not mistaken for key material.
 */
#include "secure/secure_context.h"

#include <stdlib.h>
#include <string.h>

#include "secure/noise_dh.h"
#include "secure/noise_errors.h"
#include "secure/os_random.h"

namespace {

// One slot per thread, so work under different contexts can run in parallel without mixing
// sources. The pointer is not owned, and its target must live as long as it is installed.
thread_local const SecureRandomSource *t_source = nullptr;
const SecureRandomSource k_default_source = {os_random_default, nullptr};

// memset with a barrier behind it: the compiler must keep the stores, and a received frame's
// megabyte is wiped at memset's speed, not a byte per step
void zero_bytes(void *buffer, uint32_t length)
{
    memset(buffer, 0, length);
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

}  // namespace

int secure_context_random_thunk(void *context, void *buffer, uint32_t length)
{
    const SecureContext *self = (const SecureContext *)context;
    if (self == nullptr || self->random == nullptr) return 0;
    return self->random(self->user, buffer, length);
}

int secure_context_create(const SecureContextConfig *config, SecureContext **out, SecureError *error)
{
    // A config larger than this struct is accepted, but the version must match exactly.
    if (config == nullptr || config->size < sizeof(SecureContextConfig) || config->version != 1 ||
        config->random == nullptr || config->wipe == nullptr || out == nullptr || *out != nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_CONTEXT, 0, 0);
    SecureContext *context = (SecureContext *)calloc(1, sizeof(SecureContext));
    if (context == nullptr) return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_CONTEXT, 0, 0);
    context->size = sizeof(SecureContext);
    context->version = 1;
    context->user = config->user;
    context->random = config->random;
    context->wipe = config->wipe;
    // own_source points back at this very record, so a context must not be copied by value: the
    // copy's source would still draw through the original.
    context->own_source.fill = secure_context_random_thunk;
    context->own_source.user = context;
    *out = context;
    secure_channel_error_init(error);
    return SECURE_OK;
}

void secure_context_destroy(SecureContext *context)
{
    if (context == nullptr) return;
    // The callback is about to overwrite the record that holds it, so it and its user pointer are
    // read out first. No cipher or thread may still refer to the context by now.
    SecureWipeCallback wipe = context->wipe;
    void *user = context->user;
    wipe(user, context, sizeof(SecureContext));
    free(context);
}

void secure_wipe(const SecureContext *context, void *buffer, uint32_t length)
{
    if (buffer == nullptr || length == 0) return;
    if (context != nullptr && context->wipe != nullptr)
        context->wipe(context->user, buffer, length);
    else
        zero_bytes(buffer, length);
}

int secure_random(const SecureContext *context, void *buffer, uint32_t length, SecureError *error)
{
    if (context == nullptr) return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_RANDOM, 0, 0);
    if (buffer == nullptr) {
        if (length == 0) {
            secure_channel_error_init(error);
            return SECURE_OK;
        }
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_RANDOM, 0, 0);
    }
    if (length == 0) {
        secure_channel_error_init(error);
        return SECURE_OK;
    }
    if (!context->random(context->user, buffer, length)) {
        secure_wipe(context, buffer, length);
        return secure_error_set(error, SECURE_E_RANDOM, SECURE_STAGE_RANDOM, 0, 0);
    }
    secure_channel_error_init(error);
    return SECURE_OK;
}

const SecureRandomSource *secure_rng_swap_thread(const SecureRandomSource *source)
{
    // Returning the old source lets scopes nest: each SecureRngScope restores what it found, so
    // they must end in reverse order.
    const SecureRandomSource *previous = t_source;
    t_source = source;
    return previous;
}

void secure_rng_set_thread(const SecureRandomSource *source)
{
    t_source = source;
}

const SecureRandomSource *secure_rng_thread(void)
{
    return t_source;
}

const SecureRandomSource *secure_rng_default(void)
{
    return &k_default_source;
}

int secure_rng_fill(const SecureRandomSource *source, void *buffer, uint32_t length)
{
    // The source is checked before the length, so a missing source fails even a zero-length
    // request, while a valid one is not called for it.
    if (source == nullptr || source->fill == nullptr) return 0;
    if (buffer == nullptr) return length == 0 ? 1 : 0;
    if (length == 0) return 1;
    if (!source->fill(source->user, buffer, length)) {
        zero_bytes(buffer, length);
        return 0;
    }
    return 1;
}

int noise_rand_bytes(void *bytes, size_t size)
{
    const SecureRandomSource *source = t_source != nullptr ? t_source : &k_default_source;
    // The fill takes a 32-bit length. Without this check a 64-bit size of 0x100000010 would be cut
    // to 16, and a mostly unfilled buffer would be reported as success.
    if (size > 0xFFFFFFFFu) return NOISE_ERROR_SYSTEM;
    return secure_rng_fill(source, bytes, (uint32_t)size) ? NOISE_ERROR_NONE : NOISE_ERROR_SYSTEM;
}

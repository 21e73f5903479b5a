#include "secure/noise_sodium.h"

#include <sodium/core.h>

#include "secure/noise_errors.h"

int noise_sodium_ready(void)
{
    // sodium_init takes its own lock: 0 the first time, 1 after, -1 on failure
    return sodium_init() < 0 ? NOISE_ERROR_SYSTEM : NOISE_ERROR_NONE;
}

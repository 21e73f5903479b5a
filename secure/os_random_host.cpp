// Host build only: the default random source over the kernel's getrandom.
#include "secure/os_random.h"

#include <errno.h>
#include <sys/random.h>

int os_random_default(void *, void *buffer, uint32_t length)
{
    uint8_t *out = (uint8_t *)buffer;
    while (length > 0) {
        ssize_t n = getrandom(out, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        out += n;
        length -= (uint32_t)n;
    }
    return 1;
}

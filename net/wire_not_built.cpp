// The wire codec is not part of this build yet: validation says so once and accepts nothing.
#include <stdio.h>

#include "net/wire.h"

int text_validate_utf8(const char *, size_t, uint32_t *out_utf16_length)
{
    static volatile long told;
    if (!told) {
        told = 1;
        fprintf(stderr, "quorvesti-xp: UTF-8 text validation is not available in this build\n");
        fflush(stderr);
    }
    if (out_utf16_length) *out_utf16_length = 0;
    return 0;
}

// Random ids come from the secure-channel context, which is not part of this build yet.
#include <stdio.h>

#include "app/hex_uuid.h"

int uuid_generate_v4(AppState *, uint8_t *)
{
    static volatile long told;
    if (!told) {
        told = 1;
        fprintf(stderr, "quorvesti-xp: random ids are not available in this build\n");
        fflush(stderr);
    }
    return 0;
}

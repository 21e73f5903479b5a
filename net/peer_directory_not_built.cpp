// The peer directory is not part of this build yet: every lookup says so once and finds nothing.
#include <stdio.h>

#include "net/peer_directory.h"

int directory_find_by_device(AppState *, const uint8_t *)
{
    static volatile long told;
    if (!told) {
        told = 1;
        fprintf(stderr, "quorvesti-xp: the peer directory is not available in this build\n");
        fflush(stderr);
    }
    return -1;
}

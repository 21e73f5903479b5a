/*
 * Scans the slots in index order under the lock and returns the first used match; the lock is
 * released before returning, so the slot can change afterwards unless the caller holds it too.
 */
#include "app/peer_lookup.h"

#include <string.h>

#include "app/app_state.h"

int directory_find_by_device(AppState *app, const uint8_t device_id[16])
{
    EnterCriticalSection(&app->lock);
    int found = -1;
    for (int i = 0; i < APP_PEER_SLOTS && found < 0; ++i) {
        if (app->peers[i].in_use && memcmp(app->peers[i].device_id, device_id, 16) == 0) found = i;
    }
    LeaveCriticalSection(&app->lock);
    return found;
}

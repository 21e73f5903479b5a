// Stands in for the peer trust decisions in the chat tests: the key the trust store pins for
// the slot's device, unless the slot is unused or in conflict.
#include <string.h>

#include "app/app_state.h"
#include "net/chat.h"
#include "secure/trust_store.h"

int trust_pinned_key(AppState *app, int slot, uint8_t out_key[32])
{
    if (app == NULL || slot < 0 || slot >= APP_PEER_SLOTS || out_key == NULL) return 0;
    const PeerRecord &peer = app->peers[slot];
    if (!peer.in_use || peer.key_conflict || app->trust_store == NULL) return 0;
    TrustPeer entry;
    uint32_t found = 0;
    if (trust_store_lookup(app->trust_store, peer.device_id, &entry, &found, NULL) != 0 || !found ||
        entry.state == 0)
        return 0;
    memcpy(out_key, entry.key, 32);
    return 1;
}

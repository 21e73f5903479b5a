#pragma once
// Shared by the trust decision files: the lock, wiping and trust store access on AppState.
#include <stdint.h>

#include "net/trust_decision.h"
#include "secure/trust_format.h"

struct AppState;
struct SecureError;

void trust_lock(AppState *app);
void trust_unlock(AppState *app);
void trust_wipe(AppState *app, void *buffer, uint32_t length);
// Logs a refused or failed trust store change ("identity-trust-store-failure").
void trust_log_store_failure(AppState *app, const SecureError *error);
// The entry of a device id: 1 found, 0 not found, -1 lookup failure. Under the lock.
int trust_entry_of(AppState *app, const uint8_t device_id[16], TrustPeer *out);
// The view of a slot under the lock: 1 made, 0 not (slot not in use, no store, lookup failure).
int trust_view_locked(AppState *app, int slot, PeerTrustView *out);
// The key-replacement step under the lock; 1 replaced, 0 not. expected_conflict, when given,
// must be the slot's conflicting key.
int trust_replace_locked(AppState *app, int slot, const uint8_t *expected_conflict);

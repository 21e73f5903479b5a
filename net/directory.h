#pragma once
#include <stdint.h>

#include "app/peer_lookup.h"
#include "net/announce.h"

struct AppState;
struct PeerRecord;
struct sockaddr;

enum { DIRECTORY_SLOTS = 512 };

// Peer directory lookups and updates. Each takes the application lock itself (it is re-entrant).
int directory_find_by_identity(AppState *app, const uint8_t wire_device_id[16], const char *fingerprint_hex);
void directory_route_device_id(AppState *app, int slot, uint8_t out[16]);
void directory_route_id_of(AppState *app, const PeerRecord *record, uint8_t out[16]);
int directory_set_peer_address(PeerRecord *record, const struct sockaddr *address);
int directory_pick_reclaim_slot(AppState *app);
// The slot the announce now lives in, or -1 when the table is full.
int directory_upsert_from_announce(AppState *app, const AnnounceInfo *info, const char *ipv4_text);

/*
 * Keeps the table of known peers up to date from received announces and answers which slot a
 * device belongs to. An announce goes through directory_upsert_from_announce, which looks for the
 * device by identity, else takes an unused slot, else has directory_pick_reclaim_slot give up a
 * peer with nothing worth keeping. Peers and contact_routes are parallel arrays indexed by slot: a
 * nonzero route replaces the peer's own device id when ids are compared. Both are read and changed
 * under the app lock, which nested calls simply enter again.
 */
#include "net/directory.h"

#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "app/app_events.h"
#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/diag_rate.h"
#include "net/directory_store.h"
#include "store/outbox.h"

namespace {

volatile LONG g_capacity_rate_cell;

// Leaves the lock on every return path, which the lookups with several returns depend on.
struct LockGuard {
    explicit LockGuard(AppState *app) : app_(app) { EnterCriticalSection(&app_->lock); }
    ~LockGuard() { LeaveCriticalSection(&app_->lock); }
    AppState *app_;
};

// An all-zero id stands for "no route set" in contact_routes.
bool is_zero(const uint8_t *bytes, size_t n)
{
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= bytes[i];
    return any == 0;
}

// Scans only the history held in memory, so a miss does not prove that the store has none. Call it
// with the app lock held.
bool has_history_in_cache(AppState *app, const uint8_t device_id[16])
{
    for (uint32_t i = 0; i < app->history_count; ++i) {
        if (memcmp(history_at(app, i)->peer, device_id, 16) == 0) return true;
    }
    return false;
}

}  // namespace

// Gives the id the slot is reached by: its contact route when one is set, otherwise the peer's own
// id. A slot out of range leaves sixteen zero bytes in out.
void directory_route_device_id(AppState *app, int slot, uint8_t out[16])
{
    memset(out, 0, 16);
    if (slot < 0 || slot >= DIRECTORY_SLOTS) return;
    LockGuard lock(app);
    if (!is_zero(app->contact_routes[slot], 16))
        memcpy(out, app->contact_routes[slot], 16);
    else
        memcpy(out, app->peers[slot].device_id, 16);
}

// Takes a record rather than a slot, so the route has to be looked up through the device id; a
// record that is not in the table answers with its own id.
void directory_route_id_of(AppState *app, const PeerRecord *record, uint8_t out[16])
{
    int slot = directory_find_by_device(app, record->device_id);
    if (slot >= 0)
        directory_route_device_id(app, slot, out);
    else
        memcpy(out, record->device_id, 16);
}

// A slot whose route id and fingerprint both match wins at once. Failing that, a slot whose own
// device id is the wire id is returned, so a device with a changed key still finds its old slot. A
// slot that matches only through a contact route to another id needs the fingerprint; a null
// fingerprint leaves just the fallback.
int directory_find_by_identity(AppState *app, const uint8_t wire_device_id[16], const char *fingerprint_hex)
{
    LockGuard lock(app);
    int fallback = -1;
    for (int i = 0; i < DIRECTORY_SLOTS; ++i) {
        const PeerRecord &peer = app->peers[i];
        if (!peer.in_use) continue;
        uint8_t route[16];
        directory_route_device_id(app, i, route);
        if (memcmp(route, wire_device_id, 16) != 0) continue;
        if (fingerprint_hex && strcmp(peer.key_fingerprint, fingerprint_hex) == 0) return i;
        if (memcmp(peer.device_id, wire_device_id, 16) == 0) fallback = i;
    }
    return fallback;
}

int directory_set_peer_address(PeerRecord *record, const struct sockaddr *address)
{
    if (record == nullptr || address == nullptr || address->sa_family != AF_INET) return 0;
    const sockaddr_in *in = (const sockaddr_in *)address;
    const uint8_t *b = (const uint8_t *)&in->sin_addr;
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    if (strcmp(text, "0.0.0.0") == 0 || strcmp(text, "255.255.255.255") == 0) return 0;
    memcpy(record->ipv4, text, sizeof(text));
    return 1;
}

// Picks the slot to give up when the table is full: of the peers that nothing refers to, the one
// unseen for longest, or -1. With candidates last seen 10 and 40 seconds ago, the second is taken.
int directory_pick_reclaim_slot(AppState *app)
{
    LockGuard lock(app);
    uint32_t now = GetTickCount();
    int best = -1;
    uint32_t best_age = 0;
    for (int i = 0; i < DIRECTORY_SLOTS; ++i) {
        const PeerRecord &peer = app->peers[i];
        if (!peer.in_use || !is_zero(app->contact_routes[i], 16)) continue;
        bool routed_to = false;
        // Another contact may route to this device, and losing the record would leave that route
        // pointing at nobody.
        for (int j = 0; j < DIRECTORY_SLOTS && !routed_to; ++j) {
            routed_to = j != i && app->peers[j].in_use && memcmp(app->contact_routes[j], peer.device_id, 16) == 0;
        }
        if (routed_to || peer.key_conflict || peer.online || peer.unread_count || peer.current_session) continue;
        if (i == app->selected_peer || has_history_in_cache(app, peer.device_id)) continue;
        // The store is asked last, once the cheaper checks have passed. Without an open store only
        // the cached history counts.
        if (app->store && !directory_store_peer_is_empty(app, peer.device_id)) continue;
        // A tick of 0 means no announce has been recorded for this peer, so no other candidate can
        // be a better choice.
        if (peer.last_seen_tick == 0) return i;
        // Unsigned subtraction stays right when the tick count wraps: now 5 and last seen
        // 0xFFFFFFFB gives 10.
        uint32_t age = now - peer.last_seen_tick;
        if (best < 0 || age > best_age) {
            best = i;
            best_age = age;
        }
    }
    return best;
}

int directory_upsert_from_announce(AppState *app, const AnnounceInfo *info, const char *ipv4_text)
{
    if (app == nullptr || info == nullptr || ipv4_text == nullptr) return -1;
    // announces from 0.0.0.0 or a broadcast address carry no usable endpoint
    if (strlen(ipv4_text) > 15 || strcmp(ipv4_text, "0.0.0.0") == 0 || strcmp(ipv4_text, "255.255.255.255") == 0)
        return -1;
    int slot = -1;
    bool reclaimed = false, show_again = false, log_endpoint_change = false;
    unsigned endpoint_change_code = 0;
    // Held from the lookup to the last field written, so no other thread can take the chosen slot
    // or see a half-filled record.
    EnterCriticalSection(&app->lock);
    slot = directory_find_by_identity(app, info->device_id, info->key_fingerprint);
    if (slot < 0) {
        for (int i = 0; i < DIRECTORY_SLOTS && slot < 0; ++i) {
            if (!app->peers[i].in_use) slot = i;
        }
        if (slot < 0) {
            slot = directory_pick_reclaim_slot(app);
            reclaimed = slot >= 0;
        }
        if (slot < 0) {
            LeaveCriticalSection(&app->lock);
            // three copies of every announce arrive while the table is full
            if (diag_rate_limit(&g_capacity_rate_cell, DIAG_RATE_INTERVAL_MS))
                diag_log_event(app, "peer-directory-capacity", 512);
            return -1;
        }
        PeerRecord &fresh = app->peers[slot];
        memset(&fresh, 0, sizeof(fresh));
        fresh.in_use = 1;
        fresh.endpoint_generation = 1;
        memcpy(fresh.device_id, info->device_id, 16);
        // The route lives outside the record, so the memset above misses it; a leftover one would
        // make the new peer answer to the former peer's id.
        memset(app->contact_routes[slot], 0, 16);
    }
    PeerRecord &peer = app->peers[slot];
    // Must be read before online is set below, or a returning peer would not be reported.
    show_again = !peer.online || app->peer_hidden[slot];
    if (peer.endpoint_generation < 1) peer.endpoint_generation = 1;
    bool port_changed = peer.tcp_port != info->tcp_port;
    bool key_changed = strcmp(peer.key_fingerprint, info->key_fingerprint) != 0;
    bool nonce_changed = strcmp(peer.process_nonce, info->process_nonce) != 0;
    bool endpoint_changed = port_changed || key_changed || nonce_changed;
    // An older sequence number from the same endpoint is a late datagram and must not overwrite
    // newer fields. A restarted peer counts from 1 again, but its new nonce marks the endpoint as
    // changed. Equal numbers pass, so copies of one announce are harmless.
    bool stale = peer.announce_sequence > info->sequence && peer.online && !endpoint_changed;
    if (!stale) {
        bool address_changed = strcmp(peer.ipv4, ipv4_text) != 0;
        if (wcsncmp(peer.display_name, (const wchar_t *)info->display_name, 128) != 0 ||
            strcmp(peer.platform, info->platform) != 0)
            show_again = true;
        // A sequence of 0 means the record holds no announce yet, so filling it for the first time
        // is not counted as a change.
        if (peer.announce_sequence != 0) {
            if (endpoint_changed) {
                // Port 1, key 2 and nonce 4 are added up: a restart on another port logs 5.
                endpoint_change_code = (port_changed ? 1 : 0) + (key_changed ? 2 : 0) + (nonce_changed ? 4 : 0);
                log_endpoint_change = true;
                // Wraps to 1, so a generation stays positive.
                peer.endpoint_generation = peer.endpoint_generation >= 0x7FFFFFFF ? 1 : peer.endpoint_generation + 1;
            }
            if (endpoint_changed || address_changed) peer.connector_generation = 0;
        }
        memcpy(peer.display_name, info->display_name, 127 * sizeof(wchar_t));
        peer.display_name[127] = 0;
        memcpy(peer.ipv4, ipv4_text, strlen(ipv4_text) + 1);
        peer.tcp_port = info->tcp_port;
        memcpy(peer.key_fingerprint, info->key_fingerprint, sizeof(peer.key_fingerprint));
        memcpy(peer.process_nonce, info->process_nonce, sizeof(peer.process_nonce));
        memcpy(peer.platform, info->platform, sizeof(peer.platform));
        peer.announce_sequence = info->sequence;
    }
    // Even a stale announce proves that the peer is alive, so this stands outside the check above.
    peer.last_seen_tick = GetTickCount();
    peer.online = 1;
    if (app->peer_hidden[slot] && !directory_unhide_peer(app, slot)) show_again = false;
    LeaveCriticalSection(&app->lock);

    if (log_endpoint_change) diag_log_event(app, "endpoint-generation-change", endpoint_change_code);
    if (reclaimed) diag_log_event(app, "peer-slot-reclaimed", (unsigned long)slot);
    if (show_again) app_event_directory_changed(app, slot);
    return slot;
}

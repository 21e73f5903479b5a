#pragma once
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

struct AppState;

// What the discovery thread hands on: the network service starts a connector for an announced
// peer and reaps finished sessions on the membership tick. Null members do nothing.
struct DiscoveryHooks {
    void (*peer_announced)(AppState *app, int slot);
    void (*periodic)(AppState *app);
};
void discovery_set_hooks(const DiscoveryHooks *hooks);

// Runs until the stop flag of the record is set (started by the network service).
DWORD WINAPI discovery_thread(LPVOID app);
int discovery_build_announce(AppState *app, uint64_t sequence, char *buffer, size_t capacity);
void discovery_send_announce(AppState *app, SOCKET udp, uint64_t sequence);

// Multicast membership per adapter address, kept by the thread between calls.
struct DiscoveryMembership {
    uint32_t joined[128];  // network byte order
    uint32_t joined_count;
    int on_default;
};
int discovery_reconcile_membership(SOCKET udp, DiscoveryMembership *state);
int discovery_compare_addresses(const void *a, const void *b);

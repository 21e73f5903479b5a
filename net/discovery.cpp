/*
 * Announces this device on the local network and listens for the announces of others, all on one
 * UDP socket and one thread. Each pass of the loop does the timed work that is due (memberships,
 * the periodic hook, sending, marking silent peers offline) and then waits briefly for one
 * datagram. A parsed announce goes into the peer directory, and the peer_announced hook gets the
 * resulting slot. The app lock is held only while the peer table is touched; hooks and directory
 * events run after it is left.
 */
#include "net/discovery.h"

#include <iphlpapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ws2tcpip.h>

#include "app/app_events.h"
#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/diag_rate.h"
#include "app/text_convert.h"
#include "net/announce.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/wire_json.h"

namespace {

// Shared by the whole process and read by the thread without a lock, so hooks belong in place
// before discovery_thread starts.
DiscoveryHooks g_hooks;
volatile LONG g_incompatible_rate_cell;

// IPv4 addresses and masks of every adapter, network byte order.
struct AdapterAddress {
    uint32_t address;
    uint32_t mask;
};

// Asks for the needed size first, then fills a buffer of that size. A failure of either call gives
// 0, which callers treat like a machine without addresses.
int list_adapter_addresses(AdapterAddress *out, int capacity)
{
    ULONG size = 0;
    if (GetAdaptersInfo(NULL, &size) != ERROR_BUFFER_OVERFLOW || size == 0) return 0;
    IP_ADAPTER_INFO *info = (IP_ADAPTER_INFO *)malloc(size);
    if (info == NULL) return 0;
    int count = 0;
    if (GetAdaptersInfo(info, &size) == NO_ERROR) {
        for (IP_ADAPTER_INFO *a = info; a && count < capacity; a = a->Next) {
            for (IP_ADDR_STRING *ip = &a->IpAddressList; ip && count < capacity; ip = ip->Next) {
                unsigned long address = inet_addr(ip->IpAddress.String);
                unsigned long mask = inet_addr(ip->IpMask.String);
                // An adapter without an assigned address reports 0.0.0.0.
                if (address == INADDR_NONE || address == 0) continue;
                if (mask == INADDR_NONE && strcmp(ip->IpMask.String, "255.255.255.255") != 0) mask = 0;
                out[count].address = (uint32_t)address;
                out[count].mask = (uint32_t)mask;
                ++count;
            }
        }
    }
    free(info);
    return count;
}

// An interface address of 0 leaves the choice of interface to the system. A drop has to name the
// same interface address as its join.
bool join(SOCKET udp, uint32_t interface_address, bool add)
{
    ip_mreq request;
    request.imr_multiaddr.s_addr = inet_addr(k_discovery_group);
    request.imr_interface.s_addr = interface_address;
    return setsockopt(udp, IPPROTO_IP, add ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, (const char *)&request,
                      sizeof(request)) == 0;
}

// Best effort: the result is ignored so that one unreachable target does not keep the announce
// from the others. The address is already in network byte order.
void send_to(SOCKET udp, const char *text, int length, uint32_t address)
{
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(DISCOVERY_PORT);
    to.sin_addr.s_addr = address;
    sendto(udp, text, length, 0, (const sockaddr *)&to, sizeof(to));
}

}  // namespace

void discovery_set_hooks(const DiscoveryHooks *hooks)
{
    if (hooks)
        g_hooks = *hooks;
    else
        memset(&g_hooks, 0, sizeof(g_hooks));
}

int discovery_compare_addresses(const void *a, const void *b)
{
    uint32_t x = ntohl(*(const uint32_t *)a), y = ntohl(*(const uint32_t *)b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int discovery_build_announce(AppState *app, uint64_t sequence, char *buffer, size_t capacity)
{
    if (buffer && capacity) buffer[0] = '\0';
    if (app == NULL || buffer == NULL) return 0;
    char name[512];
    if (!text_wide_to_utf8(app->computer_name, name, sizeof(name))) return 0;
    return discovery_format_announce(app->device_id_text, name, app->listen_port, app->fingerprint_hex,
                                     app->process_nonce_hex, sequence, buffer, capacity);
}

// One text goes to the multicast group, the limited broadcast address and the broadcast address of
// each adapter's subnet, so a peer may get the same sequence number several times.
void discovery_send_announce(AppState *app, SOCKET udp, uint64_t sequence)
{
    char text[DISCOVERY_DATAGRAM_MAX + 1];
    if (!discovery_build_announce(app, sequence, text, sizeof(text))) return;
    int length = (int)strlen(text);
    send_to(udp, text, length, inet_addr(k_discovery_group));
    send_to(udp, text, length, INADDR_BROADCAST);
    AdapterAddress adapters[DISCOVERY_MAX_ADAPTER_ADDRESSES];
    int count = list_adapter_addresses(adapters, DISCOVERY_MAX_ADAPTER_ADDRESSES);
    for (int i = 0; i < count; ++i) {
        if (adapters[i].mask == 0) continue;
        send_to(udp, text, length, adapters[i].address | ~adapters[i].mask);
    }
}

// Brings the group memberships in line with the current adapter addresses. With A and B joined and
// B and C present, it drops A, keeps B and joins C. Gives 0 when no membership is left at all.
int discovery_reconcile_membership(SOCKET udp, DiscoveryMembership *state)
{
    AdapterAddress adapters[DISCOVERY_MAX_ADAPTER_ADDRESSES];
    int found = list_adapter_addresses(adapters, DISCOVERY_MAX_ADAPTER_ADDRESSES);
    uint32_t present[DISCOVERY_MAX_ADAPTER_ADDRESSES];
    uint32_t present_count = 0;
    for (int i = 0; i < found; ++i) {
        bool duplicate = false;
        for (uint32_t k = 0; k < present_count && !duplicate; ++k) duplicate = present[k] == adapters[i].address;
        // An address listed twice must be joined only once.
        if (!duplicate) present[present_count++] = adapters[i].address;
    }
    qsort(present, present_count, sizeof(present[0]), discovery_compare_addresses);

    // The default membership is left first, since it may stand for the same interface as one of
    // the addresses joined below.
    if (state->on_default && present_count > 0) {
        join(udp, 0, false);
        state->on_default = 0;
    }
    for (uint32_t i = 0; i < state->joined_count; ++i) {
        bool still = false;
        for (uint32_t k = 0; k < present_count && !still; ++k) still = present[k] == state->joined[i];
        // The result does not matter: the address is gone, and the entry is left out of the new
        // list either way.
        if (!still) join(udp, state->joined[i], false);
    }
    uint32_t next[DISCOVERY_MAX_ADAPTER_ADDRESSES];
    uint32_t next_count = 0;
    for (uint32_t k = 0; k < present_count; ++k) {
        bool had = false;
        for (uint32_t i = 0; i < state->joined_count && !had; ++i) had = state->joined[i] == present[k];
        // A kept membership is not joined again. An address whose join fails stays out of the
        // list, so the next call tries it once more.
        if (had || join(udp, present[k], true)) next[next_count++] = present[k];
    }
    memcpy(state->joined, next, next_count * sizeof(next[0]));
    state->joined_count = next_count;
    // The default interface is used only while no adapter address is known, not when joining a
    // known one failed.
    if (present_count == 0 && !state->on_default && join(udp, 0, true)) state->on_default = 1;
    return (state->joined_count > 0 || state->on_default) ? 1 : 0;
}

DWORD WINAPI discovery_thread(LPVOID parameter)
{
    AppState *app = (AppState *)parameter;
    SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (udp == INVALID_SOCKET) {
        diag_log_event(app, "firewall-discovery-socket-failure", (unsigned long)WSAGetLastError());
        return 0;
    }
    app->discovery_socket = udp;
    BOOL on = TRUE;
    // In milliseconds. It bounds the wait in recvfrom, so the stop flag and the timers are looked
    // at about twice a second even on a silent network.
    DWORD timeout = 500;
    // One hop keeps the multicast on the local network.
    unsigned char ttl = 1;
    // Has to be set before bind to let several sockets on this machine share the discovery port.
    setsockopt(udp, SOL_SOCKET, SO_REUSEADDR, (const char *)&on, sizeof(on));
    setsockopt(udp, SOL_SOCKET, SO_BROADCAST, (const char *)&on, sizeof(on));
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof(timeout));
    setsockopt(udp, IPPROTO_IP, IP_MULTICAST_TTL, (const char *)&ttl, sizeof(ttl));
    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = htons(DISCOVERY_PORT);
    if (bind(udp, (const sockaddr *)&local, sizeof(local)) != 0) {
        diag_log_event(app, "firewall-discovery-bind-failure", (unsigned long)WSAGetLastError());
    } else {
        DiscoveryMembership membership;
        memset(&membership, 0, sizeof(membership));
        // Not fatal: broadcasts still arrive without a membership, and the periodic check below
        // tries again.
        if (!discovery_reconcile_membership(udp, &membership))
            diag_log_event(app, "firewall-multicast-membership-failure", (unsigned long)WSAGetLastError());
        // Incremented before use, so the first announce carries 1; the directory reads 0 as "no
        // announce yet".
        uint64_t sequence = 0;
        DWORD last_check = GetTickCount(), last_announce = 0;
        // Makes the first pass send at once, whatever the tick count happens to be.
        bool announced = false;
        // one buffer per thread: a test process may run several services
        char *datagram = (char *)malloc(DISCOVERY_DATAGRAM_MAX + 1);
        // Exchanging 0 for 0 changes nothing and serves as an atomic read of the flag.
        while (datagram != NULL && !InterlockedCompareExchange(&app->stopping, 0, 0)) {
            DWORD now = GetTickCount();
            if (now - last_check >= DISCOVERY_RECONCILE_MS) {
                last_check = now;
                if (!discovery_reconcile_membership(udp, &membership) &&
                    diag_rate_limit(&g_net_connectivity_rate_cell, DIAG_RATE_INTERVAL_MS))
                    diag_log_event(app, "network-interface-reconciliation-failure", (unsigned long)WSAGetLastError());
                if (g_hooks.periodic) g_hooks.periodic(app);
            }
            // The exchange stands first so that a request is always taken and cleared, even when
            // an announce is due anyway; requests made in between merge into one send.
            if (InterlockedExchange(&app->announce_now, 0) || !announced ||
                now - last_announce >= DISCOVERY_ANNOUNCE_INTERVAL_MS) {
                discovery_send_announce(app, udp, ++sequence);
                announced = true;
                last_announce = now;
                int went_offline[DIRECTORY_SLOTS];
                int offline_count = 0;
                EnterCriticalSection(&app->lock);
                // Read afresh under the lock, because a peer may have been seen after now was
                // taken. With now 1000 and last seen 1005 the unsigned difference would be
                // 4294967291, and a live peer would go offline.
                DWORD tick = GetTickCount();
                for (int i = 0; i < DIRECTORY_SLOTS; ++i) {
                    PeerRecord &peer = app->peers[i];
                    if (peer.in_use && peer.online && tick - peer.last_seen_tick > DISCOVERY_OFFLINE_AFTER_MS) {
                        peer.online = 0;
                        went_offline[offline_count++] = i;
                    }
                }
                LeaveCriticalSection(&app->lock);
                // Slots were collected above so that the events are raised without the lock.
                for (int i = 0; i < offline_count; ++i) app_event_directory_changed(app, went_offline[i]);
            }
            sockaddr_in from;
            int from_length = sizeof(from);
            int n = recvfrom(udp, datagram, DISCOVERY_DATAGRAM_MAX, 0, (sockaddr *)&from, &from_length);
            // Timeouts and receive errors both end here, and the loop goes back to its timers.
            if (n <= 0) continue;
            // The buffer has one byte more than recvfrom may fill, which leaves room for the
            // terminator.
            datagram[n] = '\0';
            AnnounceInfo info;
            if (discovery_parse_announce(datagram, (size_t)n, &info)) {
                // Multicast and broadcast also deliver this device's own announces.
                if (memcmp(info.device_id, app->identity_keys.device_id, 16) == 0) continue;
                // The address is taken from the datagram's sender, not from the announce text.
                const uint8_t *b = (const uint8_t *)&from.sin_addr;
                char ipv4[16];
                snprintf(ipv4, sizeof(ipv4), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
                int slot = directory_upsert_from_announce(app, &info, ipv4);
                if (slot >= 0 && g_hooks.peer_announced) g_hooks.peer_announced(app, slot);
            } else {
                uint64_t major = 0;
                // Of the datagrams that do not parse, only those naming wire major 1 are logged;
                // other traffic on the port is dropped silently.
                if (wire_json_get_u64(datagram, "wire_major", &major) && major == 1 &&
                    diag_rate_limit(&g_incompatible_rate_cell, DIAG_RATE_INTERVAL_MS))
                    diag_log_event(app, "incompatible-major-1-peer", 1);
            }
        }
        free(datagram);
    }
    closesocket(udp);
    app->discovery_socket = INVALID_SOCKET;
    return 0;
}

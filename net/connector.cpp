// Connectors: one detached thread per connection attempt to an announced peer.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/diag_rate.h"
#include "app/peer_record.h"
#include "net/control_session.h"

// Opens outgoing TCP connections and turns each success into an initiator session.
// session_start_connector marks the slot with its endpoint generation, counts the attempt and
// starts a thread, which connects without the lock and then checks under it that the endpoint is
// unchanged. The slot's mark keeps a second attempt from starting, and the shared count drives the
// idle event, so each path out of a started attempt must clear its own mark and lower the count.
// This cell limits how often failures are logged.
volatile LONG g_net_connectivity_rate_cell;

namespace {

// Heap block that passes to the thread once it starts. The generation is the slot's value at the
// request, so the thread can tell whether the endpoint has changed since.
struct ConnectorArgument {
    AppState *app;
    int slot;
    int endpoint_generation;
};

bool stopping(AppState *app)
{
    return InterlockedCompareExchange(&app->stopping, 0, 0) != 0 ||
           (app->stop_event && WaitForSingleObject(app->stop_event, 0) == WAIT_OBJECT_0);
}

// Balances the increment in session_start_connector; the attempt that brings the count to zero
// signals the idle event.
void connector_finished(AppState *app)
{
    if (InterlockedDecrement(&app->connector_count) == 0 && app->connectors_idle_event)
        SetEvent(app->connectors_idle_event);
}

void set_blocking(SOCKET s, bool blocking)
{
    u_long mode = blocking ? 0 : 1;
    ioctlsocket(s, FIONBIO, &mode);
}

// The error is set after closesocket, which could otherwise overwrite the code the caller reads
// with WSAGetLastError.
SOCKET fail_with(SOCKET s, int error)
{
    if (s != INVALID_SOCKET) closesocket(s);
    WSASetLastError(error);
    return INVALID_SOCKET;
}

}  // namespace

// Returns a connected socket in blocking mode, or INVALID_SOCKET with the reason in
// WSAGetLastError. The connect itself is non-blocking so that the wait can notice a stop between
// steps.
SOCKET net_connect_timeout(AppState *app, const PeerRecord *peer)
{
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    set_blocking(s, false);
    sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(peer->ipv4);
    to.sin_port = htons(peer->tcp_port);
    if (connect(s, (const sockaddr *)&to, sizeof(to)) == 0) {
        set_blocking(s, true);
        return s;
    }
    int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return fail_with(s, error);
    DWORD start = GetTickCount();
    for (;;) {
        // select overwrites its sets, so they are rebuilt on each pass. Winsock reports a failed
        // connect in the third set, not as writable.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval wait = {0, NET_WAIT_STEP_MS * 1000};
        int n = select(0, NULL, &writable, &failed, &wait);
        if (n < 0) return fail_with(s, WSAGetLastError());
        if (n > 0) {
            // Either set can wake the wait, so SO_ERROR tells success (0) from failure.
            int so_error = 0;
            int length = sizeof(so_error);
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, (char *)&so_error, &length) != 0)
                return fail_with(s, WSAGetLastError());
            if (so_error != 0) return fail_with(s, so_error);
            set_blocking(s, true);
            return s;
        }
        if (stopping(app)) return fail_with(s, WSAECANCELLED);
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        if (GetTickCount() - start >= NET_CONNECT_LIMIT_MS) return fail_with(s, WSAETIMEDOUT);
    }
}

DWORD WINAPI session_connector_thread(LPVOID parameter)
{
    ConnectorArgument argument = *(ConnectorArgument *)parameter;
    free(parameter);
    AppState *app = argument.app;
    PeerRecord peer;
    bool go = false;
    EnterCriticalSection(&app->lock);
    if (argument.slot >= 0 && argument.slot < APP_PEER_SLOTS) {
        PeerRecord &slot = app->peers[argument.slot];
        // The slot may have changed before the thread ran; a stale request ends here and clears
        // the mark only if it is still its own.
        go = slot.in_use && slot.endpoint_generation == argument.endpoint_generation && slot.current_session == NULL;
        if (go)
            peer = slot;
        else if (slot.connector_generation == argument.endpoint_generation)
            slot.connector_generation = 0;
    }
    LeaveCriticalSection(&app->lock);
    if (go) {
        SOCKET s = net_connect_timeout(app, &peer);
        int error = s == INVALID_SOCKET ? WSAGetLastError() : 0;
        EnterCriticalSection(&app->lock);
        // The lock was released during the connect, so the slot is looked at again. If this
        // attempt has generation 5 and the mark now says 7, the mark belongs to a newer attempt
        // and stays.
        PeerRecord &slot = app->peers[argument.slot];
        if (slot.connector_generation == argument.endpoint_generation) slot.connector_generation = 0;
        if (s != INVALID_SOCKET && (InterlockedCompareExchange(&app->stopping, 0, 0) ||
                                    slot.endpoint_generation != argument.endpoint_generation)) {
            closesocket(s);
            s = INVALID_SOCKET;
            error = WSAECANCELLED;
        }
        LeaveCriticalSection(&app->lock);
        if (s == INVALID_SOCKET) {
            // A cancelled attempt is no connectivity problem, and testing for it first keeps it
            // from using up the rate limit.
            if (error != WSAECANCELLED && diag_rate_limit(&g_net_connectivity_rate_cell, DIAG_RATE_INTERVAL_MS))
                diag_log_event(app, "firewall-or-connectivity-symptom", (unsigned long)error);
        } else {
            session_create(app, s, SESSION_ROLE_INITIATOR, argument.slot, argument.endpoint_generation);
        }
    }
    connector_finished(app);
    return 0;
}

void session_start_connector(AppState *app, int peer_slot)
{
    if (app == NULL || peer_slot < 0 || peer_slot >= APP_PEER_SLOTS) return;
    ConnectorArgument *argument = (ConnectorArgument *)malloc(sizeof(ConnectorArgument));
    if (argument == NULL) return;
    EnterCriticalSection(&app->lock);
    PeerRecord &slot = app->peers[peer_slot];
    // A non-zero connector_generation means an attempt is already under way for this slot.
    if (InterlockedCompareExchange(&app->stopping, 0, 0) || !slot.in_use || !slot.online || slot.current_session ||
        slot.connector_generation != 0) {
        LeaveCriticalSection(&app->lock);
        free(argument);
        return;
    }
    slot.connector_generation = slot.endpoint_generation;
    argument->app = app;
    argument->slot = peer_slot;
    argument->endpoint_generation = slot.endpoint_generation;
    // Counted before the thread exists and under the same lock as the stopping check, so a started
    // attempt is never missing from the count.
    if (InterlockedIncrement(&app->connector_count) == 1 && app->connectors_idle_event)
        ResetEvent(app->connectors_idle_event);
    LeaveCriticalSection(&app->lock);

    HANDLE thread = CreateThread(NULL, 64 * 1024, session_connector_thread, argument,
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (thread != NULL) {
        CloseHandle(thread);
        return;
    }
    // No thread took over, so the mark, the argument and the count are undone here.
    EnterCriticalSection(&app->lock);
    if (app->peers[peer_slot].connector_generation == argument->endpoint_generation)
        app->peers[peer_slot].connector_generation = 0;
    LeaveCriticalSection(&app->lock);
    free(argument);
    connector_finished(app);
}

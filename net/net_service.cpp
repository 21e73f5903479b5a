// Starting and stopping the network service, and the TCP listener.
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/diag_rate.h"
#include "net/control_session.h"
#include "net/discovery.h"
#include "net/notify.h"
#include "net/session_transfers.h"
#include "store/outbox.h"

namespace {

// Handed to diag_rate_limit, which decides through it whether another line may be written;
// refuse_over_limit is its one user here.
volatile LONG g_pending_limit_rate_cell;
// Refusals since the last logged line. Adding and taking are both interlocked, so a refusal that
// arrives while a line is written lands in this count or the next.
volatile LONG g_pending_limit_refused;

// Small stacks: a connection before its HELLO must stay cheap.
const SIZE_T k_accept_stack = 64 * 1024;

// Allocated by handle_accepted and freed by the new thread, since the listener's own variables
// change before that thread gets to read them.
struct AcceptArgument {
    AppState *app;
    SOCKET socket;
};

// Exchanging 0 for 0 changes nothing: it is an atomic read of the flag that net_shutdown sets from
// another thread.
bool stopping(AppState *app) { return InterlockedCompareExchange(&app->stopping, 0, 0) != 0; }

bool set_blocking(SOCKET s, bool blocking)
{
    u_long mode = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &mode) == 0;
}

// Gives back the place handle_accepted took. A connection must give it back once; a second call
// would let more connections in than the limit allows.
void release_pending(AppState *app) { InterlockedDecrement(&app->pending_inbound); }

// Waits for the 13 bytes that name the connection's magic and kind, off the listener thread.
int peek_preamble(AppState *app, SOCKET s, char *peeked)
{
    // The unsigned difference from this start stays right when the tick count wraps to 0.
    DWORD start = GetTickCount();
    int have = 0;
    for (;;) {
        // MSG_PEEK leaves the bytes queued, so n is the total from the first byte on, not an
        // increment. That is why have is set to n below and not added to.
        int n = recv(s, peeked, NET_PEEK_BYTES, MSG_PEEK);
        if (n >= NET_PEEK_NEEDED) return n;
        if (n == 0) return 0;   // the peer closed
        if (n < 0) {
            int error = WSAGetLastError();
            if (error != WSAEWOULDBLOCK && error != WSAETIMEDOUT) return 0;
        } else {
            have = n;
        }
        // Giving up returns 0 even when some bytes came: a partial preamble counts as none.
        if (stopping(app) || GetTickCount() - start > NET_PEEK_LIMIT_MS) return have >= NET_PEEK_NEEDED ? have : 0;
        // With a few bytes queued the peek returns at once, so without this pause the loop would
        // spin until the rest arrives.
        Sleep(10);
    }
}

// Owns the socket and one place in pending_inbound from its start. By the kind byte it passes the
// socket to a session or to a transfer receiver, or closes it.
DWORD WINAPI accept_thread(LPVOID parameter)
{
    AcceptArgument argument = *(AcceptArgument *)parameter;
    free(parameter);
    AppState *app = argument.app;
    SOCKET s = argument.socket;
    DWORD receive_timeout = 500;
    char peeked[NET_PEEK_BYTES];
    // Stays 0 when a socket call below fails; the length test then closes the connection before
    // memcmp can read the unfilled buffer.
    int have = 0;
    // the socket stays non-blocking: the session waits on it in short steps
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&receive_timeout, sizeof(receive_timeout)) == 0 &&
        set_blocking(s, false))
        have = peek_preamble(app, s, peeked);
    if (have < NET_PEEK_NEEDED || stopping(app) || memcmp(peeked, "QUORVES2", 8) != 0) {
        closesocket(s);
        release_pending(app);
        return 0;
    }
    // The kind is the 13th byte, after the 8 magic bytes and 4 that are not looked at here.
    int kind = (unsigned char)peeked[12];
    // The session gets the socket, and on success the pending place stays taken when this thread
    // ends. Only when no session comes back is the place released here.
    if (kind == 1) {
        // the peeked bytes stay in the socket: the handshake reads the preamble again
        if (session_create(app, s, SESSION_ROLE_RESPONDER, -1, 0) == NULL) release_pending(app);
        return 0;
    }
    if (kind == 2) {
        // a data connection for the accepted incoming transfer: blocking, one minute per step
        DWORD limit = INCOMING_DATA_TIMEOUT_MS;
        // The timeouts act on blocking calls, so the socket leaves non-blocking mode first. A
        // failed step skips the rest and leaves ready false.
        bool ready = !stopping(app) && set_blocking(s, true) &&
                     setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&limit, sizeof(limit)) == 0 &&
                     setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&limit, sizeof(limit)) == 0;
        const SessionTransferCalls *transfers = session_transfers();
        // A true result from start_receiver means the receiver now owns the socket; in the other
        // cases it is closed here. The pending place is released both ways, so a running transfer
        // does not use up the limit.
        if (!ready || transfers == NULL || !transfers->start_receiver(app, s)) closesocket(s);
        release_pending(app);
        return 0;
    }
    closesocket(s);
    release_pending(app);
    return 0;
}

// Closed at once when too many connections are still before their HELLO; one line a minute says
// how many.
void refuse_over_limit(AppState *app, SOCKET s)
{
    closesocket(s);
    // Counted before the rate check, so that a line written now includes this refusal. While lines
    // are held back the count goes on growing.
    InterlockedIncrement(&g_pending_limit_refused);
    if (diag_rate_limit(&g_pending_limit_rate_cell, DIAG_RATE_INTERVAL_MS))
        diag_log_event(app, "control-pending-connections-limit",
                       (unsigned long)InterlockedExchange(&g_pending_limit_refused, 0));
}

// Accept threads still running; the listener joins them before it ends.
struct AcceptThreads {
    // Entries 0 to count - 1 are open handles. Only the listener thread uses this array, so it
    // needs no lock.
    HANDLE handles[NET_PENDING_INBOUND_MAX];
    int count;
};

// With a wait of 0 this polls; with INFINITE it blocks on each thread in turn.
void collect_finished(AcceptThreads *threads, DWORD wait_ms)
{
    for (int i = 0; i < threads->count;) {
        if (WaitForSingleObject(threads->handles[i], wait_ms) == WAIT_OBJECT_0) {
            CloseHandle(threads->handles[i]);
            // The last handle fills the gap and i stays, so the moved one is tested too: with A,
            // B, C and B finished, C moves to index 1, count becomes 2 and index 1 is looked at
            // again.
            threads->handles[i] = threads->handles[--threads->count];
        } else {
            ++i;
        }
    }
}

void handle_accepted(AppState *app, SOCKET s, AcceptThreads *threads)
{
    // Finished threads are removed first, so their places count as free in the test below.
    collect_finished(threads, 0);
    // Incrementing before comparing makes taking a place one atomic step. The second test protects
    // the array: a thread may have released its pending place while its handle is still
    // uncollected.
    if (InterlockedIncrement(&app->pending_inbound) > NET_PENDING_INBOUND_MAX ||
        threads->count >= NET_PENDING_INBOUND_MAX) {
        release_pending(app);
        refuse_over_limit(app, s);
        return;
    }
    AcceptArgument *argument = (AcceptArgument *)malloc(sizeof(AcceptArgument));
    HANDLE thread = NULL;
    if (argument != NULL) {
        argument->app = app;
        argument->socket = s;
        thread = CreateThread(NULL, k_accept_stack, accept_thread, argument, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    }
    // No thread took over, so argument, socket and pending place still belong to this function.
    // After a successful start the argument must not be touched, because the thread frees it.
    if (thread == NULL) {
        free(argument);
        closesocket(s);
        release_pending(app);
        return;
    }
    threads->handles[threads->count++] = thread;
}

}  // namespace

// Sole caller of accept. It returns only after its accept threads have ended, so waiting for this
// one thread covers them too.
DWORD WINAPI net_listener_thread(LPVOID parameter)
{
    AppState *app = (AppState *)parameter;
    AcceptThreads threads;
    memset(&threads, 0, sizeof(threads));
    while (!stopping(app)) {
        fd_set readable;
        // select leaves only the ready sockets in the set, so the set is filled again for each
        // round.
        FD_ZERO(&readable);
        FD_SET(app->listen_socket, &readable);
        // The bounded wait lets the loop see the stop flag without a connection arriving. The
        // field counts microseconds, hence the factor 1000.
        timeval wait = {0, NET_WAIT_STEP_MS * 1000};
        int ready = select(0, &readable, NULL, NULL, &wait);
        if (ready <= 0) {
            // Closes handles of finished threads during quiet times, when no new connection would
            // do it.
            collect_finished(&threads, 0);
            continue;
        }
        SOCKET s = accept(app->listen_socket, NULL, NULL);
        if (s == INVALID_SOCKET) {
            if (stopping(app)) break;
            // A lasting accept failure would otherwise turn this loop into a busy one.
            Sleep(50);
            continue;
        }
        handle_accepted(app, s, &threads);
    }
    // every accept thread notices the stop flag within its next 10 ms step
    while (threads.count > 0) collect_finished(&threads, INFINITE);
    return 0;
}

// Returns 1 only with both the listener and the discovery thread running. net_shutdown leaves the
// stop flag set, and with it set a later call returns 0.
int net_start(AppState *app)
{
    if (app == NULL || app->service_started || InterlockedCompareExchange(&app->stopping, 0, 0)) return 0;
    SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) {
        diag_log_event(app, "firewall-listener-socket-failure", (unsigned long)WSAGetLastError());
        return 0;
    }
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&exclusive, sizeof(exclusive));
    sockaddr_in local;
    memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
    local.sin_port = 0;
    if (bind(s, (const sockaddr *)&local, sizeof(local)) != 0 || listen(s, SOMAXCONN) != 0) {
        diag_log_event(app, "firewall-listener-bind-failure", (unsigned long)WSAGetLastError());
        closesocket(s);
        app->listen_socket = INVALID_SOCKET;
        return 0;
    }
    int length = sizeof(local);
    if (getsockname(s, (sockaddr *)&local, &length) != 0) {
        closesocket(s);
        return 0;
    }
    // Stored before the listener thread starts, because that thread takes the socket from here.
    app->listen_socket = s;
    app->listen_port = ntohs(local.sin_port);

    // The hooks are in place before the discovery thread exists, so it cannot run without them.
    DiscoveryHooks hooks = {session_start_connector, session_reap_finished};
    discovery_set_hooks(&hooks);
    outbox_set_wake(session_wake_outbox);
    // If a thread fails to start from here on, the socket and a thread already running stay in
    // app, where net_shutdown waits for and closes them.
    app->listener_thread_handle = CreateThread(NULL, 0, net_listener_thread, app, 0, NULL);
    if (app->listener_thread_handle == NULL) return 0;
    app->discovery_thread_handle = CreateThread(NULL, 0, discovery_thread, app, 0, NULL);
    if (app->discovery_thread_handle == NULL) return 0;
    app->service_started = 1;
    // without a worker the service runs without reminders
    notify_load_host_setting(app->data_folder);
    app->notify_worker =
        notify_worker_start(app, notify_hook_pick_job, notify_hook_job_wanted, notify_hook_report_result);
    return 1;
}

// Stops what creates connections, then the sessions and transfers, and frees memory last. It waits
// without a time limit, so it must not run on one of the threads it waits for.
void net_shutdown(AppState *app)
{
    if (app == NULL) return;
    // Only the call that changes the flag from 0 signals the event.
    if (InterlockedExchange(&app->stopping, 1) == 0 && app->stop_event) SetEvent(app->stop_event);
    notify_worker_stop(app->notify_worker);
    app->notify_worker = NULL;
    diag_log_event(app, "shutdown-producers", 0);

    if (app->listener_thread_handle) WaitForSingleObject(app->listener_thread_handle, INFINITE);
    if (app->discovery_thread_handle) WaitForSingleObject(app->discovery_thread_handle, INFINITE);
    if (app->connectors_idle_event) WaitForSingleObject(app->connectors_idle_event, INFINITE);
    if (app->listener_thread_handle) CloseHandle(app->listener_thread_handle);
    if (app->discovery_thread_handle) CloseHandle(app->discovery_thread_handle);
    app->listener_thread_handle = app->discovery_thread_handle = NULL;
    // The listener uses this socket in select and accept, so it is closed after that thread has
    // ended. The test for 0 covers a zeroed state in which no socket was ever opened.
    if (app->listen_socket != INVALID_SOCKET && app->listen_socket != 0) closesocket(app->listen_socket);
    app->listen_socket = INVALID_SOCKET;
    diag_log_event(app, "shutdown-connections", 0);

    // Only marked and shut down here: each owner closes its own socket on its way out.
    EnterCriticalSection(&app->lock);
    // Shutting a socket down wakes a thread blocked in a receive or send on it; the thread can
    // then leave. The lock keeps the list steady during the walk.
    for (ControlSession *s = app->sessions; s; s = s->next) {
        InterlockedExchange(&s->alive, 0);
        if (s->socket != INVALID_SOCKET) shutdown(s->socket, SD_BOTH);
    }
    const SessionTransferCalls *transfers = session_transfers();
    if (transfers != NULL) transfers->shutdown_sockets(app);
    // The waits below run without the lock, since a session thread that needs it on its way out
    // would otherwise never finish.
    ControlSession *list = app->sessions;
    LeaveCriticalSection(&app->lock);
    // No thread adds a session now: the listener, its accept threads and the connectors ended.
    for (ControlSession *s = list; s; s = s->next) {
        if (s->thread) WaitForSingleObject(s->thread, INFINITE);
    }
    if (transfers != NULL) transfers->join(app);
    diag_log_event(app, "shutdown-workers-joined", 0);

    EnterCriticalSection(&app->lock);
    // The list is detached under the lock and freed outside it, after the session threads and
    // transfers were joined.
    list = app->sessions;
    app->sessions = NULL;
    // every session cleared its slot on its way out; no slot may keep a pointer past the free
    for (int i = 0; i < APP_PEER_SLOTS; ++i) app->peers[i].current_session = NULL;
    LeaveCriticalSection(&app->lock);
    while (list) {
        // Read before the free, since the node is gone afterwards.
        ControlSession *next = list->next;
        session_free(list);
        list = next;
    }
    if (transfers != NULL) transfers->release(app);
    diag_log_event(app, "shutdown-network-complete", 0);
}

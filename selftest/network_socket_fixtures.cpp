// Socket and session fixtures of the network step: orderly close, listener shutdown, one socket
// read and written by two threads, and the reaping of finished sessions.
#include <winsock2.h>
#include <windows.h>
#include <process.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "net/control_session.h"
#include "selftest/network_selftest.h"

// Exercises blocking TCP sockets over loopback and the clean-up of the session list.
// selftest_tcp_pair supplies a connected pair to the close and duplex tests, the listener test
// runs net_listener_thread against an AppState built by hand, and the reaping test needs no
// connection. Tests that use sockets hold a Winsock object for their whole body, so the library
// stays loaded until their sockets are closed. The close and duplex tests set socket timeouts, so
// a stall there turns into a result of 0.
SOCKET selftest_tcp_socket(void)
{
    return WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED);
}

// Takes a pointer so it can mark the variable as closed: a second call on the same variable does
// nothing. The variable must hold a socket or INVALID_SOCKET beforehand.
void selftest_close_socket(SOCKET *s)
{
    if (*s != INVALID_SOCKET) closesocket(*s);
    *s = INVALID_SOCKET;
}

namespace {

SOCKET plain_socket(void) { return WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, 0); }

int bind_loopback(SOCKET s, sockaddr_in *address)
{
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = inet_addr("127.0.0.1");
    address->sin_port = 0;
    int length = sizeof(*address);
    // Port 0 lets the system pick a free port, and getsockname writes the chosen one back into
    // address, which callers then connect to.
    return bind(s, (const sockaddr *)address, sizeof(*address)) == 0 && listen(s, 1) == 0 &&
           getsockname(s, (sockaddr *)address, &length) == 0;
}

void set_timeouts(SOCKET s, DWORD ms)
{
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof(ms));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&ms, sizeof(ms));
}

struct Winsock {
    WSADATA data;
    int ready;
    Winsock() { ready = WSAStartup(MAKEWORD(2, 2), &data) == 0; }
    ~Winsock()
    {
        if (ready) WSACleanup();
    }
};

} // namespace

// All three outputs are set before the first return, so a caller can pass them to
// selftest_close_socket whatever the result. On failure the sockets already made stay open and the
// caller has to close them.
int selftest_tcp_pair(SOCKET *listener, SOCKET *client, SOCKET *accepted, int overlapped)
{
    *listener = overlapped ? selftest_tcp_socket() : plain_socket();
    *client = overlapped ? selftest_tcp_socket() : plain_socket();
    *accepted = INVALID_SOCKET;
    sockaddr_in address;
    if (*listener == INVALID_SOCKET || *client == INVALID_SOCKET || !bind_loopback(*listener, &address)) return 0;
    // Connecting before accepting on one thread works because the system completes the handshake
    // into the listen backlog of 1.
    if (connect(*client, (const sockaddr *)&address, sizeof(address)) != 0) return 0;
    *accepted = accept(*listener, NULL, NULL);
    return *accepted != INVALID_SOCKET;
}

int selftest_net_peer_close_detected(void)
{
    Winsock winsock;
    if (!winsock.ready) return 0;
    SOCKET listener, client, accepted;
    int ok = selftest_tcp_pair(&listener, &client, &accepted, 1);
    if (ok) {
        set_timeouts(accepted, 2000);
        shutdown(client, SD_BOTH);
        selftest_close_socket(&client);
        char byte = 0;
        // An orderly close reads as 0; a timeout after 2000 ms or a reset would give SOCKET_ERROR
        // and fail the test.
        ok = recv(accepted, &byte, 1, 0) == 0;
    }
    selftest_close_socket(&client);
    selftest_close_socket(&accepted);
    selftest_close_socket(&listener);
    return ok;
}

namespace {

// Iterations 0 to 5 combine two listener kinds with three client behaviours: below 3 the listener
// is overlapped, from 3 on it is plain, and the remainder by 3 picks no client, a silent client or
// one that stops after three bytes. Iteration 5, for example, is a plain listener with a half-sent
// preamble.
int listener_iteration(int iteration)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) return 0;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    app->discovery_socket = INVALID_SOCKET;
    app->stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    app->connectors_idle_event = CreateEventW(NULL, TRUE, TRUE, NULL);
    SOCKET client = INVALID_SOCKET;
    app->listen_socket = iteration < 3 ? selftest_tcp_socket() : plain_socket();
    sockaddr_in address;
    int ok = app->stop_event != NULL && app->connectors_idle_event != NULL && app->listen_socket != INVALID_SOCKET &&
             bind_loopback(app->listen_socket, &address);
    if (ok) {
        app->listen_port = ntohs(address.sin_port);
        app->listener_thread_handle = CreateThread(NULL, 0, net_listener_thread, app, 0, NULL);
        ok = app->listener_thread_handle != NULL;
    }
    if (ok && iteration % 3 != 0) {
        client = selftest_tcp_socket();
        ok = client != INVALID_SOCKET && connect(client, (const sockaddr *)&address, sizeof(address)) == 0;
        // the first three letters of the stream preamble's magic, and nothing more
        if (ok && iteration % 3 == 2) ok = send(client, "QUO", 3, 0) == 3;
    }
    Sleep(150);
    DWORD start = GetTickCount();
    // Called even when the setup failed, so that a listener thread already started is ended before
    // app is freed.
    net_shutdown(app);
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 gives
    // 32 ms.
    DWORD took = GetTickCount() - start;
    ok = ok && took <= 1500 && app->listener_thread_handle == NULL && app->sessions == NULL &&
         app->listen_socket == INVALID_SOCKET;
    selftest_close_socket(&client);
    if (app->listen_socket != INVALID_SOCKET) closesocket(app->listen_socket);
    if (app->stop_event) CloseHandle(app->stop_event);
    if (app->connectors_idle_event) CloseHandle(app->connectors_idle_event);
    DeleteCriticalSection(&app->lock);
    free(app);
    return ok;
}

} // namespace

int selftest_net_listener_shutdown(void)
{
    Winsock winsock;
    if (!winsock.ready) return 0;
    for (int i = 0; i < 6; ++i)
        if (!listener_iteration(i)) return 0;
    return 1;
}

namespace {

struct DuplexContext {
    SOCKET socket;
    HANDLE started;
    volatile LONG received;
    volatile LONG written;
};

} // namespace

unsigned __stdcall selftest_socket_duplex_reader(void *parameter)
{
    DuplexContext *c = (DuplexContext *)parameter;
    SetEvent(c->started);
    char byte = 0;
    int got = recv(c->socket, &byte, 1, 0);
    InterlockedExchange(&c->received, got == 1 && byte == 'r' ? 1 : 0);
    return 0;
}

unsigned __stdcall selftest_socket_duplex_writer(void *parameter)
{
    DuplexContext *c = (DuplexContext *)parameter;
    InterlockedExchange(&c->written, send(c->socket, "s", 1, 0) == 1 ? 1 : 0);
    return 0;
}

namespace {

// The reader must stay blocked in recv while the writer sends on the same socket; only then does
// the peer send its byte to release the reader. A socket that serialises the two calls would hold
// the writer until the reader's timeout.
int duplex_pass(SOCKET tested, SOCKET peer)
{
    DuplexContext c;
    memset(&c, 0, sizeof(c));
    c.socket = tested;
    c.received = -1;
    c.started = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (c.started == NULL) return 0;
    set_timeouts(tested, 2000);
    HANDLE reader = (HANDLE)_beginthreadex(NULL, 0, selftest_socket_duplex_reader, &c, 0, NULL);
    HANDLE writer = NULL;
    int ok = reader != NULL && WaitForSingleObject(c.started, 1000) == WAIT_OBJECT_0;
    if (ok) {
        Sleep(100);
        ok = WaitForSingleObject(reader, 0) == WAIT_TIMEOUT;
    }
    if (ok) {
        writer = (HANDLE)_beginthreadex(NULL, 0, selftest_socket_duplex_writer, &c, 0, NULL);
        ok = writer != NULL && WaitForSingleObject(writer, 1000) == WAIT_OBJECT_0 &&
             WaitForSingleObject(reader, 0) == WAIT_TIMEOUT;
    }
    // the peer's byte ends the reader's wait whatever happened before
    int peer_sent = send(peer, "r", 1, 0) == 1;
    // Both threads use c on this stack frame, so they have to end before the return; 3000 ms is
    // longer than the 2000 ms socket timeouts.
    if (reader != NULL) WaitForSingleObject(reader, 3000);
    if (writer != NULL) WaitForSingleObject(writer, 3000);
    ok = ok && peer_sent && c.received == 1 && c.written == 1;
    if (ok) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(peer, &readable);
        timeval second = {1, 0};
        char byte = 0;
        ok = select(0, &readable, NULL, NULL, &second) == 1 && recv(peer, &byte, 1, 0) == 1 && byte == 's';
    }
    if (reader != NULL) CloseHandle(reader);
    if (writer != NULL) CloseHandle(writer);
    CloseHandle(c.started);
    return ok;
}

} // namespace

int selftest_socket_duplex(void)
{
    Winsock winsock;
    if (!winsock.ready) return 0;
    SOCKET listener, client, accepted;
    int ok = selftest_tcp_pair(&listener, &client, &accepted, 1);
    ok = ok && duplex_pass(client, accepted) && duplex_pass(accepted, client);
    selftest_close_socket(&client);
    selftest_close_socket(&accepted);
    selftest_close_socket(&listener);
    return ok;
}

int selftest_net_session_reaping(void)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    ControlSession *first = (ControlSession *)calloc(1, sizeof(ControlSession));
    ControlSession *second = (ControlSession *)calloc(1, sizeof(ControlSession));
    if (app == NULL || first == NULL || second == NULL) {
        free(app);
        free(first);
        free(second);
        return 0;
    }
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    ControlSession *both[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        both[i]->app = app;
        both[i]->socket = INVALID_SOCKET;
        both[i]->peer_slot = 0;
        InitializeCriticalSection(&both[i]->send_lock);
        both[i]->send_lock_ready = 1;
        // Events serve as the thread handles: the signaled one looks like a thread that has ended,
        // the other like one still running.
        both[i]->thread = CreateEventW(NULL, TRUE, i == 0 ? TRUE : FALSE, NULL);
    }
    first->next = second;
    app->sessions = first;
    HANDLE running = second->thread;
    int ok = first->thread != NULL && running != NULL;
    if (ok) {
        // The first pass may take only the signaled head and must leave second as a list of one;
        // once its event is set, the next pass has to empty the list.
        session_reap_finished(app);
        ok = app->sessions == second && second->next == NULL;
        SetEvent(running);
        session_reap_finished(app);
        ok = ok && app->sessions == NULL;
    }
    // what the reaper did not take is freed here
    while (app->sessions) {
        ControlSession *next = app->sessions->next;
        session_free(app->sessions);
        app->sessions = next;
    }
    DeleteCriticalSection(&app->lock);
    free(app);
    return ok;
}

#pragma once
// What the service and the sessions hand to the transfers, which sit above them. The transfer
// layer registers its side (transfer_register_with_sessions) before the service starts; with
// nothing registered transfer frames are ignored and data connections are closed.
#include <winsock2.h>

// Each step of an accepted data connection (receive and send timeouts).
enum { INCOMING_DATA_TIMEOUT_MS = 60000 };

struct AppState;
struct ControlSession;
struct WireFrame;

struct SessionTransferCalls {
    int (*start_receiver)(AppState *app, SOCKET socket);   // 0: the caller closes the socket
    void (*shutdown_sockets)(AppState *app);               // under the application lock
    void (*join)(AppState *app);
    void (*release)(AppState *app);
    void (*start_queued_batch)(ControlSession *session);
    void (*handle_response)(ControlSession *session, const WireFrame *frame);
    void (*handle_offer)(ControlSession *session, const WireFrame *frame);
    void (*handle_manifest_entry)(ControlSession *session, const WireFrame *frame);
    void (*handle_manifest_end)(ControlSession *session, const WireFrame *frame);
    void (*handle_cancel)(ControlSession *session, const WireFrame *frame);
    void (*fail_for_session)(ControlSession *session);
};

// NULL takes the registration back.
void session_transfers_register(const SessionTransferCalls *calls);
// The registered calls, or NULL.
const SessionTransferCalls *session_transfers(void);

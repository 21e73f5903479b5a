// The outgoing transfer at shutdown: its data socket is shut down with the sessions, its thread
// joined with theirs, and its record released last.
#include "app/app_state.h"
#include "transfer/transfer.h"

void transfer_outgoing_shutdown_socket(AppState *app)
{
    EnterCriticalSection(&app->lock);
    OutgoingTransfer *t = app->outgoing_transfer;
    if (t != NULL && t->data_socket != INVALID_SOCKET) shutdown(t->data_socket, SD_BOTH);
    LeaveCriticalSection(&app->lock);
}

void transfer_outgoing_join(AppState *app)
{
    EnterCriticalSection(&app->lock);
    OutgoingTransfer *t = app->outgoing_transfer;
    HANDLE thread = t != NULL ? t->thread : NULL;
    LeaveCriticalSection(&app->lock);
    // the sender thread's handle replaces the offer thread's under the lock: wait until the
    // record's current thread is the one that ended
    while (thread != NULL) {
        WaitForSingleObject(thread, INFINITE);
        EnterCriticalSection(&app->lock);
        HANDLE now = app->outgoing_transfer != NULL ? app->outgoing_transfer->thread : NULL;
        LeaveCriticalSection(&app->lock);
        if (now == thread) break;
        thread = now;
    }
}

void transfer_outgoing_release(AppState *app)
{
    EnterCriticalSection(&app->lock);
    OutgoingTransfer *t = app->outgoing_transfer;
    app->outgoing_transfer = NULL;
    LeaveCriticalSection(&app->lock);
    transfer_outgoing_free(t);
}

/*
 * Gathers the transfers' entry points in one constant table and registers its address with the
 * session layer. The shutdown wrappers must run as sockets, join, release, because the outgoing
 * join waits without limit and the release frees the record.
 */
#include "transfer/transfer_sessions.h"

#include "app/app_state.h"
#include "net/session_transfers.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"

namespace {

void shutdown_sockets(AppState *app)
{
    transfer_outgoing_shutdown_socket(app);
    transfer_incoming_shutdown_socket(app);
}

void join(AppState *app)
{
    transfer_outgoing_join(app);
    transfer_incoming_join(app);
}

void release(AppState *app)
{
    transfer_outgoing_release(app);
    transfer_incoming_release(app);
}

// Filled by position, so the order must match the fields of SessionTransferCalls.
const SessionTransferCalls k_calls = {
    transfer_start_receiver,        shutdown_sockets,         join,
    release,                        transfer_start_queued_batch, transfer_handle_response,
    transfer_handle_offer,          transfer_handle_manifest_entry, transfer_handle_manifest_end,
    transfer_handle_cancel,         transfer_fail_for_session,
};

}  // namespace

void transfer_register_with_sessions(void) { session_transfers_register(&k_calls); }

#pragma once
// Hands the transfers' frame handlers, data receiver and shutdown steps to the sessions and the
// service (net/session_transfers.h). Called once before the service starts.
void transfer_register_with_sessions(void);

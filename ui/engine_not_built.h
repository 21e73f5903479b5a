#pragma once
// Calls of the views into parts of the program that are not in this build yet: the peer reset
// and the outbox decisions of transfer cancellation and retry, the elevated firewall helper and
// the local assistant. Each stand-in logs that it is missing and reports failure.
#include <stdint.h>

struct AppState;

// Ends the peer's connections after its conversation was cleared.
void session_reset_peer(AppState *app, int slot);
// Cancels (retry 0) or retries (retry 1) a held outgoing entry; 1 done. Caller holds the lock.
int outbox_cancel_or_retry(AppState *app, int slot, const uint8_t record_id[16], int retry);
// Runs the firewall helper elevated; its exit code.
int firewall_run_helper_elevated(int remove);
// The local assistant interface.
bool agent_is_running(AppState *app);

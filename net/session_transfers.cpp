/*
 * Keeps a borrowed pointer to the registered call table, which must outlive its use.
 */
#include "net/session_transfers.h"

#include <stddef.h>

namespace {
const SessionTransferCalls *g_calls;
}

void session_transfers_register(const SessionTransferCalls *calls) { g_calls = calls; }

const SessionTransferCalls *session_transfers(void) { return g_calls; }

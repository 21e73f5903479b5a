#pragma once
// The interoperability server's transfer session, after its two chat exchanges.
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

struct AppState;

// What the incoming transfer showed when the session failed (stage code 0: nothing kept).
struct InteropTransferReport {
    long stage_code;
    long state;
    uint32_t index;
    uint64_t offset;
    uint64_t expected;
};

// The scripted session of offers, data, rejection and cancellation in both directions; 1 when
// it completed. Sets *stage as it goes (120 to 136, 0 at the end).
int interop_server_transfer_exchange(AppState *app, SOCKET listener, const char *expected_fingerprint,
                                     unsigned peer_tcp_port, const wchar_t *folder, int *stage,
                                     InteropTransferReport *report);

// The interoperability server's scripted transfer session is not part of this build: the run
// says so and fails at its first stage, so only a chat-only run ("chat-only.flag") can pass.
#include "selftest/interop_server.h"
#include "selftest/selftest.h"

int interop_server_transfer_exchange(AppState *, SOCKET, const char *, unsigned, const wchar_t *, int *stage,
                                     InteropTransferReport *)
{
    *stage = 120;
    selftest_report_unavailable("the interoperability transfer session");
    return 0;
}

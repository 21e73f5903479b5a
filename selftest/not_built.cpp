// Modes whose parts are not in this build yet. Each reports so and fails; none ever passes.
#include "selftest/selftest.h"

int interop_long_text_peer_main(const wchar_t *) { selftest_report_unavailable("--long-text-peer"); return 1; }
int interop_server_main(const wchar_t *) { selftest_report_unavailable("--interop-server"); return 1; }
int interop_client_main(const wchar_t *) { selftest_report_unavailable("--interop-client"); return 1; }
int selftest_agent_capture(int) { selftest_report_unavailable("the assistant capture self-test"); return 0; }
int selftest_agent_files(int) { selftest_report_unavailable("the assistant file self-test"); return 0; }
int selftest_route(void) { selftest_report_unavailable("--agent-route-self-test"); return 0; }

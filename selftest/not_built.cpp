// Modes whose parts are not in this build yet. Each reports so and fails; none ever passes.
#include "selftest/selftest.h"

int selftest_agent_capture(int) { selftest_report_unavailable("the assistant capture self-test"); return 0; }
int selftest_route(void) { selftest_report_unavailable("--agent-route-self-test"); return 0; }

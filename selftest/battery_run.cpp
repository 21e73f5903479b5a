// The "--self-test" battery: its nine steps in order, the exit code of the first that fails.
#include "selftest/selftest.h"

int selftest_run_battery(void)
{
    typedef int (*Step)(void);
    static const Step steps[] = {
        selftest_settings,   selftest_wire,    selftest_network,      selftest_image_decoder,
        selftest_ui_unit,    selftest_firewall_command_lines,         selftest_history,
        selftest_device_reset, selftest_outbox,
    };
    for (int i = 0; i < (int)(sizeof(steps) / sizeof(steps[0])); ++i) {
        if (!steps[i]()) return 11 + i;
    }
    return 0;
}

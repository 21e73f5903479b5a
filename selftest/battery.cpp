#include <stdio.h>
#include <string.h>

#include "selftest/selftest.h"

void selftest_report_unavailable(const char *mode)
{
    fprintf(stderr, "quorvesti-xp: %s is not available in this build\n", mode);
    fflush(stderr);
}

int selftest_firewall_command_lines(void)
{
    static const char prefix[] = "--network-access-helper";
    static const char undo[] = "--network-access-helper=undo";
    static const char self_test[] = "--self-test";
    static const char *volatile helper_line = "quorvesti-xp.exe --network-access-helper=undo --path=C:\\x.exe";
    static const char *volatile plain_line = "quorvesti-xp.exe --self-test";
    const size_t n = 23;
    int ok = strncmp(undo, prefix, n) == 0;
    ok = ok && strncmp(self_test, prefix, n) != 0;
    ok = ok && strstr(helper_line, " --path=") != NULL;
    ok = ok && strstr(plain_line, prefix) == NULL;
    if (!ok) fprintf(stderr, "firewall helper command-line check failed\n");
    return ok;
}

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

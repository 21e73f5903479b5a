/*
 * Checks which command lines start the firewall helper, the exit code each one gives and what it
 * asks of the firewall, without changing any real rule. The fw_ callbacks replace the firewall
 * calls and share one RecordingFirewall through their user pointer, where an add or a remove
 * leaves its letter. The test installs them, runs a table of lines through the splitter and the
 * helper, compares code and letter, and puts the normal calls back. A separate function reports a
 * mode that this build lacks.
 */
#include <stdio.h>
#include <string.h>

#include <windows.h>

#include "app/cmdline.h"
#include "app/firewall_helper.h"
#include "selftest/selftest.h"

void selftest_report_unavailable(const char *mode)
{
    fprintf(stderr, "quorvesti-xp: %s is not available in this build\n", mode);
    fflush(stderr);
}

namespace {

// A firewall that only records what the helper asked of it: the step changes nothing.
struct RecordingFirewall {
    char operation;   // 'a' added, 'r' removed, 0 nothing
};
HRESULT fw_open(void *, const wchar_t *, void **apps)
{
    // Gives the caller a non-null handle; the other callbacks ignore it, so its value does not
    // matter.
    static int handle;
    *apps = &handle;
    return S_OK;
}
HRESULT fw_remove(void *user, void *)
{
    ((RecordingFirewall *)user)->operation = 'r';
    return S_OK;
}
HRESULT fw_add(void *user, void *, const wchar_t *, int)
{
    ((RecordingFirewall *)user)->operation = 'a';
    return S_OK;
}
// Gives the same good answer whatever was added, so a failed read-back plays no part in the
// expected exit codes.
HRESULT fw_read_back(void *, void *, int *enabled, int *scope)
{
    *enabled = 1;
    *scope = FIREWALL_SCOPE_LOCAL_SUBNET;
    return S_OK;
}
void fw_close(void *, void *) {}

}  // namespace

int selftest_firewall_command_lines(void)
{
    // every argument list with the exit code it must give (-1: not the helper mode) and what it
    // must ask of the firewall
    static const struct {
        const wchar_t *line;
        int code;
        char operation;
    } cases[] = {
        {L"quorvesti-xp.exe", -1, 0},
        {L"quorvesti-xp.exe --self-test", -1, 0},
        {L"quorvesti-xp.exe --network-access-helper=configure-private", 0, 'a'},
        {L"quorvesti-xp.exe --network-access-helper=undo", 0, 'r'},
        {L"quorvesti-xp.exe --network-access-helper=UNDO", 0, 'r'},
        {L"quorvesti-xp.exe --network-access-helper=Configure-Private", 0, 'a'},
        {L"quorvesti-xp.exe --NETWORK-ACCESS-HELPER=undo", -1, 0},
        {L"quorvesti-xp.exe --network-access-helper=undo --path=C:\\x.exe", 40, 0},
        {L"quorvesti-xp.exe --path=C:\\x.exe --network-access-helper=undo", 40, 0},
        {L"quorvesti-xp.exe --self-test --network-access-helper=configure-private", 40, 0},
        {L"quorvesti-xp.exe --network-access-helper=undo --network-access-helper=undo", 40, 0},
        {L"quorvesti-xp.exe --network-access-helper", 40, 0},
        {L"quorvesti-xp.exe --network-access-helper=", 40, 0},
        {L"quorvesti-xp.exe --network-access-helper=configure", 40, 0},
        {L"quorvesti-xp.exe --network-access-helper=undo-all", 40, 0},
        {L"quorvesti-xp.exe --network-access-helperundo", 40, 0},
        {L"quorvesti-xp.exe \"--network-access-helper=undo \"", 40, 0},
    };
    RecordingFirewall firewall = {0};
    FirewallCalls calls = {fw_open, fw_remove, fw_add, fw_read_back, fw_close, &firewall};
    firewall_set_calls(&calls);
    int ok = 1;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        CmdArgs args;
        if (!cmdline_split(cases[i].line, &args)) {
            // Records the failure and goes on, so one run reports all the lines that go wrong.
            ok = 0;
            fprintf(stderr, "firewall helper command line %u could not be split\n", (unsigned)i);
            continue;
        }
        // Without this a letter would carry over: the Configure-Private line leaves 'a', and the
        // upper-case option after it expects 0.
        firewall.operation = 0;
        int code = firewall_helper_run(&args);
        cmdline_free(&args);
        if (code != cases[i].code || firewall.operation != cases[i].operation) {
            ok = 0;
            fprintf(stderr, "firewall helper command line %u: exit code %d (want %d), operation '%c' (want '%c')\n",
                    (unsigned)i, code, cases[i].code, firewall.operation ? firewall.operation : '-',
                    cases[i].operation ? cases[i].operation : '-');
        }
    }
    // calls and firewall are locals of this function, so the helper must not keep pointers to them
    // after it returns.
    firewall_set_calls(NULL);
    if (!ok) fprintf(stderr, "firewall helper command-line check failed\n");
    return ok;
}

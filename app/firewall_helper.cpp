#include "app/firewall_helper.h"

#include <stdio.h>
#include <wchar.h>
#include <windows.h>

#include "app/cmdline.h"

static const wchar_t k_helper_prefix[] = L"--network-access-helper";
static const size_t k_helper_prefix_len = 23;

int firewall_helper_classify(const CmdArgs *args)
{
    int found = 0;
    for (int i = 1; i < args->count; ++i) {
        // the prefix is compared case-sensitively, the whole switch without case
        if (wcsncmp(args->args[i], k_helper_prefix, k_helper_prefix_len) == 0) found = 1;
    }
    if (!found) return FIREWALL_NO_HELPER;
    if (args->count != 2) return FIREWALL_EXIT_BAD_FORM;
    if (lstrcmpiW(args->args[1], L"--network-access-helper=configure-private") == 0) return FIREWALL_CONFIGURE;
    if (lstrcmpiW(args->args[1], L"--network-access-helper=undo") == 0) return FIREWALL_UNDO;
    return FIREWALL_EXIT_BAD_FORM;
}

int firewall_helper_main(void)
{
    CmdArgs args;
    if (!cmdline_split(GetCommandLineW(), &args)) return FIREWALL_NO_HELPER;
    int kind = firewall_helper_classify(&args);
    cmdline_free(&args);
    if (kind == FIREWALL_CONFIGURE) return firewall_configure_rule(0);
    if (kind == FIREWALL_UNDO) return firewall_configure_rule(1);
    return kind;
}

int firewall_configure_rule(int remove)
{
    fprintf(stderr, "quorvesti-xp: the firewall helper mode is not available in this build\n");
    return FIREWALL_EXIT_UNREACHABLE;
}

#pragma once
struct CmdArgs;

enum {
    FIREWALL_NO_HELPER = -1,
    FIREWALL_CONFIGURE = -2,
    FIREWALL_UNDO = -3,
    FIREWALL_EXIT_BAD_FORM = 40,
    FIREWALL_EXIT_UNREACHABLE = 41,
};

// What the command line asks of the helper: FIREWALL_NO_HELPER, FIREWALL_CONFIGURE,
// FIREWALL_UNDO, or exit code 40 for a helper switch of the wrong form or with other arguments.
int firewall_helper_classify(const CmdArgs *args);
// The helper mode on the process command line: an exit code, or -1 without a helper switch.
int firewall_helper_main(void);
// Adds (remove 0) or removes (remove 1) the program's firewall authorization: 0, 41 to 44.
int firewall_configure_rule(int remove);

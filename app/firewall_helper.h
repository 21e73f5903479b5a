#pragma once
#include <windows.h>

struct CmdArgs;

enum {
    FIREWALL_NO_HELPER = -1,
    FIREWALL_CONFIGURE = -2,
    FIREWALL_UNDO = -3,
    FIREWALL_EXIT_DONE = 0,
    FIREWALL_EXIT_BAD_FORM = 40,
    FIREWALL_EXIT_UNREACHABLE = 41,
    FIREWALL_EXIT_DENIED = 42,
    FIREWALL_EXIT_UNDO_FAILED = 43,
    FIREWALL_EXIT_CONFIGURE_FAILED = 44,
    FIREWALL_SCOPE_LOCAL_SUBNET = 1,   // NET_FW_SCOPE_LOCAL_SUBNET
};

// The Windows Firewall's authorized applications behind one thin seam (the COM interfaces
// INetFwMgr and INetFwAuthorizedApplication(s) in the program), since Wine's Add and Remove
// are stubs. `open` reaches the current profile's authorized applications for the path.
struct FirewallCalls {
    HRESULT (*open)(void *user, const wchar_t *path, void **apps);
    HRESULT (*remove)(void *user, void *apps);
    HRESULT (*add)(void *user, void *apps, const wchar_t *name, int scope);
    HRESULT (*read_back)(void *user, void *apps, int *enabled, int *scope);
    void (*close)(void *user, void *apps);
    void *user;
};
// Null puts the COM calls back.
void firewall_set_calls(const FirewallCalls *calls);
const FirewallCalls *firewall_com_calls(void);

// What the command line asks of the helper: FIREWALL_NO_HELPER, FIREWALL_CONFIGURE,
// FIREWALL_UNDO, or exit code 40 for a helper switch of the wrong form or with other arguments.
int firewall_helper_classify(const CmdArgs *args);
// The helper mode for a split command line: an exit code, or -1 without a helper switch.
int firewall_helper_run(const CmdArgs *args);
// The helper mode on the process command line: an exit code, or -1 without a helper switch.
int firewall_helper_main(void);
// Adds (remove 0) or removes (remove 1) the running executable's authorization: 0, 41 to 44.
int firewall_configure_rule(int remove);
// The same for a given path through the current calls.
int firewall_configure_path(const wchar_t *path, int remove);

// Starts this executable elevated ("runas") in the helper mode and waits for it at most 120 s
// while the calling thread's messages are still dispatched, so a window on it keeps answering.
// The helper's exit code, or 41 (not started, or one already running), 42 (declined) or 43.
int firewall_run_helper_elevated(int undo);

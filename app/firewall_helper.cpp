/*
 * Turns a helper switch on the command line into one change of the firewall's authorized
 * applications and reports it as an exit code. firewall_helper_main splits the command line,
 * firewall_helper_run classifies it, and firewall_configure_rule finds the executable's path for
 * firewall_configure_path. That last step works through a table of calls in a fixed order: open,
 * then remove or add with a read-back, then close. The table is shared state, replaced by
 * firewall_set_calls.
 */
#include "app/firewall_helper.h"

#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "app/cmdline.h"

namespace {

const wchar_t k_helper_prefix[] = L"--network-access-helper";
const size_t k_helper_prefix_len = 23;
const FirewallCalls *volatile g_calls = NULL;

const FirewallCalls *calls() { return g_calls != NULL ? g_calls : firewall_com_calls(); }

// Denied access keeps its own code, 42, in both directions; any other failure becomes 43 for an
// undo and 44 for a configure.
int code_for(HRESULT hr, int remove)
{
    if (SUCCEEDED(hr)) return FIREWALL_EXIT_DONE;
    if (hr == E_ACCESSDENIED) return FIREWALL_EXIT_DENIED;
    return remove ? FIREWALL_EXIT_UNDO_FAILED : FIREWALL_EXIT_CONFIGURE_FAILED;
}

}  // namespace

void firewall_set_calls(const FirewallCalls *c) { g_calls = c; }

int firewall_helper_classify(const CmdArgs *args)
{
    int found = 0;
    for (int i = 1; i < args->count; ++i) {
        // the prefix is compared case-sensitively, the whole switch without case
        if (wcsncmp(args->args[i], k_helper_prefix, k_helper_prefix_len) == 0) found = 1;
    }
    if (!found) return FIREWALL_NO_HELPER;
    // The count includes the program name, so the switch must stand alone: "app.exe
    // --network-access-helper=undo x" gives 40.
    if (args->count != 2) return FIREWALL_EXIT_BAD_FORM;
    if (lstrcmpiW(args->args[1], L"--network-access-helper=configure-private") == 0) return FIREWALL_CONFIGURE;
    if (lstrcmpiW(args->args[1], L"--network-access-helper=undo") == 0) return FIREWALL_UNDO;
    return FIREWALL_EXIT_BAD_FORM;
}

int firewall_helper_run(const CmdArgs *args)
{
    int kind = firewall_helper_classify(args);
    if (kind == FIREWALL_CONFIGURE) return firewall_configure_rule(0);
    if (kind == FIREWALL_UNDO) return firewall_configure_rule(1);
    // Only -1 (no helper switch) or 40 (bad form) is left here, and both are already results.
    return kind;
}

int firewall_helper_main(void)
{
    CmdArgs args;
    if (!cmdline_split(GetCommandLineW(), &args)) return FIREWALL_NO_HELPER;
    int code = firewall_helper_run(&args);
    cmdline_free(&args);
    return code;
}

int firewall_configure_path(const wchar_t *path, int remove)
{
    const FirewallCalls *c = calls();
    void *apps = NULL;
    HRESULT hr = c->open(c->user, path, &apps);
    // A failed open leaves nothing to close, hence the return before the close below.
    if (FAILED(hr) || apps == NULL) return hr == E_ACCESSDENIED ? FIREWALL_EXIT_DENIED : FIREWALL_EXIT_UNREACHABLE;
    if (remove) {
        hr = c->remove(c->user, apps);
        if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) hr = S_OK;   // was never authorized
    } else {
        hr = c->add(c->user, apps, L"Quorvesti", FIREWALL_SCOPE_LOCAL_SUBNET);
        if (SUCCEEDED(hr)) {
            int enabled = 0, scope = -1;
            // A successful add is not taken as proof: the entry is read back, and one that is
            // disabled or has another scope ends as 44.
            hr = c->read_back(c->user, apps, &enabled, &scope);
            if (SUCCEEDED(hr) && (!enabled || scope != FIREWALL_SCOPE_LOCAL_SUBNET)) hr = E_FAIL;
        }
    }
    c->close(c->user, apps);
    return code_for(hr, remove);
}

int firewall_configure_rule(int remove)
{
    wchar_t *path = (wchar_t *)malloc(32768 * sizeof(wchar_t));
    if (path == NULL) return FIREWALL_EXIT_UNREACHABLE;
    DWORD n = GetModuleFileNameW(NULL, path, 32768);
    // GetModuleFileNameW returns the full capacity when it had to truncate, so n >= 32768 means a
    // cut path that must not be authorized.
    int code = n == 0 || n >= 32768 ? FIREWALL_EXIT_UNREACHABLE : firewall_configure_path(path, remove);
    free(path);
    return code;
}

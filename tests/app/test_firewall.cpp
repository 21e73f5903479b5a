// The firewall helper: its outcomes through a scripted firewall, its argument lists against a
// table of this test's own, what Wine's own firewall objects do, and the elevated launcher on a
// thread with a window that must keep answering while the helper runs (this program is the helper).
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "app/cmdline.h"
#include "app/firewall_helper.h"

namespace {

// A firewall whose every answer is scripted, recording the calls made.
struct ScriptedFirewall {
    HRESULT open, remove, add, read_back;
    int enabled, scope;
    DWORD delay_ms;
    std::string calls;
};
int g_handle;
HRESULT s_open(void *user, const wchar_t *path, void **apps)
{
    ScriptedFirewall *f = (ScriptedFirewall *)user;
    f->calls += "open ";
    *apps = SUCCEEDED(f->open) ? &g_handle : NULL;
    return f->open;
}
HRESULT s_remove(void *user, void *)
{
    ScriptedFirewall *f = (ScriptedFirewall *)user;
    f->calls += "remove ";
    Sleep(f->delay_ms);
    return f->remove;
}
HRESULT s_add(void *user, void *, const wchar_t *name, int scope)
{
    ScriptedFirewall *f = (ScriptedFirewall *)user;
    f->calls += wcscmp(name, L"Quorvesti") == 0 && scope == 1 ? "add " : "add(wrong) ";
    Sleep(f->delay_ms);
    return f->add;
}
HRESULT s_read_back(void *user, void *, int *enabled, int *scope)
{
    ScriptedFirewall *f = (ScriptedFirewall *)user;
    f->calls += "read ";
    *enabled = f->enabled;
    *scope = f->scope;
    return f->read_back;
}
void s_close(void *user, void *)
{
    ((ScriptedFirewall *)user)->calls += "close";
}

ScriptedFirewall working()
{
    ScriptedFirewall f = {S_OK, S_OK, S_OK, S_OK, 1, 1, 0, ""};
    return f;
}

int run_scripted(ScriptedFirewall *f, int remove)
{
    FirewallCalls calls = {s_open, s_remove, s_add, s_read_back, s_close, f};
    firewall_set_calls(&calls);
    int code = firewall_configure_path(L"C:\\Program Files\\Quorvesti\\quorvesti-xp.exe", remove);
    firewall_set_calls(NULL);
    return code;
}

TEST(FirewallHelper, OutcomesAsTheExitCodeTableSays)
{
    const HRESULT not_found = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    struct Case {
        const char *label;
        int remove;
        ScriptedFirewall f;
        int code;
        const char *calls;
    };
    Case cases[] = {
        {"configure", 0, working(), 0, "open add read close"},
        {"undo", 1, working(), 0, "open remove close"},
        {"undo of a path never authorized", 1, working(), 0, "open remove close"},
        {"objects unreachable", 0, working(), 41, "open "},
        {"objects denied", 1, working(), 42, "open "},
        {"add denied", 0, working(), 42, "open add close"},
        {"add failed", 0, working(), 44, "open add close"},
        {"read back disabled", 0, working(), 44, "open add read close"},
        {"read back other scope", 0, working(), 44, "open add read close"},
        {"read back failed", 0, working(), 44, "open add read close"},
        {"remove denied", 1, working(), 42, "open remove close"},
        {"remove failed", 1, working(), 43, "open remove close"},
    };
    cases[2].f.remove = not_found;
    cases[3].f.open = REGDB_E_CLASSNOTREG;
    cases[4].f.open = E_ACCESSDENIED;
    cases[5].f.add = E_ACCESSDENIED;
    cases[6].f.add = E_FAIL;
    cases[7].f.enabled = 0;
    cases[8].f.scope = 0;
    cases[9].f.read_back = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    cases[10].f.remove = E_ACCESSDENIED;
    cases[11].f.remove = E_UNEXPECTED;
    for (Case &c : cases) {
        EXPECT_EQ(c.code, run_scripted(&c.f, c.remove)) << c.label;
        EXPECT_EQ(std::string(c.calls), c.f.calls) << c.label;
    }
}

// The helper mode's argument lists, with this test's own table of the exit code each must give
// (-1: not the helper mode) and the calls it must make of the scripted firewall.
TEST(FirewallHelper, ArgumentListsGiveTheirCodeAndCalls)
{
    const char *const configure = "open add read close", *const undo = "open remove close";
    const struct {
        const wchar_t *line;
        int code;
        const char *calls;
    } cases[] = {
        {L"quorvesti-xp.exe", -1, ""},
        {L"quorvesti-xp.exe --self-test", -1, ""},
        {L"quorvesti-xp.exe --network-access-helper=configure-private", 0, configure},
        {L"quorvesti-xp.exe --network-access-helper=undo", 0, undo},
        {L"quorvesti-xp.exe --network-access-helper=UNDO", 0, undo},
        {L"quorvesti-xp.exe --network-access-helper=Configure-Private", 0, configure},
        {L"\"C:\\Program Files\\Quorvesti\\quorvesti-xp.exe\" --network-access-helper=undo", 0, undo},
        // the prefix is compared case-sensitively: this is no helper switch at all
        {L"quorvesti-xp.exe --NETWORK-ACCESS-HELPER=undo", -1, ""},
        {L"quorvesti-xp.exe --network-access-helper=undo --path=C:\\x.exe", 40, ""},
        {L"quorvesti-xp.exe --path=C:\\x.exe --network-access-helper=undo", 40, ""},
        {L"quorvesti-xp.exe --self-test --network-access-helper=configure-private", 40, ""},
        {L"quorvesti-xp.exe --network-access-helper=undo --network-access-helper=undo", 40, ""},
        {L"quorvesti-xp.exe --network-access-helper", 40, ""},
        {L"quorvesti-xp.exe --network-access-helper=", 40, ""},
        {L"quorvesti-xp.exe --network-access-helper=configure", 40, ""},
        {L"quorvesti-xp.exe --network-access-helper=undo-all", 40, ""},
        {L"quorvesti-xp.exe --network-access-helperundo", 40, ""},
        {L"quorvesti-xp.exe \"--network-access-helper=undo \"", 40, ""},
    };
    for (const auto &c : cases) {
        const std::string label(c.line, c.line + wcslen(c.line));
        CmdArgs args;
        ASSERT_TRUE(cmdline_split(c.line, &args)) << label;
        ScriptedFirewall f = working();
        FirewallCalls calls = {s_open, s_remove, s_add, s_read_back, s_close, &f};
        firewall_set_calls(&calls);
        int code = firewall_helper_run(&args);
        firewall_set_calls(NULL);
        cmdline_free(&args);
        EXPECT_EQ(c.code, code) << label;
        EXPECT_EQ(std::string(c.calls), f.calls) << label;
    }
}

TEST(FirewallHelper, WhatWinesFirewallObjectsDo)
{
    // Wine's INetFwAuthorizedApplications Add and Remove are stubs: nothing is stored, so the
    // check after adding finds no enabled entry and the helper reports the failure (44) instead of
    // success; removing succeeds. On Windows configure gives 0 (verified only there).
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(NULL, COINIT_APARTMENTTHREADED)));
    firewall_set_calls(NULL);
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(NULL, path, MAX_PATH);
    int configure = firewall_configure_path(path, 0);
    int undo = firewall_configure_path(path, 1);
    CoUninitialize();
    RecordProperty("configure", configure);
    RecordProperty("undo", undo);
    EXPECT_EQ(44, configure);
    EXPECT_EQ(0, undo);
}

// The launcher: a window on this thread, a probe on another that asks it with WM_NULL and
// SendMessageTimeout every 50 ms while the helper (this program, 1.5 s in the scripted firewall)
// runs.
struct Probe {
    HWND window;
    volatile LONG running;
    volatile LONG answered, missed;
};
DWORD WINAPI probe_thread(LPVOID parameter)
{
    Probe *p = (Probe *)parameter;
    while (InterlockedCompareExchange(&p->running, 1, 1)) {
        DWORD_PTR result = 0;
        if (SendMessageTimeoutW(p->window, WM_NULL, 0, 0, SMTO_BLOCK, 500, &result)) InterlockedIncrement(&p->answered);
        else InterlockedIncrement(&p->missed);
        Sleep(50);
    }
    return 0;
}

TEST(FirewallHelper, LauncherKeepsTheWindowAnswering)
{
    const struct {
        const char *outcome;
        int undo;
        int code;
    } cases[] = {{"ok", 0, 0}, {"ok", 1, 0}, {"denied", 0, 42}, {"failed", 1, 43}};
    HWND window = CreateWindowExW(0, L"STATIC", L"launcher probe", WS_OVERLAPPED, 0, 0, 100, 100, NULL, NULL,
                                  GetModuleHandleW(NULL), NULL);
    ASSERT_NE(nullptr, window);
    for (const auto &c : cases) {
        SetEnvironmentVariableA("QV_FIREWALL_TEST_OUTCOME", c.outcome);
        Probe probe = {window, 1, 0, 0};
        HANDLE thread = CreateThread(NULL, 0, probe_thread, &probe, 0, NULL);
        DWORD start = GetTickCount();
        int code = firewall_run_helper_elevated(c.undo);
        DWORD spent = GetTickCount() - start;
        InterlockedExchange(&probe.running, 0);
        // the probe's last question is answered by this loop
        while (WaitForSingleObject(thread, 0) == WAIT_TIMEOUT) {
            MSG msg;
            while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            Sleep(10);
        }
        CloseHandle(thread);
        EXPECT_EQ(c.code, code) << c.outcome << " undo=" << c.undo;
        EXPECT_GE(spent, 1400u) << "the helper ran its 1.5 s";
        // a launcher that blocks answers nothing until the helper has ended; an answer later
        // than 500 ms is only a loaded machine, so it is counted, not failed
        EXPECT_GE(probe.answered, 10) << "the window stopped answering while the helper ran";
        printf("launcher %s undo=%d: %ld answers, %ld later than 500 ms\n", c.outcome, c.undo, probe.answered,
               probe.missed);
    }
    SetEnvironmentVariableA("QV_FIREWALL_TEST_OUTCOME", NULL);
    DestroyWindow(window);
}

// This program as the elevated helper: the scripted firewall answers after 1.5 s.
int helper_mode(void)
{
    char outcome[32] = "";
    GetEnvironmentVariableA("QV_FIREWALL_TEST_OUTCOME", outcome, sizeof(outcome));
    ScriptedFirewall f = working();
    f.delay_ms = 1500;
    if (strcmp(outcome, "denied") == 0) f.add = f.remove = E_ACCESSDENIED;
    if (strcmp(outcome, "failed") == 0) f.add = f.remove = E_FAIL;
    FirewallCalls calls = {s_open, s_remove, s_add, s_read_back, s_close, &f};
    firewall_set_calls(&calls);
    return firewall_helper_main();
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--network-access-helper", 23) == 0) return helper_mode();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The companion sets the error mode before anything else, on every path: through the start-up
// table, for two wrong command lines and a run whose input is already at its end.
#include "app/process_start.h"
#include "tools/mcp-companion/companion_main.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <vector>

namespace {

std::vector<UINT> g_modes;

UINT WINAPI record_error_mode(UINT mode)
{
    g_modes.push_back(mode);
    return 0;
}

const ProcessStartOps k_recording = {record_error_mode};

}  // namespace

TEST(CompanionStart, SetsTheErrorModeFirst)
{
    // a pipe with no writer left: the run reads the end of its input at once
    HANDLE read_end = NULL, write_end = NULL;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, NULL, 0));
    CloseHandle(write_end);
    HANDLE stdin_before = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, read_end);

    struct Case {
        std::vector<std::wstring> args;
        int code;
    } cases[] = {
        {{L"quorvesti-agent-companion.exe"}, 2},
        {{L"quorvesti-agent-companion.exe", L"--pipe", L"x", L"mcp"}, 2},
        {{L"quorvesti-agent-companion.exe", L"--endpoint", L"\\\\.\\pipe\\Quorvesti.Agent.XP.none", L"mcp"}, 0},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.args.size() << " arguments");
        std::vector<wchar_t *> argv;
        for (std::wstring &a : c.args) argv.push_back(&a[0]);
        g_modes.clear();
        const ProcessStartOps *real = g_process_start_ops;
        g_process_start_ops = &k_recording;
        int code = companion_main((int)argv.size(), argv.data());
        g_process_start_ops = real;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(g_modes, std::vector<UINT>{SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX});
    }
    SetStdHandle(STD_INPUT_HANDLE, stdin_before);
    CloseHandle(read_end);
}

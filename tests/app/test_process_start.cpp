// The messenger's entry sets the error mode before anything else, whatever the command line asks
// for: through the start-up table, on command lines that end at once.
#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>

#include <vector>

#include "app/app_main.h"
#include "app/process_start.h"

namespace {

std::vector<UINT> g_modes;
bool g_before_com = false;

UINT WINAPI record_error_mode(UINT mode)
{
    g_modes.push_back(mode);
    // the entry starts COM on this thread right after: S_OK here means it has not yet
    HRESULT hr = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    g_before_com = hr == S_OK;
    if (SUCCEEDED(hr)) CoUninitialize();
    return 0;
}

const ProcessStartOps k_recording = {record_error_mode};

}  // namespace

TEST(ProcessStart, TheMessengerSetsTheErrorModeFirst)
{
    struct Case {
        const wchar_t *command_line;
        int code;
    } cases[] = {
        {L"quorvesti-xp.exe --network-access-helper=bogus", 40},
        {L"quorvesti-xp.exe --ui-preview --ui-preview-language xx", 21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.command_line);
        g_modes.clear();
        g_before_com = false;
        const ProcessStartOps *real = g_process_start_ops;
        g_process_start_ops = &k_recording;
        int code = app_win_main(GetModuleHandleW(NULL), NULL, c.command_line, SW_HIDE);
        g_process_start_ops = real;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(g_modes, std::vector<UINT>{SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX});
        EXPECT_TRUE(g_before_com) << "the error mode was set after the entry had started COM";
    }
}

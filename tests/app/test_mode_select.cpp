/*
 * Checks how a command line is turned into a start mode and its parameters. Each line goes through
 * choose(), which splits it and hands the arguments to the mode selection; the test then compares
 * the resulting choice and frees the arguments. The large table mostly pins which switch wins when
 * several are given and what happens when a switch lacks its value. The later tests cover the
 * preview parameters and the hidden start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/cmdline.h"
#include "app/firewall_helper.h"
#include "app/mode_select.h"

namespace {

// One command line and the choice it must give. The meaning of flag depends on the mode: for the
// agent capture and file modes it tells that the second, stronger switch was present too.
struct Expect {
    const wchar_t *line;
    AppMode mode;
    int flag;
    const wchar_t *value;  // expected value, or null
    int helper;            // for the firewall rows
};

// Splits the line into the caller's args and returns the choice made from them. The caller has to
// release args with cmdline_free, after its last look at the choice. EXPECT is used because the
// ASSERT macros return without a value and so cannot stand in a function that returns one.
ModeChoice choose(const wchar_t *line, CmdArgs *args)
{
    EXPECT_EQ(cmdline_split(line, args), 1);
    ModeChoice choice;
    app_choose_mode(args, &choice);
    return choice;
}

// Precedence does not follow the order on the line: --self-test before --interop-server still
// gives the interop server. A switch that needs a value is passed over without one, so
// --interop-server alone starts normally, while --agent-self-test works without its companion. The
// firewall helper must be the sole argument, with a known value; otherwise the mode stays the
// helper's and helper is 40. Its name is matched by exact case but its value is not, unlike
// --SELF-TEST, which matches in upper case.
const Expect k_table[] = {
    {L"q.exe", MODE_NORMAL, 0, nullptr, 0},
    {L"q.exe --long-text-peer C:\\f", MODE_LONG_TEXT_PEER, 0, L"C:\\f", 0},
    {L"q.exe --long-text-peer", MODE_NORMAL, 0, nullptr, 0},
    {L"q.exe --agent-capture-self-test", MODE_AGENT_CAPTURE, 0, nullptr, 0},
    {L"q.exe --agent-capture-self-test --agent-capture-positive-self-test", MODE_AGENT_CAPTURE, 1, nullptr, 0},
    {L"q.exe --agent-file-no-open-self-test", MODE_AGENT_FILES, 0, nullptr, 0},
    {L"q.exe --agent-file-no-open-self-test --agent-file-self-test", MODE_AGENT_FILES, 1, nullptr, 0},
    {L"q.exe --agent-system-language-self-test", MODE_AGENT_SYSTEM_LANGUAGE, 0, nullptr, 0},
    {L"q.exe --agent-route-self-test --self-test", MODE_AGENT_ROUTE, 0, nullptr, 0},
    {L"q.exe --agent-boundary-self-test", MODE_AGENT_BOUNDARY, 0, nullptr, 0},
    {L"q.exe --agent-attachment-self-test", MODE_AGENT_ATTACHMENT, 0, nullptr, 0},
    {L"q.exe --agent-self-test --agent-companion C:\\c.exe", MODE_AGENT, 0, L"C:\\c.exe", 0},
    {L"q.exe --agent-self-test", MODE_AGENT, 0, nullptr, 0},
    {L"q.exe --network-access-helper=undo", MODE_FIREWALL_HELPER, 0, nullptr, FIREWALL_UNDO},
    {L"q.exe --network-access-helper=CONFIGURE-PRIVATE", MODE_FIREWALL_HELPER, 0, nullptr, FIREWALL_CONFIGURE},
    {L"q.exe --network-access-helper=undo --path=C:\\x.exe", MODE_FIREWALL_HELPER, 0, nullptr, 40},
    {L"q.exe --self-test --network-access-helper=undo", MODE_FIREWALL_HELPER, 0, nullptr, 40},
    {L"q.exe --network-access-helper=bogus", MODE_FIREWALL_HELPER, 0, nullptr, 40},
    {L"q.exe --NETWORK-ACCESS-HELPER=undo", MODE_NORMAL, 0, nullptr, 0},
    {L"q.exe --self-test --interop-server C:\\s", MODE_INTEROP_SERVER, 0, L"C:\\s", 0},
    {L"q.exe --interop-server", MODE_NORMAL, 0, nullptr, 0},
    {L"q.exe --interop-client C:\\c --interop-server", MODE_INTEROP_CLIENT, 0, L"C:\\c", 0},
    {L"q.exe --device-list-self-test --outbox-self-test", MODE_DEVICE_LIST_SELF_TEST, 0, nullptr, 0},
    {L"q.exe --outbox-self-test", MODE_OUTBOX_SELF_TEST, 0, nullptr, 0},
    {L"q.exe --attachment-outbox-self-test", MODE_ATTACHMENT_OUTBOX_SELF_TEST, 0, nullptr, 0},
    {L"q.exe --SELF-TEST", MODE_SELF_TEST, 0, nullptr, 0},
    {L"q.exe --history-ui-test", MODE_HISTORY_UI_TEST, 0, nullptr, 0},
    {L"q.exe --long-text-ui-test", MODE_HISTORY_UI_TEST, 1, nullptr, 0},
    {L"q.exe --ui-adapter-test", MODE_UI_PREVIEW, 0, nullptr, 0},
    {L"q.exe --ui-preview --ui-preview-language xx", MODE_UNKNOWN_PREVIEW_LANGUAGE, 1, nullptr, 0},
    {L"q.exe --ui-preview-language xx", MODE_NORMAL, 0, nullptr, 0},
    {L"q.exe --startup", MODE_NORMAL, 0, nullptr, 0},
};

}  // namespace

TEST(ModeSelect, FirstMatchingRowDecides)
{
    for (const Expect &e : k_table) {
        // The table's lines are plain ASCII, so narrowing each wchar_t to a char loses nothing in
        // the trace.
        SCOPED_TRACE(testing::Message() << std::string(e.line, e.line + wcslen(e.line)));
        CmdArgs args;
        ModeChoice choice = choose(e.line, &args);
        EXPECT_EQ(choice.mode, e.mode);
        EXPECT_EQ(choice.flag, e.flag);
        if (e.value) {
            ASSERT_NE(choice.value, nullptr);
            EXPECT_STREQ(choice.value, e.value);
        } else {
            EXPECT_EQ(choice.value, nullptr);
        }
        // The 0 in the other rows is only a filler, so helper is not compared for them.
        if (e.mode == MODE_FIREWALL_HELPER) {
            EXPECT_EQ(choice.helper, e.helper);
        }
        cmdline_free(&args);
    }
}

TEST(ModeSelect, PreviewParameters)
{
    // Without the 96 switch the dpi is 144. Language numbers follow the settings' order, with
    // zh-cn as 0, en 1, ko 3 and ru 4; no language switch gives 0 as well. The second row shows
    // that switches and language names are matched without regard to case.
    struct { const wchar_t *line; int dark; uint32_t dpi; uint32_t language; } cases[] = {
        {L"q.exe --ui-preview", 0, 144, 0},
        {L"q.exe --UI-PREVIEW-96 --UI-PREVIEW-LANGUAGE EN", 0, 96, 1},
        {L"q.exe --ui-preview-dark --ui-preview-language ru", 1, 144, 4},
        {L"q.exe --ui-adapter-test --ui-preview-language ko", 0, 144, 3},
        {L"q.exe --ui-preview --ui-preview-language zh-cn", 0, 144, 0},
    };
    for (auto &c : cases) {
        CmdArgs args;
        ModeChoice choice = choose(c.line, &args);
        EXPECT_EQ(choice.mode, MODE_UI_PREVIEW);
        EXPECT_EQ(choice.dark, c.dark);
        EXPECT_EQ(choice.dpi, c.dpi);
        EXPECT_EQ(choice.language, c.language);
        cmdline_free(&args);
    }
}

TEST(ModeSelect, StartupHidesTheNormalStart)
{
    CmdArgs args;
    // --startup selects no mode of its own; it only marks the normal start as hidden, and is found
    // even behind another switch and its value.
    ModeChoice choice = choose(L"q.exe --acceptance-trigger ping --startup", &args);
    EXPECT_EQ(choice.mode, MODE_NORMAL);
    EXPECT_EQ(choice.startup_hidden, 1);
    cmdline_free(&args);
}

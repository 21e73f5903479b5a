// The custom scroll bars over real controls: page and range of a list, commands, the wheel's
// remainder and the page-per-notch setting.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "ui/main_window.h"
#include "ui/scrollbars.h"

namespace {

struct Fixture {
    AppState *app;
    HWND parent, bars[UI_SCROLLBAR_COUNT];
};

// A hidden parent with a 100-row list of 56-pixel rows in a 560-pixel client, a composer and
// the three bars, subclassed as the main window does.
Fixture make_fixture()
{
    Fixture f;
    f.app = (AppState *)calloc(1, sizeof(AppState));
    f.app->ui_dpi = 96;
    ui_window_bind(f.app);
    f.parent = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 400, 700, NULL, NULL, NULL, NULL);
    f.app->device_list = CreateWindowExW(0, L"LISTBOX", NULL, WS_CHILD | LBS_NOINTEGRALHEIGHT, 0, 0, 200, 560,
                                         f.parent, (HMENU)1001, NULL, NULL);
    f.app->history_list = CreateWindowExW(0, L"LISTBOX", NULL, WS_CHILD | LBS_NOINTEGRALHEIGHT, 0, 0, 200, 100,
                                          f.parent, (HMENU)1002, NULL, NULL);
    f.app->composer_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | ES_MULTILINE, 0, 0, 200, 92, f.parent,
                                           (HMENU)1003, NULL, NULL);
    SendMessageW(f.app->device_list, LB_SETITEMHEIGHT, 0, 56);
    for (int i = 0; i < 100; ++i) SendMessageW(f.app->device_list, LB_ADDSTRING, 0, (LPARAM)L"row");
    for (int i = 0; i < UI_SCROLLBAR_COUNT; ++i)
        f.bars[i] = CreateWindowExW(0, L"SCROLLBAR", NULL, WS_CHILD | SBS_VERT, 210, 0, 18, 560, f.parent,
                                    (HMENU)(INT_PTR)(730 + i), NULL, NULL);
    ui_scrollbars_install(f.app, f.bars);
    ui_scrollbars_sync(f.app);
    return f;
}

void drop_fixture(Fixture &f)
{
    DestroyWindow(f.parent);
    ui_window_bind(NULL);
    free(f.app);
}

SCROLLINFO bar_info(HWND bar)
{
    SCROLLINFO info;
    ZeroMemory(&info, sizeof(info));
    info.cbSize = sizeof(info);
    info.fMask = SIF_ALL;
    GetScrollInfo(bar, SB_CTL, &info);
    return info;
}

int top_row(Fixture &f) { return (int)SendMessageW(f.app->device_list, LB_GETTOPINDEX, 0, 0); }

TEST(CustomScrollBars, ListPageRangeAndCommands)
{
    Fixture f = make_fixture();
    SCROLLINFO info = bar_info(f.bars[0]);
    EXPECT_EQ(info.nMin, 0);
    EXPECT_EQ(info.nMax, 99);
    EXPECT_EQ(info.nPage, 10u);
    EXPECT_EQ(info.nPos, 0);
    ui_scroll_command(f.app, f.bars[0], SB_BOTTOM);
    EXPECT_EQ(top_row(f), 90);
    EXPECT_EQ(bar_info(f.bars[0]).nPos, 90);
    ui_scroll_command(f.app, f.bars[0], SB_PAGEUP);
    EXPECT_EQ(top_row(f), 80);
    ui_scroll_command(f.app, f.bars[0], SB_LINEDOWN);
    EXPECT_EQ(top_row(f), 81);
    ui_scroll_command(f.app, f.bars[0], SB_TOP);
    EXPECT_EQ(top_row(f), 0);
    ui_scroll_command(f.app, f.bars[0], SB_LINEUP);  // clamped at the minimum
    EXPECT_EQ(top_row(f), 0);
    ui_scroll_command(f.app, f.bars[0], 8);  // codes above 7 are ignored
    EXPECT_EQ(top_row(f), 0);
    // an empty list: page 1, range 0..0
    SCROLLINFO empty = bar_info(f.bars[1]);
    EXPECT_EQ(empty.nMax, 0);
    EXPECT_EQ(empty.nPage, 1u);
    drop_fixture(f);
}

TEST(CustomScrollBars, WheelKeepsItsRemainderAndPagesWhenAsked)
{
    UINT saved = 3;
    SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &saved, 0);
    SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, 3, NULL, 0);
    Fixture f = make_fixture();
    ui_scroll_command(f.app, f.bars[0], SB_BOTTOM);
    ASSERT_EQ(top_row(f), 90);
    SendMessageW(f.app->device_list, WM_MOUSEWHEEL, MAKEWPARAM(0, 60), 0);
    EXPECT_EQ(top_row(f), 90);  // half a notch waits
    SendMessageW(f.app->device_list, WM_MOUSEWHEEL, MAKEWPARAM(0, 60), 0);
    EXPECT_EQ(top_row(f), 87);  // a whole notch away from the user: three lines up
    SendMessageW(f.app->device_list, WM_MOUSEWHEEL, MAKEWPARAM(0, (WORD)(short)-240), 0);
    EXPECT_EQ(top_row(f), 90);  // two notches down, clamped at the last page
    if (SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, WHEEL_PAGESCROLL, NULL, 0) &&
        ui_wheel_lines() == WHEEL_PAGESCROLL) {
        SendMessageW(f.app->device_list, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
        EXPECT_EQ(top_row(f), 80);  // one page per notch
    } else {
        ADD_FAILURE() << "the wheel setting could not be changed here";
    }
    SystemParametersInfoW(SPI_SETWHEELSCROLLLINES, saved, NULL, 0);
    drop_fixture(f);
}

}  // namespace

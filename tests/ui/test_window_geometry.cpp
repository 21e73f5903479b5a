// Placement, layout, scroll-bar values, status texts, badge letters and the button painter.
#include <gtest/gtest.h>
#include <windows.h>
#include <string.h>

#include "app/app_state.h"
#include "tests/ui/fake_views.h"
#include "ui/layout.h"
#include "ui/main_window.h"
#include "ui/paint.h"
#include "ui/scrollbars.h"
#include "ui/theme.h"

namespace {

// Exercises the window UI's pure calculations and its painting without opening the main window.
// Tests build an AppState through this helper, call one ui_ function and compare the result with
// fixed numbers, texts or colours. The state is a single static object that is wiped on each call,
// so pointers from earlier calls see the new values and a test must set its fields after calling.
// Language 1 is the setting under which the English status texts are expected.
AppState *fresh(uint32_t dpi, int dark = 0)
{
    static AppState *app = (AppState *)calloc(1, sizeof(AppState));
    memset(app, 0, sizeof(*app));
    InitializeCriticalSection(&app->lock);
    app->ui_dpi = dpi;
    app->settings.language = 1;
    app->settings.dark_theme = (uint32_t)dark;
    app->selected_peer = -1;
    return app;
}

RECT rect(int l, int t, int r, int b)
{
    RECT x = {l, t, r, b};
    return x;
}

TEST(WindowPlacement, SavedRectanglesAreFittedToTheWorkArea)
{
    // Each saved rectangle is fitted to work, and want is the result in left, top, right, bottom
    // form. In the last row the saved 1000 x 720 is under the minimum, so the default size applies
    // scaled by 1.5: 1380 x 930 at 30, 30. Its right edge would be 1410 and is cut to 1280, while
    // the bottom stays at 960.
    struct Case {
        uint32_t dpi;
        RECT saved, work, want;
    } cases[] = {
        // too small: 920 x 620 at the work area's corner plus 20, 20
        {96, rect(100, 100, 800, 700), rect(0, 0, 1280, 1024), rect(20, 20, 940, 640)},
        // too wide: 1260 wide keeping the left edge, then moved left to the right edge
        {96, rect(100, 50, 1600, 950), rect(0, 0, 1280, 1024), rect(20, 50, 1280, 950)},
        // fits: unchanged
        {96, rect(80, 80, 1120, 760), rect(0, 0, 1280, 1024), rect(80, 80, 1120, 760)},
        // bottom beyond the work area: moved up; top above it: moved down
        {96, rect(10, 600, 900, 1200), rect(0, 0, 1280, 1024), rect(10, 424, 900, 1024)},
        {96, rect(10, -40, 900, 600), rect(0, 0, 1280, 1024), rect(10, 0, 900, 640)},
        // at 144 DPI the minimum is 1080 x 780
        {144, rect(0, 0, 1000, 720), rect(0, 0, 1280, 1024), rect(30, 30, 1280, 960)},
    };
    for (const Case &c : cases) {
        AppState *app = fresh(c.dpi);
        RECT got = ui_place_window(app, c.saved, c.work);
        EXPECT_EQ(got.left, c.want.left);
        EXPECT_EQ(got.top, c.want.top);
        EXPECT_EQ(got.right, c.want.right);
        EXPECT_EQ(got.bottom, c.want.bottom);
    }
}

// The accepted range includes both ends, 72 and 240. A value outside falls back to 96 and is not
// moved to the nearer limit.
TEST(WindowPlacement, DpiOutsideTheRangeIsNinetySix)
{
    EXPECT_EQ(ui_clamp_dpi(300), 96u);
    EXPECT_EQ(ui_clamp_dpi(71), 96u);
    EXPECT_EQ(ui_clamp_dpi(72), 72u);
    EXPECT_EQ(ui_clamp_dpi(240), 240u);
    AppState *app = fresh(120);
    // Scaling is relative to 96 DPI: 720 * 120 / 96 = 900.
    EXPECT_EQ(ui_scale(app, 720), 900);
    EXPECT_EQ(ui_scale(app, 520), 650);
    // A DPI of zero, as in a state not yet set up, has to leave sizes unscaled instead of
    // collapsing them to 0.
    app->ui_dpi = 0;
    EXPECT_EQ(ui_scale(app, 37), 37);
}

TEST(WindowLayout, LeftColumnNarrowsBelow780AndSizesScale)
{
    UiLayout l;
    AppState *app = fresh(96);
    // In a layout box, right and bottom hold width and height, not edges. That is why the list's
    // right plus the scroll bar's right gives the column width of 230.
    ui_layout_compute(app, 779, 600, 0, &l);
    EXPECT_EQ(l.box[UI_LAYOUT_DEVICE_LIST].right + l.box[UI_LAYOUT_DEVICE_SCROLL].right, 230);
    EXPECT_EQ(l.box[UI_LAYOUT_HISTORY_LIST].left, 230 + 32);
    ui_layout_compute(app, 780, 600, 0, &l);
    EXPECT_EQ(l.box[UI_LAYOUT_DEVICE_LIST].right + l.box[UI_LAYOUT_DEVICE_SCROLL].right, 300);
    EXPECT_EQ(l.box[UI_LAYOUT_SEND].left, 780 - 16 - 130);
    // The height is what remains of 600 after the fixed bands: 600 - 48 - 40 - 92 - 54 = 366.
    EXPECT_EQ(l.box[UI_LAYOUT_HISTORY_LIST].bottom, 600 - 48 - 40 - 92 - 54);
    // With the fourth argument set, a 36 pixel strip is taken from the top of the history list.
    // Its top moves from 54 to 90 and its height drops from 366 to 330, so the bottom edge stays
    // put.
    ui_layout_compute(app, 780, 600, 1, &l);
    EXPECT_EQ(l.box[UI_LAYOUT_HISTORY_LIST].top, 54 + 36);
    EXPECT_EQ(l.box[UI_LAYOUT_HISTORY_LIST].bottom, 600 - 48 - 40 - 92 - 54 - 36);
    app = fresh(144);
    ui_layout_compute(app, 1200, 900, 0, &l);
    // At 144 DPI the sizes grow by half: 92 becomes 138 and 18 becomes 27.
    EXPECT_EQ(l.box[UI_LAYOUT_COMPOSER].bottom, 138);
    EXPECT_EQ(l.box[UI_LAYOUT_COMPOSER_SCROLL].right, 27);
    EXPECT_EQ(l.box[UI_LAYOUT_HISTORY_SCROLL].right, 27);
}

TEST(ScrollValues, PageRangeAndPositionFollowTheRules)
{
    // Expected values are minimum, maximum, page and position. The maximum is the last row's
    // index, count - 1, and the position is held between 0 and count - page: top 95 of 100 rows
    // with a page of 10 becomes 90, and top -4 becomes 0. An empty control still gets a page of 1.
    struct Case {
        int count, top, page;
        UiScrollValues want;
    } cases[] = {
        {100, 95, 10, {0, 99, 10, 90}},  // 100 rows of 56 in 560 pixels
        {0, 0, 0, {0, 0, 1, 0}},         // empty control
        {3, 0, 10, {0, 2, 3, 0}},        // page at most the count
        {10, -4, 2, {0, 9, 2, 0}},
    };
    for (const Case &c : cases) {
        UiScrollValues v = ui_scroll_values(c.count, c.top, c.page);
        EXPECT_EQ(v.minimum, c.want.minimum);
        EXPECT_EQ(v.maximum, c.want.maximum);
        EXPECT_EQ(v.page, c.want.page);
        EXPECT_EQ(v.position, c.want.position);
    }
}

TEST(Badges, PlatformLetters)
{
    // Matching ignores case, and iOS keeps its lower-case i however it is spelled. Unknown, empty
    // and null names share the question mark.
    struct {
        const char *platform;
        wchar_t letter;
    } cases[] = {{"windows", L'W'}, {"WINDOWS", L'W'}, {"macOS", L'M'}, {"linux", L'L'}, {"iOS", L'i'},
                 {"IOS", L'i'},     {"Android", L'A'}, {"beos", L'?'},  {"", L'?'},      {NULL, L'?'}};
    for (const auto &c : cases) EXPECT_EQ(ui_platform_letter(c.platform), c.letter) << (c.platform ? c.platform : "null");
}

TEST(StatusLine, TextsByKindStateAndTransferStatus)
{
    AppState *app = fresh(96);
    // Kind decides which fields count: kind 1 reads the text state when outgoing, kind 3 reads the
    // transfer status. For transfer statuses 1 and 2 the byte counts replace the wording once they
    // are filled in. Status 3 reads differently by direction, Delivered going out and Received
    // coming in.
    struct Case {
        uint32_t kind, outgoing;
        int32_t state;
        uint32_t status;
        uint64_t done, total;
        const wchar_t *want;
    } cases[] = {
        {2, 0, 0, 0, 0, 0, L"Security event"},
        {1, 0, 0, 0, 0, 0, L"Received"},
        {1, 1, 1, 0, 0, 0, L"Delivered"},
        {1, 1, 2, 0, 0, 0, L"Waiting for device"},
        {1, 1, -1, 0, 0, 0, L"Failed"},
        {1, 1, 0, 0, 0, 0, L"Sending"},
        {1, 1, 5, 0, 0, 0, L"Cancelled"},
        {3, 1, 0, 2, 0, 0, L"Sending"},
        {3, 1, 0, 2, 1024, 4096, L"1024 / 4096 bytes"},
        {3, 1, 0, 1, 10, 20, L"10 / 20 bytes"},
        {3, 0, 0, 1, 0, 0, L"Double-click to receive"},
        {3, 0, 0, 4, 0, 0, L"Failed"},
        {3, 0, 0, 5, 0, 0, L"Rejected"},
        {3, 0, 0, 3, 0, 0, L"Received"},
        {3, 1, 0, 3, 0, 0, L"Delivered"},
        {3, 1, 0, 7, 0, 0, L"Waiting for device"},
    };
    for (const Case &c : cases) {
        // Zeroed memory leaves the fields not listed in the table empty, so a row depends only on
        // its own values.
        HistoryRecord *r = (HistoryRecord *)calloc(1, sizeof(HistoryRecord));
        r->kind = c.kind;
        r->outgoing = c.outgoing;
        r->text_state = c.state;
        r->transfer_status = c.status;
        r->done_bytes = c.done;
        r->total_bytes = c.total;
        wchar_t out[128];
        ui_history_status_text(app, r, out, 128);
        EXPECT_STREQ(out, c.want);
        free(r);
    }
    HistoryRecord *r = (HistoryRecord *)calloc(1, sizeof(HistoryRecord));
    r->kind = 1;
    r->outgoing = 1;
    r->text_state = 6;
    wchar_t out[128];
    ui_history_status_text(app, r, out, 128);
    // For state 6 the exact wording is left open. The length check is needed because an empty
    // string would also pass the comparison with Sending.
    EXPECT_GT(wcslen(out), 0u);
    EXPECT_STRNE(out, L"Sending");
    free(r);
}

// Paints one button into a memory bitmap: the face colour and the text's first column.
struct ButtonShot {
    COLORREF corner;
    int text_left, text_top;
};
// Finds the text by looking for pixels that differ from the one at 1, 1. This relies on the face
// filling the whole rectangle in one colour, since a border would be measured as text.
ButtonShot paint_button(AppState *app, UINT id, UINT state)
{
    HDC screen = GetDC(NULL);
    HDC dc = CreateCompatibleDC(screen);
    // The bitmap must be made from the screen DC, because a new memory DC holds a monochrome
    // bitmap and would yield one without colours.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 130, 40);
    ReleaseDC(NULL, screen);
    HGDIOBJ old = SelectObject(dc, bitmap);
    HWND button = CreateWindowExW(0, L"BUTTON", L"Send", WS_POPUP | BS_OWNERDRAW, 0, 0, 130, 40, NULL, NULL, NULL, NULL);
    DRAWITEMSTRUCT item;
    memset(&item, 0, sizeof(item));
    item.CtlType = ODT_BUTTON;
    item.CtlID = id;
    item.itemState = state;
    item.hwndItem = button;
    item.hDC = dc;
    SetRect(&item.rcItem, 0, 0, 130, 40);
    ui_draw_button(app, &item);
    // 999 lies outside the 130 x 40 bitmap, so the first differing pixel replaces it, and it
    // remains if nothing was drawn on the face.
    ButtonShot shot = {GetPixel(dc, 1, 1), 999, 999};
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 130; ++x)
            if (GetPixel(dc, x, y) != shot.corner) {
                if (x < shot.text_left) shot.text_left = x;
                if (y < shot.text_top) shot.text_top = y;
            }
    DestroyWindow(button);
    // The bitmap has to be deselected before it is deleted, as GDI does not delete a bitmap still
    // selected into a DC.
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
    return shot;
}

TEST(ButtonPainter, PressedSendButtonInTheDarkTheme)
{
    AppState *app = fresh(96, 1);
    LOGFONTW font;
    memset(&font, 0, sizeof(font));
    // A negative height asks for a character height of 16 pixels, not a cell height.
    font.lfHeight = -16;
    wcscpy(font.lfFaceName, L"Tahoma");
    app->ui_font = CreateFontIndirectW(&font);
    ButtonShot normal = paint_button(app, 1005, 0);
    ButtonShot pressed = paint_button(app, 1005, ODS_SELECTED);
    EXPECT_EQ(normal.corner, RGB(35, 112, 181));
    EXPECT_EQ(pressed.corner, RGB(28, 88, 145));
    // Without visible text both positions would be 999, so the offset checks below make sense only
    // after this one. Pressing shifts the text by one pixel right and down.
    ASSERT_LT(normal.text_left, 130);
    EXPECT_EQ(pressed.text_left, normal.text_left + 1);
    EXPECT_EQ(pressed.text_top, normal.text_top + 1);
    // The face colour depends on the button's id as well: pressed, 1004 is grey where 1005 is
    // blue.
    ButtonShot other = paint_button(app, 1004, ODS_SELECTED);
    EXPECT_EQ(other.corner, RGB(72, 80, 93));
    app->settings.dark_theme = 0;
    EXPECT_EQ(paint_button(app, 1004, 0).corner, RGB(230, 237, 245));
    DeleteObject(app->ui_font);
}

TEST(Themes, HighContrastTakesSystemColoursOverDark)
{
    AppState *app = fresh(96, 1);
    EXPECT_EQ(ui_color_panel(app), RGB(39, 42, 48));
    EXPECT_EQ(ui_color_subtext(app), RGB(165, 171, 181));
    // The switch reaches the state only through ui_theme_update_brushes, so that call must follow
    // each change of the fake. The dark setting stays on meanwhile, which shows that high contrast
    // wins.
    fake_views.high_contrast = 1;
    ui_theme_update_brushes(app);
    EXPECT_EQ(app->high_contrast, 1u);
    EXPECT_EQ(ui_color_panel(app), GetSysColor(COLOR_WINDOW));
    EXPECT_EQ(ui_color_text(app), GetSysColor(COLOR_WINDOWTEXT));
    EXPECT_EQ(ui_theme_color(app, UI_COLOR_DEVICE_SELECTED), GetSysColor(COLOR_HIGHLIGHT));
    // The fake is shared beyond this test, so it is put back to 0. After the update the dark
    // colours return.
    fake_views.high_contrast = 0;
    ui_theme_update_brushes(app);
    EXPECT_EQ(app->high_contrast, 0u);
    EXPECT_EQ(ui_theme_color(app, UI_COLOR_BUBBLE_NOTE), RGB(77, 64, 38));
    // The theme setting is read at each colour lookup, so no update call is needed before the
    // light values appear.
    app->settings.dark_theme = 0;
    EXPECT_EQ(ui_theme_color(app, UI_COLOR_BUBBLE_NOTE), RGB(255, 247, 220));
    EXPECT_EQ(ui_theme_color(app, UI_COLOR_THUMB), RGB(157, 166, 179));
}

}  // namespace

// The fixed two-column layout of the main window.
#include <windows.h>

#include "app/app_state.h"
#include "ui/layout.h"
#include "ui/main_window.h"
#include "ui/scrollbars.h"
#include "ui/window_deps.h"

// Turns a client size into one box per child, then moves the controls there. ui_layout_compute
// only calculates and touches no window; ui_layout pairs its boxes with the window handles by
// index. Each RECT carries a width and a height in right and bottom, so it must not be passed to
// calls that expect edges.
static void put(UiLayout *out, UiLayoutSlot slot, int x, int y, int width, int height)
{
    out->box[slot].left = x;
    out->box[slot].top = y;
    out->box[slot].right = width;
    out->box[slot].bottom = height;
}

void ui_layout_compute(const AppState *app, int W, int H, int paging, UiLayout *out)
{
    const int m = ui_scale(app, 16);
    const int L = W < ui_scale(app, 780) ? ui_scale(app, 230) : ui_scale(app, 300);
    const int R = L + 2 * m;
    const int RW = W - R - m;
    const int top = ui_scale(app, 54);
    const int bar = ui_scale(app, 18);
    const int composer = ui_scale(app, 92);
    const int button = ui_scale(app, 40);
    const int P = paging ? ui_scale(app, 36) : 0;
    // What remains for the conversation after three margins, the button row, the composer, the top
    // strip and the paging strip. At 96 DPI with H = 620 and no paging, 620 - 48 - 40 - 92 - 54 =
    // 386: the list ends at 440, one margin above the composer at 456.
    const int HL = H - 3 * m - button - composer - top - P;
    put(out, UI_LAYOUT_LIST_TITLE, m, ui_scale(app, 12), L - ui_scale(app, 92), ui_scale(app, 32));
    put(out, UI_LAYOUT_CHAT_TITLE, R, ui_scale(app, 12), RW, ui_scale(app, 32));
    put(out, UI_LAYOUT_DEVICE_LIST, m, top, L - bar, H - top - m);
    put(out, UI_LAYOUT_DEVICE_SCROLL, m + L - bar, top, bar, H - top - m);
    put(out, UI_LAYOUT_LANGUAGE, m + L - ui_scale(app, 84), ui_scale(app, 10), ui_scale(app, 38), ui_scale(app, 34));
    put(out, UI_LAYOUT_MENU, m + L - ui_scale(app, 40), ui_scale(app, 10), ui_scale(app, 38), ui_scale(app, 34));
    // Both paging buttons get a place even without paging, where it overlaps the history list; P
    // only decides whether the list starts below them.
    put(out, UI_LAYOUT_OLDER, R, top, ui_scale(app, 220), ui_scale(app, 32));
    put(out, UI_LAYOUT_LATEST, W - m - ui_scale(app, 150), top, ui_scale(app, 150), ui_scale(app, 32));
    put(out, UI_LAYOUT_HISTORY_LIST, R, top + P, RW - bar, HL);
    put(out, UI_LAYOUT_HISTORY_SCROLL, W - m - bar, top + P, bar, HL);
    put(out, UI_LAYOUT_COMPOSER, R, H - 2 * m - button - composer, RW - bar, composer);
    put(out, UI_LAYOUT_COMPOSER_SCROLL, W - m - bar, H - 2 * m - button - composer, bar, composer);
    put(out, UI_LAYOUT_ATTACH, R, H - button - m, ui_scale(app, 180), button);
    put(out, UI_LAYOUT_SEND, W - m - ui_scale(app, 130), H - button - m, ui_scale(app, 130), button);
}

int ui_layout_paging(const AppState *app)
{
    return app->selected_peer >= 0 && (app->history_more || app->history_paged);
}

void ui_layout(AppState *app, int width, int height)
{
    UiLayout layout;
    ui_layout_compute(app, width, height, ui_layout_paging(app), &layout);
    // The order must follow UiLayoutSlot, because the loop matches handle and box by index. A new
    // slot needs its handle at the same position.
    HWND controls[UI_LAYOUT_COUNT] = {
        app->list_title,    app->chat_title,   app->device_list,       custom_scrollbars[0], app->language_button,
        app->menu_button,   app->older_button, app->latest_button,     app->history_list,    custom_scrollbars[1],
        app->composer_edit, custom_scrollbars[2], app->attach_button, app->send_button};
    for (int i = 0; i < UI_LAYOUT_COUNT; ++i) {
        if (controls[i] == NULL) continue;
        const RECT &b = layout.box[i];
        MoveWindow(controls[i], b.left, b.top, b.right, b.bottom, TRUE);
    }
    if (app->history_list != NULL) ui_remeasure_messages(app);
}

// Theme colours and the two theme brushes.
#include <windows.h>

#include "app/app_state.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/window_deps.h"

// Light and dark colours by role; high contrast takes system colours instead.
static const COLORREF light_colors[UI_COLOR_ROLE_COUNT] = {
    RGB(246, 248, 251), RGB(255, 255, 255), RGB(25, 31, 40),    RGB(91, 101, 116),  RGB(35, 112, 181),
    RGB(28, 88, 145),   RGB(230, 237, 245), RGB(210, 222, 237), RGB(255, 255, 255), RGB(25, 31, 40),
    RGB(220, 238, 255), RGB(255, 255, 255), RGB(25, 31, 40),    RGB(25, 31, 40),    RGB(20, 150, 75),
    RGB(20, 150, 75),   RGB(224, 241, 255), RGB(224, 241, 255), RGB(24, 119, 190),  RGB(24, 119, 190),
    RGB(241, 243, 246), RGB(218, 239, 255), RGB(255, 247, 220), RGB(157, 166, 179), RGB(91, 101, 116),
};
// Entries follow the order of UiColorRole, as in the other two tables: the panel, role 1, is
// RGB(39, 42, 48) here. A new role needs an entry at the same position in each table; a shorter
// initialiser would still compile and leave black, or system index 0, at the end.
static const COLORREF dark_colors[UI_COLOR_ROLE_COUNT] = {
    RGB(30, 32, 36),    RGB(39, 42, 48),    RGB(235, 237, 241), RGB(165, 171, 181), RGB(35, 112, 181),
    RGB(28, 88, 145),   RGB(52, 59, 70),    RGB(72, 80, 93),    RGB(255, 255, 255), RGB(235, 237, 241),
    RGB(47, 83, 122),   RGB(39, 42, 48),    RGB(235, 237, 241), RGB(235, 237, 241), RGB(105, 225, 155),
    RGB(105, 225, 155), RGB(42, 104, 158),  RGB(42, 104, 158),  RGB(175, 225, 255), RGB(175, 225, 255),
    RGB(58, 62, 70),    RGB(32, 91, 143),   RGB(77, 64, 38),    RGB(103, 111, 124), RGB(165, 171, 181),
};
// System colour index per role under high contrast.
static const int contrast_colors[UI_COLOR_ROLE_COUNT] = {
    COLOR_WINDOW,        COLOR_WINDOW,        COLOR_WINDOWTEXT,    COLOR_GRAYTEXT, COLOR_BTNFACE,
    COLOR_BTNFACE,       COLOR_BTNFACE,       COLOR_BTNFACE,       COLOR_BTNTEXT,  COLOR_BTNTEXT,
    COLOR_HIGHLIGHT,     COLOR_WINDOW,        COLOR_WINDOWTEXT,    COLOR_HIGHLIGHTTEXT,
    COLOR_WINDOWTEXT,    COLOR_HIGHLIGHTTEXT, COLOR_WINDOW,        COLOR_HIGHLIGHT, COLOR_WINDOWTEXT,
    COLOR_HIGHLIGHTTEXT, COLOR_WINDOW,        COLOR_WINDOW,        COLOR_WINDOW,   COLOR_BTNSHADOW,
    COLOR_GRAYTEXT,
};

// High contrast is tested before the dark setting, so it wins when both are on. A null app gives
// the light colours.
COLORREF ui_theme_color(const AppState *app, UiColorRole role)
{
    // An unknown role becomes the text role, which keeps the table index in range.
    if (role < 0 || role >= UI_COLOR_ROLE_COUNT) role = UI_COLOR_TEXT;
    if (app != NULL && app->high_contrast) return GetSysColor(contrast_colors[role]);
    if (app != NULL && app->settings.dark_theme) return dark_colors[role];
    return light_colors[role];
}

COLORREF ui_color_text(const AppState *app) { return ui_theme_color(app, UI_COLOR_TEXT); }
COLORREF ui_color_panel(const AppState *app) { return ui_theme_color(app, UI_COLOR_PANEL); }
COLORREF ui_color_subtext(const AppState *app) { return ui_theme_color(app, UI_COLOR_SUBTEXT); }

void ui_theme_update_brushes(AppState *app)
{
    // The flag is stored before the brushes are made because ui_theme_color reads it from app; set
    // later, the brushes would keep the colours of the previous mode.
    app->high_contrast = (uint32_t)(ui_system_high_contrast() != 0);
    // The old brushes are deleted here, so a handle copied out of app earlier is no longer valid
    // after this call. Null covers the first call, when there is nothing to delete.
    if (app->background_brush != NULL) DeleteObject(app->background_brush);
    if (app->panel_brush != NULL) DeleteObject(app->panel_brush);
    app->background_brush = CreateSolidBrush(ui_theme_color(app, UI_COLOR_BACKGROUND));
    app->panel_brush = CreateSolidBrush(ui_theme_color(app, UI_COLOR_PANEL));
}

void ui_apply_theme(AppState *app)
{
    // The brushes come first so that the refresh and the redraws find the new colours. Without
    // RDW_UPDATENOW the redraws only mark the windows and their children; painting follows when
    // they handle their paint messages.
    ui_theme_update_brushes(app);
    ui_refresh(app, 1);
    const UINT flags = RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN;
    if (app->main_window != NULL) RedrawWindow(app->main_window, NULL, NULL, flags);
    HWND reader = ui_reader_window();
    if (reader != NULL && IsWindow(reader)) RedrawWindow(reader, NULL, NULL, flags);
}

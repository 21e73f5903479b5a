#pragma once
// Light, dark and high-contrast colours of the main window and its two theme brushes.
#include <windows.h>
#include <stdint.h>

struct AppState;

// Colour roles; each theme gives one COLORREF per role.
enum UiColorRole {
    UI_COLOR_BACKGROUND,
    UI_COLOR_PANEL,
    UI_COLOR_TEXT,
    UI_COLOR_SUBTEXT,
    UI_COLOR_SEND_FACE,
    UI_COLOR_SEND_PRESSED,
    UI_COLOR_BUTTON_FACE,
    UI_COLOR_BUTTON_PRESSED,
    UI_COLOR_SEND_TEXT,
    UI_COLOR_BUTTON_TEXT,
    UI_COLOR_DEVICE_SELECTED,
    UI_COLOR_DEVICE_ROW,
    UI_COLOR_DEVICE_TEXT,
    UI_COLOR_DEVICE_TEXT_SELECTED,
    UI_COLOR_ONLINE,
    UI_COLOR_ONLINE_SELECTED,
    UI_COLOR_BADGE_FILL,
    UI_COLOR_BADGE_FILL_SELECTED,
    UI_COLOR_BADGE_LETTER,
    UI_COLOR_BADGE_LETTER_SELECTED,
    UI_COLOR_BUBBLE_IN,
    UI_COLOR_BUBBLE_OUT,
    UI_COLOR_BUBBLE_NOTE,
    UI_COLOR_THUMB,
    UI_COLOR_ARROW,
    UI_COLOR_ROLE_COUNT
};

// The colour of a role in the current theme (high contrast over the dark-theme setting).
COLORREF ui_theme_color(const AppState *app, UiColorRole role);
COLORREF ui_color_text(const AppState *app);
COLORREF ui_color_panel(const AppState *app);
COLORREF ui_color_subtext(const AppState *app);

// Reads the high-contrast state and remakes background_brush and panel_brush.
void ui_theme_update_brushes(AppState *app);
// Brushes, a refresh with rebuild, then a full redraw of the main and reader windows.
void ui_apply_theme(AppState *app);

// The system's high-contrast switch (one seam; false when the query fails).
int ui_system_high_contrast(void);

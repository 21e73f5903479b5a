#pragma once
// The fixed two-column layout of the main window, every size scaled from 96 DPI.
#include <windows.h>

struct AppState;

enum UiLayoutSlot {
    UI_LAYOUT_LIST_TITLE,
    UI_LAYOUT_CHAT_TITLE,
    UI_LAYOUT_DEVICE_LIST,
    UI_LAYOUT_DEVICE_SCROLL,
    UI_LAYOUT_LANGUAGE,
    UI_LAYOUT_MENU,
    UI_LAYOUT_OLDER,
    UI_LAYOUT_LATEST,
    UI_LAYOUT_HISTORY_LIST,
    UI_LAYOUT_HISTORY_SCROLL,
    UI_LAYOUT_COMPOSER,
    UI_LAYOUT_COMPOSER_SCROLL,
    UI_LAYOUT_ATTACH,
    UI_LAYOUT_SEND,
    UI_LAYOUT_COUNT
};

// x, y, width, height of each child for a client of width x height; paging 1 leaves the
// strip for the paging buttons above the conversation.
struct UiLayout {
    RECT box[UI_LAYOUT_COUNT];  // left, top, width (in right), height (in bottom)
};
void ui_layout_compute(const AppState *app, int width, int height, int paging, UiLayout *out);
// Whether the paging strip is shown: a device is selected and older pages exist or one is shown.
int ui_layout_paging(const AppState *app);
// Moves every child; then the conversation rows are measured again for the new width.
void ui_layout(AppState *app, int width, int height);

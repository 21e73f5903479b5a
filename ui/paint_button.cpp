// The owner-drawn buttons 1004 to 1007, 1217 and 1218.
#include <windows.h>

#include "app/app_state.h"
#include "app/ui_text.h"
#include "ui/main_window.h"
#include "ui/paint.h"
#include "ui/theme.h"

// Paints one owner-drawn button from back to front: face, caption, then focus frame. The control
// id picks the send colours and the two glyph captions; other buttons show their window text, cut
// to 256 units.
void ui_draw_button(AppState *app, DRAWITEMSTRUCT *item)
{
    const int send = item->CtlID == UI_ID_SEND;
    const int pressed = (item->itemState & ODS_SELECTED) != 0;
    UiColorRole face = send ? (pressed ? UI_COLOR_SEND_PRESSED : UI_COLOR_SEND_FACE)
                            : (pressed ? UI_COLOR_BUTTON_PRESSED : UI_COLOR_BUTTON_FACE);
    HDC dc = item->hDC;
    RECT r = item->rcItem;
    HBRUSH brush = CreateSolidBrush(ui_theme_color(app, face));
    FillRect(dc, &r, brush);
    DeleteObject(brush);

    COLORREF text_color = ui_theme_color(app, send ? UI_COLOR_SEND_TEXT : UI_COLOR_BUTTON_TEXT);
    // Disabled overrides the text colour of both button styles.
    if (item->itemState & ODS_DISABLED) text_color = ui_color_subtext(app);
    SetTextColor(dc, text_color);
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ old_font = SelectObject(dc, app->ui_font);

    wchar_t text[257];
    text[0] = 0;
    if (item->CtlID == UI_ID_LANGUAGE) lstrcpynW(text, ui_language_button_glyph, 257);
    else if (item->CtlID == UI_ID_MENU) lstrcpynW(text, ui_settings_button_glyph, 257);
    else GetWindowTextW(item->hwndItem, text, 257);

    // Moves just the caption by a pixel, giving a pressed look; the face is already filled and the
    // focus frame starts from item->rcItem again.
    if (pressed) OffsetRect(&r, 1, 1);
    DrawTextW(dc, text, -1, &r, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    if (item->itemState & ODS_FOCUS) {
        RECT focus = item->rcItem;
        InflateRect(&focus, -4, -4);
        DrawFocusRect(dc, &focus);
    }
    // The device context belongs to the caller, so its font is put back.
    SelectObject(dc, old_font);
}

// Device rows of the device list: badge, name and online state.
#include <windows.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/ui_text.h"
#include "ui/main_window.h"
#include "ui/paint.h"
#include "ui/theme.h"

// Paints one row of the device list. The item data of the row is a peer slot, whose record is
// copied under the app lock, so the drawing itself runs without holding it. The row is then
// painted from back to front: background, name, online state and a square badge with the
// platform's letter.
wchar_t ui_platform_letter(const char *platform)
{
    static const struct {
        const char *name;
        wchar_t letter;
    } known[] = {{"windows", L'W'}, {"macos", L'M'}, {"linux", L'L'}, {"ios", L'i'}, {"android", L'A'}};
    if (platform == NULL) return L'?';
    for (const auto &k : known)
        if (lstrcmpiA(platform, k.name) == 0) return k.letter;
    return L'?';
}

// Copies the slot's record under the lock; 0 when the slot is out of range or unused.
static int copy_peer(AppState *app, ULONG_PTR slot, PeerRecord *out)
{
    // The unsigned type turns a negative item data into a huge slot, so this one test covers both
    // ends.
    if (slot >= APP_PEER_SLOTS) return 0;
    EnterCriticalSection(&app->lock);
    *out = app->peers[slot];
    LeaveCriticalSection(&app->lock);
    // Terminators are forced so that the drawing and comparing calls stop inside the fields.
    out->display_name[127] = 0;
    out->platform[32] = 0;
    return out->in_use != 0;
}

void ui_draw_device_item(AppState *app, DRAWITEMSTRUCT *item)
{
    // An empty list box can ask for its focus to be drawn with item -1, which has no record.
    if (item->itemID == (UINT)-1) return;
    static PeerRecord peer;  // UI thread only; keeps 632 bytes off the paint stack
    if (!copy_peer(app, item->itemData, &peer)) return;
    HDC dc = item->hDC;
    const int selected = (item->itemState & ODS_SELECTED) != 0;
    RECT row = item->rcItem;
    HBRUSH fill = CreateSolidBrush(ui_theme_color(app, selected ? UI_COLOR_DEVICE_SELECTED : UI_COLOR_DEVICE_ROW));
    FillRect(dc, &row, fill);
    DeleteObject(fill);
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ old_font = SelectObject(dc, app->ui_font);

    RECT name = {row.left + ui_scale(app, 42), row.top + ui_scale(app, 7), row.right, row.bottom};
    SetTextColor(dc, ui_theme_color(app, selected ? UI_COLOR_DEVICE_TEXT_SELECTED : UI_COLOR_DEVICE_TEXT));
    DrawTextW(dc, peer.display_name, -1, &name, DT_SINGLELINE | DT_END_ELLIPSIS);

    wchar_t state[64];
    // A filled circle stands for online and a hollow one for offline, so the state does not rest
    // on colour alone.
    const wchar_t *mark = peer.online ? L"\x25CF" : L"\x25CB";
    const wchar_t *word = ui_text(app, peer.online ? UI_TEXT_ONLINE : UI_TEXT_OFFLINE);
    _snwprintf(state, 63, L"%ls  %ls", mark, word);
    // _snwprintf writes no terminator when the text fills the 63 units.
    state[63] = 0;
    RECT state_rect = name;
    // The state line is the name's rectangle moved down: 7 + 23 puts it 30 units below the row's
    // top, before scaling.
    OffsetRect(&state_rect, 0, ui_scale(app, 23));
    COLORREF state_color = peer.online
                               ? ui_theme_color(app, selected ? UI_COLOR_ONLINE_SELECTED : UI_COLOR_ONLINE)
                               : ui_color_subtext(app);
    SetTextColor(dc, state_color);
    DrawTextW(dc, state, -1, &state_rect, DT_SINGLELINE);

    // The badge spans 10 to 35 before scaling, which leaves 7 units before the name at 42.
    RECT badge = {row.left + ui_scale(app, 10), row.top + ui_scale(app, 13), 0, 0};
    badge.right = badge.left + ui_scale(app, 25);
    badge.bottom = badge.top + ui_scale(app, 25);
    HBRUSH badge_brush =
        CreateSolidBrush(ui_theme_color(app, selected ? UI_COLOR_BADGE_FILL_SELECTED : UI_COLOR_BADGE_FILL));
    FillRect(dc, &badge, badge_brush);
    DeleteObject(badge_brush);
    // Rectangle also fills with the current brush; the hollow one leaves the badge colour in place
    // and draws just the outline.
    HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, badge.left, badge.top, badge.right, badge.bottom);
    SelectObject(dc, old_brush);
    wchar_t letter[2] = {ui_platform_letter(peer.platform), 0};
    SetTextColor(dc, ui_theme_color(app, selected ? UI_COLOR_BADGE_LETTER_SELECTED : UI_COLOR_BADGE_LETTER));
    DrawTextW(dc, letter, 1, &badge, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
    SelectObject(dc, old_font);
}

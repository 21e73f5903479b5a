// The clipboard helper, the link submenus and commands, the settings and attach menus and the
// LAN-access prompt.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/firewall_helper.h"
#include "app/ui_text.h"
#include "ui/annotate.h"
#include "ui/composer_attach.h"
#include "ui/engine_not_built.h"
#include "ui/menus.h"
#include "ui/message_box.h"
#include "ui/text_layout.h"

// Builds the popup menus and carries out link, clipboard and LAN-access commands. The menus hand
// out ids that other code takes apart again, so the numbering on both sides must agree: two ids
// per link, and 1400 + i and 1500 + i for attachment i. No list of links is kept:
// ui_append_link_menus and ui_link_command walk the text with the same links_find_next steps and
// therefore need the same text. Copying a link ends in the clipboard helper, which returns 1 only
// when the clipboard took the text.
int ui_copy_text_to_clipboard(HWND owner, const wchar_t *text, uint32_t count)
{
    // The limit keeps the byte count below 2 GB: 0x3FFFFFFE units need 0x7FFFFFFE bytes with the
    // terminator.
    if (text == NULL || count == 0 || count > 0x3FFFFFFEu) return 0;
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (SIZE_T)count * 2 + 2);
    if (memory == NULL) return 0;
    wchar_t *units = (wchar_t *)GlobalLock(memory);
    if (units == NULL) {
        GlobalFree(memory);
        return 0;
    }
    memcpy(units, text, (size_t)count * 2);
    // CF_UNICODETEXT must end in a zero, while the caller's text is given by count and need not
    // have one.
    units[count] = 0;
    GlobalUnlock(memory);
    // The block is filled before the clipboard is opened, so a failed allocation leaves the old
    // contents in place and the clipboard is held only briefly.
    if (!OpenClipboard(owner)) {
        GlobalFree(memory);
        return 0;
    }
    int taken = 0;
    if (EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, memory) != NULL) taken = 1;
    CloseClipboard();
    // Once SetClipboardData succeeds the system owns the block and it must not be freed here; in
    // the other cases it is still ours.
    if (!taken) GlobalFree(memory);
    return taken;
}

// Shortens a link to a menu label. A single ampersand in a menu marks the access key, so each one
// is doubled: "a&b" becomes "a&&b", 3 units taken and 4 used. The limit counts units written, and
// the ellipsis and the final zero come on top, so at most UI_LINK_LABEL_UNITS + 2 units are
// filled.
void ui_link_label(const wchar_t *link, uint32_t length, wchar_t out[2 * UI_LINK_LABEL_UNITS + 2])
{
    uint32_t used = 0, taken = 0;
    while (taken < length && used < UI_LINK_LABEL_UNITS) {
        wchar_t unit = link[taken];
        if (unit == L'&') {
            // both halves of the doubled ampersand stay together
            if (used + 2 > UI_LINK_LABEL_UNITS) break;
            out[used++] = L'&';
        }
        out[used++] = unit;
        ++taken;
    }
    if (taken < length) out[used++] = 0x2026;
    out[used] = 0;
}

int ui_append_link_menus(AppState *app, HMENU menu, const wchar_t *text)
{
    if (menu == NULL || text == NULL) return 0;
    uint32_t count = (uint32_t)wcslen(text);
    LinkRange link;
    uint32_t from = 0;
    int added = 0;
    while (added < UI_LINK_MENUS_MAX && links_find_next(text, count, from, &link)) {
        HMENU sub = CreatePopupMenu();
        if (sub == NULL) break;
        // Link k opens with first + 2k and copies with the id after it: the third link, k = 2,
        // gets first + 4 and first + 5.
        uint32_t command = UI_LINK_COMMAND_FIRST + 2 * (uint32_t)added;
        AppendMenuW(sub, MF_STRING, command, ui_text(app, UI_TEXT_OPEN_LINK));
        AppendMenuW(sub, MF_STRING, command + 1, ui_text(app, UI_TEXT_COPY_LINK));
        wchar_t label[2 * UI_LINK_LABEL_UNITS + 2];
        ui_link_label(text + link.start, link.length, label);
        // When this succeeds, the submenu belongs to the parent and is destroyed with it; when it
        // fails, it has to be destroyed here.
        if (!AppendMenuW(menu, MF_POPUP | MF_STRING, (UINT_PTR)sub, label)) {
            DestroyMenu(sub);
            break;
        }
        ++added;
        from = link.start + link.length;
    }
    return added;
}

void ui_link_command(AppState *app, uint32_t command, const wchar_t *text)
{
    if (command < UI_LINK_COMMAND_FIRST || text == NULL) return;
    // Undoes the numbering of the menu: offsets 4 and 5 both give link 2.
    uint32_t wanted = (command - UI_LINK_COMMAND_FIRST) / 2;
    if (wanted >= UI_LINK_MENUS_MAX) return;
    uint32_t count = (uint32_t)wcslen(text);
    LinkRange link;
    uint32_t from = 0;
    for (uint32_t k = 0;; ++k) {
        // A text with fewer links than the command asks for ends here, and nothing is opened or
        // copied.
        if (!links_find_next(text, count, from, &link)) return;
        if (k == wanted) break;
        from = link.start + link.length;
    }
    // The first call, without a buffer, returns the size with the final zero included, hence
    // needed - 1 when the text is copied.
    uint32_t needed = links_copy_url(text, count, &link, NULL, 0);
    if (needed == 0) return;
    wchar_t *url = (wchar_t *)calloc(needed, sizeof(wchar_t));
    if (url == NULL) return;
    if (links_copy_url(text, count, &link, url, needed) == needed) {
        // The odd id of a pair means copy, which holds as long as UI_LINK_COMMAND_FIRST is even.
        if (command & 1) ui_copy_text_to_clipboard(app->main_window, url, needed - 1);
        else ShellExecuteW(app->main_window, L"open", url, NULL, NULL, SW_SHOWNORMAL);
    }
    // Wiped before it is freed, with a call that the compiler may not drop as a dead store.
    SecureZeroMemory(url, needed * sizeof(wchar_t));
    free(url);
}

HMENU ui_build_main_menu(AppState *app)
{
    // The caller owns the returned menu and destroys it. Check marks and grayed items show the
    // state at this moment, so the menu is built anew for each opening.
    HMENU menu = CreatePopupMenu();
    if (menu == NULL) return NULL;
    wchar_t version[128];
    _snwprintf(version, 127, ui_version_line_format, ui_text(app, UI_TEXT_VERSION), ui_product_version);
    // _snwprintf writes no terminator when the text fills the buffer, so the last unit is set by
    // hand.
    version[127] = 0;
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 1220, version);
    AppendMenuW(menu, MF_SEPARATOR, 0, NULL);
    AppendMenuW(menu, MF_STRING, 1219, ui_text(app, UI_TEXT_RESET_DEVICE_LIST));
    AppendMenuW(menu, MF_STRING, 1201, ui_text(app, UI_TEXT_CLEAR_CONVERSATION));
    AppendMenuW(menu, MF_SEPARATOR, 0, NULL);
    AppendMenuW(menu, MF_STRING | (app->settings.start_with_windows ? MF_CHECKED : 0), 1202,
                ui_text(app, UI_TEXT_START_WITH_WINDOWS));
    AppendMenuW(menu, MF_STRING | (app->settings.dark_theme ? MF_CHECKED : 0), 1203, ui_text(app, UI_TEXT_DARK_THEME));
    AppendMenuW(menu, MF_SEPARATOR, 0, NULL);
    AppendMenuW(menu, MF_STRING, 1214, ui_text(app, UI_TEXT_SET_UP_LAN_ACCESS));
    AppendMenuW(menu, MF_STRING, 1215, ui_text(app, UI_TEXT_REMOVE_NETWORK_RULE));
    AppendMenuW(menu, MF_SEPARATOR, 0, NULL);
    bool running = agent_is_running(app);
    AppendMenuW(menu, MF_STRING | (running ? MF_CHECKED : 0), 1226, ui_assistant_allow_text(app->settings.language));
    AppendMenuW(menu, MF_STRING | (running ? 0 : MF_GRAYED), 1227,
                ui_assistant_copy_endpoint_text(app->settings.language));
    AppendMenuW(menu, MF_SEPARATOR, 0, NULL);
    AppendMenuW(menu, MF_STRING, 1228, ui_share_screen_item);
    return menu;
}

void ui_attach_menu(AppState *app)
{
    HMENU menu = CreatePopupMenu();
    if (menu == NULL) return;
    AppendMenuW(menu, MF_STRING, 1103, composer_text(app->settings.language, 0));
    AppendMenuW(menu, MF_STRING, 1104, composer_text(app->settings.language, 1));
    AppendMenuW(menu, MF_STRING, 1101, ui_text(app, UI_TEXT_ADD_FILES));
    AppendMenuW(menu, MF_STRING, 1102, ui_text(app, UI_TEXT_ADD_FOLDER));
    if (app->offer_running) AppendMenuW(menu, MF_STRING, 1225, ui_text(app, UI_TEXT_CANCEL_TRANSFER));
    // Capped to the size of the path array. That size must not exceed 64, because ui_main_command
    // accepts just 64 indexes from 1400 and from 1500.
    uint32_t staged = app->composer_path_count > (uint32_t)APP_ATTACHMENT_PATHS ? (uint32_t)APP_ATTACHMENT_PATHS : app->composer_path_count;
    if (staged > 0) AppendMenuW(menu, MF_SEPARATOR, 0, NULL);
    // Static to keep 8 KB off the stack; AppendMenuW copies the text, so one buffer serves all the
    // entries.
    static wchar_t item[4096];
    for (uint32_t i = 0; i < staged; ++i) {
        const wchar_t *path = app->composer_paths[i];
        const wchar_t *name = wcsrchr(path, L'\\');
        name = name != NULL ? name + 1 : path;
        _snwprintf(item, 4095, L"%ls: %ls", ui_text(app, UI_TEXT_REMOVE_ATTACHMENT), name);
        item[4095] = 0;
        AppendMenuW(menu, MF_STRING, 1400 + i, item);
        // Other files get the remove entry alone. Both ids use the same i, so annotate ids can
        // have gaps.
        if (!annotate_is_image_file(path)) continue;
        _snwprintf(item, 4095, L"%ls: %ls", annotate_text(app->settings.language, 0), name);
        item[4095] = 0;
        AppendMenuW(menu, MF_STRING, 1500 + i, item);
    }
    RECT button = {0, 0, 0, 0};
    if (app->attach_button != NULL) GetWindowRect(app->attach_button, &button);
    // The menu opens upward from the button's top left corner, and the choice arrives at the main
    // window as WM_COMMAND. Without a button the rectangle stays at 0, 0, the corner of the
    // screen.
    TrackPopupMenu(menu, TPM_BOTTOMALIGN, button.left, button.top, 0, app->main_window, NULL);
    DestroyMenu(menu);
}

void ui_network_access_prompt(AppState *app, int remove)
{
    int answer = ui_message_box(app->main_window,
                                ui_text(app, remove ? UI_TEXT_REMOVE_NETWORK_RULE_QUESTION : UI_TEXT_SET_UP_LAN_ACCESS_QUESTION),
                                ui_caption, MB_YESNO | MB_ICONINFORMATION | MB_DEFBUTTON2);
    // No is the default button, and closing the box counts as a refusal as well, so the elevated
    // helper runs only after an explicit Yes.
    if (answer != IDYES) return;
    int code = firewall_run_helper_elevated(remove ? 1 : 0);
    if (code == 0)
        ui_message_box(app->main_window, ui_text(app, UI_TEXT_NETWORK_RULE_UPDATED), ui_caption, MB_ICONINFORMATION);
    else
        ui_message_box(app->main_window, ui_text(app, UI_TEXT_NETWORK_SETUP_FAILED), ui_caption, MB_ICONWARNING);
}

// The command table of the main window and the adapter test run of start mode 1.
#include <windows.h>
#include <stdio.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/settings.h"
#include "app/ui_text.h"
#include "store/outbox.h"
#include "ui/exit_deferral.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/window_batteries.h"
#include "ui/window_deps.h"

// Turns the command ids of menus, child controls and posted messages into calls on the interface,
// and runs the adapter test. Ids that carry an attachment index are peeled off first, the rest go
// through one switch. The main menu is tracked without TPM_RETURNCMD, so a choice made in it comes
// back as a WM_COMMAND message and lands in ui_main_command. The adapter test ends the same way,
// by posting command 1302, so it leaves through the Exit branch of the table.
static void show_main_menu(AppState *app, HWND window)
{
    HMENU menu = ui_build_main_menu(app);
    if (menu == NULL) return;
    RECT button;
    GetWindowRect(app->menu_button, &button);
    TrackPopupMenu(menu, TPM_RIGHTALIGN, button.right, button.bottom, 0, window, NULL);
    DestroyMenu(menu);
}

static void reset_device_list(AppState *app, HWND window)
{
    // MB_DEFBUTTON2 puts the focus on No, so pressing Enter by reflex does not reset the list.
    if (MessageBoxW(window, ui_text(app, UI_TEXT_RESET_DEVICE_LIST_QUESTION), ui_text(app, UI_TEXT_RESET_DEVICE_LIST),
                    MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) != IDYES)
        return;
    if (directory_reset_devices(app)) ui_refresh(app, 0);
    else MessageBoxW(window, ui_text(app, UI_TEXT_RESET_DEVICE_LIST_FAILED), ui_caption, MB_ICONWARNING);
}

void ui_main_command(AppState *app, HWND window, UINT id, UINT notification)
{
    // The attach menu numbers its entries 1400 + index to remove and 1500 + index to annotate, so
    // 1403 removes attachment 3 and 1503 annotates it. Each range holds 64 indexes.
    if (id >= 1400 && id < 1464) {
        ui_remove_attachment_command(app, id - 1400);
        return;
    }
    if (id >= 1500 && id < 1564) {
        ui_annotate_attachment(app, id - 1500);
        return;
    }
    switch (id) {
    case UI_ID_DEVICE_LIST:
        if (notification == LBN_SELCHANGE) ui_select_device(app);
        break;
    case UI_ID_HISTORY_LIST:
        if (notification == LBN_DBLCLK) ui_open_history_item(app);
        break;
    case UI_ID_ATTACH: ui_attach_menu(app); break;
    case UI_ID_SEND: ui_send_composer(app); break;
    case UI_ID_LANGUAGE:
        ui_language_advance(app);
        ui_refresh(app, 1);
        break;
    case UI_ID_MENU: show_main_menu(app, window); break;
    case 1101: ui_add_files_dialog(app); break;
    case 1102: ui_add_folder_dialog(app); break;
    case 1103: ui_capture_attachment(app, 1); break;
    case 1104: ui_capture_attachment(app, 0); break;
    case 1201: ui_clear_current_chat(app); break;
    case 1202:
        // The menu is rebuilt each time it opens and takes its check mark from this field, so
        // flipping it here is enough to update the mark.
        app->settings.start_with_windows = !app->settings.start_with_windows;
        settings_set_autostart(app, (int)app->settings.start_with_windows);
        settings_save(app);
        break;
    case 1203:
        app->settings.dark_theme = !app->settings.dark_theme;
        settings_save(app);
        ui_apply_theme(app);
        break;
    case 1204: ui_accept_selected_offer(app); break;
    case 1205: ui_reject_selected_offer(app); break;
    case 1206: ui_show_selected_in_folder(app); break;
    case 1207: ui_cancel_selected_transfer(app); break;
    case 1208: ui_open_selected_file(app); break;
    case 1209: ui_video_play(app); break;
    case 1210: ui_video_stop(app, 1); break;
    case 1211:
    // The three ids share one handler, which gets the id itself to tell them apart.
    case 1212:
    case 1213: ui_trust_command(app, id); break;
    case 1214: ui_network_access_prompt(app, 0); break;
    case 1215: ui_network_access_prompt(app, 1); break;
    case UI_ID_OLDER: ui_history_page(app, 1); break;
    case UI_ID_LATEST: ui_history_page(app, 0); break;
    case 1219: reset_device_list(app, window); break;
    case 1225: transfer_cancel_preparation(app); break;
    case 1226:
        if (!agent_host_toggle_access(app))
            MessageBoxW(window, ui_ai_access_change_failed, ui_caption, MB_ICONWARNING);
        break;
    case 1227: agent_host_copy_endpoint(app); break;
    case 1228: share_start_screen(app); break;
    case 1301:
        // WM_CLOSE hides the window instead of destroying it; SW_RESTORE brings it back from both
        // the hidden and the minimized state.
        ShowWindow(window, SW_RESTORE);
        SetForegroundWindow(window);
        break;
    case 1302:
        // A nonzero answer holds the exit back and the window lives on; 0 destroys it at once.
        if (!ui_exit_defer(app)) DestroyWindow(window);
        break;
    default: break;  // 1216, 1220 to 1224, 1230 and the link items act in their menus
    }
}

void ui_run_adapter_test(AppState *app, HWND window)
{
    ShowWindow(window, SW_SHOWNOACTIVATE);
    // LB_SETCURSEL sent by the program raises no LBN_SELCHANGE, so ui_select_device has to be
    // called by hand.
    SendMessageW(app->device_list, LB_SETCURSEL, 0, 0);
    ui_select_device(app);
    EnterCriticalSection(&app->lock);
    int passed = app->selected_peer == 0 && app->peers[0].unread_count == 0;
    LeaveCriticalSection(&app->lock);
    if (!passed) fprintf(stderr, "adapter test: selecting row 0 did not select slot 0 with its unread count cleared\n");
    int (*const batteries[])(AppState *) = {selftest_ui_device_updates, selftest_ui_keyboard_msaa,
                                            selftest_ui_text_layout_reader, selftest_ui_native_text,
                                            selftest_ui_progress_coalescing};
    // A failed battery clears the verdict but does not stop the loop, so the later checks still
    // run.
    for (auto battery : batteries)
        if (!battery(app)) passed = 0;
    if (!selftest_ui_window_checks(app)) passed = 0;
    if (!selftest_ui_device_list(app)) passed = 0;
    if (!selftest_ui_tray_restore(app)) passed = 0;
    app->ui_test_result = (uint32_t)passed;
    fflush(stderr);
    // Posted rather than sent: the verdict is stored and this method has returned before the exit
    // command is handled.
    PostMessageW(window, WM_COMMAND, 1302, 0);
}

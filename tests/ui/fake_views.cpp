// Test stand-ins for the modules the main window calls: a device list and conversation view
// that list the fixture's slots and records, a greedy line breaker with "https://" links, and
// a switchable high-contrast state. Everything else does nothing.
#include <windows.h>
#include <string.h>

#include "app/app_state.h"
#include "app/ui_text.h"
#include "tests/ui/fake_views.h"
#include "ui/text_layout.h"
#include "ui/theme.h"
#include "ui/window_deps.h"

// Starts zeroed like other globals, so selection_record points at record 0 until a test sets it to
// -1 for no selection.
FakeViewCounters fake_views;

int ui_system_high_contrast(void) { return fake_views.high_contrast; }

// Refills the lists from the shared state. The device list is reset on each call; the conversation
// list is refilled only when rebuild is non-zero, so its rows otherwise stay as they are.
void ui_refresh(AppState *app, int rebuild)
{
    ++fake_views.refreshes;
    fake_views.last_rebuild = rebuild;
    SetWindowTextW(app->list_title, ui_text(app, UI_TEXT_LAN_CONTACTS));
    SetWindowTextW(app->attach_button, ui_text(app, UI_TEXT_ADD_ATTACHMENT));
    SetWindowTextW(app->send_button, ui_text(app, UI_TEXT_SEND));
    SetWindowTextW(app->language_button, ui_language_button_name(app->settings.language));
    SetWindowTextW(app->menu_button, ui_settings_button_name(app->settings.language));
    // Redraw is off while the rows are replaced, so the list does not paint half filled. Changes
    // made meanwhile are not painted, hence the InvalidateRect once redraw is on again.
    SendMessageW(app->device_list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(app->device_list, LB_RESETCONTENT, 0, 0);
    for (int slot = 0; slot < 4; ++slot) {
        if (!app->peers[slot].in_use) continue;
        int row = (int)SendMessageW(app->device_list, LB_ADDSTRING, 0, (LPARAM)app->peers[slot].display_name);
        // Unused slots get no row, so row and slot can differ: with slots 0 and 2 in use, an
        // unsorted list has rows 0 and 1, and row 1 stands for slot 2. The item data keeps the
        // slot.
        SendMessageW(app->device_list, LB_SETITEMDATA, (WPARAM)row, (LPARAM)slot);
        if (slot == app->selected_peer) SendMessageW(app->device_list, LB_SETCURSEL, (WPARAM)row, 0);
    }
    SendMessageW(app->device_list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(app->device_list, NULL, TRUE);
    // A negative selected_peer must not index peers; the old title then stays.
    if (app->selected_peer >= 0) SetWindowTextW(app->chat_title, app->peers[app->selected_peer].display_name);
    if (!rebuild) return;
    SendMessageW(app->history_list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(app->history_list, LB_RESETCONTENT, 0, 0);
    for (uint32_t i = 0; i < app->history_count; ++i) {
        // The row's text is empty; its item data is the history index that leads to the record.
        int row = (int)SendMessageW(app->history_list, LB_ADDSTRING, 0, (LPARAM)L"");
        SendMessageW(app->history_list, LB_SETITEMDATA, (WPARAM)row, (LPARAM)i);
    }
    SendMessageW(app->history_list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(app->history_list, NULL, TRUE);
}

void ui_preview_text(const wchar_t *text, wchar_t *out)
{
    // The limit counts the terminator: at most 512 characters are copied, and out must have room
    // for 513.
    lstrcpynW(out, text, 513);
}

int ui_history_selection_range(const HistoryRecord *record, uint32_t *start, uint32_t *end)
{
    // The negative test comes first to keep -1 out of history_at. Records are matched by their
    // 16-byte id, so a copy of the selected record matches too; on a mismatch start and end stay
    // unwritten.
    if (fake_views.selection_record < 0 ||
        memcmp(record->id, history_at(&g_app, fake_views.selection_record)->id, 16) != 0)
        return 0;
    *start = fake_views.selection_start;
    *end = fake_views.selection_end;
    return 1;
}

void ui_select_device(AppState *) {}
bool ui_clear_selected_unread(AppState *) { return false; }
void ui_remeasure_messages(AppState *) {}
void ui_history_page(AppState *, int) {}
void ui_open_history_item(AppState *) {}
void ui_device_context_menu(AppState *, LPARAM) {}
void ui_trust_command(AppState *, uint32_t) {}
void ui_clear_current_chat(AppState *) {}
void ui_accept_selected_offer(AppState *) {}
void ui_reject_selected_offer(AppState *) {}
void ui_show_selected_in_folder(AppState *) {}
void ui_cancel_selected_transfer(AppState *) {}
void ui_open_selected_file(AppState *) {}
int ui_history_list_message(AppState *, HWND, UINT, WPARAM, LPARAM, LRESULT *) { return 0; }
HWND ui_reader_window(void) { return NULL; }
void ui_tray_add_icon(AppState *) {}
void ui_tray_callback(AppState *, LPARAM) {}
void ui_tray_show_balloon(AppState *, int) { ++fake_views.balloons; }
void ui_tray_blink(AppState *) {}
HMENU ui_build_main_menu(AppState *) { return NULL; }
void ui_attach_menu(AppState *) {}
void ui_history_context_menu(AppState *, LPARAM) {}
void ui_network_access_prompt(AppState *, int) {}
void ui_send_composer(AppState *) { ++fake_views.sends; }
void ui_add_files_dialog(AppState *) {}
void ui_add_folder_dialog(AppState *) {}
int ui_capture_attachment(AppState *, int) { return 0; }
bool ui_remove_attachment(AppState *, uint32_t) { return false; }
void ui_remove_attachment_command(AppState *, uint32_t) {}
void ui_annotate_attachment(AppState *, uint32_t) {}
// Counts the call and leaves the attachments in place, so a test sees the commit but not its
// effects.
void ui_commit_sent_batch(AppState *) { ++fake_views.batch_commits; }
void ui_keep_preparation_files(AppState *) {}
void composer_temp_remove_all(void) {}
void ui_free_attachment_stash(AppState *) {}
int ui_composer_message(AppState *, HWND, UINT, WPARAM, LPARAM, LRESULT *) { return 0; }
int drop_register_target(HWND, AttachmentDropCallback, void *) { return 0; }
void drop_revoke_target(HWND) {}
int ui_on_attachment_drop(void *, HWND, int, int, int, AttachmentSet *) { return 0; }
bool ui_is_image_path(const wchar_t *) { return false; }
bool ui_is_video_path(const wchar_t *) { return false; }
bool ui_is_media_path(const wchar_t *) { return false; }
// No slot is handed out, and ui_preview_failed answers 1 even for NULL while ui_preview_too_large
// answers 0, so a caller sees an ordinary failed preview.
PreviewSlot *ui_preview_cache_get(AppState *, const HistoryRecord *) { return NULL; }
int ui_preview_failed(const PreviewSlot *) { return 1; }
int ui_preview_too_large(const PreviewSlot *) { return 0; }
void ui_draw_preview_image(HDC, const RECT *, const PreviewSlot *) {}
void ui_video_position(AppState *) {}
int ui_video_play(AppState *) { return 0; }
void ui_video_stop(AppState *, int) {}
int ui_video_is_playing(const HistoryRecord *) { return 0; }
int ui_video_failed(const HistoryRecord *) { return 0; }
void ui_preview_release_all(void) {}
void share_window_create(AppState *) {}
void share_window_destroy(AppState *) {}
void share_start_screen(AppState *) {}
void agent_host_initialize(AppState *) {}
void agent_host_destroy(AppState *app)
{
    ++fake_views.host_destroys;
    // Read at the time of the call: a non-zero count shows that the host was destroyed while
    // capture_running was still set.
    if (app != NULL && app->capture_running) ++fake_views.destroyed_while_capturing;
}
void agent_host_publish_event(AppState *, const char *) { ++fake_views.published; }
void agent_run_owner_jobs(AppState *app)
{
    // The hook runs inside the call, on the caller's thread, so a test can change app at that
    // exact point.
    if (fake_views.owner_jobs != NULL) fake_views.owner_jobs(app);
}
int agent_host_toggle_access(AppState *) { return 0; }
void agent_host_copy_endpoint(AppState *) {}

#pragma once
// What the main window calls of the other parts of the interface, the sharing window and the
// assistant host. Each group names the module that builds it; until a module is in the build
// its entries come from window_deps_not_built.cpp, which says so and does nothing.
#include <windows.h>
#include <stdint.h>

struct AppState;
struct HistoryRecord;

// Device list and conversation view.
void ui_refresh(AppState *app, int rebuild);
void ui_select_device(AppState *app);
bool ui_clear_selected_unread(AppState *app);
void ui_remeasure_messages(AppState *app);
void ui_history_page(AppState *app, int older);
void ui_open_history_item(AppState *app);
void ui_device_context_menu(AppState *app, LPARAM screen_point);
void ui_trust_command(AppState *app, uint32_t command);  // 1211, 1212, 1213
void ui_clear_current_chat(AppState *app);
void ui_accept_selected_offer(AppState *app);
void ui_reject_selected_offer(AppState *app);
void ui_show_selected_in_folder(AppState *app);
void ui_cancel_selected_transfer(AppState *app);
void ui_open_selected_file(AppState *app);
// The first 512 units of a text (and U+2026 when longer) into out of 514 units.
void ui_preview_text(const wchar_t *text, wchar_t *out);
// 1 with the selected range [start, end) when this record holds the text selection.
int ui_history_selection_range(const HistoryRecord *record, uint32_t *start, uint32_t *end);
// The conversation-list part of ui_list_subclass_proc: 1 when it consumed the message.
int ui_history_list_message(AppState *app, HWND list, UINT message, WPARAM wparam, LPARAM lparam,
                            LRESULT *result);

// Reader window, tray icon and menus.
HWND ui_reader_window(void);
void ui_tray_add_icon(AppState *app);
void ui_tray_callback(AppState *app, LPARAM mouse_message);
void ui_tray_show_balloon(AppState *app, int slot);
void ui_tray_blink(AppState *app);
HMENU ui_build_main_menu(AppState *app);
void ui_attach_menu(AppState *app);
void ui_history_context_menu(AppState *app, LPARAM screen_point);
void ui_network_access_prompt(AppState *app, int remove);

// Composer staging, attachments and sending.
void ui_send_composer(AppState *app);
void ui_add_files_dialog(AppState *app);
void ui_add_folder_dialog(AppState *app);
int ui_capture_attachment(AppState *app, int screenshot);
bool ui_remove_attachment(AppState *app, uint32_t index);
void ui_remove_attachment_command(AppState *app, uint32_t index);
void ui_annotate_attachment(AppState *app, uint32_t index);
void ui_commit_sent_batch(AppState *app);
// The temporary files a preparation still running has taken leave the list that deletes them:
// the batch it may yet seal names them.
void ui_keep_preparation_files(AppState *app);
void composer_temp_remove_all(void);
void ui_free_attachment_stash(AppState *app);
// The composer part of ui_list_subclass_proc: 1 when it consumed the message.
int ui_composer_message(AppState *app, HWND composer, UINT message, WPARAM wparam, LPARAM lparam,
                        LRESULT *result);

// Attachment drag and drop.
struct AttachmentSet;
typedef int (*AttachmentDropCallback)(void *context, HWND window, int x, int y, int event, AttachmentSet *set);
int drop_register_target(HWND window, AttachmentDropCallback callback, void *context);
void drop_revoke_target(HWND window);
int ui_on_attachment_drop(void *context, HWND window, int x, int y, int event, AttachmentSet *set);

// Previews and inline video.
struct PreviewSlot;
bool ui_is_image_path(const wchar_t *path);
bool ui_is_video_path(const wchar_t *path);
bool ui_is_media_path(const wchar_t *path);
PreviewSlot *ui_preview_cache_get(AppState *app, const HistoryRecord *record);
int ui_preview_failed(const PreviewSlot *slot);
// 1 when the slot failed because the image is too large to preview (file size, dimensions or
// the decoder's memory budget).
int ui_preview_too_large(const PreviewSlot *slot);
void ui_draw_preview_image(HDC dc, const RECT *box, const PreviewSlot *slot);
void ui_video_position(AppState *app);
int ui_video_play(AppState *app);
void ui_video_stop(AppState *app, int restore_height);
// 1 while this record's video plays; 1 when its playback failed last.
int ui_video_is_playing(const HistoryRecord *record);
int ui_video_failed(const HistoryRecord *record);
// Deletes the six preview bitmaps and resets the cache.
void ui_preview_release_all(void);
// The conversation rebuild: the video window hidden while the list is refilled, then moved to
// the playing record's new row, or playback stopped when the record is no longer listed.
struct ConversationModel;
void ui_video_rebuilding(AppState *app);
void ui_video_rebuilt(AppState *app, const ConversationModel *rows);
// Row height of the playing video: min(s(280), 255).
int ui_video_playing_height(const AppState *app);

// Outgoing transfers.
void transfer_cancel_preparation(AppState *app);

// Sharing window.
void share_window_create(AppState *app);
void share_window_destroy(AppState *app);
void share_start_screen(AppState *app);

// Local assistant host.
void agent_host_initialize(AppState *app);
void agent_host_destroy(AppState *app);
void agent_host_publish_event(AppState *app, const char *event_name);
void agent_run_owner_jobs(AppState *app);
int agent_host_toggle_access(AppState *app);
void agent_host_copy_endpoint(AppState *app);

#pragma once
// Sending from the composer: its text as a chat message, a text of more than 1 MiB as a file.
#include <windows.h>
#include <commdlg.h>
#include <stdint.h>

struct AppState;
struct HistoryRecord;

enum { UI_CHAT_TEXT_UTF8_MAX = 1048577 };  // 1 MiB of UTF-8 and the terminating zero

// 1 when the text's UTF-8 form with its terminating zero is over 1,048,577 bytes.
bool ui_composer_text_too_long(const wchar_t *text);
// Command 1005 and Enter in the composer.
void ui_send_composer(AppState *app);
// Writes the text as "message.txt" and sends it as a transfer.
void ui_send_text_as_file(AppState *app, const wchar_t *text, const HistoryRecord *replaced);
// Command 1400 + i: deletes a file the program made and unstages it.
void ui_remove_attachment_command(AppState *app, uint32_t index);
// Attachments parked for a device (all zero: for none).
uint32_t ui_parked_count(AppState *app, const uint8_t device_id[16]);
// Test seam: the zeroed allocation of staging (NULL: calloc).
void ui_composer_set_alloc_for_test(void *(*alloc)(size_t));
// The add-files dialog's system call (command 1101), replaceable by a test; null puts
// GetOpenFileNameW back.
typedef BOOL(WINAPI *UiOpenFileDialog)(LPOPENFILENAMEW dialog);
void ui_composer_set_open_dialog(UiOpenFileDialog call);

// Long texts sent as files: each file is deleted once its batch has ended or its conversation
// was cleared. Called from ui_commit_sent_batch (under the lock) with the paths a batch took.
void ui_text_file_batch_taken(AppState *app, const wchar_t (*paths)[1024], uint32_t count);
void ui_text_files_sweep(AppState *app);
void ui_text_files_peer_cleared(AppState *app, const uint8_t device_id[16]);
void ui_text_files_forget_and_delete(AppState *app, const wchar_t *path);
uint32_t ui_text_file_exports(void);
const wchar_t *ui_text_file_pending_path(void);
// Parks the staged attachments of the selected device and restores the new slot's (-1: none);
// false when the switch must not happen now.
bool ui_switch_peer_drafts(AppState *app, int new_slot);

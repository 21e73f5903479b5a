#pragma once
// Sending from the composer: its text as a chat message, a text of more than 1 MiB as a file.
#include <windows.h>

struct AppState;
struct HistoryRecord;

enum { UI_CHAT_TEXT_UTF8_MAX = 1048577 };  // 1 MiB of UTF-8 and the terminating zero

// 1 when the text's UTF-8 form with its terminating zero is over 1,048,577 bytes.
bool ui_composer_text_too_long(const wchar_t *text);
// Command 1005 and Enter in the composer.
void ui_send_composer(AppState *app);
// Writes the text as "message.txt" and sends it as a transfer.
void ui_send_text_as_file(AppState *app, const wchar_t *text, const HistoryRecord *replaced);
// Parks the staged attachments of the selected device and restores the new slot's (-1: none);
// false when the switch must not happen now.
bool ui_switch_peer_drafts(AppState *app, int new_slot);

// Sending the composer: its text as a chat message, its staged attachments as one batch.
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/ui_text.h"
#include "net/chat.h"
#include "transfer/transfer.h"
#include "ui/composer.h"
#include "ui/conversation.h"
#include "ui/message_box.h"
#include "ui/window_deps.h"

bool ui_composer_text_too_long(const wchar_t *text)
{
    int utf8 = text != NULL && text[0] != 0 ? WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL) : 0;
    return utf8 > UI_CHAT_TEXT_UTF8_MAX;
}

void ui_send_composer(AppState *app)
{
    int slot = app->selected_peer;
    bool device = slot >= 0 && slot < APP_PEER_SLOTS;
    HWND composer = app->composer_edit;
    int length = composer != NULL ? GetWindowTextLengthW(composer) : 0;
    if (device && length > 0) {
        wchar_t *text = (wchar_t *)calloc((size_t)length + 1, sizeof(wchar_t));
        if (text == NULL) {
            diag_log_event(app, "composer-out-of-memory", 0);
            return;
        }
        int got = GetWindowTextW(composer, text, length + 1);
        text[got] = 0;
        if (ui_composer_text_too_long(text)) {
            // too long for one message: offered as a text file; nothing else is sent
            if (ui_message_box(app->main_window, ui_text(app, UI_TEXT_TOO_LONG_QUESTION), ui_caption,
                               MB_YESNO | MB_ICONINFORMATION) == IDYES)
                ui_send_text_as_file(app, text, NULL);
            SecureZeroMemory(text, (size_t)got * sizeof(wchar_t));
            free(text);
            return;
        }
        if (got > 0 && chat_send_text_simple(app, slot, text)) SetWindowTextW(composer, L"");
        SecureZeroMemory(text, (size_t)got * sizeof(wchar_t));
        free(text);
    }
    if (device && app->composer_path_count > 0) {
        // the staged list stays: the sealed batch names the paths it took (ui_commit_sent_batch)
        if (transfer_send_paths(app, slot, app->composer_paths, app->composer_path_count) == 0)
            diag_log_event(app, "composer-batch-not-started", app->composer_path_count);
        ui_refresh(app, 1);
    }
    ui_history_rebuild(app);
}

// The composer's attachments and the text sent as a file are not in this build: each stand-in
// says so in the diagnostics log and does nothing.
#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/ui_text.h"
#include "ui/composer.h"
#include "ui/conversation.h"
#include "ui/message_box.h"

// Nothing can be staged or parked in this build, so a switch never strands attachments; should
// some be there all the same, the switch is refused rather than losing them.
bool ui_switch_peer_drafts(AppState *app, int)
{
    return app->composer_path_count == 0 && app->attachment_stash == NULL;
}

void ui_send_text_as_file(AppState *app, const wchar_t *, const HistoryRecord *)
{
    diag_log_event(app, "text-file-send-not-built", 0);
    ui_message_box(app->main_window, ui_text(app, UI_TEXT_TEXT_FILE_FAILED), ui_caption, MB_ICONWARNING);
}

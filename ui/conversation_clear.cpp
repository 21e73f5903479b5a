// Clearing a conversation: the store's records of the peer go, its security notes stay.
#include <string.h>

#include "app/app_state.h"
#include "app/ui_text.h"
#include "store/history.h"
#include "store/outbox.h"
#include "transfer/incoming_transfer.h"
#include "ui/composer.h"
#include "ui/conversation.h"
#include "ui/device_list.h"
#include "ui/message_box.h"

// Clears one conversation, either the selected device's after a question or a given slot's without
// one. Both paths ask the store first and prune the cache and zero the unread count only when it
// reports success, all under one hold of the application lock. The list is refreshed after the
// lock is released. A third entry point prunes the selected device's cached records without asking
// the store to clear anything.
static void lock(AppState *app)
{
    if (app->lock_ready) EnterCriticalSection(&app->lock);
}

static void unlock(AppState *app)
{
    if (app->lock_ready) LeaveCriticalSection(&app->lock);
}

void ui_clear_current_chat(AppState *app)
{
    int slot = app->selected_peer;
    if (slot < 0 || slot >= APP_PEER_SLOTS) return;
    // The question is asked before the lock is taken, so an open dialog does not hold up threads
    // that need it. Start modes other than 0 skip the question.
    if (app->start_mode == 0 &&
        ui_message_box(app->main_window, ui_text(app, UI_TEXT_CLEAR_CHAT_QUESTION), ui_caption,
                       MB_YESNO | MB_ICONQUESTION) != IDYES)
        return;
    lock(app);
    if (history_clear_conversation(app, slot) != 0) {
        conversation_prune_peer(app, slot);
        if (app->start_mode == 0) session_reset_peer(app, slot);
        app->peers[slot].unread_count = 0;
        unlock(app);
        history_save_state(app);
    } else {
        unlock(app);
    }
    ui_refresh(app, 1);
}

int ui_prune_history_cache(AppState *app)
{
    int slot = app->selected_peer;
    if (slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    lock(app);
    int removed = conversation_prune_peer(app, slot);
    unlock(app);
    return removed;
}

int ui_clear_chat_for_peer(AppState *app, uint32_t slot)
{
    if (slot >= APP_PEER_SLOTS) return 0;
    lock(app);
    if (!app->peers[slot].in_use || history_clear_conversation(app, (int)slot) == 0) {
        unlock(app);
        return 0;
    }
    conversation_prune_peer(app, (int)slot);
    app->peers[slot].unread_count = 0;
    session_reset_peer(app, (int)slot);
    int saved = history_save_state(app);
    // The id is copied while the lock is held, because the slot may change once it is released.
    uint8_t device_id[16];
    memcpy(device_id, app->peers[slot].device_id, 16);
    unlock(app);
    ui_text_files_peer_cleared(app, device_id);  // the long texts sent as files go with it
    if (app->main_window != NULL) ui_refresh(app, 1);
    return saved;
}

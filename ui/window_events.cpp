// The engine's notices as messages posted to the main window; nothing while there is none.
#include "ui/window_events.h"

#include "app/app_events.h"
#include "app/app_state.h"
#include "ui/window_messages.h"

namespace {

// PostMessageW only queues the message, so the calling thread does not wait for the window
// procedure. The slot travels in lParam.
void post_event(AppState *app, WPARAM kind, int slot)
{
    if (app->main_window != NULL) PostMessageW(app->main_window, WM_APP_NETWORK_EVENT, kind, (LPARAM)slot);
}

void directory_changed(AppState *app, int slot) { post_event(app, UI_EVENT_DIRECTORY, slot); }
void conversation_changed(AppState *app, int slot) { post_event(app, UI_EVENT_CONVERSATION, slot); }
void note_added(AppState *app, int slot) { post_event(app, UI_EVENT_NOTE, slot); }
void transfer_state(AppState *app, int slot) { post_event(app, UI_EVENT_TRANSFER, slot); }

// Returns 1 only if the message was really queued, so 0 covers both a missing window and a failed
// post.
int transfer_progress(AppState *app)
{
    return app->main_window != NULL && PostMessageW(app->main_window, WM_APP_TRANSFER_PROGRESS, 0, 0) ? 1 : 0;
}

// A minimized or covered window still counts as visible to IsWindowVisible, hence the extra
// foreground test.
int conversation_on_screen(AppState *app, int slot)
{
    return slot == app->selected_peer && app->main_window != NULL && IsWindowVisible(app->main_window) &&
           GetForegroundWindow() == app->main_window;
}

// Initialized by position, so the order must match the members of AppEventSink.
const AppEventSink window_sink = {directory_changed, conversation_changed, note_added,
                                  transfer_state,    transfer_progress,    conversation_on_screen};

}  // namespace

void ui_window_events_register(void) { app_events_register(&window_sink); }

#pragma once
// What the engine tells the window, and the one thing it asks of it. The window registers its
// side at start, before the engine's threads run; with nothing registered every notice is dropped
// and no conversation is on screen.
struct AppState;

struct AppEventSink {
    void (*directory_changed)(AppState *app, int slot);
    void (*conversation_changed)(AppState *app, int slot);   // slot -1: not one conversation
    void (*note_added)(AppState *app, int slot);
    void (*transfer_state)(AppState *app, int slot);
    int (*transfer_progress)(AppState *app);                 // 1 when the window will be told
    int (*conversation_on_screen)(AppState *app, int slot);  // shown and in front
};

// NULL takes the registration back.
void app_events_register(const AppEventSink *sink);

void app_event_directory_changed(AppState *app, int slot);
void app_event_conversation_changed(AppState *app, int slot);
void app_event_note_added(AppState *app, int slot);
void app_event_transfer_state(AppState *app, int slot);
int app_event_transfer_progress(AppState *app);
int app_conversation_on_screen(AppState *app, int slot);

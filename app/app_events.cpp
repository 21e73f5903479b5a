/*
 * Passes the engine's notices on to callbacks reached through one process-wide pointer. Each
 * forwarder tests the table and its own entry, so a sink may leave entries null: that notice is
 * then dropped, or the question answered with 0.
 */
#include "app/app_events.h"

#include <stddef.h>

namespace {
// Only the pointer is kept, so the registered table must stay alive until it is replaced or taken
// back.
const AppEventSink *g_sink;
}

void app_events_register(const AppEventSink *sink) { g_sink = sink; }

void app_event_directory_changed(AppState *app, int slot)
{
    if (g_sink != NULL && g_sink->directory_changed != NULL) g_sink->directory_changed(app, slot);
}

void app_event_conversation_changed(AppState *app, int slot)
{
    if (g_sink != NULL && g_sink->conversation_changed != NULL) g_sink->conversation_changed(app, slot);
}

void app_event_note_added(AppState *app, int slot)
{
    if (g_sink != NULL && g_sink->note_added != NULL) g_sink->note_added(app, slot);
}

void app_event_transfer_state(AppState *app, int slot)
{
    if (g_sink != NULL && g_sink->transfer_state != NULL) g_sink->transfer_state(app, slot);
}

int app_event_transfer_progress(AppState *app)
{
    return g_sink != NULL && g_sink->transfer_progress != NULL ? g_sink->transfer_progress(app) : 0;
}

int app_conversation_on_screen(AppState *app, int slot)
{
    return g_sink != NULL && g_sink->conversation_on_screen != NULL ? g_sink->conversation_on_screen(app, slot) : 0;
}

#pragma once
// What the assistant's UI-thread actions ask of the main window's modules. The program's entry
// installs them; the assistant layer itself links no window code, so its tests and hosts run
// without the views.
#include <stdint.h>

struct AppState;

struct AgentUiCalls {
    // Clears one device's conversation (records, outbox, manifests; notes stay). Nonzero on success.
    int (*clear_chat_for_peer)(AppState *app, uint32_t slot);
    // Rebuilds the main window's lists.
    void (*refresh_all)(AppState *app);
    // Rebuilds brushes and texts for the current language and theme when the window exists.
    void (*apply_theme_if_window)(AppState *app);
};

// Null restores the empty set: clearing a conversation then fails, the window calls are skipped.
void agent_ui_calls_install(const AgentUiCalls *calls);
const AgentUiCalls &agent_ui_calls();

#pragma once
// The window's side of the engine's notices: each becomes a message posted to the main window.

// Registers the main window as the engine's event sink (before the engine's threads start).
void ui_window_events_register(void);

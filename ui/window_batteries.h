#pragma once
// The batteries the main window runs in its test start modes; the self-test modes define them
// (stand-ins while they are not built). Non-zero when they pass.
struct AppState;
int selftest_ui_history(AppState *app);
int selftest_ui_long_text_reader(AppState *app);
int selftest_ui_device_updates(AppState *app);
int selftest_ui_keyboard_msaa(AppState *app);
int selftest_ui_text_layout_reader(AppState *app);
int selftest_ui_native_text(AppState *app);
int selftest_ui_progress_coalescing(AppState *app);
int selftest_ui_device_list(AppState *app);
// The main window's own checks of the adapter run (attachments, cache pruning, wheel, rows).
int selftest_ui_window_checks(AppState *app);
// Closing hides the window; the tray icon's double click shows it again.
int selftest_ui_tray_restore(AppState *app);
// Start mode 2: what the preview painted, checked once after the window came up.
int selftest_ui_preview_paint(AppState *app);

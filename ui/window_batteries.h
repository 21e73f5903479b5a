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

// Stand-ins for the main window's test batteries, for test programs that run the real window
// without the self-test modes. Each says so and fails; the program links the real ones.
#include "selftest/selftest.h"

int selftest_ui_history(AppState *) { selftest_report_unavailable("the history UI battery"); return 0; }
int selftest_ui_long_text_reader(AppState *) { selftest_report_unavailable("the long-text reader battery"); return 0; }
int selftest_ui_device_updates(AppState *) { selftest_report_unavailable("the device update battery"); return 0; }
int selftest_ui_keyboard_msaa(AppState *) { selftest_report_unavailable("the keyboard and MSAA battery"); return 0; }
int selftest_ui_text_layout_reader(AppState *) { selftest_report_unavailable("the text layout and reader battery"); return 0; }
int selftest_ui_native_text(AppState *) { selftest_report_unavailable("the native text battery"); return 0; }
int selftest_ui_progress_coalescing(AppState *) { selftest_report_unavailable("the progress coalescing battery"); return 0; }
int selftest_ui_device_list(AppState *) { selftest_report_unavailable("the device list battery"); return 0; }
int selftest_ui_window_checks(AppState *) { selftest_report_unavailable("the main window's adapter checks"); return 0; }
int selftest_ui_tray_restore(AppState *) { selftest_report_unavailable("the tray restore check"); return 0; }
int selftest_ui_preview_paint(AppState *) { selftest_report_unavailable("the preview paint check"); return 0; }

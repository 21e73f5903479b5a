// Modes whose parts are not in this build yet. Each reports so and fails; none ever passes.
#include "selftest/selftest.h"

int interop_long_text_peer_main(const wchar_t *) { selftest_report_unavailable("--long-text-peer"); return 1; }
int interop_server_main(const wchar_t *) { selftest_report_unavailable("--interop-server"); return 1; }
int interop_client_main(const wchar_t *) { selftest_report_unavailable("--interop-client"); return 1; }
int selftest_history_ui(HINSTANCE, int) { selftest_report_unavailable("the history UI test"); return 18; }
int selftest_ui_preview(HINSTANCE, int, int, uint32_t, uint32_t) { selftest_report_unavailable("the UI preview and adapter test"); return 2; }
int selftest_ui_history(AppState *) { selftest_report_unavailable("the history UI battery"); return 0; }
int selftest_ui_long_text_reader(AppState *) { selftest_report_unavailable("the long-text reader battery"); return 0; }
int selftest_ui_device_updates(AppState *) { selftest_report_unavailable("the device update battery"); return 0; }
int selftest_ui_keyboard_msaa(AppState *) { selftest_report_unavailable("the keyboard and MSAA battery"); return 0; }
int selftest_ui_text_layout_reader(AppState *) { selftest_report_unavailable("the text layout and reader battery"); return 0; }
int selftest_ui_native_text(AppState *) { selftest_report_unavailable("the native text battery"); return 0; }
int selftest_ui_progress_coalescing(AppState *) { selftest_report_unavailable("the progress coalescing battery"); return 0; }
int selftest_ui_device_list(AppState *) { selftest_report_unavailable("the device list battery"); return 0; }
int selftest_ui_window_checks(AppState *) { selftest_report_unavailable("the main window's adapter checks"); return 0; }

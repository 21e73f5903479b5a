#pragma once
#include <windows.h>
#include <stdint.h>

#include "store/history_selftest.h"   // step 7
#include "ui/window_batteries.h"

// Entries of the self-test, test-peer and preview modes. The peers and UI entries return the
// process exit code; the others return non-zero when they pass.
int interop_long_text_peer_main(const wchar_t *folder);
int interop_server_main(const wchar_t *folder);
int interop_client_main(const wchar_t *folder);
int selftest_agent_capture(int positive);
int selftest_agent_files(int opening_allowed);
int selftest_agent_system_language(void);
int selftest_route(void);
int selftest_agent_boundary(void);
int selftest_agent_attachment(void);
int selftest_agent(const wchar_t *companion_path);
int selftest_device_reset(void);
int selftest_outbox(void);
int selftest_attachment_outbox(void);
int selftest_history_ui(HINSTANCE instance, int long_text);
int selftest_ui_preview(HINSTANCE instance, int preview, int dark, uint32_t dpi, uint32_t language);

// The nine steps of "--self-test".
int selftest_settings(void);
int selftest_wire(void);
int selftest_network(void);
int selftest_image_decoder(void);
int selftest_ui_unit(void);
int selftest_ui_textlayout_metrics(void);  // run first by selftest_ui_unit
int selftest_firewall_command_lines(void);

// Runs the battery: 0 when every step passes, else 11 + the index of the first failing step.
int selftest_run_battery(void);

// "PID-TICK-RANDOM" for fixture names (the process id alone repeats under Wine); capacity 32 or
// more. 1 when written.
int selftest_fixture_unique(wchar_t *out, size_t capacity);

// Writes preview bitmap variant 0 or 1 into the temporary folder; path has 1,024 units. 1 when
// written; on failure the file is deleted and the path emptied.
int selftest_write_preview_bitmap(wchar_t *path, int variant);

// Says on standard error that a mode is not part of this build.
void selftest_report_unavailable(const char *mode);

#pragma once
// The main window's calls into the assistant interface (all on the UI thread; null is allowed).
#include <windows.h>

struct AppState;

void agent_host_initialize(AppState *app);
void agent_host_destroy(AppState *app);
int agent_host_toggle_access(AppState *app);
void agent_host_copy_endpoint(AppState *app);
void agent_host_publish_event(AppState *app, const char *name);
void agent_run_owner_jobs(AppState *app);
bool agent_is_running(AppState *app);

// Writes "xp-agent-enabled-v1" under the application lock; true when stored. Tests replace it to
// make the write fail at a chosen moment; null restores the store's.
typedef bool (*AgentEnabledWriter)(AppState *app, bool allowed);
void agent_host_set_enabled_writer(AgentEnabledWriter writer);

// Puts the endpoint text on the clipboard with the window as owner; true when placed. Tests stand
// in for the system clipboard; null restores it.
typedef bool (*AgentClipboardWriter)(HWND owner, const wchar_t *text);
void agent_host_set_clipboard_writer(AgentClipboardWriter writer);

#pragma once
#include <windows.h>
struct AppState;

// Posted by the engine when shared state changed; wParam 1 directory entry, 2 conversation,
// 3 system or security note, 4 transfer state; lParam the peer slot or -1.
#define WM_APP_NETWORK_EVENT (WM_APP + 1)

// Creates the main window, starts the network service, runs the message loop; the exit code.
int ui_run_main_window(AppState *app, int show_command);

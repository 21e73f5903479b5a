#pragma once
#include <windows.h>
struct AppState;

// Creates the main window, starts the network service, runs the message loop; the exit code.
int ui_run_main_window(AppState *app, int show_command);

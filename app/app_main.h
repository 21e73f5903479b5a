#pragma once
#include <windows.h>

// The process entry: runs the mode the switches ask for, or the messenger; the exit code.
int app_win_main(HINSTANCE instance, HINSTANCE previous, const wchar_t *command_line, int show_command);

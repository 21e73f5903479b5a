// The tool's command line and its four commands, each ending in key=value lines and an exit code.
#pragma once
#include <windows.h>

#define SETUP_EXIT_OK 0
#define SETUP_EXIT_FAILED 1
#define SETUP_EXIT_USAGE 2
#define SETUP_EXIT_REBOOT 3010

#define SETUP_TERMS_DIALOG 101
#define SETUP_TERMS_INTRO 1001
#define SETUP_TERMS_TEXT 1002
#define SETUP_TERMS_UNITS 1582

extern const char SetupTermsText[];

int setup_main(int argc, wchar_t **argv);
void setup_close_mutex_guard();
int setup_show_terms();
INT_PTR CALLBACK setup_terms_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

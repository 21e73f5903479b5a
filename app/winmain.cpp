#include <windows.h>

#include "app/app_main.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR, int show_command)
{
    // the full command line, program path included, is what the switch lookups split
    return app_win_main(instance, previous, GetCommandLineW(), show_command);
}

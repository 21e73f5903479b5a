// Sets or removes the start-with-Windows entry for this program's own path: "enable" or
// "disable". Exit code 0 when the Run value matches, 1 when not, 2 for a bad command line.
#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/settings.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2 || (wcscmp(argv[1], L"enable") != 0 && wcscmp(argv[1], L"disable") != 0)) return 2;
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == nullptr) return 1;
    GetCurrentDirectoryW(APP_PATH_CAPACITY, app->data_folder);  // the failure log lands here
    int ok = settings_set_autostart(app, wcscmp(argv[1], L"enable") == 0);
    free(app);
    return ok ? 0 : 1;
}

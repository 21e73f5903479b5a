// The main window is not part of this build yet: the normal start runs the network service from
// here, where the window would start it, then says that the window is missing and fails.
#include <stdio.h>

#include "app/app_state.h"
#include "net/control_session.h"
#include "ui/main_window.h"
#include "ui/ui_text.h"

int ui_run_main_window(AppState *app, int)
{
    if (app->start_mode == 0 && !net_start(app)) {
        fprintf(stderr, "quorvesti-xp: %ls\n", ui_network_start_failed);
    }
    fprintf(stderr, "quorvesti-xp: the main window is not available in this build\n");
    fflush(stderr);
    return 1;
}

// The main window is not part of this build yet: the normal start says so and fails.
#include <stdio.h>

#include "ui/main_window.h"

int ui_run_main_window(AppState *, int)
{
    fprintf(stderr, "quorvesti-xp: the main window is not available in this build\n");
    fflush(stderr);
    return 1;
}

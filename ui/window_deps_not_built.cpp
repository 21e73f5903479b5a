// Stand-ins for the parts of the interface and the sharing window that are not in this build yet. Each says once on standard error that it is missing and does nothing;
// none reports success.
#include <windows.h>
#include <stdio.h>

#include "app/app_state.h"
#include "ui/window_deps.h"

static void missing(const char *what)
{
    static const char *said[64];
    static int said_count;
    for (int i = 0; i < said_count; ++i)
        if (said[i] == what) return;
    if (said_count < 64) said[said_count++] = what;
    fprintf(stderr, "quorvesti-xp: %s is not available in this build\n", what);
    fflush(stderr);
}

static const char share[] = "the sharing window";




void share_window_create(AppState *) { missing(share); }
void share_window_destroy(AppState *) {}
void share_start_screen(AppState *) { missing(share); }

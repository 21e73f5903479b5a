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

static const char previews[] = "previews and inline video";
static const char share[] = "the sharing window";


bool ui_is_image_path(const wchar_t *) { missing(previews); return false; }
bool ui_is_video_path(const wchar_t *) { missing(previews); return false; }
bool ui_is_media_path(const wchar_t *) { missing(previews); return false; }
PreviewSlot *ui_preview_cache_get(AppState *, const HistoryRecord *) { return NULL; }
int ui_preview_failed(const PreviewSlot *) { return 1; }
void ui_draw_preview_image(HDC, const RECT *, const PreviewSlot *) {}
void ui_video_position(AppState *) {}
int ui_video_play(AppState *) { missing(previews); return 0; }
void ui_video_stop(AppState *, int) {}
int ui_video_is_playing(const HistoryRecord *) { return 0; }
int ui_video_failed(const HistoryRecord *) { return 0; }
void ui_preview_release_all(void) {}


void share_window_create(AppState *) { missing(share); }
void share_window_destroy(AppState *) {}
void share_start_screen(AppState *) { missing(share); }

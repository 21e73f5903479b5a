// The annotation editor on a test pattern for the driving script: in the light, dark and
// high-contrast themes with a few strokes, one "shot NAME" line each and a wait for the script's
// "NAME.ack"; then an empty editor in the light theme that the script drives with xdotool. While
// it runs, every change is printed as "state STROKES UNDO REDO" and the screen positions the
// script needs as "button ID X Y" and "image X Y W H". At the end "exported PATH" or "result N".
//   annotate-shots ACK-FOLDER SOURCE-PNG
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "shot_ack.h"
#include "app/app_state.h"
#include "ui/annotate.h"
#include "ui/composer_attach.h"

static const char *shot_name;
static int phase;  // 0 themed shots, 1 driven by the script
static size_t last_strokes = (size_t)-1, last_undo = (size_t)-1, last_redo = (size_t)-1;


static AnnotationEditor *current;

static void report_positions(AnnotationEditor *e)
{
    static const int ids[] = {100, 103, 201, 202, 204};
    for (int id : ids) {
        RECT r;
        GetWindowRect(GetDlgItem(e->editor_window, id), &r);
        printf("button %d %ld %ld\n", id, (r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    POINT origin = {(LONG)e->image_rect.x, (LONG)e->image_rect.y};
    ClientToScreen(e->canvas_window, &origin);
    printf("image %ld %ld %d %d scale %.4f\n", origin.x, origin.y, (int)e->image_rect.width, (int)e->image_rect.height,
           e->scale);
    fflush(stdout);
}

static void CALLBACK tick(HWND window, UINT, UINT_PTR, DWORD)
{
    AnnotationEditor *e = current;
    if (e == NULL) return;
    if (phase == 0) {
        static DWORD shown_at;
        if (shown_at == 0) {
            shown_at = GetTickCount();
            return;
        }
        if (GetTickCount() - shown_at < 800) return;
        static bool printed;
        if (!printed) {
            printf("shot %s\n", shot_name);
            fflush(stdout);
            printed = true;
        }
        if (shot_acked(shot_name) || GetTickCount() - shown_at > 60000) {
            printed = false;
            shown_at = 0;
            e->done = 1;  // cancel: the shots export nothing
            PostMessageW(window, WM_NULL, 0, 0);
        }
        return;
    }
    if (e->strokes.size() != last_strokes || e->undo.size() != last_undo || e->redo.size() != last_redo) {
        last_strokes = e->strokes.size();
        last_undo = e->undo.size();
        last_redo = e->redo.size();
        printf("state %u %u %u\n", (unsigned)last_strokes, (unsigned)last_undo, (unsigned)last_redo);
        fflush(stdout);
    }
}

static void hook(AnnotationEditor *e, int shown)
{
    if (!shown) {
        current = NULL;
        return;
    }
    current = e;
    UpdateWindow(e->canvas_window);
    if (phase == 0) {
        // a few strokes, the last selected, so the themes show handles, text and buttons
        AnnotationStroke s;
        annotate_stroke_init(&s);
        s.tool = ANNOTATE_RECTANGLE;
        s.points = {{40, 40}, {200, 140}};
        e->strokes.push_back(s);
        s.tool = ANNOTATE_ARROW;
        s.colour = 0xFF1E88E5u;
        s.points = {{260, 220}, {160, 120}};
        e->strokes.push_back(s);
        s.tool = ANNOTATE_TEXT;
        s.colour = 0xFF000000u;
        s.text = L"Quorvesti";
        s.points = {{220, 40}, {380, 80}};
        e->strokes.push_back(s);
        e->selected = 2;
        annotate_refresh_controls(e);
    } else {
        report_positions(e);
    }
    SetTimer(e->editor_window, 1, 100, tick);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        printf("usage: annotate-shots ACK-FOLDER SOURCE-PNG\n");
        return 2;
    }
    shot_ack_set_folder(argv[1]);
    memset(&g_app, 0, sizeof(g_app));
    InitializeCriticalSection(&g_app.lock);
    g_app.lock_ready = 1;
    g_app.ui_dpi = 96;
    g_app.instance = GetModuleHandleW(NULL);
    CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    annotate_set_editor_hook(hook);
    int elements[] = {COLOR_WINDOW, COLOR_WINDOWTEXT, COLOR_BTNFACE, COLOR_BTNTEXT, COLOR_HIGHLIGHT, COLOR_HIGHLIGHTTEXT,
                      COLOR_GRAYTEXT, COLOR_ACTIVECAPTION, COLOR_CAPTIONTEXT};
    COLORREF contrast[] = {RGB(0, 0, 0),    RGB(255, 255, 255), RGB(0, 0, 0), RGB(255, 255, 255), RGB(26, 235, 255),
                           RGB(0, 0, 0),    RGB(63, 242, 63),   RGB(128, 0, 128), RGB(255, 255, 255)};
    COLORREF saved[9];
    for (int i = 0; i < 9; ++i) saved[i] = GetSysColor(elements[i]);
    struct Theme {
        const char *name;
        int dark;
        bool contrast;
    } themes[] = {{"annotate-light", 0, false}, {"annotate-dark", 1, false}, {"annotate-contrast", 0, true}};
    int status = 0;
    AttachmentSet *set = (AttachmentSet *)calloc(1, sizeof(AttachmentSet));
    for (const Theme &t : themes) {
        if (t.contrast) SetSysColors(9, elements, contrast);
        shot_name = t.name;
        int result = annotate_open_file(NULL, argv[2], 1, t.dark, set);
        if (t.contrast) SetSysColors(9, elements, saved);
        if (result != 0) {
            printf("FAIL: %s: the editor ended with %d\n", t.name, result);
            status = 1;
        }
    }
    phase = 1;
    int result = annotate_open_file(NULL, argv[2], 1, 0, set);
    printf("result %d\n", result);
    if (result == 1) printf("exported %ls\n", set->paths[0]);
    fflush(stdout);
    composer_set_temp_removed_callback(NULL);
    free(set);
    return status != 0 ? 1 : (result == 1 ? 0 : 1);
}

// The real main window with image previews in the conversation, in the light, dark and
// high-contrast themes: for each a "shot" line, then a wait for the driving script's screenshot
// ("NAME.ack"). The rows are a received photo, a sent JPEG turned by its EXIF orientation, a
// received image too large to preview and a received ".webp". Checks each row's status text and
// the preview cache. Exit 0 when every check held in every theme.
//   preview-shots ACK-FOLDER MEDIA-FOLDER
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "shot_ack.h"
#include "app/app_state.h"
#include "app/peer_record.h"
#include "app/ui_text.h"
#include "ui/main_window.h"
#include "ui/paint.h"
#include "ui/preview.h"
#include "ui/window_deps.h"
#include "ui/window_messages.h"

static wchar_t media[MAX_PATH];
static int failures;
static volatile LONG high_contrast;

int ui_system_high_contrast(void) { return (int)high_contrast; }

static void fail(const char *theme, const char *what)
{
    ++failures;
    printf("FAIL: %s: %s\n", theme, what);
}


static const struct Row {
    const wchar_t *file;
    uint32_t outgoing;
    int status;  // the status text: a ui_text id, or -1 for "too large to preview"
} k_rows[] = {
    {L"photo.png", 0, UI_TEXT_RECEIVED},
    {L"turned.jpg", 1, UI_TEXT_DELIVERED},
    {L"huge.png", 0, -1},
    {L"picture.webp", 0, UI_TEXT_INLINE_PLAYBACK_UNAVAILABLE},
};
enum { ROWS = sizeof(k_rows) / sizeof(k_rows[0]) };

static void check_rows(AppState *app, const char *theme)
{
    for (int i = 0; i < ROWS; ++i) {
        HistoryRecord *record = &app->history[i];
        wchar_t status[128];
        ui_history_status_text(app, record, status, 128);
        const wchar_t *want = k_rows[i].status < 0 ? ui_image_too_large_text(app->settings.language)
                                                   : ui_text(app, (uint32_t)k_rows[i].status);
        char shown[512];
        WideCharToMultiByte(CP_UTF8, 0, status, -1, shown, sizeof(shown), NULL, NULL);
        printf("%s row %d (%ls): \"%s\"\n", theme, i, k_rows[i].file, shown);
        if (wcscmp(status, want) != 0) fail(theme, "a row's status text is not the one its media gives");
    }
    // the two pictures decoded, fitted into 640 x 480 and upright
    int photo = 0, turned = 0;
    const PreviewSlot *slots = ui_preview_slots();
    for (int i = 0; i < UI_PREVIEW_SLOTS; ++i) {
        if (!slots[i].in_use || slots[i].failed) continue;
        if (slots[i].record_id[0] == 1 && slots[i].width == 640 && slots[i].height == 320) photo = 1;
        if (slots[i].record_id[0] == 2 && slots[i].width == 48 && slots[i].height == 64) turned = 1;
    }
    if (!photo) fail(theme, "the 1,000 x 500 photo is not a 640 x 320 preview");
    if (!turned) fail(theme, "the 64 x 48 JPEG with orientation 6 is not a 48 x 64 preview");
}

static void shot(AppState *app, const char *theme)
{
    SendMessageW(app->history_list, LB_SETTOPINDEX, 0, 0);
    SendMessageW(app->main_window, WM_NULL, 0, 0);
    Sleep(1500);
    SendMessageW(app->main_window, WM_NULL, 0, 0);
    check_rows(app, theme);
    printf("shot preview-%s\n", theme);
    fflush(stdout);
    char name[64];
    snprintf(name, sizeof(name), "preview-%s", theme);
    shot_wait_ack(name, 60);
}

static DWORD WINAPI drive(void *)
{
    AppState *app = &g_app;
    for (int i = 0; i < 600 && !(app->main_window != NULL && IsWindowVisible(app->main_window)); ++i) Sleep(100);
    if (app->main_window == NULL) {
        ++failures;
        return 0;
    }
    SendMessageW(app->main_window, WM_APP_NETWORK_EVENT, 2, 0);
    shot(app, "light");
    SendMessageW(app->main_window, WM_COMMAND, 1203, 0);  // dark on
    shot(app, "dark");
    SendMessageW(app->main_window, WM_COMMAND, 1203, 0);  // dark off: contrast wins either way
    InterlockedExchange(&high_contrast, 1);
    shot_set_contrast_scheme();
    SendMessageW(app->main_window, WM_SYSCOLORCHANGE, 0, 0);
    shot(app, "contrast");
    shot_restore_scheme();
    PostMessageW(app->main_window, WM_COMMAND, 1302, 0);
    return 0;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc < 3) {
        printf("usage: preview-shots ACK-FOLDER MEDIA-FOLDER\n");
        return 2;
    }
    shot_ack_set_folder(argv[1]);
    lstrcpynW(media, argv[2], MAX_PATH);
    AppState *app = &g_app;
    memset(app, 0, sizeof(*app));
    app->instance = GetModuleHandleW(NULL);
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->start_mode = UI_START_PREVIEW;
    app->ui_dpi = 96;
    app->settings.language = 1;
    app->settings.window_right = 1000;
    app->settings.window_bottom = 760;
    app->selected_peer = 0;
    PeerRecord *peer = &app->peers[0];
    peer->in_use = 1;
    peer->online = 1;
    memset(peer->device_id, 0x41, 16);
    lstrcpyW(peer->display_name, L"MacBook");
    strcpy(peer->platform, "macos");
    for (int i = 0; i < ROWS; ++i) {
        HistoryRecord *r = &app->history[i];
        memset(r->peer, 0x41, 16);
        r->id[0] = (uint8_t)(i + 1);
        r->kind = 3;
        r->outgoing = k_rows[i].outgoing;
        r->transfer_status = 3;
        r->total_bytes = r->done_bytes = 1000;
        lstrcpyW(r->text, k_rows[i].file);
        _snwprintf(r->local_path, 1023, L"%ls\\%ls", media, k_rows[i].file);
        app->history_index[i].seq = i + 1;
    }
    app->history_count = ROWS;
    HANDLE driver = CreateThread(NULL, 0, drive, NULL, 0, NULL);
    int code = ui_run_main_window(app, SW_SHOW);
    WaitForSingleObject(driver, 60000);
    printf("window ended with %d, %d failures\n", code, failures);
    if (code == 2) return 2;
    return code == 0 && failures == 0 ? 0 : 1;
}

// The real main window with image previews and an inline video in the conversation, in the
// light, dark and high-contrast themes: for each theme a "shot" line for the previews and one for
// the playing video, each followed by a wait for the driving script's screenshot ("NAME.ack").
// The rows are a received photo, a sent JPEG turned by its EXIF orientation, a received image too
// large to preview, a received ".webp", a received uncompressed AVI and a received ".avi" that is
// no video. Checks each row's status text and height, the preview cache, the video window over
// its row ("video-window L T R B" in screen pixels, for the script's look at the frames) and the
// diagnostics log of the failed playback. Exit 0 when every check held in every theme.
//   preview-shots ACK-FOLDER MEDIA-FOLDER DATA-FOLDER
#include <windows.h>
#include <objbase.h>
#include <stdio.h>
#include <stdlib.h>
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
static wchar_t data_folder[MAX_PATH];
static int failures;
static volatile LONG high_contrast;

int ui_system_high_contrast(void) { return (int)high_contrast; }

static void fail(const char *theme, const char *what)
{
    ++failures;
    printf("FAIL: %s: %s\n", theme, what);
}


static struct Row {
    const wchar_t *file;
    uint32_t outgoing;
    int status;  // the status text expected now: a ui_text id, or -1 for "too large to preview"
} k_rows[] = {
    {L"photo.png", 0, UI_TEXT_RECEIVED},
    {L"turned.jpg", 1, UI_TEXT_DELIVERED},
    {L"huge.png", 0, -1},
    {L"picture.webp", 0, UI_TEXT_INLINE_PLAYBACK_UNAVAILABLE},
    {L"clip.avi", 0, UI_TEXT_PLAY_VIDEO},
    {L"broken.avi", 0, UI_TEXT_PLAY_VIDEO},
};
enum { ROWS = sizeof(k_rows) / sizeof(k_rows[0]), CLIP = 4, BROKEN = 5 };

static void check_rows(AppState *app, const char *theme)
{
    for (int i = 0; i < ROWS; ++i) {
        HistoryRecord *record = history_at(app, i);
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

static void log_path(wchar_t *path)
{
    _snwprintf(path, MAX_PATH - 1, L"%ls\\diagnostics-xp.log", data_folder);
    path[MAX_PATH - 1] = 0;
}

static long log_size(void)
{
    wchar_t path[MAX_PATH];
    log_path(path);
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(path, GetFileExInfoStandard, &data) ? (long)data.nFileSizeLow : 0;
}

// The diagnostics log's lines from byte "from" on, printed; 1 when one holds the event with a
// failure HRESULT as its code (any code when must_fail is 0).
static int log_since(long from, const char *event, int must_fail)
{
    wchar_t path[MAX_PATH];
    log_path(path);
    FILE *file = _wfopen(path, L"rb");
    if (file == NULL) return 0;
    fseek(file, from, SEEK_SET);
    char line[256];
    char key[96];
    snprintf(key, sizeof(key), "event=%s code=", event);
    int found = 0;
    while (fgets(line, sizeof(line), file) != NULL) {
        printf("  log: %s", line);
        const char *at = strstr(line, key);
        if (at != NULL && (!must_fail || strtoul(at + strlen(key), NULL, 10) >= 0x80000000UL)) found = 1;
    }
    fclose(file);
    return found;
}

static BOOL CALLBACK find_visible_child(HWND window, LPARAM out)
{
    if (!IsWindowVisible(window)) return TRUE;
    *(HWND *)out = window;
    return FALSE;
}

static HWND video_window(AppState *app)
{
    HWND found = NULL;
    EnumChildWindows(app->history_list, find_visible_child, (LPARAM)&found);
    return found;
}

static int item_height(AppState *app, int row)
{
    return (int)SendMessageW(app->history_list, LB_GETITEMHEIGHT, (WPARAM)row, 0);
}

static void play_row(AppState *app, int row)
{
    SendMessageW(app->history_list, LB_SETCURSEL, (WPARAM)row, 0);
    SendMessageW(app->main_window, WM_COMMAND, 1209, 0);
}

// The video window over the playing row, where the row's layout puts it; its rectangle in screen
// pixels printed for the screenshot's check when report is set.
static void check_video_window(AppState *app, const char *theme, int report)
{
    HWND list = app->history_list;
    RECT row, client;
    SendMessageW(list, LB_GETITEMRECT, CLIP, (LPARAM)&row);
    GetClientRect(list, &client);
    if (row.top < client.top || row.bottom > client.bottom) fail(theme, "the playing row is not wholly in view");
    RECT want = {row.left + 14, row.top + 35, row.right - 14, row.bottom - 33};
    MapWindowPoints(list, NULL, (POINT *)&want, 2);
    HWND window = video_window(app);
    if (window == NULL) {
        fail(theme, "no visible video window in the conversation list");
        return;
    }
    RECT got;
    GetWindowRect(window, &got);
    if (report) printf("video-window %ld %ld %ld %ld\n", got.left, got.top, got.right, got.bottom);
    if (!EqualRect(&got, &want))
        fail(theme, "the video window is not laid over its row");
}

static void video_shot(AppState *app, const char *theme, int with_failure)
{
    // scrolled to the row first, as a user does before a double click on it
    SendMessageW(app->history_list, LB_SETTOPINDEX, CLIP, 0);
    SendMessageW(app->main_window, WM_NULL, 0, 0);
    long from = log_size();
    play_row(app, CLIP);
    int playing = ui_video_is_playing(history_at(app, CLIP));
    k_rows[CLIP].status = playing ? UI_TEXT_STOP_VIDEO : UI_TEXT_INLINE_PLAYBACK_UNAVAILABLE;
    SendMessageW(app->main_window, WM_NULL, 0, 0);
    Sleep(1500);
    SendMessageW(app->main_window, WM_NULL, 0, 0);
    printf("%s: playing the AVI\n", theme);
    if (log_since(from, "unsupported-platform-media", 0)) fail(theme, "the AVI's playback logged a failure");
    if (!playing) {
        fail(theme, "the uncompressed AVI does not play");
    } else {
        if (item_height(app, CLIP) != 255) fail(theme, "the playing row is not min(280, 255) high");
        check_video_window(app, theme, 1);
    }
    check_rows(app, theme);
    printf("shot video-%s\n", theme);
    fflush(stdout);
    char name[64];
    snprintf(name, sizeof(name), "video-%s", theme);
    shot_wait_ack(name, 60);

    if (with_failure && playing) {
        // wheeled to the top the row is out of view and the video hidden; wheeled back to the
        // end it is over its row again
        SendMessageW(app->history_list, WM_MOUSEWHEEL, MAKEWPARAM(0, 10 * WHEEL_DELTA), 0);
        SendMessageW(app->main_window, WM_NULL, 0, 0);
        if (SendMessageW(app->history_list, LB_GETTOPINDEX, 0, 0) != 0) fail(theme, "the wheel did not scroll to the top");
        if (video_window(app) != NULL) fail(theme, "the video window stays visible with its row out of view");
        SendMessageW(app->history_list, WM_MOUSEWHEEL, MAKEWPARAM(0, -10 * WHEEL_DELTA), 0);
        SendMessageW(app->main_window, WM_NULL, 0, 0);
        check_video_window(app, theme, 0);
    }
    if (with_failure) {
        // a second video stops the first; one that cannot be rendered is marked and logged
        from = log_size();
        play_row(app, BROKEN);
        printf("%s: playing a file that is no video\n", theme);
        if (ui_video_is_playing(history_at(app, CLIP)) || item_height(app, CLIP) != 100)
            fail(theme, "playing a second video did not stop the first and restore its row");
        if (ui_video_is_playing(history_at(app, BROKEN)) || !ui_video_failed(history_at(app, BROKEN)))
            fail(theme, "the file that is no video is not marked as failed");
        if (!log_since(from, "unsupported-platform-media", 1))
            fail(theme, "the failed playback logged no failure HRESULT");
        if (!log_since(from, "video-graph-render-file", 1)) fail(theme, "the failing graph step is not logged");
        if (video_window(app) != NULL) fail(theme, "a video window is left after the failure");
        k_rows[BROKEN].status = UI_TEXT_INLINE_PLAYBACK_UNAVAILABLE;
    } else {
        SendMessageW(app->main_window, WM_COMMAND, 1210, 0);
        if (ui_video_is_playing(history_at(app, CLIP)) || item_height(app, CLIP) != 100)
            fail(theme, "stopping did not end playback and restore the row");
        if (video_window(app) != NULL) fail(theme, "a video window is left after stopping");
    }
    k_rows[CLIP].status = UI_TEXT_PLAY_VIDEO;
    SendMessageW(app->main_window, WM_NULL, 0, 0);
    check_rows(app, theme);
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
    video_shot(app, theme, strcmp(theme, "light") == 0);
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
    if (argc < 4) {
        printf("usage: preview-shots ACK-FOLDER MEDIA-FOLDER DATA-FOLDER\n");
        return 2;
    }
    shot_ack_set_folder(argv[1]);
    lstrcpynW(media, argv[2], MAX_PATH);
    lstrcpynW(data_folder, argv[3], MAX_PATH);
    // the program's own start does this for the UI thread; the video graph needs the apartment
    CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    AppState *app = &g_app;
    memset(app, 0, sizeof(*app));
    app->instance = GetModuleHandleW(NULL);
    lstrcpynW(app->data_folder, data_folder, APP_PATH_CAPACITY);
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
        HistoryRecord *r = history_at(app, i);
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

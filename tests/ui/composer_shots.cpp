// The real main window and views in the preview start mode with attachments staged in the
// composer, in the light, dark and high-contrast themes: for each a "shot" line, then a wait for
// the driving script's screenshot ("NAME.ack"). Checks that the attach button shows the staged
// count. Exit 0 when it did in every theme.
//   composer-shots ACK-FOLDER
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "shot_ack.h"
#include "app/app_state.h"
#include "app/peer_record.h"
#include "ui/main_window.h"
#include "app/ui_text.h"
#include "ui/window_messages.h"

static int failures;
static volatile LONG high_contrast;

// the system's high-contrast switch, set by the driver for the third theme
int ui_system_high_contrast(void) { return (int)high_contrast; }


static void shot(AppState *app, const char *theme)
{
    SendMessageW(app->main_window, WM_NULL, 0, 0);
    Sleep(700);
    SendMessageW(app->main_window, WM_NULL, 0, 0);
    wchar_t button[128] = L"";
    GetWindowTextW(app->attach_button, button, 128);
    wchar_t want[128];
    _snwprintf(want, 127, L"%u %ls", app->composer_path_count, ui_text(app, UI_TEXT_ATTACHMENTS_READY));
    want[127] = 0;
    char shown[512];
    WideCharToMultiByte(CP_UTF8, 0, button, -1, shown, sizeof(shown), NULL, NULL);
    printf("shot composer-%s attach=\"%s\"\n", theme, shown);
    fflush(stdout);
    if (wcscmp(button, want) != 0) {
        ++failures;
        printf("FAIL: %s: the attach button does not show the staged count\n", theme);
    }
    char name[64];
    snprintf(name, sizeof(name), "composer-%s", theme);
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
    if (argc < 2) {
        printf("usage: composer-shots ACK-FOLDER\n");
        return 2;
    }
    shot_ack_set_folder(argv[1]);
    AppState *app = &g_app;
    memset(app, 0, sizeof(*app));
    app->instance = GetModuleHandleW(NULL);
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->start_mode = UI_START_PREVIEW;
    app->ui_dpi = 96;
    app->settings.language = 1;
    app->settings.window_right = 1000;
    app->settings.window_bottom = 720;
    app->selected_peer = 0;
    PeerRecord *peer = &app->peers[0];
    peer->in_use = 1;
    peer->online = 1;
    memset(peer->device_id, 0x41, 16);
    lstrcpyW(peer->display_name, L"MacBook");
    strcpy(peer->platform, "macos");
    static const wchar_t *const staged[] = {L"C:\\users\\Public\\Report.pdf", L"C:\\users\\Public\\Photos",
                                            L"C:\\users\\Public\\Image-screenshot.png"};
    for (const wchar_t *p : staged) wcscpy(app->composer_paths[app->composer_path_count++], p);
    HANDLE driver = CreateThread(NULL, 0, drive, NULL, 0, NULL);
    int code = ui_run_main_window(app, SW_SHOW);
    WaitForSingleObject(driver, 60000);
    printf("window ended with %d, %d failures\n", code, failures);
    if (code == 2) return 2;
    return code == 0 && failures == 0 ? 0 : 1;
}

// Inline playback of a received video through a DirectShow filter graph whose video window is
// a child of the conversation list, laid over the playing row. One video at a time.
#include <windows.h>
#include <dshow.h>
#include <string.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "store/history.h"
#include "ui/conversation.h"
#include "ui/main_window.h"
#include "ui/window_deps.h"

// Plays the selected received video inside its own row of the conversation list. Playing stops the
// previous video, builds a filter graph, attaches its window to the list, enlarges the row and
// runs the graph; a failure releases the graph and remembers the record's id. The file's static
// state describes the one current video, and a non-null graph is what marks it as present. A list
// rebuild must be bracketed by the rebuilding and rebuilt calls, because the row index is valid
// only for the list contents it was taken from.
static IGraphBuilder *g_graph;
static IMediaControl *g_control;
static IVideoWindow *g_window;
static uint8_t g_playing_id[16];
static int g_row = -1;
static uint8_t g_failed_id[16];
static int g_failed_set;

// Copes with a partly built graph, since each pointer is tested. The playing id and row are not
// touched; ui_video_stop resets those.
static void release_all(void)
{
    if (g_window != NULL) {
        g_window->put_Visible(OAFALSE);
        // The owner is removed before the release, as DirectShow requires; otherwise the video
        // window could go on sending messages to the list.
        g_window->put_Owner((OAHWND)NULL);
        g_window->Release();
        g_window = NULL;
    }
    if (g_control != NULL) g_control->Release();
    if (g_graph != NULL) g_graph->Release();
    g_control = NULL;
    g_graph = NULL;
}

// Caps the height at the list's row limit: a scaled height of 350 becomes 255.
static int row_height(const AppState *app, int value)
{
    int h = ui_scale(app, value);
    return h > UI_ROW_HEIGHT_MAX ? UI_ROW_HEIGHT_MAX : h;
}

int ui_video_is_playing(const HistoryRecord *record)
{
    return g_graph != NULL && record != NULL && memcmp(record->id, g_playing_id, 16) == 0;
}

// Only the latest failure is remembered, so a second failing video takes the mark from the first.
int ui_video_failed(const HistoryRecord *record)
{
    return g_failed_set && record != NULL && memcmp(record->id, g_failed_id, 16) == 0;
}

int ui_video_playing_height(const AppState *app) { return row_height(app, 280); }

// Pass restore_height as 0 when the list has been refilled, since the old index may then name
// another record's row. Calling it with nothing playing is harmless to the graph pointers, which
// are tested for null.
void ui_video_stop(AppState *app, int restore_height)
{
    if (g_control != NULL) g_control->Stop();
    release_all();
    memset(g_playing_id, 0, 16);
    // The index is saved before the reset because the height message below still needs it.
    int old_row = g_row;
    g_row = -1;
    HWND list = app->history_list;
    if (restore_height && list != NULL && old_row >= 0)
        SendMessageW(list, LB_SETITEMHEIGHT, (WPARAM)old_row, (LPARAM)ui_scale(app, 100));
    if (list != NULL) InvalidateRect(list, NULL, TRUE);
}

void ui_video_position(AppState *app)
{
    HWND list = app->history_list;
    if (g_window == NULL || g_row < 0 || list == NULL) return;
    RECT row, client, both;
    if (SendMessageW(list, LB_GETITEMRECT, (WPARAM)g_row, (LPARAM)&row) == LB_ERR) return;
    GetClientRect(list, &client);
    // A row scrolled fully out of view hides the video; the graph keeps running and a later call
    // shows it again.
    if (!IntersectRect(&both, &row, &client)) {
        g_window->put_Visible(OAFALSE);
        return;
    }
    // The item rectangle is in list client coordinates, which a child of the list uses too. With a
    // scale of 1, a row 400 wide and 280 high gives a video 372 by 212, placed 14 right and 35
    // down from the row's corner.
    const long x = row.left + ui_scale(app, 14), y = row.top + ui_scale(app, 35);
    const long w = row.right - row.left - ui_scale(app, 28), h = row.bottom - row.top - ui_scale(app, 68);
    if (w >= 1 && h >= 1) {
        g_window->SetWindowPosition(x, y, w, h);
        g_window->put_Visible(OATRUE);
    }
}

// A graph step whose result is not plain S_OK is logged under the step's own event name, so a
// failed or partial render (a codec or splitter missing: VFW_S_PARTIAL_RENDER and the like) says
// which step and why; the failure itself is logged as the unsupported media it is.
static HRESULT step(const AppState *app, const char *event, HRESULT hr)
{
    if (hr != S_OK) diag_log_event(app, event, (unsigned long)hr);
    return hr;
}

// Returns 0 so that ui_video_play can pass it straight on. The repaint lets the row be drawn with
// its failed state.
static int failed(AppState *app, const uint8_t id[16], HRESULT hr)
{
    release_all();
    memcpy(g_failed_id, id, 16);
    g_failed_set = 1;
    diag_log_event(app, "unsupported-platform-media", (unsigned long)hr);
    if (app->history_list != NULL) InvalidateRect(app->history_list, NULL, TRUE);
    return 0;
}

int ui_video_play(AppState *app)
{
    HWND list = app->history_list;
    if (list == NULL) return 0;
    int row = (int)SendMessageW(list, LB_GETCURSEL, 0, 0);
    static HistoryRecord record;
    if (row < 0 || ui_get_selected_history_item(app, &record) < 0) return 0;
    record.local_path[APP_ATTACHMENT_PATH_UNITS - 1] = 0;
    if (record.kind != HISTORY_KIND_TRANSFER || record.transfer_status != TRANSFER_STATUS_COMPLETED ||
        record.local_path[0] == 0 || !ui_is_video_path(record.local_path))
        return 0;
    // The id is kept apart because the record is wiped before the id is last used.
    uint8_t id[16];
    memcpy(id, record.id, 16);
    // The old graph must go before the global pointers are overwritten below, or its references
    // would be lost.
    ui_video_stop(app, 1);

    HRESULT hr = step(app, "video-graph-create",
                      CoCreateInstance(CLSID_FilterGraph, NULL, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, (void **)&g_graph));
    // A failed step skips the remaining ones and its code reaches the check below. Success codes
    // other than S_OK go on, so a partly rendered file can still play.
    if (SUCCEEDED(hr)) hr = step(app, "video-graph-control", g_graph->QueryInterface(IID_IMediaControl, (void **)&g_control));
    if (SUCCEEDED(hr)) hr = step(app, "video-graph-window", g_graph->QueryInterface(IID_IVideoWindow, (void **)&g_window));
    // The graph's video window calls reach the renderer, which RenderFile adds: before it they
    // fail with E_NOINTERFACE. Auto-show goes off before Run shows the window at the top level.
    if (SUCCEEDED(hr)) hr = step(app, "video-graph-render-file", g_graph->RenderFile(record.local_path, NULL));
    if (SUCCEEDED(hr)) hr = step(app, "video-graph-autoshow", g_window->put_AutoShow(OAFALSE));
    if (SUCCEEDED(hr)) hr = step(app, "video-graph-owner", g_window->put_Owner((OAHWND)list));
    // Mouse and keyboard messages of the video window go to the list, which keeps handling input
    // over the picture.
    if (SUCCEEDED(hr)) hr = step(app, "video-graph-message-drain", g_window->put_MessageDrain((OAHWND)list));
    if (SUCCEEDED(hr))
        hr = step(app, "video-graph-window-style", g_window->put_WindowStyle(WS_CHILD | WS_CLIPSIBLINGS | WS_CLIPCHILDREN));
    SecureZeroMemory(&record, sizeof(record));
    if (FAILED(hr)) return failed(app, id, hr);

    memcpy(g_playing_id, id, 16);
    g_row = row;
    // A successful build clears the failed mark of this same record; another record's mark stays.
    if (g_failed_set && memcmp(g_failed_id, id, 16) == 0) g_failed_set = 0;
    // The height is set before positioning, which reads the row's rectangle back from the list.
    SendMessageW(list, LB_SETITEMHEIGHT, (WPARAM)row, (LPARAM)ui_video_playing_height(app));
    ui_video_position(app);
    hr = step(app, "video-graph-run", g_control->Run());
    if (FAILED(hr)) {
        // The row is already enlarged here, so a full stop is needed to shrink it; failed alone
        // only releases the graph.
        ui_video_stop(app, 1);
        return failed(app, id, hr);
    }
    InvalidateRect(list, NULL, TRUE);
    return 1;
}

void ui_video_rebuilding(AppState *app)
{
    // Playback continues while hidden; ui_video_rebuilt places the window again.
    if (g_window != NULL) g_window->put_Visible(OAFALSE);
}

void ui_video_rebuilt(AppState *app, const ConversationModel *rows)
{
    if (g_graph == NULL) return;
    int found = -1;
    if (app->lock_ready) EnterCriticalSection(&app->lock);
    // The row is found by record id because its index may have changed; the model's index is used
    // as the list index, so both must have the same order.
    for (uint32_t i = 0; i < rows->count && found < 0; ++i)
        if (memcmp(rows->rows[i].id, g_playing_id, 16) == 0) found = (int)i;
    if (app->lock_ready) LeaveCriticalSection(&app->lock);
    if (found < 0) {
        // The list is new and the old index means nothing in it, so no height is restored.
        ui_video_stop(app, 0);
        return;
    }
    g_row = found;
    if (app->history_list != NULL)
        SendMessageW(app->history_list, LB_SETITEMHEIGHT, (WPARAM)found, (LPARAM)ui_video_playing_height(app));
    ui_video_position(app);
}

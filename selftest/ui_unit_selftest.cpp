// Step 5 of "--self-test": the interface's logic without windows: text layout metrics, DPI
// scaling, the language tables, removing staged attachments, media file types, clearing the
// unread count and pruning the cached history.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/ui_text.h"
#include "selftest/selftest.h"
#include "ui/conversation.h"
#include "ui/main_window.h"
#include "ui/text_layout.h"
#include "ui/window_deps.h"

// Checks interface logic without opening a window: wrapping and hit testing on a memory device
// context, DPI scaling, the text tables, staged attachments, file kinds, and the unread and
// history clean-up. selftest_ui_unit runs the other checks and lends its one zeroed AppState to
// the unread check, so each step sets the fields it relies on. Failures go to stderr, mostly
// through fail, whose 0 lands in the caller's ok flag. Nothing sets that flag back to 1, so later
// checks still run and one run can report several failures.
static int fail(const char *what)
{
    fprintf(stderr, "UI unit check failed: %s\n", what);
    return 0;
}

// Wraps two samples whose breaks can be worked out by hand. It needs no AppState, so it can also
// be called on its own.
int selftest_ui_textlayout_metrics(void)
{
    // "Copy", CR LF, "中文 😀 " and a link: 35 units
    static const wchar_t first[] = L"Copy\r\n\x4e2d\x6587 \xd83d\xde00 https://qv.example/path";
    // The emoji takes units 0 and 1, CR LF units 2 and 3, and "x" is unit 4.
    static const wchar_t second[] = L"\xd83d\xde00\r\nx";
    HDC dc = CreateCompatibleDC(NULL);
    if (dc == NULL) return fail("no memory device context");
    // The stock font belongs to the system and is not deleted here; the previous object is kept so
    // it can go back before the context is deleted.
    HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    int ok = 1;
    static TextLayout layout;
    // 4 for "Copy", 2 for CR LF, 2 + 1 for the Chinese text and its space, 2 + 1 for the surrogate
    // pair and its space, 23 for the link.
    if (wcslen(first) != 35) ok = fail("the first layout sample is not 35 units");
    if (!ui_textlayout_wrap(dc, first, 120, &layout) || layout.line_count < 3) {
        ok = fail("the first sample did not wrap into 3 lines or more at 120 pixels");
    } else {
        if (layout.lines[0].start != 0 || layout.lines[0].length != 4) ok = fail("line 0 is not \"Copy\"");
        // "Copy" fills units 0 to 3 and CR LF units 4 and 5, so the next line begins at 6.
        if (layout.lines[1].start != 6) ok = fail("line 1 does not start after the CR LF");
        int inside = 0;
        // x = 200 is beyond the 120-pixel wrap width; the caret must stop at 4, before the CR LF,
        // and not jump to 6.
        if (ui_textlayout_hit_test(dc, first, &layout, 200, 0, &inside) != 4)
            ok = fail("a hit right of line 0 is not at the end of \"Copy\"");
        for (uint32_t i = 0; i < layout.line_count; ++i) {
            uint32_t start = layout.lines[i].start, end = start + layout.lines[i].length;
            // A boundary that snapping leaves where it is counts as a legal caret stop. Starts and
            // ends are tested with opposite values of the last argument.
            if (text_snap_caret((const ui_utf16 *)first, layout.text_length, start, 0) != start ||
                text_snap_caret((const ui_utf16 *)first, layout.text_length, end, 1) != end)
                ok = fail("a line starts or ends inside a surrogate pair or a CR LF");
        }
    }
    if (!ui_textlayout_wrap(dc, second, 1, &layout) || layout.line_count < 2 || layout.lines[0].length != 2 ||
        layout.lines[1].start != 4)
        ok = fail("a 1-pixel wrap split the emoji or lost the line after the CR LF");
    SelectObject(dc, old);
    DeleteDC(dc);
    SecureZeroMemory(&layout, sizeof(layout));
    return ok;
}

static int check_media_types(void)
{
    static const wchar_t *const media[] = {L".png", L".jpg", L".jpeg", L".gif", L".bmp", L".webp", L".mp4", L".m4v",
                                           L".mov", L".avi", L".wmv", L".mkv", L".webm", L".mpg", L".mpeg"};
    int ok = 1;
    const wchar_t *picture = L"C:\\\x63a5\x6536\\PICTURE.PNG";
    const wchar_t *dot = wcsrchr(picture, L'.');
    int listed = 0;
    // The comparison ignores case, so ".PNG" matches ".png".
    for (size_t i = 0; i < sizeof(media) / sizeof(media[0]); ++i)
        if (dot != NULL && lstrcmpiW(dot, media[i]) == 0) listed = 1;
    // the list above is this check's own; the program's table must agree with it
    if (!listed || !ui_is_media_path(picture)) ok = fail("\".PNG\" is not a media extension");
    if (!ui_is_media_path(L"C:\\\x63a5\x6536\\movie.mp4")) ok = fail("movie.mp4 is not media");
    if (ui_is_media_path(L"C:\\\x63a5\x6536\\document.txt")) ok = fail("document.txt counts as media");
    if (!ui_is_image_path(L"C:\\\x63a5\x6536\\photo.JPEG")) ok = fail("photo.JPEG is not an image");
    // The list above has .webp as media, so the image test has to be narrower than the media test.
    if (ui_is_image_path(L"C:\\\x63a5\x6536\\photo.webp")) ok = fail("photo.webp counts as an image");
    if (!ui_is_video_path(L"C:\\\x63a5\x6536\\MOVIE.AVI")) ok = fail("MOVIE.AVI is not a video");
    if (ui_is_video_path(L"C:\\\x63a5\x6536\\photo.png")) ok = fail("photo.png counts as a video");
    return ok;
}

static int check_unread_and_pruning(AppState *app)
{
    InitializeCriticalSection(&app->lock);
    // The flag is raised after the critical section exists and lowered before it is deleted, so it
    // never vouches for a lock that is not there.
    app->lock_ready = 1;
    app->selected_peer = 0;
    app->peers[0].in_use = 1;
    app->peers[0].unread_count = 3;
    memset(app->peers[0].device_id, 0x01, 16);
    // Only the first record has both the selected device's id and kind 1; the second differs in
    // kind, the third in peer.
    static const struct { uint8_t peer; uint32_t kind; } records[] = {{0x01, 1}, {0x01, 2}, {0x02, 1}};
    for (uint32_t i = 0; i < 3; ++i) {
        memset(history_at(app, i)->peer, records[i].peer, 16);
        history_at(app, i)->id[0] = (uint8_t)(i + 1);
        history_at(app, i)->kind = records[i].kind;
    }
    app->history_count = 3;
    int ok = 1;
    // the window's own clearing, which must report that it cleared something, and then nothing
    int cleared = ui_clear_selected_unread(app);
    // The order matters: the second call must return 0 because the first has already cleared the
    // count of 3.
    if (!cleared || app->peers[0].unread_count != 0 || ui_clear_selected_unread(app))
        ok = fail("the selected device's unread count was not cleared");
    int dropped = ui_prune_history_cache(app);
    // With the first of three records gone, the survivors must close up in their old order: kind 2
    // at index 0, peer 0x02 at index 1.
    if (dropped != 1 || app->history_count != 2 || history_at(app, 0)->kind != 2 || history_at(app, 1)->peer[0] != 0x02)
        ok = fail("pruning the selected device did not drop exactly its one message");
    app->lock_ready = 0;
    DeleteCriticalSection(&app->lock);
    return ok;
}

int selftest_ui_unit(void)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) return fail("no memory for the private application record");
    int ok = selftest_ui_textlayout_metrics();

    // the window's scaling, not MulDiv itself
    static const int dpis[] = {96, 120, 144}, want[] = {100, 125, 150};
    for (int i = 0; i < 3; ++i) {
        // 96 DPI is the unscaled base: 100 * 120 / 96 = 125 and 100 * 144 / 96 = 150.
        app->ui_dpi = (uint32_t)dpis[i];
        if (ui_scale(app, 100) != want[i]) ok = fail("DPI scaling of 100");
    }
    app->ui_dpi = 0;

    for (uint32_t language = 0; language < UI_LANGUAGE_COUNT; ++language)
        for (uint32_t id = 0; id < UI_TEXT_COUNT; ++id) {
            // The texts are split over two tables; an id from UI_TEXT_FIRST_BLOCK upward is
            // counted from 0 again in the second.
            const wchar_t *text = id < UI_TEXT_FIRST_BLOCK ? ui_text_block_first[language][id]
                                                           : ui_text_block_second[language][id - UI_TEXT_FIRST_BLOCK];
            if (text == NULL || text[0] == 0) {
                fprintf(stderr, "UI unit check failed: language %u has no text %u\n", (unsigned)language,
                        (unsigned)id);
                ok = 0;
            }
        }

    wcscpy(app->composer_paths[0], L"C:\\\x8d44\x6599\\one.txt");
    wcscpy(app->composer_paths[1], L"C:\\\x8d44\x6599\\two.txt");
    app->composer_path_count = 2;
    // The remaining path must move down into slot 0, not merely have the count reduced.
    if (!ui_remove_attachment(app, 0) || app->composer_path_count != 1 ||
        wcscmp(app->composer_paths[0], L"C:\\\x8d44\x6599\\two.txt") != 0)
        ok = fail("removing staged attachment 0 of 2");
    // One attachment is left, so index 1 is the first one past the end.
    if (ui_remove_attachment(app, 1)) ok = fail("removing a staged attachment past the end succeeded");

    if (!check_media_types()) ok = 0;
    if (!check_unread_and_pruning(app)) ok = 0;

    SecureZeroMemory(app, sizeof(AppState));
    free(app);
    if (!ok) fprintf(stderr, "UI unit checks failed\n");
    return ok;
}

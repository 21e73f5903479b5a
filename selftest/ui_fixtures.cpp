// The UI test fixtures: the adapter and preview states laid into the global record, the preview
// bitmaps, and the private history database of the history UI batteries. Each runs the real
// main window over its state and returns the window's exit code.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "selftest/selftest.h"
#include "selftest/ui_samples.h"
#include "store/history.h"
#include "store/outbox.h"
#include "transfer/incoming_transfer.h"
#include "ui/main_window.h"

// Builds the data that the UI batteries run on, then runs the real main window over it. The
// preview and adapter fixtures lay peers and records straight into the global record, while the
// history fixture writes through a private database and fills the cache by loading a page. Both
// routes create the lock before the window runs and delete it afterwards, and they remove their
// temporary files last. The bitmap writer takes its pixels from the function that checks can also
// call, so file and expectation share one formula.
enum {
    PREVIEW_WIDTH = 480,
    PREVIEW_HEIGHT = 240,
    // 480 * 3 is 1440, already a multiple of 4, so the rows need no padding bytes; a width not
    // divisible by 4 would need them, because BMP rows are 32-bit aligned.
    PREVIEW_ROW_BYTES = PREVIEW_WIDTH * 3,
    PREVIEW_PIXEL_BYTES = PREVIEW_ROW_BYTES * PREVIEW_HEIGHT,
};

// Writes byte by byte in little-endian order, which also suits the unaligned header offsets: the
// file size 345654 is stored as 36 46 05 00 in hex.
static void put32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// The row counts from the bottom of the picture, because the file is written with a positive
// height. Both box edges are inclusive, giving 169 columns by 129 rows. Outside the box, x 240 and
// row 100 give blue 95, green 130 and red 150. Within the bitmap's size no channel leaves 0 to
// 255, so the remainders never wrap.
void selftest_preview_pixel(int row, int x, uint8_t out[3])
{
    int inside = x >= SELFTEST_PREVIEW_BOX_LEFT && x <= SELFTEST_PREVIEW_BOX_RIGHT && row >= SELFTEST_PREVIEW_BOX_ROW_FIRST &&
                 row <= SELFTEST_PREVIEW_BOX_ROW_LAST;
    if (inside) {
        out[0] = 238;
        out[1] = 246;
        out[2] = 255;
        return;
    }
    out[0] = (uint8_t)((45 + (100 * x) / PREVIEW_WIDTH) % 256);
    out[1] = (uint8_t)((80 + row / 2) % 256);
    out[2] = (uint8_t)((190 - (80 * x) / PREVIEW_WIDTH) % 256);
}

// The path buffer must hold 1024 units. It is emptied first and again on each later failure, so a
// non-empty path tells the caller that a file exists and has to be deleted.
int selftest_write_preview_bitmap(wchar_t *path, int variant)
{
    if (path == NULL) return 0;
    path[0] = 0;
    wchar_t temp[261];
    DWORD n = GetTempPathW(261, temp);
    wchar_t unique[32];
    // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small, so
    // both ends are tested before temp is used.
    if (n == 0 || n > 260 || !selftest_fixture_unique(unique, 32)) return 0;
    _snwprintf(path, 1023, L"%lsQuorvesti-ui-preview-%ls-%d.bmp", temp, unique, variant);
    // _snwprintf leaves the text unterminated when it fills the limit.
    path[1023] = 0;
    uint8_t *pixels = (uint8_t *)malloc(PREVIEW_PIXEL_BYTES);
    if (pixels == NULL) {
        path[0] = 0;
        return 0;
    }
    for (int r = 0; r < PREVIEW_HEIGHT; ++r) {
        for (int x = 0; x < PREVIEW_WIDTH; ++x) {
            uint8_t *p = pixels + r * PREVIEW_ROW_BYTES + x * 3;
            selftest_preview_pixel(r, x, p);
            // Variant 1 is the colour negative, so the two pictures can be told apart: the light
            // box 238, 246, 255 becomes 17, 9, 0.
            if (variant == 1) {
                p[0] = (uint8_t)(255 - p[0]);
                p[1] = (uint8_t)(255 - p[1]);
                p[2] = (uint8_t)(255 - p[2]);
            }
        }
    }
    // A 14-byte file header followed by a 40-byte info header. Fields not set below stay zero,
    // which for the compression field means plain uncompressed pixels.
    uint8_t header[54];
    memset(header, 0, sizeof(header));
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, 54 + PREVIEW_PIXEL_BYTES);
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, PREVIEW_WIDTH);
    put32(header + 22, PREVIEW_HEIGHT);
    header[26] = 1;
    header[28] = 24;
    put32(header + 34, PREVIEW_PIXEL_BYTES);
    int ok = 0;
    FILE *file = _wfopen(path, L"wb");
    if (file != NULL) {
        ok = fwrite(header, 1, 14, file) == 14 && fwrite(header + 14, 1, 40, file) == 40 &&
             fwrite(pixels, 1, PREVIEW_PIXEL_BYTES, file) == PREVIEW_PIXEL_BYTES;
        // Buffered data may first reach the disk in fclose, so its failure counts as a failed
        // write and the partial file is removed.
        if (fclose(file) != 0) ok = 0;
        if (!ok) DeleteFileW(path);
    }
    free(pixels);
    if (!ok) path[0] = 0;
    return ok;
}

// Sets these fields and no others, so the slot must be zeroed beforehand. Names longer than 127
// units and platforms longer than 32 characters are cut.
static void set_peer(PeerRecord *peer, uint8_t id_byte, const wchar_t *name, const char *platform, int online,
                     uint32_t unread)
{
    peer->in_use = 1;
    memset(peer->device_id, id_byte, 16);
    lstrcpynW(peer->display_name, name, 128);
    lstrcpynA(peer->platform, platform, 33);
    peer->online = (uint32_t)online;
    peer->unread_count = unread;
}

// Takes the next cache slot without the lock, which works because the fixtures are laid before the
// window runs. The caller must leave room in the cache and give each record of a peer its own
// id_byte. The returned record lets the caller set state beyond the common fields.
static HistoryRecord *add_record(AppState *app, const PeerRecord *peer, uint8_t id_byte, uint32_t kind, int outgoing,
                                 const wchar_t *text)
{
    HistoryRecord *r = history_at(app, app->history_count++);
    memset(r, 0, sizeof(*r));
    memcpy(r->peer, peer->device_id, 16);
    r->id[0] = id_byte;
    r->id[15] = 0x5A;
    r->kind = kind;
    r->outgoing = (uint32_t)outgoing;
    lstrcpynW(r->text, text, APP_CHAT_TEXT_UNITS);
    return r;
}

static void lay_adapter_fixture(AppState *app)
{
    set_peer(&app->peers[0], 0x41, L"UI test peer", "windows", 1, 3);
    add_record(app, &app->peers[0], 1, HISTORY_KIND_TEXT, 0, L"Unread message");
    add_record(app, &app->peers[0], 2, HISTORY_KIND_NOTE, 0, L"First contact / TOFU security event");
}

// Records 2 and 3 only when their bitmaps were written; record 3 takes no path from the second.
static void lay_preview_fixture(AppState *app, uint32_t language, wchar_t bitmaps[2][1024])
{
    set_peer(&app->peers[0], 0x41, L"MacBook", "macos", 1, 0);
    set_peer(&app->peers[1], 0x42, L"Windows PC", "windows", 0, 3);
    add_record(app, &app->peers[0], 1, HISTORY_KIND_TEXT, 0, selftest_preview_sample(language, 0));
    HistoryRecord *out = add_record(app, &app->peers[0], 2, HISTORY_KIND_TEXT, 1, selftest_preview_sample(language, 1));
    out->text_state = TEXT_STATE_DELIVERED;
    if (!selftest_write_preview_bitmap(bitmaps[0], 0)) return;
    HistoryRecord *file = add_record(app, &app->peers[0], 0x53, HISTORY_KIND_TRANSFER, 0,
                                     selftest_preview_sample(language, 2));
    // Replaces the id that add_record made with sixteen equal bytes.
    memset(file->id, 0x53, 16);
    file->transfer_status = TRANSFER_STATUS_COMPLETED;
    lstrcpynW(file->local_path, bitmaps[0], APP_ATTACHMENT_PATH_UNITS);
    if (!selftest_write_preview_bitmap(bitmaps[1], 1)) return;
    HistoryRecord *copy = history_at(app, app->history_count++);
    *copy = *file;
    // The copied record keeps the peer, id and completed status, so one transfer appears in both
    // directions and the outgoing flag tells the two apart.
    copy->outgoing = 1;
    copy->local_path[0] = 0;
    lstrcpynW(copy->text, selftest_preview_sample(language, 3), APP_CHAT_TEXT_UNITS);
}

// The lock has to exist before the window starts, and the records are in place by then too. The
// adapter test ignores the language argument, uses language 1 and starts with no peer selected.
int selftest_ui_preview(HINSTANCE instance, int preview, int dark, uint32_t dpi, uint32_t language)
{
    AppState *app = &g_app;  // zero-filled by the entry but for its instance word
    app->instance = instance;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->settings.language = preview ? language : 1;
    app->start_mode = preview ? UI_START_PREVIEW : UI_START_ADAPTER_TEST;
    app->ui_dpi = dpi;
    app->selected_peer = preview ? 0 : -1;
    app->settings.dark_theme = (uint32_t)(dark != 0);
    static wchar_t bitmaps[2][1024];
    // An empty path marks a bitmap that was not made. The adapter fixture makes none and the
    // preview fixture may stop after a failure, so the clean-up below relies on this.
    bitmaps[0][0] = bitmaps[1][0] = 0;
    if (preview) lay_preview_fixture(app, language, bitmaps);
    else lay_adapter_fixture(app);
    lstrcpyW(app->composer_paths[0], L"C:\\test\\one.txt");
    lstrcpyW(app->composer_paths[1], L"C:\\test\\two.txt");
    // The count decides what is staged: the adapter test has two files, the preview none, although
    // the paths are filled in for both.
    app->composer_path_count = preview ? 0 : 2;

    // a preview ends with the quit code: its paint check only reports what it saw
    int code = ui_run_main_window(app, preview ? SW_SHOW : SW_HIDE);

    // Deleted after the window has ended, since a record names the first bitmap as its local file
    // while the window runs.
    for (int i = 0; i < 2; ++i)
        if (bitmaps[i][0] != 0) DeleteFileW(bitmaps[i]);
    app->lock_ready = 0;
    DeleteCriticalSection(&app->lock);
    return code;
}

static uint32_t g_long_text_bytes = SELFTEST_LONG_TEXT_BYTES;

uint32_t selftest_long_text_bytes(void) { return g_long_text_bytes; }

// A value out of range is ignored and the earlier length stays. The lower bound keeps the text
// longer than the 18-byte head that queue_long_text copies to its start.
void selftest_set_long_text_bytes(uint32_t bytes)
{
    if (bytes >= 64 && bytes <= SELFTEST_LONG_TEXT_BYTES) g_long_text_bytes = bytes;
}

// The 1 MiB outgoing text of the long-text battery, queued in the outbox.
static int queue_long_text(AppState *app)
{
    static HistoryRecord record;
    memset(&record, 0, sizeof(record));
    memcpy(record.peer, app->peers[0].device_id, 16);
    record.id[0] = 3;
    record.kind = HISTORY_KIND_TEXT;
    record.outgoing = 1;
    record.text_state = TEXT_STATE_QUEUED;
    // The record carries this short preview, while the full text goes to the outbox as a separate
    // argument.
    lstrcpyW(record.text, L"line one\nline two\nLong message preview");
    const uint32_t bytes = selftest_long_text_bytes();
    char *text = (char *)malloc(bytes + 1);
    if (text == NULL) return 0;
    static const char head[] = "line one\nline two\n";
    // Fill first, then lay the head over it: at full length that is 18 bytes of two lines and
    // 1048558 letters. All of it is ASCII, so the byte count equals the UTF-16 length that the
    // reader battery expects.
    memset(text, 'x', bytes);
    memcpy(text, head, sizeof(head) - 1);
    text[bytes] = 0;
    uint8_t key[32] = {1};
    uint8_t frame[16] = {2};
    int ok = outbox_enqueue_text_simple(app, &record, text, key, frame);
    free(text);
    return ok;
}

// Stores 2751 messages in one transaction, so either all of them are kept or none.
static int fill_history(AppState *app)
{
    if (!store_begin(app->store)) return 0;
    static HistoryRecord record;
    for (int i = 0; i <= 2750; ++i) {
        memset(&record, 0, sizeof(record));
        memcpy(record.peer, app->peers[0].device_id, 16);
        // The low two bytes hold the index, so ids stay distinct beyond 256 records: 2750 gives BE
        // 0A in hex. The third byte keeps the id of record 0 from being all zeros.
        record.id[0] = (uint8_t)(i & 0xFF);
        record.id[1] = (uint8_t)((i >> 8) & 0xFF);
        record.id[2] = 1;
        record.kind = HISTORY_KIND_TEXT;
        // All records share one time, so the time cannot tell their order.
        record.time_ms = 42;
        record.outgoing = (uint32_t)(i % 2);
        record.text_state = TEXT_STATE_DELIVERED;
        _snwprintf(record.text, APP_CHAT_TEXT_UNITS - 1, L"Retained %d \x4e2d\x6587 \xd83d\xde00", i);
        int64_t seq = 0;
        if (history_store_insert(app, &record, 0, &seq, NULL) != STORE_DONE) return 0;  // rolled back at close
    }
    return store_commit(app->store);
}

// The first id byte, 1 or 2, is what the history battery uses to tell the selected peer's records
// from the other's.
static void lay_history_peers(AppState *app)
{
    PeerRecord *own = &app->peers[0];
    own->in_use = 1;
    memset(own->device_id, 0, 16);
    own->device_id[0] = 1;
    lstrcpyW(own->display_name, L"History UI fixture");
    PeerRecord *other = &app->peers[1];
    other->in_use = 1;
    memset(other->device_id, 0, 16);
    other->device_id[0] = 2;
    lstrcpyW(other->display_name, L"Other active peer");
}

// Returns the window's exit code, or 18 when the fixture could not be set up and the window never
// ran. The whole global record is cleared first, so this must not follow code whose state is still
// needed.
int selftest_history_ui(HINSTANCE instance, int long_text)
{
    AppState *app = &g_app;
    memset(app, 0, sizeof(*app));
    app->instance = instance;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->ui_dpi = 96;
    app->selected_peer = 0;
    app->start_mode = long_text ? UI_START_LONG_TEXT_TEST : UI_START_HISTORY_TEST;
    lay_history_peers(app);
    static wchar_t temp[32768];
    wchar_t unique[32];
    DWORD n = GetTempPathW(32768, temp);
    int ok = n > 0 && n <= 32668 && selftest_fixture_unique(unique, 32);
    if (ok) {
        _snwprintf(app->data_folder, APP_PATH_CAPACITY - 1, L"%lsQuorvesti-History-UI-Own-%ls", temp, unique);
        // CreateDirectoryW fails on an existing folder, so the run never takes over one it did not
        // make, and the tree deleted at the end is its own.
        ok = CreateDirectoryW(app->data_folder, NULL) && history_open_store(app);
    }
    if (!ok) fprintf(stderr, "history UI fixture: the private folder or its database could not be made\n");
    if (ok) {
        lay_history_peers(app);  // the fresh store has no directory of its own to load
        ok = long_text ? queue_long_text(app) : fill_history(app);
        ok = ok && history_load_page(app, 0, 0);
        if (!ok) fprintf(stderr, "history UI fixture: the records could not be stored and loaded\n");
    }
    int code = ok ? ui_run_main_window(app, SW_HIDE) : 18;
    // Closing comes before the folder is deleted, so the database is no longer open then. It also
    // covers a store that opened before a later step failed.
    if (app->store != NULL) {
        store_close(app->store);
        app->store = NULL;
    }
    app->lock_ready = 0;
    DeleteCriticalSection(&app->lock);
    if (code == 0) path_delete_tree(app->data_folder);
    else if (app->data_folder[0] != 0) fprintf(stderr, "history UI fixture kept for inspection: %ls\n", app->data_folder);
    return code;
}

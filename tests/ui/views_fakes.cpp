// Fakes of the main window, link detection, the sessions, chat and trust for the views' tests.
#include <windows.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/trust_decision.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"
#include "tests/ui/views_fakes.h"
#include "ui/layout.h"
#include "ui/main_window.h"
#include "ui/paint.h"
#include "ui/scrollbars.h"
#include "ui/theme.h"
#include "ui/text_layout.h"

// Calls that would act on the program append their arguments to one global record and answer with
// a value the test chose beforehand, while the layout, link and text helpers compute small fixed
// answers that can be worked out by hand. A test resets the record, sets the answers it wants,
// drives a view and then reads the lists. Transfer calls also start a short thread that tries
// g_app.lock, so that lock must be initialised before a view makes one.
FakeCalls g_fake;

// Puts the preset answers back to their defaults too (chat and trust 1, batch send 2, pinned 0),
// so a test sets its own answers after the reset, not before.
void fake_reset() { g_fake = FakeCalls(); }

// A ui_dpi of 0 counts as 96. MulDiv rounds to the nearest whole pixel: 15 at 120 dpi is 18.75 and
// gives 19.
int ui_scale(const AppState *app, int value) { return MulDiv(value, app->ui_dpi ? (int)app->ui_dpi : 96, 96); }
void ui_layout(AppState *, int, int) { ++g_fake.layout_calls; }
void ui_apply_theme(AppState *) {}
AppState *ui_window_app(void) { return &g_app; }
COLORREF ui_color_text(const AppState *app) { return app->settings.dark_theme ? RGB(235, 237, 241) : RGB(25, 31, 40); }
COLORREF ui_color_panel(const AppState *app) { return app->settings.dark_theme ? RGB(39, 42, 48) : RGB(255, 255, 255); }
COLORREF ui_color_subtext(const AppState *app) { return app->settings.dark_theme ? RGB(165, 171, 181) : RGB(91, 101, 116); }

// For an item 400 wide at 96 dpi, an incoming record's text runs from 26 (12 + 14) to 289 (400 -
// 97 - 14), an outgoing one's from 114 (100 + 14) to 374 (400 - 12 - 14).
RECT ui_message_text_rect(const AppState *app, RECT item, const HistoryRecord *record)
{
    int w = item.right - item.left;
    int left = record->outgoing ? item.left + w / 4 : item.left + ui_scale(app, 12);
    int right_margin = record->outgoing ? ui_scale(app, 12) : (w - ui_scale(app, 12)) / 4;
    RECT r = {left + ui_scale(app, 14), item.top + ui_scale(app, 15), item.right - right_margin - ui_scale(app, 14),
              item.bottom - ui_scale(app, 34)};
    return r;
}

LRESULT CALLBACK ui_scrollbar_paint_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    static WNDPROC native;
    if (native == NULL) {
        WNDCLASSW wc;
        if (GetClassInfoW(NULL, L"SCROLLBAR", &wc)) native = wc.lpfnWndProc;
    }
    return native != NULL ? CallWindowProcW(native, window, message, wparam, lparam)
                          : DefWindowProcW(window, message, wparam, lparam);
}

// Links: "http://" or "www." at the start or after a blank, up to the next blank.
int links_find_next(const wchar_t *text, uint32_t count, uint32_t from, LinkRange *out)
{
    for (uint32_t p = from; p < count; ++p) {
        if (p > 0 && text[p - 1] != L' ' && text[p - 1] != L'\n') continue;
        uint32_t www = 0;
        if (count - p > 7 && wcsncmp(text + p, L"http://", 7) == 0) www = 0;
        else if (count - p > 4 && wcsncmp(text + p, L"www.", 4) == 0) www = 1;
        else continue;
        uint32_t end = p;
        while (end < count && text[end] != L' ' && text[end] != L'\n') ++end;
        out->start = p;
        out->length = end - p;
        out->www_flag = www;
        return 1;
    }
    return 0;
}

uint32_t links_copy_url(const wchar_t *text, uint32_t count, const LinkRange *range, wchar_t *buffer, uint32_t capacity)
{
    LinkRange again;
    // Detects the link again at the same place, so a range kept from an earlier text gives 0 when
    // it no longer matches a link there.
    if (range->start > count || !links_find_next(text, count, range->start, &again) || again.start != range->start ||
        again.length != range->length)
        return 0;
    uint32_t prefix = range->www_flag ? 8 : 0;
    uint32_t needed = prefix + range->length + 1;
    if (buffer == NULL || capacity < needed) return needed;
    if (prefix) memcpy(buffer, L"https://", 8 * sizeof(wchar_t));
    memcpy(buffer + prefix, text + range->start, range->length * sizeof(wchar_t));
    buffer[needed - 1] = 0;
    return needed;
}

uint32_t text_snap_caret(const wchar_t *text, uint32_t count, uint32_t index, int forward)
{
    if (index > count) return count;
    if (index > 0 && index < count) {
        wchar_t a = text[index - 1], b = text[index];
        // A caret may not stand inside a surrogate pair or a CR LF: in "a", CR, LF, "b" index 2
        // becomes 3 forward and 1 backward.
        if ((a >= 0xD800 && a <= 0xDBFF && b >= 0xDC00 && b <= 0xDFFF) || (a == L'\r' && b == L'\n'))
            return forward ? index + 1 : index - 1;
    }
    return index;
}

// Layout: every unit 8 pixels wide, lines 16 high, broken at line breaks and at the width.
int ui_textlayout_wrap(HDC, const wchar_t *text, int max_width, TextLayout *out)
{
    if (out == NULL || text == NULL || max_width < 1) return 0;
    uint32_t length = (uint32_t)wcslen(text);
    if (length > TEXT_LAYOUT_MAX_UNITS) return 0;
    memset(out, 0, sizeof(*out));
    out->text_length = length;
    out->line_height = 16;
    // At least one unit per line, or a width under 8 would never advance. 100 pixels take 12
    // units.
    uint32_t per_line = (uint32_t)(max_width / 8) > 0 ? (uint32_t)(max_width / 8) : 1;
    uint32_t a = 0;
    // Runs at least once, so an empty text still has one line of length 0.
    do {
        uint32_t b = a;
        while (b < length && text[b] != L'\r' && text[b] != L'\n') ++b;
        uint32_t take = b - a > per_line ? per_line : b - a;
        out->lines[out->line_count].start = a;
        out->lines[out->line_count].length = take;
        out->lines[out->line_count].width = (int32_t)take * 8;
        ++out->line_count;
        a += take;
        // Steps over a break only once its line is used up; a line cut by the width goes on at a.
        // "ab", CR, LF, "cd" gives lines starting at 0 and 4. A break at the very end opens no
        // further line.
        if (a == b && b < length) a += (text[b] == L'\r' && b + 1 < length && text[b + 1] == L'\n') ? 2 : 1;
    } while (a < length && out->line_count < TEXT_LAYOUT_MAX_LINES);
    return 1;
}

uint32_t ui_textlayout_hit_test(HDC, const wchar_t *, const TextLayout *layout, int x, int y, int *inside)
{
    if (inside) *inside = 0;
    if (y < 0) return 0;
    uint32_t line = (uint32_t)(y / layout->line_height);
    if (line >= layout->line_count) return layout->text_length;
    const TextLayoutLine *l = &layout->lines[line];
    if (inside) *inside = x >= 0 && x < l->width;
    if (x <= 0) return l->start;
    // Rounds to the nearer edge between units: x 11 gives 1, x 12 gives 2. Past the line's end it
    // stops at the end.
    uint32_t at = (uint32_t)((x + 4) / 8);
    return l->start + (at > l->length ? l->length : at);
}

int ui_textlayout_width(HDC, const wchar_t *, int count) { return count * 8; }

void session_start_connector(AppState *, int peer_slot) { g_fake.connectors_started.push_back(peer_slot); }

int chat_send_text_simple(AppState *, int slot, const wchar_t *text)
{
    g_fake.chat_sent.push_back({slot, std::wstring(text)});
    return g_fake.chat_result;
}

int trust_peer_is_pinned(AppState *, int) { return g_fake.pinned; }
bool agent_is_running(AppState *) { return false; }

int trust_safety_code(AppState *, int slot, wchar_t *out, uint32_t capacity)
{
    g_fake.trust_calls.push_back({'s', slot});
    // Refused calls are recorded as well, and out is left untouched.
    if (!g_fake.trust_result || capacity < 60) return 0;
    wcscpy(out, L"12345 12345 12345 12345 12345 12345 12345 12345 12345 1234");
    return 1;
}

int trust_confirm_peer_key(AppState *, int slot)
{
    g_fake.trust_calls.push_back({'c', slot});
    return g_fake.trust_result;
}

int trust_accept_changed_key(AppState *, int slot)
{
    g_fake.trust_calls.push_back({'a', slot});
    return g_fake.trust_result;
}

// Whether the application lock is free for other threads: the calling thread may hold it without
// noticing, since it is re-entrant for its owner.
static DWORD WINAPI try_app_lock(LPVOID)
{
    if (!TryEnterCriticalSection(&g_app.lock)) return 0;
    LeaveCriticalSection(&g_app.lock);
    return 1;
}

static int record_transfer_call(char what, int slot, const uint8_t id[16], const wchar_t *folder)
{
    FakeCalls::TransferCall call;
    call.what = what;
    call.slot = slot;
    memcpy(call.id, id, 16);
    call.folder = folder != NULL ? folder : L"";
    DWORD free_lock = 0;
    // The caller waits here, so if it holds the lock the probe fails to take it. Without a thread
    // the answer stays 0, not free.
    HANDLE probe = CreateThread(NULL, 0, try_app_lock, NULL, 0, NULL);
    if (probe != NULL) {
        WaitForSingleObject(probe, 10000);
        GetExitCodeThread(probe, &free_lock);
        CloseHandle(probe);
    }
    // Compared with 1 because a probe still running after the wait reports STILL_ACTIVE (259),
    // which must not count as free.
    call.app_lock_free = free_lock == 1;
    g_fake.transfer_calls.push_back(call);
    return g_fake.transfer_result;
}

int transfer_accept_offer(AppState *, const uint8_t id[16], const wchar_t *folder)
{
    return record_transfer_call('a', -1, id, folder);
}
int transfer_reject_offer(AppState *, const uint8_t id[16]) { return record_transfer_call('r', -1, id, NULL); }
int transfer_cancel(AppState *, const uint8_t id[16]) { return record_transfer_call('c', -1, id, NULL); }
int outbox_cancel_or_retry(AppState *, int slot, const uint8_t id[16], int retry)
{
    return record_transfer_call(retry ? 'R' : 'o', slot, id, NULL);
}

int transfer_send_paths(AppState *, int slot, const wchar_t (*paths)[1024], uint32_t count)
{
    std::vector<std::wstring> given;
    for (uint32_t i = 0; i < count; ++i) given.push_back(paths[i]);
    g_fake.sent_paths.push_back({slot, given});
    return g_fake.send_paths_result;
}

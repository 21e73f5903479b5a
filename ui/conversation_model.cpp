// The conversation rows as a model over the record cache: which rows a rebuild shows, where it
// starts, and the checks that keep an action on the record its row was built from.
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "store/history.h"
#include "ui/conversation.h"

// Turns the record cache into rows for one device and ties later actions back to the record behind
// a row. A build notes the cache index, peer and id of each matching record, and the row copy
// compares peer and id again before it hands a record out. Loading a page leaves an anchor
// sequence in the application state, the next rebuild picks it up, and the build turns it into a
// row number. The text selection is module state that the build looks up and a prune drops.
TextSelection g_ui_selection;

void ui_preview_text(const wchar_t *text, wchar_t out[UI_PREVIEW_CAPACITY])
{
    out[0] = 0;
    if (text == NULL) return;
    // Looking one unit past the limit is enough to tell a full text from a longer one: 512 units
    // are copied unchanged, while 600 units give length 513 and take the cut below.
    size_t length = wcsnlen(text, UI_PREVIEW_UNITS + 1);
    size_t copy = length > (size_t)UI_PREVIEW_UNITS ? (size_t)UI_PREVIEW_UNITS : length;
    memcpy(out, text, copy * sizeof(wchar_t));
    if (length > UI_PREVIEW_UNITS) {
        wchar_t last = out[copy - 1];
        // The last unit is dropped when the cut would split a pair. Normally the ellipsis lands at
        // 512 and the zero at 513, which fills the buffer; after a drop they land at 511 and 512.
        if ((last >= 0xD800 && last <= 0xDBFF) || (last == L'\r' && text[copy] == L'\n')) --copy;
        out[copy++] = 0x2026;
    }
    out[copy] = 0;
}

static bool same_text(const HistoryRecord *a, const HistoryRecord *b)
{
    return wcsncmp(a->text, b->text, APP_CHAT_TEXT_UNITS) == 0;
}

// The text is compared as well as peer and id, so the selection's offsets are not applied to a
// record whose text differs from the one they were made in.
static bool selection_holds(const TextSelection *selection, const HistoryRecord *record)
{
    return selection != NULL && selection->set && memcmp(selection->record.peer, record->peer, 16) == 0 &&
           memcmp(selection->record.id, record->id, 16) == 0 && same_text(&selection->record, record);
}

bool ui_is_selection_item(const HistoryRecord *record)
{
    return record != NULL && selection_holds(&g_ui_selection, record);
}

// Orders the two ends, since a drag or Shift with an arrow key can leave the caret before the
// anchor: anchor 9 and caret 4 give [4, 9). A bare caret gives an empty range and still returns 1.
int ui_history_selection_range(const HistoryRecord *record, uint32_t *start, uint32_t *end)
{
    if (!ui_is_selection_item(record)) return 0;
    uint32_t a = g_ui_selection.anchor, c = g_ui_selection.caret;
    if (start != NULL) *start = a < c ? a : c;
    if (end != NULL) *end = a < c ? c : a;
    return 1;
}

void conversation_model_build(const AppState *app, int slot, int64_t anchor_seq, const TextSelection *selection,
                              ConversationModel *out)
{
    out->count = 0;
    out->anchor_row = -1;
    out->selection_row = -1;
    if (slot < 0 || slot >= APP_PEER_SLOTS || !app->peers[slot].in_use) return;
    const uint8_t *device = app->peers[slot].device_id;
    uint32_t cached = app->history_count > (uint32_t)APP_HISTORY_CAPACITY ? (uint32_t)APP_HISTORY_CAPACITY : app->history_count;
    for (uint32_t i = 0; i < cached; ++i) {
        const HistoryRecord *r = history_at(app, i);
        if (memcmp(r->peer, device, 16) != 0) continue;
        ConversationRow *row = &out->rows[out->count];
        row->index = i;
        memcpy(row->peer, r->peer, 16);
        memcpy(row->id, r->id, 16);
        // The first match wins. An anchor of 0 or -1 matches no row, so anchor_row stays -1 and
        // the list opens at its end.
        if (anchor_seq > 0 && out->anchor_row < 0 && app->history_index[i].seq == anchor_seq)
            out->anchor_row = (int32_t)out->count;
        if (r->kind == HISTORY_KIND_TEXT && out->selection_row < 0 && selection_holds(selection, r))
            out->selection_row = (int32_t)out->count;
        ++out->count;
    }
}

// With 10 rows, anchor row 4 gives 4. Without an anchor, selection row 3 and old top 2 give 2, but
// an old top of 12 is no longer a row and gives 9.
int conversation_pick_top(uint32_t count, int anchor_row, int selection_row, int old_top)
{
    if (count == 0) return -1;
    int top = anchor_row >= 0 && (uint32_t)anchor_row < count ? anchor_row : (int)count - 1;
    if (selection_row >= 0 && anchor_row < 0 && old_top >= 0 && (uint32_t)old_top < count) top = old_top;
    return top;
}

int64_t conversation_rebuild_anchor(const AppState *app, const ConversationModel *shown, int top_row)
{
    // A stored -1 is returned too: it asks for the end of the list and must win over the top row
    // of an older page.
    if (app->history_anchor != 0) return app->history_anchor;
    if (!app->history_paged || shown == NULL || top_row < 0 || (uint32_t)top_row >= shown->count) return 0;
    HistoryRecord copy;
    // the top row's own record, not whatever moved into its index since
    if (!conversation_row_copy(app, &shown->rows[top_row], &copy)) return 0;
    return app->history_index[shown->rows[top_row].index].seq;
}

// The index is checked against the current count first, because the cache may have shrunk since
// the row was built.
int conversation_row_copy(const AppState *app, const ConversationRow *row, HistoryRecord *out)
{
    if (row->index < app->history_count && row->index < APP_HISTORY_CAPACITY) {
        *out = *history_at(app, row->index);
        if (memcmp(out->peer, row->peer, 16) == 0 && memcmp(out->id, row->id, 16) == 0) return 1;
    }
    memset(out, 0, sizeof(*out));
    return 0;
}

int conversation_page_load(AppState *app, int slot, int older, int64_t top_seq)
{
    history_lock(app);
    int loaded = history_load_page(app, slot, older ? 1 : 0);
    // The anchor changes only when a page was loaded, so a failed load leaves the next rebuild's
    // starting point alone.
    if (loaded) app->history_anchor = older ? top_seq : -1;
    history_unlock(app);
    return loaded;
}

int conversation_prune_peer(AppState *app, int slot)
{
    if (slot < 0 || slot >= APP_PEER_SLOTS) return 0;
    const uint8_t *device = app->peers[slot].device_id;
    if (g_ui_selection.set && memcmp(g_ui_selection.record.peer, device, 16) == 0) {
        SecureZeroMemory(&g_ui_selection.record, sizeof(g_ui_selection.record));
        g_ui_selection.set = 0;
        g_ui_selection.dragging = 0;
    }
    int removed = 0;
    // Runs from the last index down, so a record that moves into a freed place has already been
    // checked and none is skipped.
    for (uint32_t i = app->history_count; i > 0; --i) {
        const HistoryRecord *r = history_at(app, i - 1);
        if (memcmp(r->peer, device, 16) != 0 || r->kind == HISTORY_KIND_NOTE) continue;
        history_remove_cached(app, i - 1);
        ++removed;
    }
    return removed;
}

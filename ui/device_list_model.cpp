// The device list as a model over the peer slots: order, row texts and the header line.
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/ui_text.h"
#include "net/trust_decision.h"
#include "ui/device_list.h"

// Sorts the peer slots into display rows and produces the texts for the rows and the header line.
// Each row records its slot together with the device id, so device_list_row_slot can later tell
// whether the slot still belongs to that device. The build and the title read the peers under a
// lock the caller holds, while device_list_row_slot takes it itself.
void device_list_model_build(const AppState *app, DeviceListModel *out)
{
    out->count = 0;
    out->selected_row = -1;
    for (int pass = 0; pass < 3; ++pass) {
        for (int slot = 0; slot < APP_PEER_SLOTS; ++slot) {
            const PeerRecord *p = &app->peers[slot];
            if (!p->in_use || app->peer_hidden[slot]) continue;
            // The three conditions exclude each other, so a slot is listed at most once. With slot
            // 0 offline and unread, slot 1 online and slot 2 offline and read, the order is 1, 0,
            // 2.
            int take = pass == 0 ? p->online != 0 : pass == 1 ? !p->online && p->unread_count != 0
                                                               : !p->online && p->unread_count == 0;
            if (!take) continue;
            // No bound is checked here: APP_PEER_SLOTS must not exceed the 512 entries of rows.
            DeviceRow *row = &out->rows[out->count];
            row->slot = slot;
            memcpy(row->device_id, p->device_id, 16);
            // A hidden selected device is never reached, which leaves selected_row at -1.
            if (slot == app->selected_peer) out->selected_row = (int32_t)out->count;
            ++out->count;
        }
    }
}

void device_list_row_text(const PeerRecord *peer, wchar_t out[UI_DEVICE_TEXT_UNITS])
{
    wchar_t name[129];
    wcsncpy(name, peer->display_name, 128);
    // wcsncpy adds no zero when the name fills all 128 units.
    name[128] = 0;
    if (peer->unread_count != 0) _snwprintf(out, UI_DEVICE_TEXT_UNITS - 1, L"%ls  (%u)", name, peer->unread_count);
    else _snwprintf(out, UI_DEVICE_TEXT_UNITS - 1, L"%ls", name);
    out[UI_DEVICE_TEXT_UNITS - 1] = 0;
}

void device_list_chat_title(AppState *app, wchar_t out[UI_CHAT_TITLE_UNITS])
{
    int slot = app->selected_peer;
    // The order sets the priority: a storage failure hides an attachment failure, and both hide
    // the device's name and state.
    if (app->storage_failed) {
        _snwprintf(out, UI_CHAT_TITLE_UNITS - 1, L"%ls", ui_text(app, UI_TEXT_HISTORY_UNAVAILABLE));
    } else if (app->attachment_prepare_failed) {
        // the composer's text 2 ("attachment failed") arrives with the composer's own table
        _snwprintf(out, UI_CHAT_TITLE_UNITS - 1, L"%ls", ui_text(app, UI_TEXT_FAILED));
    } else if (slot < 0 || slot >= APP_PEER_SLOTS || !app->peers[slot].in_use) {
        _snwprintf(out, UI_CHAT_TITLE_UNITS - 1, L"%ls", ui_text(app, UI_TEXT_SELECT_COMPUTER));
    } else {
        const PeerRecord *p = &app->peers[slot];
        uint32_t state = p->online ? UI_TEXT_ONLINE
                                   : trust_peer_is_pinned(app, slot) ? UI_TEXT_OFFLINE_QUEUES : UI_TEXT_OFFLINE;
        wchar_t name[129];
        wcsncpy(name, p->display_name, 128);
        name[128] = 0;
        _snwprintf(out, UI_CHAT_TITLE_UNITS - 1, L"%ls  \x00B7  %ls", name, ui_text(app, state));
    }
    out[UI_CHAT_TITLE_UNITS - 1] = 0;
}

int device_list_row_slot(AppState *app, const DeviceRow *row)
{
    if (row == NULL || row->slot < 0 || row->slot >= APP_PEER_SLOTS) return -1;
    if (app->lock_ready) EnterCriticalSection(&app->lock);
    const PeerRecord *p = &app->peers[row->slot];
    // The id comparison catches a slot that was freed and given to another device.
    int same = p->in_use && memcmp(p->device_id, row->device_id, 16) == 0;
    if (app->lock_ready) LeaveCriticalSection(&app->lock);
    return same ? row->slot : -1;
}

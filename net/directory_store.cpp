/*
 * Probes the history store with a one-record listing; a failed listing answers 0, so the caller
 * keeps the slot.
 */
#include "net/directory_store.h"

#include "app/app_state.h"
#include "store/store_db.h"

int directory_store_peer_is_empty(AppState *app, const uint8_t device_id[16])
{
    StoredRecord row;
    uint32_t count = 0;
    if (!store_list_records(app->store, device_id, 0, &row, 1, &count)) return 0;
    if (count > 0) store_record_free(&row);
    return count == 0 ? 1 : 0;
}

// Conversation clear and the paged hiding of finished transfers. A page is one transaction under
// the application lock; its cursor is bound to the device, its conversation epoch and the
// runtime's event session, so a cleared conversation or a restarted runtime expires it.
#include <winsock2.h>
#include <windows.h>

#include <string.h>

#include <stdexcept>
#include <vector>

#include "agent/agent_app_lock.h"
#include "agent/agent_clear_tools.h"
#include "agent/agent_history_item.h"
#include "agent/agent_ids.h"
#include "agent/agent_runtime.h"
#include "agent/agent_ui_calls.h"
#include "app/app_state.h"
#include "store/history.h"
#include "store/store_db.h"

namespace {

// Clears a device's conversation through a UI callback, and hides finished transfer records in
// pages of eight rows. The tool entry points only queue a lambda through agent_defer_to_owner; the
// run and page functions do the work when that action executes. A page validates its cursor, hides
// rows inside one store transaction, then drops cached entries the store no longer shows. The
// caller repeats with the returned cursor until it is null.
enum { PAGE_ROWS = 8 };

// Owns the records the store listing fills in and frees the first count of them on every exit,
// including a throw. Copying a filled object would free the same records twice.
struct Rows {
    StoredRecord rows[PAGE_ROWS] = {};
    uint32_t count = 0;
    ~Rows()
    {
        for (uint32_t i = 0; i < count; ++i) store_record_free(&rows[i]);
    }
};

// Rolls back on scope exit unless commit succeeded. A failed commit leaves open true, so the throw
// still reaches the rollback. The constructor does not throw when begin fails, so the caller must
// test open.
struct Transaction {
    QH_STORE_s *store;
    bool open = false;
    explicit Transaction(QH_STORE_s *s) : store(s) { open = store_begin(store) != 0; }
    void commit()
    {
        if (!store_commit(store)) throw std::runtime_error("Cleanup commit");
        open = false;
    }
    ~Transaction()
    {
        if (open) store_rollback(store);
    }
};

// The range is inclusive: 3 and 6 pass, 2 and 7 do not.
bool terminal(uint32_t status)
{
    return status >= 3 && status <= 6;
}

AgentJson cursor_expired()
{
    return agent_make_error("cursor_expired", "Restart terminal transfer cleanup");
}

}  // namespace

AgentJson agent_conversation_clear_run(AgentRuntime *runtime, int slot, const AgentJson &arguments)
{
    const AgentUiCalls &ui = agent_ui_calls();
    if (ui.clear_chat_for_peer == nullptr || !ui.clear_chat_for_peer(runtime->app, (uint32_t)slot))
        throw std::runtime_error("Native conversation clear");
    return AgentJson{{"state", "completed"}, {"peerId", arguments["peerId"]}, {"receivedFilesPreserved", true}};
}

AgentJson agent_tool_conversation_clear(AgentRuntime *runtime, int slot, const AgentJson &arguments)
{
    // The lambda copies slot and arguments because it can run after this call has returned;
    // runtime is held as a bare pointer and must outlive it.
    return agent_defer_to_owner(runtime, "quorvesti_conversation_clear", arguments,
                                [runtime, slot, arguments] { return agent_conversation_clear_run(runtime, slot, arguments); });
}

AgentJson agent_tool_transfers_clear(AgentRuntime *runtime, const AgentJson &arguments)
{
    int slot = agent_find_peer(runtime, arguments["peerId"].get<std::string>());
    if (slot < 0) return agent_make_error("peer_not_found", "No device has this ID");
    return agent_defer_to_owner(runtime, "quorvesti_transfers_clear", arguments,
                                [runtime, slot, arguments] { return agent_transfers_clear_page(runtime, slot, arguments); });
}

// The slot must already be valid, since it indexes app->peers unchecked.
AgentJson agent_transfers_clear_page(AgentRuntime *runtime, int slot, const AgentJson &arguments)
{
    AppState *app = runtime->app;
    AgentAppLock hold(app);
    QH_STORE_s *store = app->store;
    uint8_t peer[16];
    memcpy(peer, app->peers[slot].device_id, 16);
    int64_t epoch = 0;
    if (store == nullptr || !store_get_epoch(store, peer, &epoch)) throw std::runtime_error("History epoch");
    // The cursor carries this object and is compared with it as a whole, so one differing field
    // expires it.
    AgentJson binding{{"method", "quorvesti_transfers_clear"},
                      {"peerId", arguments["peerId"]},
                      {"epoch", epoch},
                      {"session", runtime->eventSession}};

    int64_t before = 0;
    if (arguments.contains("cursor")) {
        // Malformed text, a missing field or a wrong type throws in here and becomes the same
        // cursor_expired answer as a stale binding.
        try {
            AgentJson cursor = agent_json_parse_strict(arguments["cursor"].get<std::string>());
            const AgentJson &start = cursor.at("before");
            if (!(cursor.at("binding") == binding) || !start.is_number_integer()) return cursor_expired();
            // The unsigned case is checked first so that a value above INT64_MAX is refused before
            // the conversion to int64_t. An unsigned 0 gets past this test and is stopped by the
            // one after the conversion; 0 is reserved for a first page without a cursor.
            if (start.is_number_unsigned() ? start.get<uint64_t>() > (uint64_t)INT64_MAX : start.get<int64_t>() <= 0)
                return cursor_expired();
            before = start.get<int64_t>();
            if (before <= 0) return cursor_expired();
        } catch (const std::exception &) {
            return cursor_expired();
        }
    }

    Rows page;
    if (!store_list_records_by_kind(store, peer, 3, before, page.rows, PAGE_ROWS, &page.count))
        throw std::runtime_error("Native transfer page");
    uint32_t removed = 0;
    {
        // The block ends the transaction before the cache is touched. A throw at row 5 also undoes
        // the rows hidden at 1 to 4.
        Transaction txn(store);
        if (!txn.open) throw std::runtime_error("Cleanup transaction");
        for (uint32_t i = 0; i < page.count; ++i) {
            // a row the listings could not show ends the page before anything is hidden
            agent_history_item_to_json(page.rows[i]);
            const HistoryRecord *record = (const HistoryRecord *)page.rows[i].payload;
            if (!terminal(record->transfer_status)) continue;
            if (!store_hide_record(store, &page.rows[i].key, page.rows[i].seq))
                throw std::runtime_error("Transfer cleanup");
            int visible = 1;
            if (store_is_visible(store, &page.rows[i].key, &visible) != STORE_DONE)
                throw std::runtime_error("Transfer visibility");
            // Counts only rows the store reports as hidden when read back, not each hide call that
            // returned success.
            if (!visible) ++removed;
        }
        txn.commit();
    }
    // Walks downwards so that removing an entry does not shift the indices still to be visited. It
    // covers the whole cache, not just this page's rows.
    for (uint32_t index = app->history_count; index-- > 0;) {
        if (history_at(app, index)->kind != 3) continue;
        int visible = 0;
        int rc = store_is_visible(store, &app->history_index[index].key, &visible);
        if (rc != STORE_DONE && rc != STORE_NOT_FOUND) throw std::runtime_error("Cache visibility");
        // A record missing from the store is dropped from the cache just like a hidden one.
        if (rc == STORE_NOT_FOUND || !visible) history_remove_cached(app, index);
    }
    const AgentUiCalls &ui = agent_ui_calls();
    if (app->main_window != NULL && ui.refresh_all != nullptr) ui.refresh_all(app);
    AgentJson next;
    // Rows read decide this, not rows removed: a full page of unfinished transfers removes 0 yet
    // still returns a cursor. Five rows leave next null, and exactly eight cost one more call that
    // may find nothing.
    if (page.count == PAGE_ROWS)
        next = agent_json_dump(AgentJson{{"before", page.rows[PAGE_ROWS - 1].seq}, {"binding", binding}});
    return AgentJson{{"state", "completed"},
                     {"peerId", arguments["peerId"]},
                     {"removed", removed},
                     {"receivedFilesPreserved", true},
                     {"nextCursor", next}};
}

// Native listings: one page of at most 8 rows and 6 MiB of items per call, continued by a cursor
// bound to the call that made it (tool, device, conversation epoch, runtime session, query,
// transfer id).
#include "agent/agent_listing.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

#include "agent/agent_app_lock.h"
#include "agent/agent_history_item.h"
#include "agent/agent_ids.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "store/history.h"
#include "store/store_db.h"

namespace {

// Serves the paged read tools from one routine. The tool name selects history, transfers or the
// queue; the rows are read from the store under the application lock, turned into items, filtered,
// and added until the page or the byte budget ends. A cursor is JSON text holding the call's
// binding and the sequence number of the last row dealt with, so no listing state is kept between
// calls. A cursor whose binding differs from the new call's gives cursor_expired.
enum ListingKind { HISTORY, TRANSFERS, QUEUE };

const char *outbox_state_name(int32_t state)
{
    static const char *const names[] = {"queued", "sending", "uncertain", "attention", "delivered", "cancelled"};
    return state >= 0 && state < 6 ? names[state] : "unknown";
}

// The cursor's position, or 0 when the cursor is not one of this call.
int64_t cursor_position(const std::string &text, const AgentJson &binding)
{
    try {
        AgentJson cursor = agent_json_parse_strict(text);
        if (!cursor.is_object()) return 0;
        auto bound = cursor.find("binding");
        auto position = cursor.find("position");
        if (bound == cursor.end() || *bound != binding || position == cursor.end()) return 0;
        // Tested before the signed case because the library counts unsigned numbers as integers
        // too. A value above INT64_MAX would turn negative in the cast, so it gives 0.
        if (position->is_number_unsigned()) {
            uint64_t value = position->get<uint64_t>();
            return value > 0 && value <= (uint64_t)INT64_MAX ? (int64_t)value : 0;
        }
        if (position->is_number_integer()) {
            int64_t value = position->get<int64_t>();
            return value > 0 ? value : 0;
        }
        return 0;
    } catch (const std::exception &) {
        return 0;  // not JSON, or not ours: the same answer as any other stale cursor
    }
}

// A running transfer's done bytes are kept in its cached record only (no save writes progress):
// they stand in for the row's while the cached record says transferring. Lock held.
void take_live_progress(AppState *app, const StoredRecord &row, AgentJson &item)
{
    if (row.key.kind != HISTORY_KIND_TRANSFER || !item.contains("progress")) return;
    // The sequence number finds the cached entry; the whole key is then compared, so progress is
    // not taken from a different record. A row that is not cached keeps its stored progress.
    int index = history_cache_find_seq(app, row.seq);
    if (index < 0) return;
    const StoredRecordKey &key = app->history_index[index].key;
    const HistoryRecord *cached = history_at(app, (uint32_t)index);
    if (key.kind == row.key.kind && key.item == row.key.item && memcmp(key.peer, row.key.peer, 16) == 0 &&
        memcmp(key.id, row.key.id, 16) == 0 && cached->transfer_status == TRANSFER_STATUS_TRANSFERRING)
        item["progress"] = (uint64_t)cached->done_bytes;
}

// Rows of one page, freed on every exit.
struct PageRows {
    StoredRecord rows[AGENT_LISTING_PAGE_MAX];
    OutboxItem items[AGENT_LISTING_PAGE_MAX];
    uint32_t count = 0;
    bool queue = false;
    PageRows()
    {
        // The destructor frees all slots, not just the first count, so a read that fails partway
        // is covered too; zeroing gives the unfilled ones defined content.
        memset(rows, 0, sizeof rows);
        memset(items, 0, sizeof items);
    }
    ~PageRows()
    {
        for (uint32_t i = 0; i < AGENT_LISTING_PAGE_MAX; ++i) {
            store_record_free(&rows[i]);
            store_record_free(&items[i].record);
        }
    }
    const StoredRecord &row(uint32_t i) const { return queue ? items[i].record : rows[i]; }
};

}  // namespace

AgentJson agent_listing_binding(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                                int64_t epoch)
{
    // A member missing from the arguments is bound as an empty string, so a cursor made with a
    // peerId does not fit a call without one. A changed epoch or session also ends older cursors.
    return AgentJson{{"method", tool},
                     {"peerId", arguments.value("peerId", std::string())},
                     {"epoch", epoch},
                     {"session", runtime->eventSession},
                     {"query", arguments.contains("query") ? agent_sha256_hex(arguments["query"].get<std::string>())
                                                           : std::string()},
                     {"transferId", arguments.value("transferId", std::string())}};
}

void agent_tool_native_listing(AgentRuntime *runtime, AgentJson &result, const std::string &tool,
                               const AgentJson &arguments)
{
    ListingKind kind = HISTORY;
    const char *key = "messages";
    if (tool == "quorvesti_transfers_list" || tool == "quorvesti_transfer_get") {
        kind = TRANSFERS;
        key = "transfers";
    } else if (tool == "quorvesti_queue_list") {
        kind = QUEUE;
        key = "operations";
    }
    const bool has_peer = arguments.contains("peerId");
    std::array<uint8_t, 16> peer = {};
    if (has_peer) peer = agent_parse_uuid(arguments["peerId"].get<std::string>());

    AppState *app = runtime->app;
    // Held to the end of the call, since both the store and the history cache are read. The page's
    // rows are declared later and so are freed while it is still held.
    AgentAppLock hold(app);
    QH_STORE_s *store = app->store;
    int64_t epoch = 0;
    if (has_peer && (store == nullptr || store_get_epoch(store, peer.data(), &epoch) != 1))
        throw std::runtime_error("History epoch");
    const AgentJson binding = agent_listing_binding(runtime, tool, arguments, epoch);

    int64_t position = 0;
    if (arguments.contains("cursor")) {
        position = cursor_position(arguments["cursor"].get<std::string>(), binding);
        // 0 means "from the start" to the store calls, so it can double as the mark of a refused
        // cursor.
        if (position == 0) {
            result = agent_make_error("cursor_expired", "Restart this native listing");
            return;
        }
    }
    // The default of 50 is cut to 8 like any larger limit; a limit of 3 stays 3.
    uint32_t page = (uint32_t)std::min<int64_t>(arguments.value("limit", (int64_t)50), AGENT_LISTING_PAGE_MAX);

    PageRows rows;
    rows.queue = kind == QUEUE;
    int ok = 0;
    if (store != nullptr) {
        if (kind == HISTORY)
            ok = store_list_records(store, peer.data(), position, rows.rows, page, &rows.count);
        else if (kind == TRANSFERS)
            ok = store_list_records_by_kind(store, peer.data(), 3, position, rows.rows, page, &rows.count);
        else
            ok = store_outbox_list_due(store, has_peer ? peer.data() : nullptr, position, rows.items, page,
                                       &rows.count);
    }
    if (ok != 1) throw std::runtime_error("Native history page");

    AgentJson items = AgentJson::array();
    size_t total = 0;
    bool budget_ended = false;
    for (uint32_t i = 0; i < rows.count; ++i) {
        const StoredRecord &row = rows.row(i);
        AgentJson item = agent_history_item_to_json(row);
        take_live_progress(app, row, item);
        if (tool == "quorvesti_transfer_get" && item.value("transferId", std::string()) != arguments["transferId"]) {
            // A row filtered out still moves the position, or the next call would read it again. A
            // search over 8 rows without a match thus returns no messages but a nextCursor past
            // them.
            position = row.seq;
            continue;
        }
        if (tool == "quorvesti_history_search" && item.contains("text") && item["text"].is_string() &&
            item["text"].get<std::string>().find(arguments["query"].get<std::string>()) == std::string::npos) {
            position = row.seq;
            continue;
        }
        // Replaces the state taken from the record, as the outbox numbers its states differently:
        // 2 is "uncertain" here but "queued" in a text record.
        if (kind == QUEUE) item["state"] = outbox_state_name(rows.items[i].state);
        const size_t length = agent_json_dump(item).size();
        // Such a row could fit no page, so the listing ends with an error instead of offering a
        // cursor that would stop at it again.
        if (length > AGENT_LISTING_BYTES_MAX) {
            result = agent_make_error("resource_limit", "Native row exceeds the local response limit");
            return;
        }
        // The position stays on the last row dealt with, so the row that did not fit is read again
        // next time. Items of 4,000,000 and 3,000,000 bytes exceed 6,291,456 together, so the
        // second opens the next page.
        if (total + length > AGENT_LISTING_BYTES_MAX) {
            budget_ended = true;
            break;
        }
        total += length;
        items.push_back(item);
        position = row.seq;
    }
    AgentJson next;
    // A full page may have more behind it, judged by rows read and not by items kept. With exactly
    // 8 rows in the store the cursor leads to one empty page, whose nextCursor is null.
    if (rows.count == page || budget_ended)
        next = agent_json_dump(AgentJson{{"binding", binding}, {"position", position}});
    result = AgentJson{{key, items}, {"nextCursor", next}, {"contentTrust", "untrusted"}};
}

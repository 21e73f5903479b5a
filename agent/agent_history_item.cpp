// Stored conversation rows as assistant items: the row is checked whole before any member is
// read, and the kind in the row's key decides the shape.
#include "agent/agent_history_item.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <stdexcept>

#include "agent/agent_ids.h"
#include "agent/agent_runtime.h"
#include "app/history_record.h"
#include "store/history.h"
#include "store/store_db.h"

namespace {

// Turns one stored row into a JSON item. The payload is copied into a HistoryRecord and checked
// against the row's key; the shared members come next, then kind 1 adds its text and state, kind 3
// adds transfer members, and another kind gets its text alone. The two name functions map stored
// numbers to words. A row that fails a check ends in an exception, so a caller gets no partial
// item.
const char *text_state_name(const HistoryRecord &record)
{
    // An incoming row is "received" whatever its text_state holds; the switch serves outgoing
    // rows.
    if (record.outgoing == 0) return "received";
    switch (record.text_state) {
    case 0: return "sending";
    case 1: return "delivered";
    case 2: return "queued";
    case 3: return "uncertain";
    case 4: return "attention";
    case 5: return "cancelled";
    default: return "failed";
    }
}

const char *transfer_status_name(uint32_t status)
{
    static const char *const names[] = {"unknown",   "offered",  "transferring", "completed", "failed",
                                        "rejected",  "cancelled", "queued",      "attention"};
    // The bound is tested before the lookup: status 3 gives "completed", while 9 is past the nine
    // names and gives "unknown".
    return status < sizeof names / sizeof names[0] ? names[status] : "unknown";
}

}  // namespace

AgentJson agent_history_item_to_json(const StoredRecord &row)
{
    if (row.payload == nullptr || row.payload_length < sizeof(HistoryRecord))
        throw std::runtime_error("Invalid history row");
    std::unique_ptr<HistoryRecord> record(new HistoryRecord);
    memcpy(record.get(), row.payload, sizeof(HistoryRecord));
    // The zero in the last unit of each array stops a later string read at its end. Peer and id
    // must equal the key's, because the item takes its ids from the key and its content from the
    // record.
    if (record->text[4095] != 0 || record->local_path[1023] != 0 || memcmp(record->peer, row.key.peer, 16) != 0 ||
        memcmp(record->id, row.key.id, 16) != 0)
        throw std::runtime_error("Invalid native record");
    const std::string id = agent_id_to_text(row.key.id);
    AgentJson item{{"peerId", agent_id_to_text(row.key.peer)},
                   {"operationId", id},
                   {"messageId", id},
                   {"sequence", (int64_t)row.seq},
                   {"outgoing", record->outgoing != 0},
                   {"timestampMs", (uint64_t)record->time_ms},
                   {"kind", row.key.kind == 1 ? "text" : row.key.kind == 3 ? "attachment" : "security"},
                   {"contentTrust", "untrusted"}};
    if (row.key.kind == 1) {
        // The returned text is a heap block this function must free, hence the copy before the
        // item is filled.
        char *text = history_record_text_utf8(&row);
        if (text == nullptr) throw std::runtime_error("Unreadable text");
        std::string copy(text);
        free(text);
        item["text"] = copy;
        item["state"] = text_state_name(*record);
        return item;
    }
    item["text"] = agent_utf8_from_wide(record->text);
    if (row.key.kind == 3) {
        item["state"] = transfer_status_name(record->transfer_status);
        item["transferId"] = id;
        item["entryId"] = std::to_string(row.key.item);
        item["size"] = (uint64_t)record->total_bytes;
        item["progress"] = (uint64_t)record->done_bytes;
        item["delivered"] = record->transfer_status == 3;
    }
    return item;
}

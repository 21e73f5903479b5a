// Retained received entries in the store's transfer manifest tables and their paged answer.
#include <windows.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/agent_file_failure.h"
#include "agent/agent_ids.h"
#include "agent/agent_received.h"
#include "agent/agent_runtime.h"
#include "agent/agent_saved_path.h"
#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/hex_uuid.h"
#include "app/history_record.h"
#include "store/history.h"
#include "store/store_db.h"
#include "transfer/transfer_codec.h"

namespace {

struct HistoryLock {
    AppState *app;
    explicit HistoryLock(AppState *a) : app(a) { history_lock(app); }
    ~HistoryLock() { history_unlock(app); }
};

// The length test comes first: it keeps a zero byte away from strchr, which would find the closing
// zero of the digit string and accept it.
bool lower_hex64(const char *text)
{
    if (strlen(text) != 64) return false;
    for (int i = 0; i < 64; ++i)
        if (strchr("0123456789abcdef", text[i]) == NULL) return false;
    return true;
}

// Owns the payloads the store puts into its rows. Zeroing makes unfilled rows harmless, as free
// accepts NULL.
struct Rows {
    std::vector<StoredRecord> rows;
    explicit Rows(size_t n) : rows(n) { memset(rows.data(), 0, n * sizeof(StoredRecord)); }
    ~Rows()
    {
        for (StoredRecord &row : rows) free(row.payload);
    }
};

// Works in two passes: each entry is checked, turned into JSON text and hashed, then the whole set
// is written in one store call. A bad entry therefore returns or throws before anything is stored.
// 1 means done, 0 refused.
int retain(AppState *app, const uint8_t peer_id[16], const uint8_t transfer_id[16], int64_t epoch, uint32_t count,
           ReceivedEntryGetter getter, void *context)
{
    {
        // The lock is dropped before the getter runs and taken again for the write, which is why
        // the store is tested twice. With neither a store nor a data folder nothing is retained,
        // and that counts as success.
        HistoryLock hold(app);
        if (app->store == NULL && app->data_folder[0] == 0) return 1;
    }
    std::vector<std::string> texts;
    texts.reserve(count);
    uint64_t total = 0;
    TransferHash hash;
    transfer_hash_begin(&hash);
    struct Wipe {
        TransferHash *hash;
        ~Wipe() { transfer_hash_wipe(hash); }
    } wipe{&hash};
    for (uint32_t i = 0; i < count; ++i) {
        std::unique_ptr<ReceivedEntryInfo> info(new ReceivedEntryInfo());
        memset(info.get(), 0, sizeof(ReceivedEntryInfo));
        // A hash pointer is required even for a directory, though its value is then not used.
        if (!getter(context, i, info.get()) || info->path == NULL || info->sha256 == NULL) return 0;
        info->saved_path[1023] = 0;
        std::wstring saved = agent_validate_local_path(agent_utf8_from_wide(info->saved_path));
        bool directory = info->is_directory != 0;
        if (!directory && !lower_hex64(info->sha256)) return 0;
        // A directory gets a null sha256. index is unsigned, as agent_files_read_entry_page later
        // demands.
        AgentJson record{{"index", i},
                         {"path", std::string(info->path)},
                         {"kind", directory ? "directory" : "file"},
                         {"size", info->size},
                         {"sha256", directory ? AgentJson() : AgentJson(std::string(info->sha256))},
                         {"savedPath", agent_utf8_from_wide(saved.c_str())}};
        texts.push_back(agent_json_dump(record));
        const std::string &text = texts.back();
        total += text.size();
        if (total > AGENT_RETAIN_TOTAL_MAX) return 0;
        uint32_t length = (uint32_t)text.size();
        // The length goes into the hash, low byte first, so entry boundaries count: 300 becomes
        // 44, 1, 0, 0. Without it the texts ab, c and a, bc would hash alike.
        uint8_t length_bytes[4] = {(uint8_t)length, (uint8_t)(length >> 8), (uint8_t)(length >> 16),
                                   (uint8_t)(length >> 24)};
        transfer_hash_add(&hash, length_bytes, 4);
        transfer_hash_add(&hash, text.data(), text.size());
    }
    char digest_hex[65];
    transfer_hash_end(&hash, digest_hex);
    uint8_t digest[32];
    hex_decode_lower(digest_hex, digest, 32);
    std::vector<StoredRecord> records(count);
    memset(records.data(), 0, count * sizeof(StoredRecord));
    for (uint32_t i = 0; i < count; ++i) {
        memcpy(records[i].key.peer, peer_id, 16);
        memcpy(records[i].key.id, transfer_id, 16);
        // The same 3 is passed to store_manifest_write and store_manifest_read and stands in the
        // lookup key of agent_files_find_completed_transfer; keep them equal.
        records[i].key.kind = 3;
        records[i].key.item = (int32_t)i;
        // Borrowed from texts, which outlives the write. These records must not be freed like the
        // ones in Rows.
        records[i].payload = (uint8_t *)texts[i].data();
        records[i].payload_length = (uint32_t)texts[i].size();
    }
    HistoryLock hold(app);
    return app->store != NULL &&
                   store_manifest_write(app->store, 3, peer_id, transfer_id, epoch, digest, records.data(), count) ==
                       STORE_DONE
               ? 1
               : 0;
}

// Ties a cursor to one transfer at one epoch, so a cursor from another epoch no longer matches.
// The IDs are taken as the caller spelled them, so the next call must spell them the same way.
std::string binding_of(const AgentJson &arguments, int64_t epoch)
{
    return "xp-received-v1/" + arguments["peerId"].get<std::string>() + "/" +
           arguments["transferId"].get<std::string>() + "/" + std::to_string(epoch);
}

}  // namespace

// Registered as a callback of the transfer code, which gets a plain 0 or 1: the catch keeps
// exceptions from crossing into it. An empty manifest is refused as well as one above the count
// limit.
int agent_files_retain_manifest(AppState *app, const uint8_t peer_id[16], const uint8_t transfer_id[16],
                                uint64_t peer_epoch, uint32_t entry_count, ReceivedEntryGetter getter, void *context)
{
    if (app == NULL || peer_id == NULL || transfer_id == NULL || getter == NULL || entry_count == 0 ||
        entry_count > AGENT_RETAIN_COUNT_MAX)
        return 0;
    try {
        return retain(app, peer_id, transfer_id, (int64_t)peer_epoch, entry_count, getter, context);
    } catch (...) {
        // a conversion, an unsafe saved path, an allocation or the getter: nothing is retained
        diag_log_event(app, "agent-retain-failed", 0);
        return 0;
    }
}

void agent_files_register_handover(void) { transfer_incoming_register_retainer(agent_files_retain_manifest); }

// Returns the epoch, which the page read and the cursor binding need. The lock ends with this
// call, so the conversation may change before the page is read; the epoch passed there ties both
// steps together.
int64_t agent_files_find_completed_transfer(AppState *app, const std::array<uint8_t, 16> &peer,
                                            const std::array<uint8_t, 16> &transfer)
{
    HistoryLock hold(app);
    StoredRecordKey key;
    memset(&key, 0, sizeof key);
    memcpy(key.peer, peer.data(), 16);
    memcpy(key.id, transfer.data(), 16);
    key.kind = 3;
    key.item = 0;
    int64_t epoch = 0;
    StoredRecord row;
    memset(&row, 0, sizeof row);
    // Order matters: without a store neither call is made. A missing store, epoch or record gives
    // the same answer.
    if (app->store == NULL || store_get_epoch(app->store, peer.data(), &epoch) != STORE_DONE ||
        store_get_record(app->store, &key, &row) != STORE_DONE)
        throw FileFailure("transfer_not_found", "No retained incoming transfer has this ID");
    struct Free {
        StoredRecord *row;
        ~Free() { store_record_free(row); }
    } release{&row};
    // Guards the copy below, which reads a full HistoryRecord; a longer payload is accepted.
    if (row.payload == NULL || row.payload_length < sizeof(HistoryRecord))
        throw FileFailure("storage_error", "Invalid received transfer record");
    HistoryRecord record;
    memcpy(&record, row.payload, sizeof record);
    if (record.outgoing != 0 || record.transfer_status != TRANSFER_STATUS_COMPLETED)
        throw FileFailure("transfer_not_completed", "Choose a completed received transfer");
    return epoch;
}

// Reads up to count entries from offset under the lock. entryCount is the size of the whole
// manifest, not of this page. rows is declared before the lock, so its payloads are freed after
// unlocking.
AgentEntryPage agent_files_read_entry_page(AppState *app, const std::array<uint8_t, 16> &peer,
                                           const std::array<uint8_t, 16> &transfer, int64_t epoch, uint32_t offset,
                                           uint32_t count)
{
    if (count < 1 || count > AGENT_ENTRY_PAGE) throw std::runtime_error("Invalid entry page size");
    AgentEntryPage page;
    Rows rows(AGENT_ENTRY_PAGE);
    HistoryLock hold(app);
    uint32_t got = 0, entries = 0;
    uint8_t digest[32];
    int rc = app->store == NULL ? STORE_FAILED
                                : store_manifest_read(app->store, 3, peer.data(), transfer.data(), epoch, offset,
                                                      rows.rows.data(), count, &got, &entries, digest);
    // This failure sends agent_tool_transfer_get to the native listing; the two below it are
    // reported as errors.
    if (rc == STORE_NOT_FOUND)
        throw FileFailure("details_unavailable",
                          "This older transfer has no retained file details. Receive it again with an updated client");
    if (rc == STORE_CONFLICT) throw FileFailure("cursor_expired", "The conversation or transfer changed");
    if (rc != STORE_DONE) throw FileFailure("storage_error", "Cannot read retained received-file details");
    for (uint32_t i = 0; i < got; ++i) {
        AgentJson record = agent_json_parse_strict(
            std::string((const char *)rows.rows[i].payload, rows.rows[i].payload_length));
        const AgentJson &index = record.at("index");
        // Rows must follow on without gaps: with offset 200 the third row must hold 202. The sum
        // is 64-bit, so it cannot wrap.
        if (!index.is_number_unsigned() || index.get<uint64_t>() != (uint64_t)offset + i)
            throw FileFailure("storage_error", "Invalid retained entry index");
        page.entries.push_back(std::move(record));
    }
    page.entryCount = entries;
    return page;
}

// The offset of a cursor this listing made for this binding; false for any other, malformed
// ones (not JSON, members missing) included, which answer as any stale cursor does.
static bool entry_cursor_offset(const std::string &text, const std::string &binding, uint64_t *offset)
{
    try {
        AgentJson cursor = agent_json_parse_strict(text);
        if (!cursor.is_object()) return false;
        auto bound = cursor.find("binding");
        auto at = cursor.find("offset");
        // Each test makes the next one valid: presence before reading, type before get. The upper
        // bound lets the caller narrow the offset to 32 bits without loss.
        if (bound == cursor.end() || *bound != binding || at == cursor.end() || !at->is_number_unsigned() ||
            at->get<uint64_t>() > UINT32_MAX)
            return false;
        *offset = at->get<uint64_t>();
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

// The IDs are parsed outside the try, and only a FileFailure from the lookup or page read becomes
// an error reply; other exceptions reach the caller.
AgentJson agent_tool_received_entries(AgentRuntime *runtime, const AgentJson &arguments)
{
    AppState *app = runtime->app;
    std::array<uint8_t, 16> peer = agent_parse_uuid(arguments["peerId"].get<std::string>());
    std::array<uint8_t, 16> transfer = agent_parse_uuid(arguments["transferId"].get<std::string>());
    try {
        int64_t epoch = agent_files_find_completed_transfer(app, peer, transfer);
        const std::string binding = binding_of(arguments, epoch);
        uint64_t offset = 0;
        if (arguments.contains("cursor")) {
            if (!entry_cursor_offset(arguments["cursor"].get<std::string>(), binding, &offset))
                return agent_make_error("cursor_expired", "Restart the received entry listing");
        }
        AgentEntryPage page = agent_files_read_entry_page(app, peer, transfer, epoch, (uint32_t)offset,
                                                          AGENT_ENTRY_PAGE);
        AgentJson entries = AgentJson::array();
        for (AgentJson &record : page.entries) {
            record["entryId"] = std::to_string(record["index"].get<uint64_t>());
            record["localPath"] = record["savedPath"];
            record.erase("savedPath");
            entries.push_back(std::move(record));
        }
        // Offset 100 with 50 entries gives 150. With 180 in all, a cursor for 150 is returned; the
        // next page ends at 180 and its cursor is null.
        uint64_t next = offset + entries.size();
        AgentJson next_cursor;
        if (next < page.entryCount) next_cursor = agent_json_dump(AgentJson{{"binding", binding}, {"offset", next}});
        return AgentJson{{"id", arguments["transferId"]}, {"peerId", arguments["peerId"]}, {"state", "completed"},
                         {"outgoing", false}, {"entries", entries}, {"entryCount", page.entryCount},
                         {"nextCursor", next_cursor}, {"contentTrust", "untrusted"}};
    } catch (const FileFailure &failure) {
        return agent_make_error(failure.code(), failure.what());
    }
}

AgentJson agent_tool_transfer_get(AgentRuntime *runtime, const AgentJson &arguments,
                                  const std::function<AgentJson()> &native_listing)
{
    std::array<uint8_t, 16> peer = agent_parse_uuid(arguments["peerId"].get<std::string>());
    std::array<uint8_t, 16> transfer = agent_parse_uuid(arguments["transferId"].get<std::string>());
    try {
        int64_t epoch = agent_files_find_completed_transfer(runtime->app, peer, transfer);
        // Reads one entry only to see whether it throws; the page itself is thrown away.
        agent_files_read_entry_page(runtime->app, peer, transfer, epoch, 0, 1);
    } catch (const FileFailure &failure) {
        const std::string code = failure.code();
        // These three mean that no retained details can be shown. Other codes, such as
        // storage_error, are returned instead of being hidden behind the native listing.
        if (code == "transfer_not_found" || code == "transfer_not_completed" || code == "details_unavailable")
            return native_listing();
        return agent_make_error(failure.code(), failure.what());
    }
    // Repeats the lookup and honours a cursor in the arguments, which the probe above ignores.
    return agent_tool_received_entries(runtime, arguments);
}

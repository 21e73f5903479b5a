// The native listings over the pipe (pages of 8, cursors bound to their call, the queue's state
// names) and the history item of every kind of row.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/agent_history_item.h"
#include "agent/agent_ids.h"
#include "app/history_record.h"
#include "store/history.h"
#include "store/store_db.h"
#include "tests/agent/agent_fixture.h"

namespace {

// Stores history and queue rows straight into the fixture's store, asks for them through the
// listing tools, and checks order, page size, cursor and field values. Rows are built as in-memory
// records, written with a matching key, and read back as the JSON a caller of the tool receives.
// The tests share the fixture's app, its store and the runtime that answers, and take the app lock
// around direct store calls. History and transfers come back newest first, the queue in the order
// it was filled. Another group skips the runtime and hands rows directly to the JSON conversion.
const char kOtherPeer[] = "52000000-0000-4000-8000-000000000002";

// The defaults describe a received text saying "hello", so a test sets just the fields it is
// about. The item number goes into the store key alone and is not copied into the record.
struct Row {
    uint32_t kind = 1;
    uint32_t outgoing = 0;
    int32_t text_state = 0;
    uint32_t status = 0;
    std::wstring text = L"hello";
    int32_t item = 0;
};

// Ids differ in their last byte only, and that byte also shifts the time: id byte 7 gives
// 1700000000007. Rows stored with rising id bytes therefore also have rising times.
std::unique_ptr<HistoryRecord> make_record(const uint8_t peer[16], uint8_t id_byte, const Row &r)
{
    std::unique_ptr<HistoryRecord> record(new HistoryRecord());
    memcpy(record->peer, peer, 16);
    uuid_parse_text("53000000-0000-4000-8000-000000000000", record->id);
    record->id[15] = id_byte;
    record->kind = r.kind;
    record->outgoing = r.outgoing;
    record->text_state = r.text_state;
    record->time_ms = 1700000000000ULL + id_byte;
    // wcsncpy stops after 4095 characters and fills the remainder of that count with zeros when
    // the text is shorter. Longer texts need the trailer built by history_build_text_record.
    wcsncpy(record->text, r.text.c_str(), 4095);
    // A marker: the item test searches the finished JSON for "secret" to prove that the local path
    // does not reach the caller.
    wcscpy(record->local_path, L"C:\\secret\\local\\path.txt");
    // These two come back as "size" 1000 and "progress" 250. Their difference from each other and
    // from the 700 set in the cache shows which source a listing used.
    record->total_bytes = 1000;
    record->done_bytes = 250;
    record->transfer_status = r.status;
    return record;
}

class AgentListingTest : public AgentFixture {
protected:
    void SetUp() override
    {
        // The base set-up has to run first, because app_ is used right after it.
        AgentFixture::SetUp();
        ASSERT_EQ(uuid_parse_text(kOtherPeer, other_), 1);
        // The second peer slot is filled by hand, giving the tests a second device whose rows must
        // stay out of the first one's listings.
        app_->peers[1].in_use = 1;
        memcpy(app_->peers[1].device_id, other_, 16);
    }
    // Stores the row and returns its sequence.
    int64_t put(const uint8_t peer[16], uint8_t id_byte, const Row &r, const std::string &payload_override = "")
    {
        // The key repeats the peer and id held inside the record. The conversion compares the two
        // and refuses a row where they differ, so both are copied from the same record.
        std::unique_ptr<HistoryRecord> record = make_record(peer, id_byte, r);
        StoredRecordKey key = {};
        memcpy(key.peer, record->peer, 16);
        memcpy(key.id, record->id, 16);
        key.kind = (int32_t)r.kind;
        key.item = r.item;
        // The payload is the raw bytes of the record. An override replaces them under the same
        // valid key, which is how a test plants a row that the store accepts but the listing
        // cannot read.
        std::string payload = payload_override.empty() ? std::string((const char *)record.get(), sizeof(HistoryRecord))
                                                       : payload_override;
        int64_t seq = 0;
        EnterCriticalSection(&app_->lock);
        int ok = store_put_record(app_->store, &key, 0, payload.data(), (uint32_t)payload.size(), 0, &seq);
        LeaveCriticalSection(&app_->lock);
        EXPECT_EQ(ok, STORE_DONE);
        return seq;
    }
    // Gives the "result" part of the reply, where refusals such as cursor_expired also sit. A test
    // that expects an error beside the result uses call() instead.
    AgentJson list(const std::string &tool, AgentJson arguments) { return result(tool, arguments); }
    uint8_t other_[16] = {};
    const uint8_t *peer() { return app_->peers[0].device_id; }
};

TEST_F(AgentListingTest, HistoryPagesToItsEndWithCursors)
{
    for (int i = 1; i <= 20; ++i) {
        Row r;
        r.text = L"message " + std::to_wstring(i);
        put(peer(), (uint8_t)i, r);
    }
    // A row of the other peer, stored last and so the newest. It would lead the first page if the
    // listing did not filter by peer.
    put(other_, 99, Row());
    std::vector<std::string> seen;
    AgentJson arguments{{"peerId", kPeer}, {"limit", 100}};
    std::vector<size_t> sizes;
    // Ten rounds are a ceiling, so a listing whose cursor never becomes null ends in a failed
    // comparison and not in an endless loop.
    for (int page = 0; page < 10; ++page) {
        AgentJson answer = list("quorvesti_history_list", arguments);
        ASSERT_TRUE(answer.contains("messages")) << answer.dump();
        sizes.push_back(answer["messages"].size());
        for (const auto &m : answer["messages"]) seen.push_back(m["text"]);
        if (answer["nextCursor"].is_null()) break;
        // The peer and limit stay as they were and only the cursor is added, since a cursor is
        // good just for the call that gave it.
        arguments["cursor"] = answer["nextCursor"];
    }
    // The limit of 100 is cut to pages of 8, so 20 rows come as 8 + 8 + 4. The short last page
    // already carries a null cursor and needs no further request.
    EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 4}));
    ASSERT_EQ(seen.size(), 20u);
    EXPECT_EQ(seen.front(), "message 20");
    EXPECT_EQ(seen.back(), "message 1");

    // exactly a page: a cursor that leads to an empty page
    AgentJson first = list("quorvesti_history_list", {{"peerId", kOtherPeer}, {"limit", 1}});
    // The other peer has one row and the limit is 1, so the page is full and a cursor comes with
    // it although nothing is left to read.
    ASSERT_EQ(first["messages"].size(), 1u);
    ASSERT_TRUE(first["nextCursor"].is_string());
    AgentJson empty = list("quorvesti_history_list", {{"peerId", kOtherPeer}, {"cursor", first["nextCursor"]}, {"limit", 1}});
    EXPECT_EQ(empty["messages"], AgentJson::array());
    EXPECT_TRUE(empty["nextCursor"].is_null());
}

TEST_F(AgentListingTest, CursorsOfAnotherCallOrRunExpire)
{
    // Ten rows with no limit given: the first page takes 8 and leaves the 2 that the still valid
    // cursor must deliver near the end of this test.
    for (int i = 1; i <= 10; ++i) put(peer(), (uint8_t)i, Row());
    AgentJson page = list("quorvesti_history_list", {{"peerId", kPeer}});
    const std::string cursor = page["nextCursor"];
    AgentJson parsed = AgentJson::parse(cursor);
    // The cursor is JSON text with a "position" member. Replacing that member alone keeps the rest
    // of the binding right, so a refusal can only be due to the position.
    auto with_position = [&](const AgentJson &position) {
        AgentJson c = parsed;
        c["position"] = position;
        return c.dump();
    };
    struct Case {
        const char *tool;
        AgentJson arguments;
    };
    // The first three are not cursors in shape, the next five hold a position that is zero,
    // negative, fractional, a string or too big for a signed 64-bit number, and the last four are
    // a good cursor given to another peer or another tool. They get one and the same answer, so
    // the caller just starts the listing again.
    const std::vector<Case> stale = {
        {"quorvesti_history_list", {{"peerId", kPeer}, {"cursor", "not json"}}},
        {"quorvesti_history_list", {{"peerId", kPeer}, {"cursor", "[]"}}},
        {"quorvesti_history_list", {{"peerId", kPeer}, {"cursor", "{\"position\":3}"}}},
        {"quorvesti_history_list", {{"peerId", kPeer}, {"cursor", with_position(0)}}},
        {"quorvesti_history_list", {{"peerId", kPeer}, {"cursor", with_position(-4)}}},
        {"quorvesti_history_list", {{"peerId", kPeer}, {"cursor", with_position(2.5)}}},
        {"quorvesti_history_list", {{"peerId", kPeer}, {"cursor", with_position("3")}}},
        {"quorvesti_history_list", {{"peerId", kPeer}, {"cursor", with_position(18446744073709551615ULL)}}},
        {"quorvesti_history_list", {{"peerId", kOtherPeer}, {"cursor", cursor}}},
        {"quorvesti_history_search", {{"peerId", kPeer}, {"query", "h"}, {"cursor", cursor}}},
        {"quorvesti_transfers_list", {{"peerId", kPeer}, {"cursor", cursor}}},
        {"quorvesti_queue_list", {{"cursor", cursor}}},
    };
    for (const Case &c : stale) {
        AgentJson answer = list(c.tool, c.arguments);
        EXPECT_EQ(answer["error"]["code"], "cursor_expired") << c.tool << " " << c.arguments.dump();
        EXPECT_EQ(answer["error"]["message"], "Restart this native listing");
    }
    // the same cursor in its own call goes on; once the runtime restarted it has expired
    EXPECT_EQ(list("quorvesti_history_list", {{"peerId", kPeer}, {"cursor", cursor}})["messages"].size(), 2u);
    // The rows are left in place across the restart, so the refusal comes from the cursor
    // belonging to the earlier run.
    agent_runtime_stop(runtime_);
    agent_runtime_start(runtime_);
    EXPECT_EQ(list("quorvesti_history_list", {{"peerId", kPeer}, {"cursor", cursor}})["error"]["code"], "cursor_expired");
}

TEST_F(AgentListingTest, SearchMatchesBytesAndBindsTheQueryByItsDigest)
{
    const wchar_t *texts[] = {L"Alpha one", L"alpha two", L"beta", L"ALPHA three"};
    for (int i = 0; i < 4; ++i) {
        Row r;
        r.text = texts[i];
        put(peer(), (uint8_t)(i + 1), r);
    }
    // The four texts differ in the case of the same word, and the match is exact: of "Alpha",
    // "alpha" and "ALPHA" only the second row is found.
    AgentJson found = list("quorvesti_history_search", {{"peerId", kPeer}, {"query", "alpha"}});
    ASSERT_EQ(found["messages"].size(), 1u);
    EXPECT_EQ(found["messages"][0]["text"], "alpha two");

    // a query at its longest still gives a cursor the argument check takes
    for (int i = 5; i <= 12; ++i) put(peer(), (uint8_t)i, Row());
    const std::string query(4096, 'q');
    AgentJson page = list("quorvesti_history_search", {{"peerId", kPeer}, {"query", query}, {"limit", 8}});
    ASSERT_TRUE(page["nextCursor"].is_string()) << page.dump();
    // The query is 4096 bytes and the cursor at most 1024, so the cursor cannot carry the query
    // itself.
    EXPECT_LE(page["nextCursor"].get<std::string>().size(), 1024u);
    EXPECT_EQ(page["nextCursor"].get<std::string>().find(query), std::string::npos);
    // The limit is left out here and the cursor still works: peer and query are bound to it, the
    // page size is not.
    AgentJson next = list("quorvesti_history_search", {{"peerId", kPeer}, {"query", query}, {"cursor", page["nextCursor"]}});
    EXPECT_TRUE(next.contains("messages")) << next.dump();
    AgentJson other = list("quorvesti_history_search", {{"peerId", kPeer}, {"query", "other"}, {"cursor", page["nextCursor"]}});
    EXPECT_EQ(other["error"]["code"], "cursor_expired");
}

TEST_F(AgentListingTest, TransfersAndOneTransferById)
{
    Row text;
    // A plain text row, which the transfer listing has to leave out: four rows are stored and
    // three are listed.
    put(peer(), 1, text);
    Row transfer;
    transfer.kind = 3;
    transfer.outgoing = 1;
    transfer.status = 3;
    transfer.text = L"report.pdf";
    put(peer(), 2, transfer);
    // The same id with item 1 makes a second entry of the same transfer. Peer and id alone
    // therefore do not name a row; the item number is part of the key.
    transfer.status = 2;
    transfer.item = 1;
    transfer.text = L"notes.txt";
    put(peer(), 2, transfer);
    transfer.item = 0;
    // Status 9 has no name of its own and is listed as "unknown" instead of failing the listing.
    transfer.status = 9;
    put(peer(), 3, transfer);
    AgentJson all = list("quorvesti_transfers_list", {{"peerId", kPeer}});
    ASSERT_EQ(all["transfers"].size(), 3u);
    EXPECT_EQ(all["transfers"][0]["state"], "unknown");
    EXPECT_EQ(all["transfers"][0]["delivered"], false);
    // Index 0 is the row with id byte 3, the newest, so index 1 is item 1 of the two-entry
    // transfer. Both of its entries must then be found by this one id.
    const std::string id = all["transfers"][1]["transferId"];
    AgentJson one = list("quorvesti_transfer_get", {{"peerId", kPeer}, {"transferId", id}});
    ASSERT_EQ(one["transfers"].size(), 2u);
    EXPECT_EQ(one["transfers"][0]["entryId"], "1");
    EXPECT_EQ(one["transfers"][0]["state"], "transferring");
    EXPECT_EQ(one["transfers"][1]["entryId"], "0");
    EXPECT_EQ(one["transfers"][1]["delivered"], true);
    EXPECT_EQ(one["transfers"][1]["text"], "report.pdf");
    EXPECT_EQ(one["transfers"][1]["size"], 1000);
    EXPECT_EQ(one["transfers"][1]["progress"], 250);

    // a page of other transfers only: empty, with a cursor that goes on searching
    AgentJson skipped = list("quorvesti_transfer_get", {{"peerId", kPeer}, {"transferId", id}, {"limit", 1}});
    EXPECT_EQ(skipped["transfers"], AgentJson::array());
    ASSERT_TRUE(skipped["nextCursor"].is_string());
    AgentJson on = list("quorvesti_transfer_get",
                        {{"peerId", kPeer}, {"transferId", id}, {"limit", 1}, {"cursor", skipped["nextCursor"]}});
    EXPECT_EQ(on["transfers"].size(), 1u);
}

// A running transfer's progress is kept in its cached record only, which no save writes: the
// listing takes it from there, and a finished transfer's bytes from its row.
TEST_F(AgentListingTest, ARunningTransferShowsItsProgressFromMemory)
{
    Row running;
    running.kind = 3;
    running.status = 2;
    running.text = L"running.bin";
    Row finished = running;
    finished.status = 3;
    finished.text = L"finished.bin";
    // Initialisers in braces run from left to right, so the running transfer gets the lower
    // sequence and is listed second.
    const int64_t seqs[] = {put(peer(), 4, running), put(peer(), 5, finished)};
    EnterCriticalSection(&app_->lock);
    for (int64_t seq : seqs) {
        StoredRecord rows[8] = {};
        uint32_t count = 0;
        // The bound is exclusive and the newest row below it comes first, so seq + 1 with a limit
        // of 1 returns exactly the row with this sequence.
        ASSERT_EQ(store_list_records_by_kind(app_->store, peer(), 3, seq + 1, rows, 1, &count), STORE_DONE);
        ASSERT_EQ(count, 1u);
        ASSERT_EQ(rows[0].seq, seq);
        ASSERT_EQ(history_cache_insert_row(app_, &rows[0], 0), 1);
        // The row read from the store is freed here, after the cache insert, and the cached record
        // is then looked up again by sequence.
        store_record_free(&rows[0]);
        int index = history_cache_find_seq(app_, seq);
        ASSERT_GE(index, 0);
        // Both cached records get 700 while both stored rows keep 250. Only the running one may
        // show 700 below.
        history_at(app_, index)->done_bytes = 700;   // chunks arrived since the row was written
    }
    LeaveCriticalSection(&app_->lock);
    AgentJson all = list("quorvesti_transfers_list", {{"peerId", kPeer}});
    ASSERT_EQ(all["transfers"].size(), 2u);
    EXPECT_EQ(all["transfers"][0]["text"], "finished.bin");
    EXPECT_EQ(all["transfers"][0]["progress"], 250);
    EXPECT_EQ(all["transfers"][1]["text"], "running.bin");
    EXPECT_EQ(all["transfers"][1]["state"], "transferring");
    EXPECT_EQ(all["transfers"][1]["progress"], 700);
}

TEST_F(AgentListingTest, QueueListsDueEntriesOfEveryPeerWithTheirStateNames)
{
    uint8_t key[32];
    memset(key, 0x61, sizeof key);
    std::vector<std::string> ids;
    // Entries 0 and 2 belong to the first peer and entry 1 to the other, so listing one peer has
    // to step over an entry in the middle.
    const uint8_t *peers[] = {peer(), other_, peer()};
    for (int i = 0; i < 3; ++i) {
        Row r;
        r.outgoing = 1;
        r.text_state = 2;
        std::unique_ptr<HistoryRecord> record = make_record(peers[i], (uint8_t)(40 + i), r);
        StoredRecordKey k = {};
        memcpy(k.peer, record->peer, 16);
        memcpy(k.id, record->id, 16);
        k.kind = 1;
        int64_t seq = 0;
        EnterCriticalSection(&app_->lock);
        EXPECT_EQ(store_outbox_enqueue(app_->store, &k, 0, key, record.get(), sizeof(HistoryRecord), &seq), STORE_DONE);
        // The third record was queued with text_state 2 like the others, and this call is not
        // given the record. The "attention" expected below comes from this update.
        if (i == 2) EXPECT_EQ(store_outbox_update_state(app_->store, &k, 0, key, 0, 3, 0), STORE_DONE);
        LeaveCriticalSection(&app_->lock);
        ids.push_back(agent_id_to_text(record->id));
    }
    AgentJson all = list("quorvesti_queue_list", AgentJson::object());
    ASSERT_EQ(all["operations"].size(), 3u) << all.dump();
    // Oldest first, the reverse of the history listing.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(all["operations"][i]["operationId"], ids[i]);
    EXPECT_EQ(all["operations"][0]["state"], "queued");
    EXPECT_EQ(all["operations"][2]["state"], "attention");
    AgentJson mine = list("quorvesti_queue_list", {{"peerId", kPeer}, {"limit", 1}});
    ASSERT_EQ(mine["operations"].size(), 1u);
    // The cursor stands after entry 0. Going on for the same peer must pass the other device's
    // entry and give entry 2, then end with a null cursor because the page is not full.
    AgentJson rest = list("quorvesti_queue_list", {{"peerId", kPeer}, {"cursor", mine["nextCursor"]}});
    ASSERT_EQ(rest["operations"].size(), 1u);
    EXPECT_EQ(rest["operations"][0]["operationId"], ids[2]);
    EXPECT_TRUE(rest["nextCursor"].is_null());
}

// agent_history_item_to_json on rows made here.
struct ItemCase {
    const char *name;
    Row row;
    const char *kind;
    const char *state;  // null: no "state"
    // Compared for transfers only; for other kinds the value here is not looked at.
    bool delivered;
};

TEST(AgentHistoryItem, EveryKindOfRow)
{
    uint8_t peer[16];
    uuid_parse_text("52000000-0000-4000-8000-000000000001", peer);
    auto row_of = [](uint32_t kind, uint32_t outgoing, int32_t state, uint32_t status) {
        Row r;
        r.kind = kind;
        r.outgoing = outgoing;
        r.text_state = state;
        r.status = status;
        return r;
    };
    // The number that decides the state depends on the kind. A text uses text_state: 2 is queued,
    // 4 is attention, 6 is failed. A transfer uses its status: 3 is completed, 9 is unknown. The
    // security note has no state at all.
    const std::vector<ItemCase> cases = {
        {"incoming delivered", row_of(1, 0, 3, 0), "text", "received", false},
        {"outgoing queued", row_of(1, 1, 2, 0), "text", "queued", false},
        {"outgoing held", row_of(1, 1, 4, 0), "text", "attention", false},
        {"outgoing held 6", row_of(1, 1, 6, 0), "text", "failed", false},
        {"transfer completed", row_of(3, 1, 0, 3), "attachment", "completed", true},
        {"transfer status 9", row_of(3, 0, 0, 9), "attachment", "unknown", false},
        {"security note", row_of(2, 0, 0, 0), "security", nullptr, false},
    };
    for (const ItemCase &c : cases) {
        std::unique_ptr<HistoryRecord> record = make_record(peer, 7, c.row);
        StoredRecord stored = {};
        memcpy(stored.key.peer, record->peer, 16);
        memcpy(stored.key.id, record->id, 16);
        stored.key.kind = (int32_t)c.row.kind;
        stored.seq = 42;
        // Borrowed from the unique_ptr, which stays the owner. This row must not go to
        // store_record_free.
        stored.payload = (uint8_t *)record.get();
        stored.payload_length = sizeof(HistoryRecord);
        AgentJson item = agent_history_item_to_json(stored);
        EXPECT_EQ(item["kind"], c.kind) << c.name;
        EXPECT_EQ(item["text"], "hello") << c.name;
        EXPECT_EQ(item["sequence"], 42) << c.name;
        EXPECT_EQ(item["operationId"], item["messageId"]) << c.name;
        EXPECT_EQ(item["contentTrust"], "untrusted") << c.name;
        EXPECT_EQ(item.dump().find("secret"), std::string::npos) << c.name;
        // The member has to be absent, not null.
        if (c.state == nullptr) {
            EXPECT_FALSE(item.contains("state")) << c.name;
        } else {
            EXPECT_EQ(item["state"], c.state) << c.name;
        }
        EXPECT_EQ(item.contains("transferId"), c.row.kind == 3) << c.name;
        if (c.row.kind == 3) EXPECT_EQ(item["delivered"], c.delivered) << c.name;
    }

    // a long text comes whole from its trailer; broken rows are refused by name
    std::unique_ptr<HistoryRecord> record = make_record(peer, 8, Row());
    // 200000 characters are far beyond the 4095 that make_record puts in the fixed text field, so
    // the full text can only come from what the builder appended.
    const std::string long_text(200000, 'L');
    uint32_t length = 0;
    uint8_t *payload = history_build_text_record(record.get(), long_text.c_str(), long_text.size(), &length);
    ASSERT_NE(payload, nullptr);
    StoredRecord stored = {};
    memcpy(stored.key.peer, record->peer, 16);
    memcpy(stored.key.id, record->id, 16);
    stored.key.kind = 1;
    stored.payload = payload;
    stored.payload_length = length;
    EXPECT_EQ(agent_history_item_to_json(stored)["text"], long_text);
    // The builder's memory belongs to the caller. From here stored.payload dangles until it is
    // pointed at the record again below.
    free(payload);

    // Returns the refusal's message. A row that is wrongly accepted yields "no failure", which
    // matches none of the expected texts.
    auto failure = [](const StoredRecord &row) {
        try {
            agent_history_item_to_json(row);
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
        return std::string("no failure");
    };
    stored.payload = (uint8_t *)record.get();
    // One byte short of a record is enough to be refused, before its fields are compared with the
    // key.
    stored.payload_length = sizeof(HistoryRecord) - 1;
    EXPECT_EQ(failure(stored), "Invalid history row");
    stored.payload_length = sizeof(HistoryRecord);
    // Flipping one bit makes the key's id differ from the record's. The same XOR afterwards
    // restores it, so each later refusal has a single cause.
    stored.key.id[0] ^= 1;
    EXPECT_EQ(failure(stored), "Invalid native record");
    stored.key.id[0] ^= 1;
    // The path itself ends long before index 1023, yet a nonzero value there is refused: the check
    // looks at that slot, not at where the string ends.
    record->local_path[1023] = L'x';
    EXPECT_EQ(failure(stored), "Invalid native record");
    record->local_path[1023] = 0;
    // The record now says kind 2 while the key still says 1. It passes the record check that the
    // last two cases failed and is refused at its text.
    record->kind = 2;
    EXPECT_EQ(failure(stored), "Unreadable text");
}

TEST_F(AgentListingTest, ABrokenRowIsAStorageError)
{
    // The store takes the 100 bytes without complaint; the fault appears only when the listing
    // reads the row. One unreadable row fails the whole call, and the error sits beside the result
    // and not inside it.
    put(peer(), 1, Row(), std::string(100, 'x'));
    EXPECT_EQ(call("quorvesti_history_list", {{"peerId", kPeer}})["error"]["code"], "storage_error");
}

}  // namespace

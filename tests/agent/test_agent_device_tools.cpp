// The run-admitted device, queue and transfer actions and the two clearing tools over the pipe:
// main paths, the refusals of each (tables), replay by requestId, transfers clearing paged to its
// end and cursors that expire with the conversation or the runtime's session.
#include "tests/agent/agent_tools_fixture.h"

namespace {

// Gives each test two devices, in slots 0 and 1, and helpers that put records in the history
// cache, in the outbox or on hold. The tests then call the tools over the pipe and compare the
// answers with the state left in app_ and its store.
class AgentDeviceTools : public AgentToolsFixture {
protected:
    void SetUp() override
    {
        AgentToolsFixture::SetUp();
        // A failed ASSERT in the base only returns from the base's SetUp, so it has to be checked
        // before the devices are added to a fixture that may be half built.
        if (HasFatalFailure()) return;
        device(0, 0x11);
        device(1, 0x22);
    }
    // A one-file batch of the slot's device stored with a pending outbox entry (not cached):
    // item 0 with its "XPQ1" trailer, as an attachment batch is queued.
    HistoryRecord queued(int slot, uint8_t id, uint32_t status)
    {
        HistoryRecord r = transfer_record(0, id, status);
        // The record is built with 0 whatever the slot is, so the peer must be replaced before
        // key_of derives the outbox key from the record.
        memcpy(r.peer, app_->peers[slot].device_id, 16);
        uint32_t length = 0;
        uint8_t *payload = history_payload_build_batch(&r, 1, "sealed", 6, &length);
        // ASSERT cannot be used in a function that returns a value, hence the EXPECT followed by
        // an explicit return.
        EXPECT_NE(payload, nullptr);
        if (payload == nullptr) return r;
        StoredRecordKey key;
        key_of(r, &key);
        int64_t seq = 0;
        EnterCriticalSection(&app_->lock);
        // The entry is queued for the key filled with 0xA1 whatever the slot. A test whose device
        // is pinned to another key therefore gets an entry for an outdated key.
        EXPECT_EQ(store_outbox_enqueue(app_->store, &key, 0, fill32(0xA1).data(), payload, length, &seq), STORE_DONE);
        LeaveCriticalSection(&app_->lock);
        // The payload belongs to this function and is released once the enqueue call has returned.
        free(payload);
        return r;
    }
    // A queued outgoing text of the slot's device (not cached), as chat_send_text leaves it.
    HistoryRecord queued_text(int slot, uint8_t id)
    {
        HistoryRecord r = text_record(0, id, L"queued text");
        memcpy(r.peer, app_->peers[slot].device_id, 16);
        StoredRecordKey key;
        key_of(r, &key);
        int64_t seq = 0;
        EnterCriticalSection(&app_->lock);
        // For a text the payload is the bare record, unlike the batch with its trailer that
        // queued() builds.
        EXPECT_EQ(store_outbox_enqueue(app_->store, &key, 0, fill32(0xA1).data(), &r, sizeof r, &seq), STORE_DONE);
        LeaveCriticalSection(&app_->lock);
        return r;
    }
    // A transfer record of the slot's device, stored and cached; its id's first byte is `id`.
    HistoryRecord transfer(int slot, uint8_t id, uint32_t status)
    {
        HistoryRecord r = transfer_record(0, id, status);
        memcpy(r.peer, app_->peers[slot].device_id, 16);
        // Goes into the history and its cache but gets no outbox entry, so such a record is never
        // pending, whatever its status.
        EXPECT_EQ(history_store_and_append(app_, &r, 0), 1);
        return r;
    }
    // A pending entry put on hold, as a changed key leaves it.
    void hold(const HistoryRecord &r)
    {
        StoredRecordKey key;
        key_of(r, &key);
        EnterCriticalSection(&app_->lock);
        // The change names both the old and the new state and succeeds only from OUTBOX_QUEUED, so
        // an entry can be put on hold once and must have been queued with the 0xA1 key.
        EXPECT_EQ(store_outbox_update_state(app_->store, &key, 0, fill32(0xA1).data(), OUTBOX_QUEUED, OUTBOX_HELD, 0),
                  STORE_DONE);
        LeaveCriticalSection(&app_->lock);
    }
    int32_t outbox_state(int slot, const HistoryRecord &r)
    {
        // Starts at -1 so that a lookup which writes nothing is not mistaken for a state found in
        // the store.
        int32_t state = -1;
        EnterCriticalSection(&app_->lock);
        EXPECT_EQ(store_outbox_find_state(app_->store, app_->peers[slot].device_id, r.id, &state), STORE_DONE);
        LeaveCriticalSection(&app_->lock);
        return state;
    }
    static std::string record_id(const HistoryRecord &r) { return id_text(r.id); }
    size_t cached_transfers(int slot)
    {
        size_t n = 0;
        // Counts only what is in the cache: an entry made by queued() is absent, and records of
        // the other slot are told apart by their peer ID.
        for (uint32_t i = 0; i < app_->history_count; ++i)
            if (history_at(app_, i)->kind == 3 && memcmp(history_at(app_, i)->peer, app_->peers[slot].device_id, 16) == 0) ++n;
        return n;
    }
};

TEST_F(AgentDeviceTools, RefreshAnnouncesAtOnceAndResetHidesTheKnownDevices)
{
    // Waiting without a cursor yields the present position. Taken before any action, it lets the
    // wait at the end return just the events that this test caused.
    std::string start = result("quorvesti_events_wait", AgentJson::object())["cursor"];
    EXPECT_EQ(result("quorvesti_peers_refresh", {{"requestId", "refresh"}}),
              (AgentJson{{"requestId", "refresh"}, {"state", "completed"}}));
    EXPECT_EQ((LONG)app_->announce_now, 1);
    // Both flags are 0 or 1, so a sum of 0 means that the refresh hid neither device.
    EXPECT_EQ(app_->peer_hidden[0] + app_->peer_hidden[1], 0);
    MSG msg;
    // The filter admits this one message, and PM_REMOVE takes it off the queue, so it must have
    // been posted by the time the tool answered.
    ASSERT_TRUE(PeekMessageW(&msg, owner_, WM_APP_NETWORK_EVENT, WM_APP_NETWORK_EVENT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 1u);
    EXPECT_EQ(msg.lParam, 0);
    // a replay does not announce again
    InterlockedExchange(&app_->announce_now, 0);
    EXPECT_EQ(result("quorvesti_peers_refresh", {{"requestId", "refresh"}})["state"], "completed");
    // The flag was set back to 0 by hand, so it would be 1 again had the replay run the action.
    EXPECT_EQ((LONG)app_->announce_now, 0);

    EXPECT_EQ(result("quorvesti_peers_reset", {{"requestId", "reset"}})["state"], "completed");
    EXPECT_EQ((LONG)app_->announce_now, 1);
    EXPECT_EQ(app_->peer_hidden[0], 1);
    EXPECT_EQ(app_->peer_hidden[1], 1);
    EXPECT_TRUE(result("quorvesti_peers_list", AgentJson::object())["peers"].empty());
    AgentJson events = result("quorvesti_events_wait", {{"cursor", start}});
    // One event comes from the refresh and one from the reset; the replayed refresh adds none.
    ASSERT_EQ(events["events"].size(), 2u);
    EXPECT_EQ(events["events"][0]["type"], "peers_changed");
    EXPECT_EQ(events["events"][1]["type"], "peers_changed");
}

TEST_F(AgentDeviceTools, QueueCancelAndRetryOfOneOutboxEntry)
{
    // Pins slot 0 to the same 0xA1 key that the entry below is queued for.
    pinned(0, 0xA1, 0x41);
    // a queued text, as chat_send_text leaves it
    HistoryRecord r = text_record(0, 0x31, L"queued text");
    memcpy(r.peer, app_->peers[0].device_id, 16);
    StoredRecordKey key;
    key_of(r, &key);
    int64_t seq = 0;
    EnterCriticalSection(&app_->lock);
    ASSERT_EQ(store_outbox_enqueue(app_->store, &key, 0, fill32(0xA1).data(), &r, sizeof r, &seq), STORE_DONE);
    LeaveCriticalSection(&app_->lock);
    const std::string op = record_id(r), peer = peer_text(0);

    // refused before admission
    EXPECT_EQ(result("quorvesti_queue_cancel", {{"requestId", "q0"}, {"peerId", "7f000000-0000-4000-8000-000000000001"},
                                                {"operationId", op}}),
              agent_make_error("peer_not_found", "No device with this ID"));
    EXPECT_EQ(call("quorvesti_queue_cancel", {{"requestId", "q0"}, {"peerId", peer}, {"operationId", "bad"}})["error"]["code"],
              "invalid_arguments");
    // Both refusals used "q0" and neither was stored, so a request turned away before admission
    // does not use up its ID.
    EXPECT_EQ(stored("q0")["error"]["code"], "request_not_found");

    // a queued entry is not held: retry is refused, and the refusal is the stored result
    AgentJson retry{{"requestId", "q1"}, {"peerId", peer}, {"operationId", op}};
    // This refusal comes after admission. Unlike the ones above it carries the requestId, and a
    // repeat returns it unchanged.
    AgentJson refused = result("quorvesti_queue_retry", retry);
    EXPECT_EQ(refused, (AgentJson{{"error", {{"code", "operation_unavailable"},
                                             {"message", "Native queue state does not allow this action"}}},
                                  {"requestId", "q1"}}));
    EXPECT_EQ(result("quorvesti_queue_retry", retry), refused);

    AgentJson cancel{{"requestId", "q2"}, {"peerId", peer}, {"operationId", op}};
    AgentJson cancelled = result("quorvesti_queue_cancel", cancel);
    EXPECT_EQ(cancelled, (AgentJson{{"state", "accepted"}, {"operationId", op}, {"delivered", false}, {"requestId", "q2"}}));
    EXPECT_EQ(stored("q2"), cancelled);
    // Repeating "q2" returns its stored success although the entry is no longer queued. The same
    // cancellation under the new ID "q3" really runs and is refused.
    EXPECT_EQ(result("quorvesti_queue_cancel", cancel), cancelled);
    cancel["requestId"] = "q3";
    EXPECT_EQ(result("quorvesti_queue_cancel", cancel)["error"]["code"], "operation_unavailable") << "already cancelled";
}

TEST_F(AgentDeviceTools, RetryPutsAHeldEntryBackInTheQueue)
{
    // Slot 0 keeps the key its entries were queued for, so these may go back to the queue; slot 1
    // does not, which is the only reason its entry is refused below.
    pinned(0, 0xA1, 0x41);
    pinned(1, 0xB2, 0x42);   // no longer the key slot 1's entry was queued for
    HistoryRecord text = queued_text(0, 0x81), batch = queued(0, 0x82, 7), stale = queued(1, 0x83, 7);
    // The entries must be held first, because a retry of a merely queued entry is refused.
    for (const HistoryRecord *r : {&text, &batch, &stale}) hold(*r);
    // Read after the preparations, so that events from queueing or holding cannot enter the list
    // compared at the end.
    std::string start = result("quorvesti_events_wait", AgentJson::object())["cursor"];

    AgentJson queue_retry{{"requestId", "held-q"}, {"peerId", peer_text(0)}, {"operationId", record_id(text)}};
    AgentJson requeued = result("quorvesti_queue_retry", queue_retry);
    EXPECT_EQ(requeued, (AgentJson{{"state", "accepted"}, {"operationId", record_id(text)}, {"delivered", false},
                                   {"requestId", "held-q"}}));
    // The answer only says "accepted", so the outbox itself is read to see that the entry really
    // changed state.
    EXPECT_EQ(outbox_state(0, text), (int32_t)OUTBOX_QUEUED);
    // a transfer is retried through its outbox entry; the answer names the owning device
    AgentJson transfer_retry{{"requestId", "held-t"}, {"transferId", record_id(batch)}};
    // The request names no device. The peerId in the answer has to be found from the transfer ID.
    AgentJson retried = result("quorvesti_transfer_retry", transfer_retry);
    EXPECT_EQ(retried, (AgentJson{{"state", "accepted"}, {"transferId", record_id(batch)}, {"peerId", peer_text(0)},
                                  {"delivered", false}, {"requestId", "held-t"}}));
    EXPECT_EQ(outbox_state(0, batch), (int32_t)OUTBOX_QUEUED);

    // replays answer the stored success; a new request finds the entries queued, not held
    EXPECT_EQ(result("quorvesti_queue_retry", queue_retry), requeued);
    EXPECT_EQ(result("quorvesti_transfer_retry", transfer_retry), retried);
    EXPECT_EQ(result("quorvesti_queue_retry", {{"requestId", "held-q2"}, {"peerId", peer_text(0)},
                                               {"operationId", record_id(text)}})["error"]["code"],
              "operation_unavailable");
    EXPECT_EQ(result("quorvesti_transfer_retry", {{"requestId", "held-t2"}, {"transferId", record_id(batch)}})["error"]
                    ["message"],
              "Native transfer state does not allow this action");

    // a held entry whose device's key changed stays held
    EXPECT_EQ(result("quorvesti_queue_retry", {{"requestId", "stale-q"}, {"peerId", peer_text(1)},
                                               {"operationId", record_id(stale)}})["error"]["message"],
              "Native queue state does not allow this action");
    EXPECT_EQ(result("quorvesti_transfer_retry", {{"requestId", "stale-t"}, {"transferId", record_id(stale)}})["error"]
                    ["code"],
              "operation_unavailable");
    // Both retry tools were tried on this entry, and neither may have moved it out of the held
    // state.
    EXPECT_EQ(outbox_state(1, stale), (int32_t)OUTBOX_HELD);

    // one event per change made, none for a refusal or a replay
    AgentJson events = result("quorvesti_events_wait", {{"cursor", start}});
    std::vector<std::string> types;
    for (const AgentJson &event : events["events"]) types.push_back(event["type"].get<std::string>());
    // The order follows the two successful calls: the text through the queue tool, then the batch
    // through the transfer tool.
    EXPECT_EQ(types, (std::vector<std::string>{"queue_changed", "transfer_changed"}));
}

TEST_F(AgentDeviceTools, TransferDecisionsFindTheOneOwner)
{
    HistoryRecord mine = transfer(0, 0x41, 1);
    // The same ID is stored for both devices. A transfer tool takes no peerId, so it cannot tell
    // which one is meant and must refuse instead of picking one.
    HistoryRecord shared0 = transfer(0, 0x42, 3);
    HistoryRecord shared1 = transfer(1, 0x42, 3);
    const std::string unknown = "7f000000-0000-4000-8000-0000000000aa";
    for (const char *tool : {"quorvesti_transfer_accept", "quorvesti_transfer_reject", "quorvesti_transfer_cancel",
                             "quorvesti_transfer_retry"}) {
        AgentJson args{{"requestId", std::string(tool) + "-two"}, {"transferId", record_id(shared0)}};
        // Only the accept tool gets a folder, so that its refusal concerns the transfer and not a
        // missing argument.
        if (std::string(tool) == "quorvesti_transfer_accept") args["destinationDirectory"] = "C:\\In";
        // Only the error member is compared, so the check does not depend on the requestId being
        // part of the answer.
        EXPECT_EQ(result(tool, args)["error"],
                  agent_make_error("ambiguous_transfer", "Transfer ID belongs to multiple devices")["error"]) << tool;
        args["requestId"] = std::string(tool) + "-none";
        args["transferId"] = unknown;
        EXPECT_EQ(result(tool, args)["error"],
                  agent_make_error("transfer_not_found", "No visible transfer has this ID")["error"]) << tool;
        args["transferId"] = "0000000A-0000-0000-0000-000000000000";
        args["requestId"] = std::string(tool) + "-bad";
        EXPECT_EQ(call(tool, args)["error"]["code"], "invalid_arguments") << tool;
    }
    // A folder passes if it has a drive, a colon and then a slash of either kind. "C:In" and "C:"
    // depend on the drive's current directory, and a network share is refused as well.
    struct Folder {
        const char *path;
        bool passes;
    } folders[] = {{"C:\\In", true}, {"C:/In", true}, {"C:\\", true}, {"C:In", false}, {"\\\\server\\share", false},
                   {"In", false}, {"C:", false}};
    int n = 0;
    for (const Folder &f : folders) {
        // Each folder gets its own requestId, so no call can be taken for a repeat of an earlier
        // one.
        AgentJson args{{"requestId", "accept-" + std::to_string(n++)}, {"transferId", record_id(mine)},
                       {"destinationDirectory", f.path}};
        AgentJson answer = result("quorvesti_transfer_accept", args);
        // no offer is open in this fixture: a passing folder reaches the engine, which refuses
        EXPECT_EQ(answer["error"]["code"], f.passes ? "operation_unavailable" : "invalid_arguments") << f.path;
        // The error code tells how far a call came: "invalid_arguments" means the folder was
        // refused, "operation_unavailable" that it was accepted and the transfer's state was not.
        if (!f.passes) {
            EXPECT_EQ(answer["error"]["message"], "Use an absolute destination directory");
        }
        EXPECT_EQ(answer["requestId"], args["requestId"]) << "stored as the final result";
    }
    AgentJson reject{{"requestId", "reject"}, {"transferId", record_id(mine)}};
    AgentJson refused = result("quorvesti_transfer_reject", reject);
    EXPECT_EQ(refused["error"]["message"], "Native transfer state does not allow this action");
    // The refusal was stored under its ID, so the repeat must equal it in full.
    EXPECT_EQ(result("quorvesti_transfer_reject", reject), refused);

    // once one device's records are hidden, the shared id is that of one device
    ASSERT_EQ(deferred("quorvesti_transfers_clear", {{"requestId", "clear-1"}, {"peerId", peer_text(1)}})["removed"], 1);
    // Earlier this ID was ambiguous. Now the owner is found, and the answer is about the
    // transfer's state instead.
    EXPECT_EQ(result("quorvesti_transfer_cancel", {{"requestId", "cancel-one"}, {"transferId", record_id(shared0)}})["error"]["code"],
              "operation_unavailable");
    (void)shared1;
}

TEST_F(AgentDeviceTools, TransfersClearPagesToTheEnd)
{
    // 3 + i % 4 runs through the statuses 3, 4, 5 and 6, five records of each, all of which must
    // be cleared.
    for (uint8_t i = 0; i < 20; ++i) transfer(0, (uint8_t)(0x50 + i), 3 + i % 4);
    // A record of the other device, which has to survive the clearing of slot 0.
    transfer(1, 0x90, 3);
    AgentJson args{{"requestId", "page-1"}, {"peerId", peer_text(0)}};
    std::vector<uint32_t> removed;
    AgentJson page, second_args;
    // The bound of three turns keeps a cursor that never ends from looping forever; 20 records at
    // 8 a page need exactly three.
    for (int n = 1; n <= 3; ++n) {
        // args is overwritten at the end of each turn, so the request of the second page is kept
        // for the replay below.
        if (n == 2) second_args = args;
        page = deferred("quorvesti_transfers_clear", args);
        ASSERT_EQ(page["state"], "completed") << page;
        EXPECT_EQ(page["receivedFilesPreserved"], true);
        EXPECT_EQ(page["peerId"], peer_text(0));
        removed.push_back(page["removed"]);
        if (page["nextCursor"].is_null()) break;
        // The next page needs a new requestId as well as the cursor: after the first turn it is
        // "page-2" with the cursor that page 1 returned.
        args = {{"requestId", "page-" + std::to_string(n + 1)}, {"peerId", peer_text(0)}, {"cursor", page["nextCursor"]}};
    }
    // 20 records make two full pages of 8 and a rest of 4. The short page is the one without a
    // cursor.
    EXPECT_EQ(removed, (std::vector<uint32_t>{8, 8, 4}));
    EXPECT_TRUE(page["nextCursor"].is_null());
    EXPECT_EQ(cached_transfers(0), 0u);
    EXPECT_EQ(cached_transfers(1), 1u);
    // Each of the three pages has to refresh the view at least once; more is allowed.
    EXPECT_GE(refreshes_, 3);
    // the replay of a page answers its stored result without running again
    EXPECT_EQ(result("quorvesti_transfers_clear", second_args)["removed"], 8);
    // An empty queue shows that the replay was answered from the store and left no job for the
    // owner.
    EXPECT_EQ(queued_owner_jobs(), 0u);
}

TEST_F(AgentDeviceTools, TransfersClearKeepsActiveAndPendingRecords)
{
    // These six are finished and have no outbox entry, so they are the only ones that may be
    // removed.
    for (uint8_t i = 0; i < 6; ++i) transfer(0, (uint8_t)(0x60 + i), 3);
    transfer(0, 0x70, 2);   // transferring
    transfer(0, 0x71, 7);   // queued
    queued(0, 0x72, 3);   // finished, but its outbox entry is still pending
    // nine listed: the first page of 8 is full, so it has a cursor; the next ends the walk
    AgentJson first = deferred("quorvesti_transfers_clear", {{"requestId", "a"}, {"peerId", peer_text(0)}});
    AgentJson second = deferred("quorvesti_transfers_clear",
                                {{"requestId", "b"}, {"peerId", peer_text(0)}, {"cursor", first["nextCursor"]}});
    // Which page meets the three kept records depends on the order of the walk, so only the sum is
    // checked.
    EXPECT_EQ(first["removed"].get<uint32_t>() + second["removed"].get<uint32_t>(), 6u);
    EXPECT_TRUE(second["nextCursor"].is_null());
    EXPECT_EQ(cached_transfers(0), 2u) << "the transferring and the queued record; the pending one was never cached";
}

TEST_F(AgentDeviceTools, TransfersClearCursorsExpire)
{
    // Exactly one full page, so the first answer cannot know that nothing follows and still
    // returns a cursor.
    for (uint8_t i = 0; i < 8; ++i) transfer(0, (uint8_t)(0x50 + i), 4);
    AgentJson first = deferred("quorvesti_transfers_clear", {{"requestId", "c1"}, {"peerId", peer_text(0)}});
    ASSERT_EQ(first["removed"], 8);
    ASSERT_TRUE(first["nextCursor"].is_string()) << "a full page has a cursor even at the end";
    const std::string cursor = first["nextCursor"];
    // The cursor is JSON text. Parsing it lets the cases below change one member and keep the rest
    // valid.
    AgentJson parsed = AgentJson::parse(cursor);
    // Shows that the unchanged cursor works, so the later refusals come from what was altered or
    // has happened since.
    AgentJson end = deferred("quorvesti_transfers_clear", {{"requestId", "c2"}, {"peerId", peer_text(0)}, {"cursor", cursor}});
    EXPECT_EQ(end["removed"], 0);
    EXPECT_TRUE(end["nextCursor"].is_null());

    // Works on a copy, so each case differs from the good cursor in "before" alone: zero,
    // negative, fractional or text instead of a positive integer.
    auto with_before = [&](const AgentJson &before) {
        AgentJson c = parsed;
        c["before"] = before;
        return c.dump();
    };
    // the last one is the device's own cursor sent for the other device
    const std::string bad[] = {"not json", "{}", with_before(0), with_before(-3), with_before(1.5), with_before("7"),
                               cursor};
    int n = 0;
    for (const std::string &c : bad) {
        std::string id = "bad-" + std::to_string(n++);
        // n has already been increased, so 7 means the seventh and last entry, the good cursor,
        // which is sent for slot 1.
        std::string peer = n == 7 ? peer_text(1) : peer_text(0);
        // The cursor is examined when the owner runs the job, after admission, so the error is the
        // stored result and carries the requestId.
        EXPECT_EQ(deferred("quorvesti_transfers_clear", {{"requestId", id}, {"peerId", peer}, {"cursor", c}}),
                  (AgentJson{{"error", {{"code", "cursor_expired"}, {"message", "Restart terminal transfer cleanup"}}},
                             {"requestId", id}}))
            << c;
    }
    // a new conversation epoch expires it, and so does a new session of the runtime
    AgentJson cleared = deferred("quorvesti_conversation_clear", {{"requestId", "clear"}, {"peerId", peer_text(0)}});
    EXPECT_EQ(cleared, (AgentJson{{"state", "completed"}, {"peerId", peer_text(0)}, {"receivedFilesPreserved", true},
                                  {"requestId", "clear"}}));
    EXPECT_EQ(clears_, 1);
    EXPECT_EQ(deferred("quorvesti_transfers_clear", {{"requestId", "after-clear"}, {"peerId", peer_text(0)},
                                                     {"cursor", cursor}})["error"]["code"],
              "cursor_expired");
    // Slot 1's conversation was not cleared, so only the restart below can make its cursor expire.
    for (uint8_t i = 0; i < 8; ++i) transfer(1, (uint8_t)(0x80 + i), 5);
    AgentJson other = deferred("quorvesti_transfers_clear", {{"requestId", "other"}, {"peerId", peer_text(1)}});
    ASSERT_TRUE(other["nextCursor"].is_string());
    // Stopping and starting gives the runtime a new session while the stored records remain, which
    // separates this case from the one with the cleared conversation.
    agent_runtime_stop(runtime_);
    agent_runtime_start(runtime_);
    EXPECT_EQ(deferred("quorvesti_transfers_clear", {{"requestId", "after-restart"}, {"peerId", peer_text(1)},
                                                     {"cursor", other["nextCursor"]}})["error"]["code"],
              "cursor_expired");
}

TEST_F(AgentDeviceTools, ConversationClearRefusalsAndFailure)
{
    for (const char *tool : {"quorvesti_conversation_clear", "quorvesti_transfers_clear"})
        EXPECT_EQ(result(tool, {{"requestId", "x"}, {"peerId", "7f000000-0000-4000-8000-000000000001"}}),
                  agent_make_error("peer_not_found", "No device has this ID"))
            << tool;
    // The same ID was used for both tools, and neither refusal stored it: an unknown device is
    // turned away before admission.
    EXPECT_EQ(stored("x")["error"]["code"], "request_not_found");
    // Makes the fixture's clearing report failure. The answer must then stay "outcome_unknown" and
    // not become "completed".
    clear_result_ = false;
    EXPECT_EQ(deferred("quorvesti_conversation_clear", {{"requestId", "fails"}, {"peerId", peer_text(0)}})["state"],
              "outcome_unknown");
    // The clearing did run once, so the unknown outcome comes from its failure and not from a job
    // that never started.
    EXPECT_EQ(clears_, 1);
    // a replay of the provisional receipt does not clear again
    EXPECT_EQ(result("quorvesti_conversation_clear", {{"requestId", "fails"}, {"peerId", peer_text(0)}})["state"],
              "outcome_unknown");
    // Without this check a replay that queued a second clearing would go unnoticed, as clears_
    // changes only when the owner runs its jobs.
    EXPECT_EQ(queued_owner_jobs(), 0u);
}

}  // namespace

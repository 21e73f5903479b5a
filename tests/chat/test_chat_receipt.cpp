// A received text whose storage fails is never acknowledged; once storing works it is stored
// once, survives a restart, a changed text under the same id is never acknowledged, and a session
// that still holds the epoch from before a conversation clear stores nothing.
#include <sqlite3.h>

#include "chat_fixture.h"
#include "secure/uuid_random.h"

namespace {

// Shared by the test body and its worker thread. The result stays 0 until all seven exchanges
// pass; failure keeps the reason for the first one that did not.
struct ReceiptPeer {
    AppState *app;
    SOCKET socket;
    sqlite3 *second;
    int result;
    std::string failure;
};

const char *const k_first = "durable receipt original";
const char *const k_changed = "changed duplicate envelope";

// Record count and first text of slot 0's peer.
bool listed(AppState *app, uint32_t *count, std::string *text)
{
    StoredRecord rows[2];
    memset(rows, 0, sizeof(rows));
    *count = 0;
    EnterCriticalSection(&app->lock);
    bool ok = store_list_records(app->store, app->peers[0].device_id, INT64_MAX, rows, 2, count);
    LeaveCriticalSection(&app->lock);
    text->clear();
    if (ok && *count > 0) {
        char *t = history_record_text_utf8(&rows[0]);
        ok = t != nullptr && rows[0].payload_length == HISTORY_RECORD_BYTES;
        if (t) *text = t;
        free(t);
    }
    for (uint32_t i = 0; i < *count; ++i) store_record_free(&rows[i]);
    return ok;
}

// The responder end, with a session built by hand. For each exchange it sets up the store,
// receives one frame, passes it to chat_handle_message, checks the store itself and then answers
// PONG. It runs on its own thread because both ends of the handshake must be active at once.
DWORD WINAPI receipt_peer_thread(LPVOID parameter)
{
    ReceiptPeer *peer = (ReceiptPeer *)parameter;
    AppState *app = peer->app;
    // Zeroed memory leaves peer_epoch at 0, and it stays so through exchange 4. That makes it the
    // outdated epoch once the conversation has been cleared.
    ControlSession *session = (ControlSession *)calloc(1, sizeof(ControlSession));
    session->app = app;
    session->socket = peer->socket;
    session->peer_slot = 0;
    session->alive = 1;
    InitializeCriticalSection(&session->send_lock);
    session->send_lock_ready = 1;
    if (!channel_handshake(app, peer->socket, SESSION_ROLE_RESPONDER, 1, &session->channel)) {
        peer->failure = "handshake";
    } else {
        // What the store must show after each exchange: 0 insert aborted, 1 stored, 2 repeated
        // after reopening, 3 changed text, 4 cleared with the old epoch, 5 current epoch, 6
        // changed text again. After the clear the count stays 0 even in exchange 5, which is
        // acknowledged: the cleared text does not come back.
        struct Expect {
            uint32_t records;
            bool storage_failed;
        } expect[7] = {{0, true}, {1, false}, {1, false}, {1, false}, {0, false}, {0, false}, {0, false}};
        for (int i = 0; i < 7 && peer->failure.empty(); ++i) {
            if (i == 1) sqlite3_exec(peer->second, "DROP TRIGGER fail_receipt", NULL, NULL, NULL);
            if (i == 2) {
                // The lock covers close and reopen together, so no other holder of it meets the
                // NULL store in between.
                EnterCriticalSection(&app->lock);
                store_close(app->store);
                app->store = NULL;
                app->history_count = 0;
                bool reopened = history_open_store(app);
                LeaveCriticalSection(&app->lock);
                if (!reopened) peer->failure = "restart";
            }
            if (i == 4 && !history_clear_conversation(app, 0)) peer->failure = "clear";
            if (i == 5) {
                int64_t epoch = 0;
                EnterCriticalSection(&app->lock);
                store_get_epoch(app->store, app->peers[0].device_id, &epoch);
                LeaveCriticalSection(&app->lock);
                session->peer_epoch = (uint64_t)epoch;
            }
            // Reset for each exchange, otherwise the failure of exchange 0 would still be set in
            // exchange 1, where false is expected.
            app->storage_failed = 0;
            WireFrame frame;
            if (!wire_receive_frame(peer->socket, &session->channel, &frame)) {
                peer->failure = "receive " + std::to_string(i);
                break;
            }
            chat_handle_message(session, &frame);
            wire_free_frame(&frame);
            uint32_t count = 0;
            std::string text;
            // In exchange 0 the in-memory history is checked too: a text that could not be stored
            // must not be counted there either.
            if (!listed(app, &count, &text) || count != expect[i].records ||
                (count == 1 && text != k_first) || (app->storage_failed != 0) != expect[i].storage_failed ||
                (i == 0 && app->history_count != 0)) {
                peer->failure = "exchange " + std::to_string(i) + ": " + std::to_string(count) + " records, '" +
                                text + "', storage_failed " + std::to_string(app->storage_failed);
                break;
            }
            // PONG follows whatever the handler sent, so the other end knows the exchange is over
            // even when no acknowledgement came. A failed check leaves the loop before this, and
            // the shutdown below ends the other end's wait.
            session_send_json_locked(session, "{\"major\":2,\"type\":\"PONG\",\"ping_id\":1}", nullptr, 0);
        }
        if (peer->failure.empty()) peer->result = 1;
    }
    shutdown(peer->socket, SD_BOTH);
    channel_destroy(&session->channel);
    DeleteCriticalSection(&session->send_lock);
    free(session);
    return 0;
}

}  // namespace

TEST_F(ChatTest, ATextIsAcknowledgedOnlyOnceItIsStoredAndOnlyForItsOwnContentAndEpoch)
{
    ChatService s;   // both ends are this one record: the fixture talks to itself
    AppState *app = s.app;
    app->peers[0].in_use = 1;
    // Slot 0 carries the app's own device id, since the peer that connects is the app itself.
    memcpy(app->peers[0].device_id, app->identity_keys.device_id, 16);
    std::wstring database = s.dir.file(L"history-xp-v2.sqlite");
    sqlite3 *second = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open16(database.c_str(), &second));
    // The trigger goes in through a second connection, so the app's own store stays open and
    // simply has its inserts into records aborted.
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(second,
                                      "CREATE TRIGGER fail_receipt BEFORE INSERT ON records BEGIN SELECT "
                                      "RAISE(ABORT,'own fixture'); END",
                                      NULL, NULL, NULL));

    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at;
    // The zeroed port lets bind pick a free one; getsockname then reads it back for connect.
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr("127.0.0.1");
    ASSERT_EQ(0, bind(listener, (sockaddr *)&at, sizeof(at)));
    ASSERT_EQ(0, listen(listener, 1));
    int length = sizeof(at);
    getsockname(listener, (sockaddr *)&at, &length);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(0, connect(client, (sockaddr *)&at, sizeof(at)));
    SOCKET accepted = accept(listener, nullptr, nullptr);
    ASSERT_NE(INVALID_SOCKET, accepted);
    closesocket(listener);

    ReceiptPeer peer = {app, accepted, second, 0, std::string()};
    HANDLE thread = CreateThread(nullptr, 0, receipt_peer_thread, &peer, 0, nullptr);
    SecureChannel channel;
    ASSERT_TRUE(channel_handshake(app, client, SESSION_ROLE_INITIATOR, 1, &channel));
    uint8_t message[16];
    // One message id serves all seven exchanges while each gets a new envelope id, so a repeat can
    // be recognised only by its message id.
    uuid_generate_v4(app, message);
    // Exchange 5 is acknowledged with no record stored, exchange 4 is not: the two send the same
    // text and differ only in the session's epoch.
    const bool acked[7] = {false, true, true, false, false, true, false};
    for (int i = 0; i < 7; ++i) {
        uint8_t envelope[16];
        uuid_generate_v4(app, envelope);
        char json[1024];
        int in_payload = 0;
        ASSERT_TRUE(chat_build_message_now(app, envelope, message, (i == 3 || i == 6) ? k_changed : k_first, json,
                                           sizeof(json), &in_payload));
        ASSERT_TRUE(channel_send_frame(client, &channel, json, nullptr, 0));
        std::vector<std::string> types;
        // Collects frame types up to PONG, so a missing, extra or late CHAT_ACK changes the list
        // compared below.
        for (;;) {
            WireFrame frame;
            if (!wire_receive_frame(client, &channel, &frame)) break;
            char type[32];
            wire_json_get_type(frame.json, type, sizeof(type));
            EXPECT_EQ(0u, frame.payload_length);
            types.push_back(type);
            wire_free_frame(&frame);
            if (types.back() == "PONG") break;
        }
        std::vector<std::string> want = acked[i] ? std::vector<std::string>{"CHAT_ACK", "PONG"}
                                                 : std::vector<std::string>{"PONG"};
        ASSERT_EQ(want, types) << "exchange " << i << " " << peer.failure;
    }
    shutdown(client, SD_BOTH);
    // The thread uses peer, the accepted socket and the second connection, so it has to end before
    // the result is read and those are closed.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 30000));
    CloseHandle(thread);
    EXPECT_EQ(1, peer.result) << peer.failure;
    channel_destroy(&channel);
    closesocket(client);
    closesocket(accepted);
    sqlite3_close(second);
}

/*
 * Gives the chat tests both ends of a connection. A ChatService owns an application record and its
 * folder, and its readers take app->lock because the network threads change the same peers and
 * store. A RawPeer holds a second ChatService just for its identity: connect_to enters that
 * identity in the service's directory, opens the socket, runs the secure handshake and exchanges
 * HELLO, after which send and receive move single frames. The service must be listening before
 * connect_to, which reads its listen_port. ChatTest keeps Winsock open around the whole suite.
 */
#pragma once
// Fixtures of the chat tests: a service with its own store and trust file in a private folder,
// and a raw peer that speaks the control protocol to it frame by frame, so that a test decides
// what the other side announces, answers and withholds. Loopback only.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <stdint.h>
#include <string>
#include <vector>

#include "../app/temp_dir.h"
#include "engine_app.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "secure/uuid_random.h"
#include "net/announce.h"
#include "net/app_messages.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/secure_channel.h"
#include "net/wire_json.h"
#include "net/wire_messages.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "store/history.h"
#include "store/outbox.h"

template <class F>
bool wait_until(F done, DWORD ms = 30000)
{
    // The unsigned subtraction stays right when the tick counter wraps. The check after the loop
    // gives the condition one last chance, so a limit of 0 still tests it once.
    for (DWORD start = GetTickCount(); GetTickCount() - start < ms; Sleep(20)) {
        if (done()) return true;
    }
    return done();
}

struct ChatService {
    AppState *app = nullptr;
    TempDir dir{L"chat"};

    explicit ChatService(bool with_store = true)
    {
        app = engine_app_alloc(dir.path().c_str(), L"Chat test");
        // EXPECT is used because the ASSERT macros return from the function, which GoogleTest does
        // not allow in a constructor.
        EXPECT_TRUE(app != nullptr && engine_app_setup(app, nullptr, with_store));
    }
    // The body runs before the members are destroyed, so the record is released while its folder
    // object still exists.
    ~ChatService() { engine_app_free(app); }

    // The directory entry another instance's announce makes.
    int learn(const AppState *other, uint16_t port) { return engine_app_learn(app, other, port); }

    // The lock covers only the reading of the pointer. The session may end right after, so the
    // result is good for a comparison with null, not for use as an object.
    ControlSession *current(int slot)
    {
        EnterCriticalSection(&app->lock);
        ControlSession *s = app->peers[slot].current_session;
        LeaveCriticalSection(&app->lock);
        return s;
    }

    // Outbox rows of the peer in states 0 to 3, in queue order.
    std::vector<OutboxItem> pending(int slot)
    {
        // The list call fills a buffer of full capacity, which is cut to the returned count
        // afterwards; a failed call is reported and gives an empty list.
        std::vector<OutboxItem> out(OUTBOX_PENDING_MAX);
        uint32_t count = 0;
        EnterCriticalSection(&app->lock);
        bool ok = store_outbox_list_heads(app->store, app->peers[slot].device_id, 0, out.data(), OUTBOX_PENDING_MAX,
                                          &count);
        LeaveCriticalSection(&app->lock);
        EXPECT_TRUE(ok);
        out.resize(ok ? count : 0);
        return out;
    }

    // Stored texts of the peer, oldest first: (outgoing, text).
    std::vector<std::pair<int, std::string>> texts(int slot)
    {
        std::vector<std::pair<int, std::string>> out;
        std::vector<StoredRecord> rows(STORE_LIST_MAX);
        uint32_t count = 0;
        // Reads page by page from the newest record down. After each page the seq of its last row
        // becomes the new bound, so the next page goes on with older rows, until an empty page or
        // a failure ends the loop.
        int64_t before = INT64_MAX;
        EnterCriticalSection(&app->lock);
        for (;;) {
            if (!store_list_records_by_kind(app->store, app->peers[slot].device_id, HISTORY_KIND_TEXT, before,
                                            rows.data(), STORE_LIST_MAX, &count) ||
                count == 0)
                break;
            for (uint32_t i = 0; i < count; ++i) {
                char *text = history_record_text_utf8(&rows[i]);
                // A payload too short for a HistoryRecord must not be read through the cast, so it
                // is marked -1.
                int outgoing = rows[i].payload_length >= HISTORY_RECORD_BYTES
                                   ? (int)((const HistoryRecord *)rows[i].payload)->outgoing
                                   : -1;
                out.push_back({outgoing, text ? text : "<unreadable>"});
                free(text);
                before = rows[i].seq;
                // Each listed row has to be released here, as does the text taken from it.
                store_record_free(&rows[i]);
            }
        }
        LeaveCriticalSection(&app->lock);
        std::reverse(out.begin(), out.end());   // listed newest first
        return out;
    }
};

// The other end of one control connection, driven by the test.
struct RawPeer {
    ChatService own;            // its identity; no service runs for it
    SOCKET socket = INVALID_SOCKET;
    SecureChannel channel;
    int slot_at_service = -1;   // the service's slot for this peer

    // Zeroing gives channel_destroy a defined state even when the peer never connected.
    RawPeer() : own(false) { memset(&channel, 0, sizeof(channel)); }
    ~RawPeer() { close(); }

    // May run more than once, as when a test closes the peer and the destructor follows: the
    // socket is marked invalid after the first close.
    void close()
    {
        if (socket != INVALID_SOCKET) {
            shutdown(socket, SD_BOTH);
            closesocket(socket);
            socket = INVALID_SOCKET;
        }
        channel_destroy(&channel);
    }

    // Connects to the service and finishes the HELLO exchange with the given capability tail.
    bool connect_to(ChatService &service, const char *capabilities)
    {
        // The slot is kept, so a second connect_to uses the same directory entry.
        if (slot_at_service < 0) slot_at_service = service.learn(own.app, 0);
        if (slot_at_service < 0) return false;
        socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in at;
        memset(&at, 0, sizeof(at));
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = inet_addr("127.0.0.1");
        at.sin_port = htons(service.app->listen_port);
        if (::connect(socket, (sockaddr *)&at, sizeof(at)) != 0) return false;
        if (!channel_handshake(own.app, socket, SESSION_ROLE_INITIATOR, 1, &channel)) return false;
        uint8_t id[16];
        uuid_generate_v4(own.app, id);
        char id_text[37];
        uuid_format_text(id, id_text);
        char hello[600];
        // The capability tail is pasted right before the closing brace, so it must be empty or
        // start with a comma.
        snprintf(hello, sizeof(hello),
                 "{\"major\":2,\"minor\":0,\"type\":\"HELLO\",\"id\":\"%s\",\"sender\":\"%s\",\"device_id\":\"%s\","
                 "\"process_nonce\":\"%s\",\"purpose\":\"control\"%s}",
                 id_text, own.app->device_id_text, own.app->device_id_text, own.app->process_nonce_hex,
                 capabilities);
        if (!channel_send_frame(socket, &channel, hello, nullptr, 0)) return false;
        WireFrame frame;
        if (!wire_receive_frame(socket, &channel, &frame)) return false;
        char type[32];
        bool ok = wire_json_get_type(frame.json, type, sizeof(type)) && strcmp(type, "HELLO") == 0;
        wire_free_frame(&frame);
        // The HELLO answer can arrive before the service has entered the session in its peer slot,
        // so the tests start only once it is visible there.
        return ok && wait_until([&] { return service.current(slot_at_service) != nullptr; }, 10000);
    }

    // The next frame within the time, or false. JSON and payload are copied out.
    bool receive(DWORD ms, std::string *json, std::string *payload = nullptr)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket, &set);
        // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500,000. Windows
        // ignores the first argument of select.
        timeval wait = {(long)(ms / 1000), (long)(ms % 1000) * 1000};
        // Covers a timeout and a socket error alike. The limit applies to the wait for data, not
        // to reading the rest of a frame that has begun.
        if (select(0, &set, nullptr, nullptr, &wait) <= 0) return false;
        WireFrame frame;
        if (!wire_receive_frame(socket, &channel, &frame)) return false;
        *json = frame.json;
        // Copied by length, since a payload may contain zero bytes.
        if (payload) payload->assign((const char *)frame.payload, frame.payload_length);
        wire_free_frame(&frame);
        return true;
    }

    // The next frame of that type, skipping PINGs and the like.
    bool receive_type(const char *want, DWORD ms, std::string *json, std::string *payload = nullptr)
    {
        // Frames of other types are read and dropped, so a CHAT that arrives while a test waits
        // for CHAT_ACK cannot be received later. The time limit spans all skipped frames together.
        for (DWORD start = GetTickCount(); GetTickCount() - start < ms;) {
            if (!receive(ms - (GetTickCount() - start), json, payload)) return false;
            char type[32];
            if (wire_json_get_type(json->c_str(), type, sizeof(type)) && strcmp(type, want) == 0) return true;
        }
        return false;
    }

    bool send(const std::string &json, const std::string &payload = std::string())
    {
        return channel_send_frame(socket, &channel, json.c_str(), (const uint8_t *)payload.data(),
                                  (uint32_t)payload.size()) != 0;
    }

    // A CHAT as the peer's own edition would build it.
    std::string chat(const uint8_t wire_id[16], const uint8_t message_id[16], const char *text, int *in_payload)
    {
        // When in_payload comes back as 1 the JSON lacks the text, and the caller must pass it to
        // send as the payload.
        std::vector<char> buffer(CHAT_MESSAGE_CAPACITY);
        EXPECT_TRUE(chat_build_message_now(own.app, wire_id, message_id, text, buffer.data(), buffer.size(),
                                           in_payload));
        return buffer.data();
    }

    std::string ack_for(const std::string &chat_json)
    {
        // The ids are taken from the JSON given, so a test can change an id there and get an
        // acknowledgement that names the wrong message. 40 bytes hold the 36 characters of a UUID
        // and the terminator.
        char wire[40], message[40];
        uint8_t wire_id[16], message_id[16], ack_id[16];
        EXPECT_TRUE(wire_json_get_string(chat_json.c_str(), "id", wire, sizeof(wire)));
        EXPECT_TRUE(wire_json_get_string(chat_json.c_str(), "message_id", message, sizeof(message)));
        uuid_parse_text(wire, wire_id);
        uuid_parse_text(message, message_id);
        uuid_generate_v4(own.app, ack_id);
        char ack[CHAT_ACK_CAPACITY];
        EXPECT_TRUE(chat_build_ack(own.app, ack_id, wire_id, message_id, ack, sizeof(ack)));
        return ack;
    }
};

// Capability tails of a HELLO.
static const char k_caps_all[] =
    ",\"screen_share_v1\":1,\"screen_audio_v1\":1,\"durable_ack_v1\":1,\"notify_v1\":1,\"long_text_v1\":1";
static const char k_caps_durable_only[] = ",\"durable_ack_v1\":1";
static const char k_caps_none[] = "";

// Any failed lookup gives "<absent>", which keeps a missing key apart from an empty string.
inline std::string json_string(const std::string &json, const char *name)
{
    std::vector<char> buffer(32769);
    if (!wire_json_get_string(json.c_str(), name, buffer.data(), buffer.size())) return "<absent>";
    return buffer.data();
}

class ChatTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    static void TearDownTestSuite() { WSACleanup(); }
};

/*
 * Plays a whole data transfer against a receiver that really listens. offer_and_accept() comes
 * first, because it brings the transfer to the accepted state and keeps the token that run()
 * presents. run() then connects from a worker thread, authorizes with that token and the control
 * session's handshake hash, sends the files and writes what came back into the script. After the
 * worker ends, run() polls the receiver's transfer until it has settled, so a test can check state
 * and files right afterwards.
 */
#pragma once
// The data receiver behind the listener and a sender inside the test speaking the wire over
// 127.0.0.1 (the run's own namespace), driven by a script of what to send and which fault to make.
#include <thread>

#include "agent/agent_received.h"
#include "incoming_fixture.h"
#include "net/secure_channel.h"
#include "secure/trust_store.h"
#include "secure/uuid_random.h"
#include "transfer/transfer_sessions.h"

struct SendScript {
    std::vector<IncomingFixture::Entry> entries;
    // Null stands for the fixture's sender; whichever identity is used must know the receiver in
    // its slot 0.
    const Identity *as = nullptr;      // the key the data connection comes with
    bool wrong_token = false;
    bool flip_byte = false;
    int flip_entry = -1;   // flips a byte of this entry only
    // Must be above 0, since the send loop advances by it.
    size_t chunk = 3;      // bytes per FILE_CHUNK
    bool stream = false;   // sends the chunks without waiting for each one's progress
    bool gap = false;
    uint64_t offset_bias = 0;   // added to every offset claimed
    bool wrong_session = false;
    bool cancel_midway = false;
    bool shutdown_midway = false;
    DWORD pause_ms = 0;
    uint8_t transfer_id[16];
    // results
    bool connected = false;
    bool committed = false;
    std::string last_type;
    std::vector<uint64_t> acknowledged;   // each TRANSFER_PROGRESS's, in order
};

class DataReceiver : public IncomingFixture {
protected:
    uint8_t id[16];
    std::string token;

    void SetUp() override
    {
        IncomingFixture::SetUp();
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        ASSERT_EQ(SECURE_OK, trust_store_open(receiver.app->data_folder, &receiver.app->trust_store, nullptr));
        transfer_register_with_sessions();
        agent_files_register_handover();
        ASSERT_EQ(net_start(receiver.app), 1);
        uuid_generate_v4(receiver.app, id);
        sender.know(0, receiver);
        third.know(0, receiver);
        // Has to follow know(), which clears the whole record, and net_start(), because the
        // listener's port is read here.
        sender.app->peers[0].tcp_port = third.app->peers[0].tcp_port = receiver.app->listen_port;
    }
    void TearDown() override
    {
        // The network stops before the base class frees the sessions and before the trust store
        // closes. After a shutdown_midway run this is the second net_shutdown() on the same app.
        net_shutdown(receiver.app);
        IncomingFixture::TearDown();
        trust_store_close(receiver.app->trust_store);
        // The AppState lives on until the Identity destructor frees it, so it must not keep a
        // pointer to the closed store.
        receiver.app->trust_store = nullptr;
        WSACleanup();
    }
    // A failed ASSERT leaves just this helper, not the test, so a caller that carries on would
    // still hold the previous token.
    void offer_and_accept(const std::vector<Entry> &entries, uint32_t top)
    {
        offer(id, entries, top);
        ASSERT_EQ(state(), INCOMING_OFFERED);
        ASSERT_TRUE(transfer_accept_offer(receiver.app, id, destination.path().c_str()));
        token = incoming()->transfer_token;
    }
    // The JSON names the fixture's sender even when script.as opened the connection with another
    // identity's key. Nothing is sent if the text could not be formatted.
    bool send_frame(SOCKET s, SecureChannel *ch, const char *type, const char *tail, const std::string &payload = "")
    {
        char json[TRANSFER_DATA_TEXT_MAX];
        uint8_t mid[16];
        uuid_generate_v4(sender.app, mid);
        return transfer_format_message(json, sizeof(json), type, mid, sender.app->identity_keys.device_id, id, tail) &&
               channel_send_frame(s, ch, json, (const uint8_t *)payload.data(), (uint32_t)payload.size());
    }
    // Takes in one frame and notes it in the script. On a failed receive it returns false and
    // last_type keeps the type of the frame before.
    bool read_type(SOCKET s, SecureChannel *ch, SendScript *script)
    {
        WireFrame f;
        if (!wire_receive_frame(s, ch, &f)) return false;
        char type[32] = "";
        wire_json_type_of(f.json, type);
        script->last_type = type;
        const char *bytes = strstr(f.json, "\"acknowledged_bytes\":\"");
        // The count is a quoted decimal: 22 is the length of the searched text up to and including
        // the opening quote, and strtoull stops at the closing one.
        if (script->last_type == "TRANSFER_PROGRESS" && bytes != nullptr)
            script->acknowledged.push_back(strtoull(bytes + 22, nullptr, 10));
        if (script->last_type == "TRANSFER_COMPLETE" && strstr(f.json, "\"receiver_committed\"")) script->committed = true;
        wire_free_frame(&f);
        return true;
    }
    // Leaves out untouched when there is no type, so the caller passes it already empty; a longer
    // name is cut to 31 characters.
    static void wire_json_type_of(const char *json, char out[32])
    {
        const char *at = strstr(json, "\"type\":\"");
        if (at == nullptr) return;
        at += 8;
        int n = 0;
        while (at[n] && at[n] != '"' && n < 31) ++n;
        memcpy(out, at, n);
        out[n] = 0;
    }
    void run(SendScript *script)
    {
        const Identity *as = script->as ? script->as : &sender;
        PeerRecord peer = as->app->peers[0];
        // Capturing by reference holds because run() joins the worker before its locals go away.
        std::thread worker([&] {
            SOCKET s = net_connect_timeout(as->app, &peer);
            if (s == INVALID_SOCKET) return;
            SecureChannel ch;
            memset(&ch, 0, sizeof(ch));
            if (!channel_handshake(as->app, s, 1, 2, &ch)) {
                closesocket(s);
                return;
            }
            script->connected = true;
            // From here on ok carries the first failure: the later sends are skipped, but control
            // still reaches the channel and socket cleanup at the end.
            bool ok = transfer_data_hello_exchange(as->app, s, &ch, &peer);
            char tail[TRANSFER_DATA_TEXT_MAX], session_hex[65];
            // This is the hash of the control session, not of the connection just opened; 32 bytes
            // make 64 digits and a terminator.
            hex_encode_lower(session->channel.handshake_hash, 32, session_hex);
            // The result stays valid hex but always differs from the real hash: a leading 'a'
            // becomes 'b', any other digit becomes 'a'.
            if (script->wrong_session) session_hex[0] = session_hex[0] == 'a' ? 'b' : 'a';
            std::string presented = script->wrong_token ? std::string(64, 'a') : token;
            ok = ok && transfer_tail_data_authorization(tail, sizeof(tail), receiver.app->identity_keys.device_id,
                                                        session_hex, presented.c_str()) &&
                 send_frame(s, &ch, "DATA_HELLO", tail);
            for (uint32_t i = 0; ok && i < script->entries.size(); ++i) {
                const Entry &e = script->entries[i];
                // A skipped directory still uses up its index, so i agrees with the manifest: with
                // a directory at 0 and a file at 1, the file's frames say 1.
                if (e.directory) continue;
                OutgoingEntry *o = (OutgoingEntry *)calloc(1, sizeof(OutgoingEntry));
                strcpy(o->manifest_path, e.path.c_str());
                o->size = e.content.size() + e.extra;
                strcpy(o->sha256, sha_of(e.content).c_str());
                ok = transfer_tail_file_marker(tail, sizeof(tail), i, o) && send_frame(s, &ch, "FILE_BEGIN", tail);
                std::string bytes = e.content;
                // Changes a copy after the hash was taken from the original, so the bytes sent no
                // longer match it: "abcde" goes out as "abbde". Empty files have nothing to flip.
                if ((script->flip_byte || script->flip_entry == (int)i) && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x01;
                uint64_t offset = 0;
                for (size_t at = 0; ok && at < bytes.size(); at += script->chunk) {
                    std::string piece = bytes.substr(at, script->chunk);
                    // Seven bytes in chunks of 3 truly start at 0, 3 and 6; with gap they claim 0,
                    // 4 and 7, and offset_bias shifts all three.
                    uint64_t claimed = (script->gap && at > 0 ? offset + 1 : offset) + script->offset_bias;
                    // Without stream, any answer other than TRANSFER_PROGRESS stops the sending.
                    // With stream, the answers wait unread until the loop after TRANSFER_COMPLETE
                    // collects them.
                    ok = transfer_tail_file_chunk(tail, sizeof(tail), i, claimed, (uint32_t)piece.size()) &&
                         send_frame(s, &ch, "FILE_CHUNK", tail, piece) &&
                         (script->stream || (read_type(s, &ch, script) && script->last_type == "TRANSFER_PROGRESS"));
                    offset += piece.size();
                    // The midway actions come after a file's first chunk, so the content must be
                    // longer than chunk for anything to be left to send.
                    if (ok && script->cancel_midway && at == 0) transfer_abort_by_id(receiver.app, id);
                    if (ok && script->shutdown_midway && at == 0) net_shutdown(receiver.app);
                    if (ok && script->pause_ms && at == 0) Sleep(script->pause_ms);
                }
                char end_tail[TRANSFER_DATA_TEXT_MAX];
                ok = ok && transfer_tail_file_marker(end_tail, sizeof(end_tail), i, o) &&
                     send_frame(s, &ch, "FILE_END", end_tail);
                free(o);
            }
            uint64_t total = 0;
            for (const Entry &e : script->entries) total += e.content.size() + e.extra;
            ok = ok && transfer_tail_complete(tail, sizeof(tail), "sender_done", total) &&
                 send_frame(s, &ch, "TRANSFER_COMPLETE", tail);
            while (ok && !script->committed) ok = read_type(s, &ch, script);
            channel_destroy(&ch);
            closesocket(s);
        });
        worker.join();
        // the receiver ends its thread on its own; wait for it
        for (int i = 0; i < 200; ++i) {
            // The lock keeps the transfer from being released between the null check and the
            // reads. 200 polls of 50 ms give up after about ten seconds, without failing the test.
            history_lock(receiver.app);
            if (incoming() == nullptr) {   // released by the shutdown
                history_unlock(receiver.app);
                break;
            }
            HANDLE thread = incoming()->receiver_thread;
            LONG busy = incoming()->receiver_busy;
            // A zero timeout just asks whether the thread has ended, so the lock is never held
            // while waiting for it.
            bool done = thread != nullptr && WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
            history_unlock(receiver.app);
            if (done || (thread == nullptr && !busy)) break;
            // An accepted transfer with no busy receiver counts as settled, even if its thread
            // handle is not signalled yet.
            if (!busy && state() == INCOMING_ACCEPTED) break;
            Sleep(50);
        }
    }
    std::wstring staging_root() { return destination.file(L".quorvesti-staging"); }
    // Returns 0 for a missing staging folder as well as for an empty one.
    int staging_children()
    {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((staging_root() + L"\\*").c_str(), &data);
        int n = 0;
        if (find == INVALID_HANDLE_VALUE) return 0;
        do {
            if (wcscmp(data.cFileName, L".") && wcscmp(data.cFileName, L"..")) ++n;
        } while (FindNextFileW(find, &data));
        FindClose(find);
        return n;
    }
};

// A batch from preparation to commit against a receiver in this test: the assistant's prepare
// and queue, the start from the outbox, the offer with its manifest on a real control channel,
// the answers, and the data sender on its own loopback connection; and the user's cancel and
// retry of queued and held outbox entries.
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/hex_uuid.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/secure_channel.h"
#include "net/wire_json.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "store/outbox.h"
#include "tests/transfer/file_fake.h"
#include "tests/transfer/lock_probe.h"
#include "tests/transfer/transfer_fixture.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer_files.h"

namespace {

// The receiving end is played by the test itself: g_rx supplies just what channel_handshake and
// the messages need, namely a secure context, a key pair, a device id and a nonce. It is a global,
// so it outlives each fixture; SetUp gives it a new key pair while the secure context made by the
// first test stays in use.
AppState g_rx;  // the receiver's own record (keys, random source)

// This id must be the same everywhere the peer appears: in g_rx, in peers[0], in the trust store
// and in the messages sent in its name. A difference would make the sender see another device.
const uint8_t kPeerId[16] = {0xa0, 1, 2, 3, 4, 5, 0x46, 7, 0x88, 9, 10, 11, 12, 13, 14, 15};
// It is stored as peers[0].process_nonce and sent again in the data HELLO, so the sender can match
// the data connection with the peer it knows.
const char kPeerNonce[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// The length of 64 lower-case hex digits matters: answer() finds this text in the finished JSON
// and overwrites exactly 64 characters, and serve_data() expects the same text back in the
// authorization.
const char kToken[] = "abababababababababababababababababababababababababababababababab";

// A second call on the same record keeps its secure context and replaces only the key pair.
// serve_data() relies on that to turn g_rx into a peer with the right device id but a foreign key.
void make_keys(AppState *app)
{
    if (app->secure_context == nullptr) {
        SecureContextConfig config = {sizeof(config), 1, app, app_provider_random, app_provider_wipe};
        ASSERT_EQ(secure_context_create(&config, &app->secure_context, nullptr), SECURE_OK);
    }
    app->identity_keys.size = sizeof(app->identity_keys);
    app->identity_keys.version = 1;
    ASSERT_EQ(secure_keypair_generate(app->secure_context, app->identity_keys.private_key,
                                      app->identity_keys.public_key, nullptr),
              SECURE_OK);
}

// Returns a listening socket that the caller must close. The port is chosen by the system, so
// tests that run side by side do not compete for a fixed one.
SOCKET listen_loopback(uint16_t *port)
{
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at;
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the memset, which asks Windows for any free port. The number is
    // known only after the bind, hence the getsockname that follows.
    bind(s, (sockaddr *)&at, sizeof(at));
    int size = sizeof(at);
    getsockname(s, (sockaddr *)&at, &size);
    listen(s, 2);
    *port = ntohs(at.sin_port);
    return s;
}

// Limits blocking sends and receives in both directions, in milliseconds. A partner that falls
// silent then turns into a failed receive that the test can report, instead of a run that hangs.
void set_timeout(SOCKET s, DWORD ms)
{
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof(ms));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&ms, sizeof(ms));
}

// Gives "" for a frame without a readable type, so the callers' comparisons simply fail to match
// and read_offer() reports it as unexpected.
std::string frame_type(const WireFrame &f)
{
    char type[32];
    return wire_json_get_type(f.json, type, sizeof(type)) ? type : "";
}

// What the receiver saw and how it answers.
struct Receiver {
    // BAD_TOKEN is sent as an acceptance too; only its token text is spoiled, so the sender has to
    // refuse it for the token and not for the decision.
    enum Answer { ACCEPT, REJECT, ALREADY_RECEIVED, BAD_TOKEN };
    Answer answer = ACCEPT;
    bool impostor_key = false;      // data connection made with another key pair
    bool commit = true;
    // read_offer() fills this, and answer() copies offer_id from it, so the offer must have been
    // read before it can be answered.
    TransferOfferInfo offer;
    std::vector<TransferManifestEntryInfo> entries;
    size_t manifest_bytes = 0;   // the texts of the MANIFEST_ENTRY frames
    bool manifest_ok = false;
    // The frame types in the order they arrived on the data connection, beginning with the
    // sender's HELLO. "closed" is added when a receive fails; a connection that gets as far as
    // TRANSFER_COMPLETE ends without that mark.
    std::vector<std::string> data_types;
    // One digest for each FILE_END, computed from the payload bytes that really arrived. Folders
    // add nothing here, so the positions do not line up with those in entries.
    std::vector<std::string> file_digests;
    uint64_t chunk_bytes = 0;
    uint32_t chunk_max = 0;
    // Holds the whole JSON of an authorization that did not match. Empty also means that none
    // came, so data_types must be checked for DATA_HELLO as well.
    std::string authorization_error;
    bool hello_ok = false;
    // The user's cancel lands after the sender read "receiver_committed" and before it completes.
    bool cancel_at_commit = false;
    // The starting values of this and the next field mean that serve_data() never reached the
    // cancel, which keeps a skipped step apart from one that ran and gave a result.
    int probe = -2;
    int cancelled = -1;
};

// The session is built by hand and has no thread of its own, so the tests do its work: they call
// transfer_start_queued_batch() and hand it the answers. The usual order is queue(), start,
// read_offer(), wait for TRANSFER_OFFERED, answer_and_serve(), join_transfer(). The test thread
// plays the control side, a second thread serves the data connection, and the transfer runs on its
// own thread.
class Sender : public TransferFixture {
protected:
    // The order matters: the keys must exist before the peer's key is observed and pinned, the
    // data listener before its port goes into the peer record, and the store before
    // connect_control() reads the epoch from it.
    void SetUp() override
    {
        TransferFixture::SetUp();
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
        make_keys(app_);
        app_->identity_keys.device_id[0] = 0x5e;
        app_->identity_keys.device_id[6] = 0x46;
        strcpy(app_->process_nonce_hex, "1111111111111111111111111111111111111111111111111111111111111111");
        make_keys(&g_rx);
        memcpy(g_rx.identity_keys.device_id, kPeerId, 16);
        strcpy(g_rx.process_nonce_hex, kPeerNonce);
        ASSERT_EQ(history_open_store(app_), 1);
        // The store calls do not share one convention: history_open_store() reports success as 1,
        // the trust store calls as 0.
        ASSERT_EQ(trust_store_open(app_->data_folder, &app_->trust_store, nullptr), 0);
        uint32_t observed = 0;
        TrustPeer out;
        ASSERT_EQ(trust_store_observe(app_->trust_store, kPeerId, g_rx.identity_keys.public_key, 1, &observed, &out,
                                      nullptr),
                  0);
        // The listener is open before any offer is made, because the data sender connects to the
        // address and port in peers[0]. A connection made early just waits in the backlog until
        // serve_data() accepts it.
        data_listener_ = listen_loopback(&data_port_);
        PeerRecord *p = &app_->peers[0];
        p->in_use = 1;
        memcpy(p->device_id, kPeerId, 16);
        strcpy(p->ipv4, "127.0.0.1");
        p->tcp_port = data_port_;
        strcpy(p->process_nonce, kPeerNonce);
        p->key_known = 1;
        // The pinned key is the same 32 bytes that the trust store observed above. The data
        // connection is checked against it, which is what the impostor case depends on.
        memcpy(p->pinned_key, g_rx.identity_keys.public_key, 32);
        connect_control();
    }
    // GoogleTest runs this even when SetUp stopped at a fatal assertion, so the transfer and the
    // session may still be null here.
    void TearDown() override
    {
        // The transfer's thread works with the session, the store and the transfer itself, so it
        // must have ended before any of them is freed.
        join_transfer();
        if (app_->outgoing_transfer) transfer_outgoing_free(app_->outgoing_transfer);
        app_->outgoing_transfer = nullptr;
        // Cleared before the session is freed, so that the peer record does not point at released
        // memory.
        app_->peers[0].current_session = nullptr;
        if (session_) {
            closesocket(session_->socket);
            channel_destroy(&session_->channel);
            DeleteCriticalSection(&session_->send_lock);
            free(session_);
        }
        closesocket(rx_control_);
        channel_destroy(&rx_channel_);
        closesocket(data_listener_);
        trust_store_close(app_->trust_store);
        store_close(app_->store);
        // The base fixture goes last, because app_ is still needed for closing both stores above.
        TransferFixture::TearDown();
    }
    // Builds both ends of the control connection: session_ is the sender's side, complete enough
    // for the transfer code, and rx_control_ with rx_channel_ is the receiver's.
    void connect_control()
    {
        uint16_t port = 0;
        SOCKET listener = listen_loopback(&port);
        SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in at;
        memset(&at, 0, sizeof(at));
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        // One thread can do both steps, since the system completes the connect through the
        // listener's backlog before accept is called.
        ASSERT_EQ(connect(client, (sockaddr *)&at, sizeof(at)), 0);
        rx_control_ = accept(listener, nullptr, nullptr);
        closesocket(listener);
        // Zero-filled memory gives each field not set below a defined value. TearDown releases it
        // with free, so it must not come from new.
        session_ = (ControlSession *)calloc(1, sizeof(ControlSession));
        session_->app = app_;
        session_->socket = client;
        session_->peer_slot = 0;
        session_->alive = 1;
        InitializeCriticalSection(&session_->send_lock);
        session_->send_lock_ready = 1;
        int64_t epoch = 0;
        ASSERT_EQ(store_get_epoch(app_->store, kPeerId, &epoch), 1);
        session_->peer_epoch = (uint64_t)epoch;
        int rx_ok = 0;
        // A handshake is an exchange, so both ends have to run at once; on a single thread the
        // first would wait for a reply that nobody sends. The accepting side passes 2 and the
        // connecting side 1; the next argument is 1 here and 2 for the data connection.
        std::thread rx([&] { rx_ok = channel_handshake(&g_rx, rx_control_, 2, 1, &rx_channel_); });
        ASSERT_EQ(channel_handshake(app_, client, 1, 1, &session_->channel), 1);
        rx.join();
        ASSERT_EQ(rx_ok, 1);
        u_long non_blocking = 1;
        // Switched only now, because the handshake above used the socket in blocking mode. The
        // receiver's end stays blocking and relies on set_timeout() instead.
        ioctlsocket(client, FIONBIO, &non_blocking);
        // Set last, so the peer record shows a session only when its lock, epoch and channel are
        // ready.
        app_->peers[0].current_session = session_;
    }
    // A folder with a file over three chunks, an empty file and an empty folder; one more file.
    std::vector<std::wstring> make_batch()
    {
        std::wstring folder = files_.file(L"Album");
        CreateDirectoryW(folder.c_str(), nullptr);
        CreateDirectoryW((folder + L"\\empty").c_str(), nullptr);
        // With chunks of at most 262144 bytes this file takes three: 262144 + 262144 + 75712 =
        // 600000.
        std::string big(600000, '\0');
        // i * 7 alone repeats every 256 bytes, and 262144 is a multiple of 256, so the first two
        // chunks would be identical and swapping them would leave the digest unchanged. i / 1000
        // makes them differ: byte 0 is 0, while byte 262144 is 6.
        for (size_t i = 0; i < big.size(); ++i) big[i] = (char)(i * 7 + i / 1000);
        write_file(folder + L"\\big.bin", big);
        write_file(folder + L"\\zero.txt", "");
        write_file(files_.file(L"note \x00E9 'q'.txt"), "a note");
        // The tests use these positions: index 0 is the folder and index 1 the single file, which
        // some of them rewrite after queueing.
        return {folder, files_.file(L"note \x00E9 'q'.txt")};
    }
    // Prepares and queues through the assistant's two entries; 1 when queued.
    int queue(const std::vector<std::wstring> &paths)
    {
        // The entry point takes rows of 1024 wide characters, so path i starts at element i *
        // 1024. A path may have at most 1023 characters, leaving room for its terminator.
        std::vector<wchar_t> buffer(paths.size() * 1024, 0);
        wchar_t (*p)[1024] = (wchar_t (*)[1024])buffer.data();
        for (size_t i = 0; i < paths.size(); ++i) wcscpy(p[i], paths[i].c_str());
        uint8_t *blob = nullptr;
        uint32_t size = 0, entries = 0;
        uint64_t total = 0, epoch = 0;
        uint8_t key[32];
        if (transfer_prepare_attachments(app_, 0, p, (uint32_t)paths.size(), nullptr, &blob, &size, &total, &entries,
                                         key, &epoch) != 1)
            return 0;
        // The batch is bound to the key pinned at preparation. Key and epoch go unchanged into the
        // queueing call, so a peer whose key differs later can be told apart.
        EXPECT_EQ(memcmp(key, g_rx.identity_keys.public_key, 32), 0);
        // The caller chooses the id, and the same one names the outbox entry and the history
        // record. Byte 1 is left alone here so that a test can vary it and queue several batches.
        record_id_[0] = 0x99;
        record_id_[6] = 0x46;
        int result = transfer_queue_prepared_attachments(app_, 0, blob, size, (uint32_t)paths.size(), key, epoch,
                                                         record_id_, nullptr, nullptr, 0);
        // The prepared blob belongs to the caller, also after it was queued.
        free(blob);
        return result;
    }
    int32_t outbox_state()
    {
        int32_t state = -1;
        int found = outbox_find_entry(app_, kPeerId, record_id_, &state);
        // A failed lookup becomes -2, so it cannot be mistaken for "no entry", which many tests
        // expect as the sign of a finished batch.
        return found == 1 ? state : found == 0 ? 100 : -2;   // 100: no pending entry
    }
    // Searches the history held in memory, not the store, and gives 0 when no record of kind 3 has
    // this id.
    uint32_t record_status()
    {
        for (uint32_t i = 0; i < app_->history_count; ++i)
            if (history_at(app_, i)->kind == 3 && memcmp(history_at(app_, i)->id, record_id_, 16) == 0)
                return history_at(app_, i)->transfer_status;
        return 0;
    }
    // Polls every 20 ms and returns the first wanted state it meets. After the limit it returns
    // the state it last saw, or -1 without a transfer, so the caller's assertion shows where
    // things stopped. Callers list the opposite outcome too, which ends the wait at once when the
    // transfer goes wrong.
    LONG wait_state(std::initializer_list<LONG> wanted, DWORD limit_ms = 60000)
    {
        DWORD start = GetTickCount();
        for (;;) {
            OutgoingTransfer *t = app_->outgoing_transfer;
            LONG s = t ? transfer_state(t) : -1;
            for (LONG w : wanted)
                if (s == w) return s;
            // The unsigned difference stays right even when the tick counter wraps around to 0
            // between the two readings.
            if (GetTickCount() - start > limit_ms) return s;
            Sleep(20);
        }
    }
    void join_transfer()
    {
        OutgoingTransfer *t = app_->outgoing_transfer;
        // The handle is read again in the second pass, so a thread that was put into the same
        // field while the first one was finishing is waited for as well.
        for (int i = 0; t && i < 2; ++i) {
            HANDLE h = t->thread;
            if (h) WaitForSingleObject(h, 90000);
        }
    }
    // The control side of the receiver: reads the offer and its manifest.
    void read_offer(Receiver *rx)
    {
        set_timeout(rx_control_, 30000);
        TransferHash digest;
        // The manifest digest covers the JSON text of the entries exactly as received, in order of
        // arrival. Formatting the parsed values anew would not be sure to give the same bytes.
        transfer_hash_begin(&digest);
        for (;;) {
            WireFrame f;
            memset(&f, 0, sizeof(f));
            ASSERT_EQ(wire_receive_frame(rx_control_, &rx_channel_, &f), 1);
            std::string type = frame_type(f);
            if (type == "TRANSFER_OFFER") {
                EXPECT_EQ(transfer_read_offer(f.json, &rx->offer), 1) << f.json;
            } else if (type == "MANIFEST_ENTRY") {
                TransferManifestEntryInfo e;
                EXPECT_EQ(transfer_read_manifest_entry(f.json, &e), 1) << f.json;
                // The index must equal the number of entries read so far, which shows a gap, a
                // repeat or a swap at the entry where it happens.
                EXPECT_EQ(e.index, rx->entries.size());
                rx->entries.push_back(e);
                rx->manifest_bytes += f.json_length;
                transfer_hash_add(&digest, f.json, f.json_length);
            } else if (type == "MANIFEST_END") {
                uint32_t count = 0;
                char got[65], mine[65];
                EXPECT_EQ(transfer_read_manifest_end(f.json, &count, got), 1);
                transfer_hash_end(&digest, mine);
                // Three counts have to agree: the entries seen, the one in the closing frame and
                // the one promised in the offer. The digest then covers their content.
                rx->manifest_ok = count == rx->entries.size() && count == rx->offer.entry_count && strcmp(got, mine) == 0;
                // This path leaves the function without reaching the release at the end of the
                // loop, so the frame is freed here.
                wire_free_frame(&f);
                return;
            } else {
                ADD_FAILURE() << "unexpected " << type;
            }
            wire_free_frame(&f);
        }
    }
    // Passes the answer straight to the handler on the calling thread, without sending it over the
    // control connection. Whatever the handler decides at once can therefore be checked as soon as
    // this returns.
    void answer(Receiver *rx)
    {
        OutgoingTransfer *t = app_->outgoing_transfer;
        char json[768];
        uint8_t id[16] = {0x33, 0, 0, 0, 0, 0, 0x46};
        // The wire decision is 1 to accept, 2 to reject and 3 for a batch already received. ACCEPT
        // and BAD_TOKEN both give 1.
        int decision = rx->answer == Receiver::REJECT ? 2 : rx->answer == Receiver::ALREADY_RECEIVED ? 3 : 1;
        ASSERT_EQ(transfer_format_response(json, sizeof(json), id, kPeerId, rx->offer.offer_id, t->transfer_id, decision,
                                           kToken),
                  1);
        std::string text = json;
        if (rx->answer == Receiver::BAD_TOKEN) {   // upper-case hex is not a token
            size_t at = text.find(kToken);
            // The replacement has the same length as the token, so the length and the rest of the
            // JSON stay valid and only the letter case is wrong.
            text.replace(at, 64, std::string(64, 'A'));
        }
        // The frame only borrows the memory of text, so it must not go to wire_free_frame(), and
        // text has to live until the handler returns.
        WireFrame frame = {&text[0], (uint32_t)text.size(), nullptr, 0};
        transfer_handle_response(session_, &frame);   // as the session thread dispatches it
    }
    // The receiver answers the offer and serves the data connection the answer brings.
    void answer_and_serve(Receiver *rx)
    {
        // The serving thread is started first and waits for a connection, so it does not matter
        // how soon after the answer the sender connects. The join lets the test read what that
        // thread wrote into rx.
        std::thread data([&] { serve_data(rx); });
        answer(rx);
        data.join();
    }
    // The data side of the receiver.
    void serve_data(Receiver *rx)
    {
        set_timeout(data_listener_, 30000);
        fd_set set;
        FD_ZERO(&set);
        FD_SET(data_listener_, &set);
        timeval wait = {30, 0};
        // The wait for a connection is limited to 30 seconds here; a sender that never connects
        // then fails the assertion before accept is reached. Winsock ignores the first argument.
        ASSERT_EQ(select(0, &set, nullptr, nullptr, &wait), 1);
        SOCKET s = accept(data_listener_, nullptr, nullptr);
        ASSERT_NE(s, INVALID_SOCKET);
        SecureChannel channel;
        memset(&channel, 0, sizeof(channel));
        IdentityKeys real = g_rx.identity_keys;
        // The device id and nonce in g_rx stay as announced and only the key pair changes. The
        // handshake can still succeed with it, so the sender must notice the foreign key by
        // comparing it with the pinned one.
        if (rx->impostor_key) make_keys(&g_rx);
        int shaken = channel_handshake(&g_rx, s, 2, 2, &channel);
        // The true keys return before the assertion below, so they are back in place even when the
        // handshake failed.
        g_rx.identity_keys = real;
        ASSERT_EQ(shaken, 1);
        set_timeout(s, 30000);
        OutgoingTransfer *t = app_->outgoing_transfer;
        char hello[512];
        uint8_t id[16] = {0x44, 0, 0, 0, 0, 0, 0x46};
        ASSERT_EQ(transfer_format_data_hello(hello, sizeof(hello), id, kPeerId, kPeerNonce), 1);
        ASSERT_EQ(channel_send_frame(s, &channel, hello, nullptr, 0), 1);
        WireFrame f;
        memset(&f, 0, sizeof(f));
        // An impostor can end here: the sender sees the wrong key after the handshake and may
        // close without sending anything further.
        if (!wire_receive_frame(s, &channel, &f)) {   // the sender may hang up after the HELLOs
            rx->data_types.push_back("closed");
            channel_destroy(&channel);
            closesocket(s);
            return;
        }
        rx->data_types.push_back(frame_type(f));
        TransferDataHelloInfo hello_info;
        // The device id in the HELLO is only a claim. It counts together with the static key that
        // the handshake showed, so both are compared with the sender's identity.
        rx->hello_ok = transfer_read_data_hello(f.json, &hello_info) &&
                       memcmp(hello_info.device_id, app_->identity_keys.device_id, 16) == 0 &&
                       memcmp(channel.remote_static, app_->identity_keys.public_key, 32) == 0;
        wire_free_frame(&f);
        // This total runs on across files and is not reset at FILE_BEGIN. For the standard batch
        // the progress reports say 262144, 524288, 600000 and then 600006.
        uint64_t received = 0;
        TransferHash file_hash;
        for (;;) {
            memset(&f, 0, sizeof(f));
            if (!wire_receive_frame(s, &channel, &f)) {
                rx->data_types.push_back("closed");
                break;
            }
            std::string type = frame_type(f);
            rx->data_types.push_back(type);
            if (type == "DATA_HELLO") {
                TransferAuthorizationInfo a;
                char session_hex[65];
                // The authorization names the control session by its handshake hash. The receiver
                // takes the value from its own end of the control channel, so a token moved to
                // another session would not match.
                hex_encode_lower(rx_channel_.handshake_hash, 32, session_hex);
                if (!transfer_read_authorization(f.json, &a) || memcmp(a.recipient, kPeerId, 16) != 0 ||
                    strcmp(a.control_session_id, session_hex) != 0 || strcmp(a.token, kToken) != 0)
                    rx->authorization_error = f.json;
            } else if (type == "FILE_BEGIN") {
                // Restarted for each file. An empty file has no chunk between its begin and end,
                // so its digest is that of zero bytes.
                transfer_hash_begin(&file_hash);
            } else if (type == "FILE_CHUNK") {
                TransferChunkInfo c;
                EXPECT_EQ(transfer_read_file_chunk(f.json, f.payload_length, &c), 1);
                transfer_hash_add(&file_hash, f.payload, f.payload_length);
                received += f.payload_length;
                rx->chunk_bytes += f.payload_length;
                if (f.payload_length > rx->chunk_max) rx->chunk_max = f.payload_length;
                char tail[128], json[768];
                uint8_t pid[16] = {0x55, 0, 0, 0, 0, 0, 0x46};
                transfer_tail_progress(tail, sizeof(tail), received);
                transfer_format_message(json, sizeof(json), "TRANSFER_PROGRESS", pid, kPeerId, t->transfer_id, tail);
                // Each chunk gets its own progress answer, sent before the next frame is read, so
                // the sender has feedback coming in while it is still sending.
                channel_send_frame(s, &channel, json, nullptr, 0);
            } else if (type == "FILE_END") {
                char hex[65];
                transfer_hash_end(&file_hash, hex);
                rx->file_digests.push_back(hex);
            } else if (type == "TRANSFER_COMPLETE") {
                if (rx->commit) {
                    char tail[128], json[768];
                    uint8_t cid[16] = {0x66, 0, 0, 0, 0, 0, 0x46};
                    transfer_tail_complete(tail, sizeof(tail), "receiver_committed", received);
                    transfer_format_message(json, sizeof(json), "TRANSFER_COMPLETE", cid, kPeerId, t->transfer_id, tail);
                    // holding the lock that the sender's next report needs keeps it between the
                    // two until the cancel has set its state
                    if (rx->cancel_at_commit) history_lock(app_);
                    channel_send_frame(s, &channel, json, nullptr, 0);
                    if (rx->cancel_at_commit) {
                        volatile LONG never = 0;
                        // The cancel must wait until the sender is blocked on the application
                        // lock. Cancelling earlier could come before the sender read the commit,
                        // which would be a different case.
                        rx->probe = lock_probe_wait(&app_->lock, &never, 30000);
                        rx->cancelled = transfer_abort_by_id(app_, t->transfer_id);
                        history_unlock(app_);
                    }
                }
                wire_free_frame(&f);
                // wait for the sender to close
                memset(&f, 0, sizeof(f));
                // The sender is expected to close first, which makes this receive fail. Should a
                // frame come instead it is released, and the socket's timeout of 30 seconds limits
                // the wait.
                if (wire_receive_frame(s, &channel, &f)) wire_free_frame(&f);
                break;
            }
            wire_free_frame(&f);
        }
        channel_destroy(&channel);
        closesocket(s);
    }

    ControlSession *session_ = nullptr;
    SOCKET rx_control_ = INVALID_SOCKET, data_listener_ = INVALID_SOCKET;
    // The receiver's end of the control channel. serve_data() also needs it, for the handshake
    // hash that ties the authorization to this session.
    SecureChannel rx_channel_ = {};
    uint16_t data_port_ = 0;
    // The key for outbox_state() and record_status(). queue() chooses it, while tests of the
    // composer's batch must copy the id from the transfer, or both lookups would search for the
    // wrong entry.
    uint8_t record_id_[16] = {};
};

TEST_F(Sender, AcceptedBatchIsOfferedStreamedAndCommitted)
{
    ASSERT_EQ(queue(make_batch()), 1) << log();
    EXPECT_EQ(outbox_state(), OUTBOX_QUEUED);
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_QUEUED);
    Receiver rx;
    transfer_start_queued_batch(session_);
    ASSERT_NE(app_->outgoing_transfer, nullptr);
    read_offer(&rx);
    EXPECT_TRUE(rx.manifest_ok);
    // The five entries are the folder Album, its big.bin, zero.txt and empty, and the single note
    // file. The bytes add up to 600000 + 0 + 6.
    EXPECT_EQ(rx.offer.entry_count, 5u);
    EXPECT_EQ(rx.offer.top_level_count, 2u);
    EXPECT_STREQ(rx.offer.display_name, "2 items");
    EXPECT_EQ(rx.offer.total_bytes, 600006u);
    ASSERT_EQ(rx.entries.size(), 5u);
    EXPECT_STREQ(rx.entries[0].path, "Album");
    EXPECT_STREQ(rx.entries[4].path, "note \xc3\xa9 'q'.txt");
    ASSERT_EQ(wait_state({TRANSFER_OFFERED, TRANSFER_FAILED}), TRANSFER_OFFERED);
    EXPECT_EQ(outbox_state(), OUTBOX_IN_FLIGHT);
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_OFFERED);

    answer_and_serve(&rx);
    ASSERT_EQ(wait_state({TRANSFER_COMPLETE, TRANSFER_FAILED}), TRANSFER_COMPLETE) << log();
    // The state can change before the thread has finished its last steps, so the outbox, the log
    // and the socket are checked only after it ended.
    join_transfer();
    EXPECT_TRUE(rx.hello_ok);
    // big.bin gives three chunks, zero.txt none and the note one. The two folders appear only in
    // the manifest and cause no frame on the data connection.
    std::vector<std::string> expect = {"HELLO", "DATA_HELLO", "FILE_BEGIN", "FILE_CHUNK", "FILE_CHUNK", "FILE_CHUNK",
                                       "FILE_END", "FILE_BEGIN", "FILE_END", "FILE_BEGIN", "FILE_CHUNK", "FILE_END",
                                       "TRANSFER_COMPLETE"};
    EXPECT_EQ(rx.data_types, expect);
    EXPECT_EQ(rx.authorization_error, "");
    EXPECT_EQ(rx.chunk_bytes, 600006u);
    EXPECT_EQ(rx.chunk_max, 262144u);
    ASSERT_EQ(rx.file_digests.size(), 3u);
    for (const TransferManifestEntryInfo &e : rx.entries) {
        if (e.is_directory) continue;
        bool matched = false;
        // The digests carry no path, so each file of the manifest only has to find its digest
        // somewhere among those received. The frame order was checked above.
        for (const std::string &d : rx.file_digests) matched |= d == e.sha256;
        EXPECT_TRUE(matched) << e.path;
    }
    EXPECT_EQ(outbox_state(), 100) << "delivered: no pending entry";
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_COMPLETED);
    EXPECT_NE(log().find("event=data-transfer-complete"), std::string::npos);
    EXPECT_EQ(app_->outgoing_transfer->data_socket, INVALID_SOCKET);
}

// Entries of about 1.3 KB (long names of two-byte letters): 450 of them fill more than one send
// batch, so the manifest leaves in several sends and must still arrive whole, in order and
// with its digest.
TEST_F(Sender, AManifestLargerThanOneSendBatchArrivesWholeAndInOrder)
{
    const std::wstring level(120, L'\x00E9'), leaf(100, L'\x00E8');
    std::wstring folder = files_.file(L"Deep"), at = folder;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    for (int i = 0; i < 3; ++i) {
        at += L"\\" + level + std::to_wstring(i);
        ASSERT_TRUE(CreateDirectoryW(at.c_str(), nullptr));
    }
    const uint32_t files = 450;
    for (uint32_t i = 0; i < files; ++i) write_file(at + L"\\" + leaf + std::to_wstring(i), std::to_string(i));
    ASSERT_EQ(queue({folder}), 1) << log();
    Receiver rx;
    transfer_start_queued_batch(session_);
    ASSERT_NE(app_->outgoing_transfer, nullptr);
    read_offer(&rx);
    EXPECT_TRUE(rx.manifest_ok);
    // The four extra entries are the folder Deep and the three levels below it, so 454 are
    // expected in all.
    ASSERT_EQ(rx.entries.size(), 4u + files);
    EXPECT_EQ(rx.offer.entry_count, 4u + files);
    // Checks the premise of this test: if the entries became shorter or a send batch larger, the
    // manifest could fit in one send and the rest would pass without covering the split.
    EXPECT_GT(rx.manifest_bytes, (size_t)CHANNEL_GATHER_MESSAGES * SECURE_MAX_TRANSPORT);
    const OutgoingTransfer *t = app_->outgoing_transfer;
    for (uint32_t i = 0; i < rx.entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(rx.entries[i].path, t->entries[i].manifest_path);
        EXPECT_EQ(rx.entries[i].size, t->entries[i].size);
    }
    ASSERT_EQ(wait_state({TRANSFER_OFFERED, TRANSFER_FAILED}), TRANSFER_OFFERED) << log();
    // A rejection ends the transfer without a data connection, so no thread is needed to serve
    // one.
    rx.answer = Receiver::REJECT;
    answer(&rx);
    EXPECT_EQ(wait_state({TRANSFER_REJECTED, TRANSFER_FAILED}), TRANSFER_REJECTED);
    join_transfer();
}

// The receiver commits, but the user's cancel set the state first: the transfer stays
// cancelled and the log tells no completion (and no failure, since none happened).
TEST_F(Sender, ACommitAfterTheCancelWonLogsNoCompletion)
{
    // Folders alone make a batch without any file frame, so the data connection goes straight from
    // the authorization to TRANSFER_COMPLETE and the commit is reached quickly.
    std::wstring folder = files_.file(L"Only folders");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\inner").c_str(), nullptr));
    ASSERT_EQ(queue({folder}), 1) << log();
    Receiver rx;
    rx.cancel_at_commit = true;
    transfer_start_queued_batch(session_);
    read_offer(&rx);
    ASSERT_EQ(wait_state({TRANSFER_OFFERED, TRANSFER_FAILED}), TRANSFER_OFFERED);
    answer_and_serve(&rx);
    join_transfer();
    // Makes sure the intended order really took place. Without a waiting sender the checks below
    // could pass although the cancel had come at another moment.
    ASSERT_EQ(rx.probe, LOCK_PROBE_WAITER) << "the sender never waited for its report after the commit";
    EXPECT_EQ(rx.cancelled, 1);
    std::vector<std::string> expect = {"HELLO", "DATA_HELLO", "TRANSFER_COMPLETE"};
    EXPECT_EQ(rx.data_types, expect);
    EXPECT_EQ(transfer_state(app_->outgoing_transfer), TRANSFER_CANCELLED);
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_CANCELLED);
    EXPECT_EQ(outbox_state(), 100) << "cancelled: no pending entry";
    std::string text = log();
    EXPECT_EQ(text.find("event=data-transfer-complete"), std::string::npos) << text;
    // Losing to the cancel must not be logged as a failed wait for the commit either, since the
    // commit did arrive.
    EXPECT_EQ(text.find("event=data-await-commit"), std::string::npos) << text;
    EXPECT_EQ(app_->outgoing_transfer->data_socket, INVALID_SOCKET);
}

// Shows that a handshake that succeeds is not enough: the static key it yields must also be the
// pinned one before any file data leaves. The batch is then held for the user, not dropped.
TEST_F(Sender, AReceiverWhoseDataKeyIsNotThePinnedKeyGetsNoFile)
{
    ASSERT_EQ(queue(make_batch()), 1);
    Receiver rx;
    rx.impostor_key = true;   // same device id and nonce as announced, another static key
    transfer_start_queued_batch(session_);
    read_offer(&rx);
    ASSERT_EQ(wait_state({TRANSFER_OFFERED, TRANSFER_FAILED}), TRANSFER_OFFERED);
    answer_and_serve(&rx);
    ASSERT_EQ(wait_state({TRANSFER_FAILED, TRANSFER_COMPLETE}), TRANSFER_FAILED);
    join_transfer();
    for (const std::string &type : rx.data_types) EXPECT_NE(type, "FILE_CHUNK");
    EXPECT_NE(log().find("event=data-hello-exchange"), std::string::npos) << log();
    EXPECT_EQ(outbox_state(), OUTBOX_HELD);
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_ATTENTION);
}

TEST_F(Sender, AnswersOtherThanAcceptEndTheOffer)
{
    struct {
        Receiver::Answer answer;
        LONG state;
        int32_t outbox;
        uint32_t status;
    } table[] = {
        {Receiver::ALREADY_RECEIVED, TRANSFER_COMPLETE, 100, TRANSFER_STATUS_COMPLETED},  // delivered before
        {Receiver::REJECT, TRANSFER_REJECTED, 100, TRANSFER_STATUS_REJECTED},
        {Receiver::BAD_TOKEN, TRANSFER_OFFERED, OUTBOX_IN_FLIGHT, TRANSFER_STATUS_OFFERED},  // last: stays at the head
    };
    uint8_t round = 0;
    for (auto &row : table) {
        SCOPED_TRACE((int)row.answer);
        wchar_t name[16];
        wsprintfW(name, L"batch%u", (unsigned)round);
        std::wstring sub = files_.file(name);
        CreateDirectoryW(sub.c_str(), nullptr);
        write_file(sub + L"\\x.txt", "x");
        // Each round gets a new id, 1, 2 and 3 in this byte, so the lookups find the entry of this
        // round and not one that an earlier round finished.
        record_id_[1] = ++round;
        ASSERT_EQ(queue({sub}), 1);
        Receiver rx;
        rx.answer = row.answer;
        transfer_start_queued_batch(session_);
        read_offer(&rx);
        ASSERT_EQ(wait_state({TRANSFER_OFFERED, TRANSFER_FAILED}), TRANSFER_OFFERED);
        answer(&rx);
        // No wait is needed, because the handler settles these answers on this thread before
        // answer() returns.
        EXPECT_EQ(transfer_state(app_->outgoing_transfer), row.state);
        EXPECT_EQ(outbox_state(), row.outbox);
        EXPECT_EQ(record_status(), row.status);
        // an answer for a transfer no longer offered, or a second bad one, changes nothing
        LONG before = transfer_state(app_->outgoing_transfer);
        answer(&rx);
        EXPECT_EQ(transfer_state(app_->outgoing_transfer), before);
        join_transfer();
    }
}

TEST_F(Sender, ASourceChangedAfterQueueingHoldsTheBatch)
{
    std::vector<std::wstring> paths = make_batch();
    ASSERT_EQ(queue(paths), 1);
    // "a note" and "a NOTE" both have 6 bytes, so the size gives nothing away and the change has
    // to be found by other means.
    write_file(paths[1], "a NOTE");   // same length, other bytes
    transfer_start_queued_batch(session_);
    ASSERT_NE(app_->outgoing_transfer, nullptr);
    ASSERT_EQ(wait_state({TRANSFER_FAILED, TRANSFER_OFFERED}), TRANSFER_FAILED);
    join_transfer();
    EXPECT_EQ(outbox_state(), OUTBOX_HELD);
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_ATTENTION);
    // a held batch is not started again by the pump
    OutgoingTransfer *before = app_->outgoing_transfer;
    transfer_start_queued_batch(session_);
    // An unchanged pointer shows that no new transfer was created for the held entry.
    EXPECT_EQ(app_->outgoing_transfer, before);
}

TEST_F(Sender, APeersCancelAfterAFailureCancelsTheHeldBatch)
{
    std::vector<std::wstring> paths = make_batch();
    ASSERT_EQ(queue(paths), 1);
    write_file(paths[1], "a NOTE");
    transfer_start_queued_batch(session_);
    ASSERT_EQ(wait_state({TRANSFER_FAILED, TRANSFER_OFFERED}), TRANSFER_FAILED);
    join_transfer();
    ASSERT_EQ(outbox_state(), OUTBOX_HELD);
    // the receiver cancelled, and its closed data connection failed this side first
    char tail[64], json[TRANSFER_CONTROL_TEXT_MAX];
    uint8_t message_id[16];
    ASSERT_TRUE(transfer_tail_cancel(tail, sizeof(tail)));
    uuid_generate_v4(app_, message_id);
    ASSERT_TRUE(transfer_format_message(json, sizeof(json), "CANCEL", message_id, kPeerId,
                                        app_->outgoing_transfer->transfer_id, tail));
    // The frame points at the local json buffer, as a received one would at its own memory, and is
    // therefore not released with wire_free_frame().
    WireFrame f;
    memset(&f, 0, sizeof(f));
    f.json = json;
    f.json_length = (uint32_t)strlen(json);
    transfer_handle_cancel(session_, &f);
    EXPECT_EQ(transfer_state(app_->outgoing_transfer), TRANSFER_CANCELLED);
    EXPECT_EQ(outbox_state(), 100) << "cancelled: no pending entry";
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_CANCELLED);
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, record_id_, 1), 0) << "a cancelled batch is not retried";
}

TEST_F(Sender, AQueuedBatchForAnotherKeyIsHeld)
{
    ASSERT_EQ(queue(make_batch()), 1);
    // One flipped bit in the last byte is enough to make it another key, and the same operation
    // after the check restores the original.
    session_->channel.remote_static[31] ^= 1;   // the session's peer is not the one the batch was made for
    transfer_start_queued_batch(session_);
    EXPECT_EQ(app_->outgoing_transfer, nullptr);
    EXPECT_EQ(outbox_state(), OUTBOX_HELD);
    session_->channel.remote_static[31] ^= 1;
}

TEST_F(Sender, AssistantEntriesRefuseBadInput)
{
    wchar_t paths[2][1024] = {};
    uint8_t *blob = nullptr;
    uint32_t size = 0, entries = 0;
    uint64_t total = 0, epoch = 0;
    uint8_t key[32];
    wcscpy(paths[0], L"\\\\server\\share\\file.txt");   // UNC
    EXPECT_EQ(transfer_prepare_attachments(app_, 0, paths, 1, nullptr, &blob, &size, &total, &entries, key, &epoch), 0);
    wcscpy(paths[0], L"relative.txt");
    EXPECT_EQ(transfer_prepare_attachments(app_, 0, paths, 1, nullptr, &blob, &size, &total, &entries, key, &epoch), 0);
    // The limit is 64 paths. The array has only two rows, so the count must be refused before the
    // paths are read.
    EXPECT_EQ(transfer_prepare_attachments(app_, 0, paths, 65, nullptr, &blob, &size, &total, &entries, key, &epoch), 0);
    EXPECT_EQ(transfer_prepare_attachments(app_, 1, paths, 1, nullptr, &blob, &size, &total, &entries, key, &epoch), 0)
        << "a peer without a pinned key";
    // One byte more than 24 MiB: 24 * 1024 * 1024 + 1 = 25165825.
    std::vector<uint8_t> big(25165825, 1);
    EXPECT_EQ(transfer_queue_prepared_attachments(app_, 0, big.data(), (uint32_t)big.size(), 1, key, 0, record_id_,
                                                  nullptr, nullptr, 0),
              0);
    EXPECT_EQ(transfer_queue_prepared_attachments(app_, 0, big.data(), 100, 1, key, 0, record_id_, nullptr, nullptr, 0), 0)
        << "bytes that do not unseal";
    EXPECT_NE(log().find("event=agent-attachment-restore-failed"), std::string::npos);
}


TEST_F(Sender, AFileChangedWhileSendingFailsAtItsEnd)
{
    std::vector<std::wstring> paths = make_batch();
    ASSERT_EQ(queue(paths), 1);
    Receiver rx;
    transfer_start_queued_batch(session_);
    read_offer(&rx);
    ASSERT_EQ(wait_state({TRANSFER_OFFERED, TRANSFER_FAILED}), TRANSFER_OFFERED);
    // The length stays 600000, so the sender can still read and send the full amount. The
    // difference shows when the file is finished and its digest compared, hence the failure at the
    // file's end.
    write_file(paths[0] + L"\\big.bin", std::string(600000, 'q'));   // revalidated already, changed now
    answer_and_serve(&rx);
    ASSERT_EQ(wait_state({TRANSFER_FAILED, TRANSFER_COMPLETE}), TRANSFER_FAILED);
    join_transfer();
    EXPECT_NE(log().find("event=data-file-end"), std::string::npos) << log();
    for (const std::string &type : rx.data_types) EXPECT_NE(type, "TRANSFER_COMPLETE");
    EXPECT_EQ(outbox_state(), OUTBOX_HELD);
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_ATTENTION);
}

// The read-ahead thread opens and reads the files for the sender: its failures still end the
// transfer at the sender's step they belong to (an open at FILE_BEGIN, a read at its block),
// with no completion sent and the batch held.
struct ReadFault {
    // The file calls are plain function pointers without a context argument, so their settings
    // must be static. They are atomic because the test thread writes them while the transfer's
    // threads read them.
    static std::atomic<int> &mode()   // 1 the big file does not open, 2 its second read fails
    {
        static std::atomic<int> m{0};
        return m;
    }
    // A read call gets only a handle and no path, so the handle of the big file is remembered at
    // its open and recognised by it later.
    static std::atomic<HANDLE> &big()
    {
        static std::atomic<HANDLE> h{INVALID_HANDLE_VALUE};
        return h;
    }
    static std::atomic<int> &reads()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static HANDLE WINAPI create_file(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD how,
                                     DWORD flags, HANDLE t)
    {
        std::wstring p(path);
        // Only opens for reading the content count: the last seven characters must be big.bin and
        // the access must include GENERIC_READ.
        bool is_big = p.size() >= 7 && p.compare(p.size() - 7, 7, L"big.bin") == 0 && (access & GENERIC_READ);
        if (is_big && mode() == 1) {
            // A real failed open leaves an error code behind, so the fake sets one for callers
            // that read it.
            SetLastError(ERROR_SHARING_VIOLATION);
            return INVALID_HANDLE_VALUE;
        }
        HANDLE h = CreateFileW(path, access, share, sa, how, flags, t);
        if (is_big) big() = h;
        return h;
    }
    static BOOL WINAPI read_file(HANDLE h, LPVOID buffer, DWORD count, LPDWORD got, LPOVERLAPPED overlapped)
    {
        // The conditions are tested from left to right, so only reads of the big file in mode 2
        // are counted. The first succeeds and the second fails, which places the fault in the
        // middle of the file.
        if (mode() == 2 && h == big() && ++reads() == 2) {
            SetLastError(ERROR_READ_FAULT);
            return FALSE;
        }
        return ReadFile(h, buffer, count, got, overlapped);
    }
};

// One batch per fixture: a held batch stays at the head of the peer's outbox.
struct SenderReadFault : Sender {
    void run_case(int mode, const char *step, const char *not_step)
    {
        // The entries must follow the order of the fields in TransferFileCalls. The table is
        // static so that it stays valid for as long as it is installed.
        static const TransferFileCalls faulty = {GetFileAttributesExW, ReadFault::create_file,
                                                 GetFileInformationByHandle, FindFirstFileW,
                                                 FindNextFileW, FindClose, ReadFault::read_file, CloseHandle};
        // These values outlive a test, so a count left by an earlier case would move the fault to
        // another read.
        ReadFault::mode() = 0;
        ReadFault::reads() = 0;
        std::vector<std::wstring> paths = make_batch();
        ASSERT_EQ(queue(paths), 1);
        Receiver rx;
        transfer_start_queued_batch(session_);
        read_offer(&rx);
        ASSERT_EQ(wait_state({TRANSFER_OFFERED, TRANSFER_FAILED}), TRANSFER_OFFERED);
        ReadFault::mode() = mode;   // revalidated already: only the data sender meets the fault
        transfer_set_file_calls(&faulty);
        answer_and_serve(&rx);
        EXPECT_EQ(wait_state({TRANSFER_FAILED, TRANSFER_COMPLETE}), TRANSFER_FAILED);
        join_transfer();
        // The real calls return only after the transfer's thread has ended, so one file is not
        // handled partly by the fake and partly by the system.
        transfer_set_file_calls(nullptr);
        EXPECT_NE(log().find(step), std::string::npos) << log();
        // Both events are checked, because a fault met by the read-ahead thread could otherwise be
        // reported at the wrong step without being noticed.
        EXPECT_EQ(log().find(not_step), std::string::npos) << log();
        for (const std::string &type : rx.data_types) EXPECT_NE(type, "TRANSFER_COMPLETE");
        EXPECT_EQ(outbox_state(), OUTBOX_HELD);
        EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_ATTENTION);
    }
};

TEST_F(SenderReadFault, AFileThatNoLongerOpensFailsAtItsBegin)
{
    run_case(1, "event=data-file-begin", "event=data-file-read");
}

TEST_F(SenderReadFault, AFailedReadMidFileFailsAtTheRead)
{
    run_case(2, "event=data-file-read", "event=data-file-begin");
}

// The main window's batch: prepared on the offer thread and sealed into the outbox.
TEST_F(Sender, ComposerBatchIsSealedIntoTheOutboxOnce)
{
    std::vector<std::wstring> paths = make_batch();
    // 64 rows of 1024 wide characters are 128 KiB, which static storage keeps off the stack. It
    // also keeps its content between runs, so it is cleared before use.
    static wchar_t chosen[64][1024];
    memset(chosen, 0, sizeof(chosen));
    for (size_t i = 0; i < paths.size(); ++i) wcscpy(chosen[i], paths[i].c_str());
    // Without a session nobody takes the batch from the outbox, so it can be examined in its
    // queued state.
    app_->peers[0].current_session = nullptr;
    EXPECT_EQ(transfer_send_paths(app_, 0, chosen, 0), 0);
    EXPECT_EQ(transfer_send_paths(app_, 0, chosen, 65), 0);
    EXPECT_EQ(transfer_send_paths(app_, 1, chosen, 1), 0) << "no pinned key";
    // 2 means that the preparation was started and goes on in its own thread; the outcome shows
    // only in the transfer's state.
    ASSERT_EQ(transfer_send_paths(app_, 0, chosen, (uint32_t)paths.size()), 2);
    EXPECT_EQ(transfer_send_paths(app_, 0, chosen, 1), 0) << "one preparation at a time";
    ASSERT_EQ(wait_state({TRANSFER_QUEUED, TRANSFER_FAILED}), TRANSFER_QUEUED) << log();
    join_transfer();
    EXPECT_EQ(app_->offer_running, 0);
    EXPECT_EQ(app_->attachment_prepare_failed, 0);
    EXPECT_EQ(app_->queued_path_count, 2u);
    EXPECT_EQ(std::wstring(app_->queued_paths[1]), paths[1]);
    memcpy(record_id_, app_->outgoing_transfer->record_id, 16);
    EXPECT_EQ(outbox_state(), OUTBOX_QUEUED);
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_QUEUED);
    EXPECT_EQ(transfer_send_paths(app_, 0, chosen, 1), 0) << "the window has not collected the queued batch";
    // the session then takes it from the outbox and offers it
    app_->peers[0].current_session = session_;
    Receiver rx;
    transfer_start_queued_batch(session_);
    read_offer(&rx);
    EXPECT_TRUE(rx.manifest_ok);
    EXPECT_EQ(wait_state({TRANSFER_OFFERED, TRANSFER_FAILED}), TRANSFER_OFFERED);
}

TEST_F(Sender, ComposerBatchFailuresAndCancelLeaveNoEntry)
{
    static wchar_t chosen[64][1024];
    memset(chosen, 0, sizeof(chosen));
    wcscpy(chosen[0], files_.file(L"missing.txt").c_str());
    ASSERT_EQ(transfer_send_paths(app_, 0, chosen, 1), 2);
    ASSERT_EQ(wait_state({TRANSFER_FAILED, TRANSFER_QUEUED}), TRANSFER_FAILED);
    join_transfer();
    EXPECT_EQ(app_->attachment_prepare_failed, 1);
    EXPECT_NE(log().find("event=attachment-source-preparation-failed"), std::string::npos);
    // A value other than 0, so that a count that was never written cannot pass as an empty outbox.
    uint32_t pending = 9;
    ASSERT_EQ(store_outbox_count_pending(app_->store, nullptr, &pending), 1);
    EXPECT_EQ(pending, 0u);

    // cancelled while hashing a large file: no entry, neither failure flag
    std::wstring big = files_.file(L"large.bin");
    // Hashing 32 MiB takes long enough for the cancel below to arrive while the preparation is
    // still running.
    write_file(big, std::string(32 * 1024 * 1024, 'L'));
    wcscpy(chosen[0], big.c_str());
    // The first half of the test left this flag at 1. It is cleared so that the later check tells
    // something about the cancelled run.
    InterlockedExchange(&app_->attachment_prepare_failed, 0);
    ASSERT_EQ(transfer_send_paths(app_, 0, chosen, 1), 2);
    transfer_cancel_preparation(app_);
    ASSERT_EQ(wait_state({TRANSFER_CANCELLED}), TRANSFER_CANCELLED);
    join_transfer();
    EXPECT_EQ(app_->offer_running, 0);
    EXPECT_EQ(app_->attachment_prepare_failed, 0);
    EXPECT_EQ(app_->storage_failed, 0u);
    ASSERT_EQ(store_outbox_count_pending(app_->store, nullptr, &pending), 1);
    EXPECT_EQ(pending, 0u);
}

// A fault on one file deep in a folder, met by a worker of the walk, fails the batch at the same
// step as a walk on one thread: the composer's preparation with its event and no outbox entry, the
// revalidation of a queued batch with its entry held.
TEST_F(Sender, AFaultDeepInAFolderFailsThePreparationAndTheRevalidation)
{
    std::wstring folder = files_.file(L"Deep");
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\one").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW((folder + L"\\one\\two").c_str(), nullptr));
    // File i has i * 1000 bytes, so f17.bin has 17000, the size with which it is written again for
    // the second half.
    for (int i = 0; i < 40; ++i)
        write_file(folder + L"\\one\\two\\f" + std::to_wstring(i) + L".bin", std::string((size_t)i * 1000, 'd'));
    const std::wstring target = folder + L"\\one\\two\\f17.bin";
    static wchar_t chosen[64][1024];
    memset(chosen, 0, sizeof(chosen));
    wcscpy(chosen[0], folder.c_str());
    {
        // The fake acts only within this block, and the transfer is joined before the block ends,
        // so no thread can call into it after it is gone.
        FileFake fake;   // removed after the walk read its attributes
        fake.attributes = [&](const std::wstring &p, WIN32_FILE_ATTRIBUTE_DATA *) {
            if (p == target) DeleteFileW(p.c_str());
        };
        app_->peers[0].current_session = nullptr;
        ASSERT_EQ(transfer_send_paths(app_, 0, chosen, 1), 2);
        ASSERT_EQ(wait_state({TRANSFER_FAILED, TRANSFER_QUEUED}), TRANSFER_FAILED);
        join_transfer();
    }
    EXPECT_EQ(app_->offer_running, 0);
    EXPECT_EQ(app_->attachment_prepare_failed, 1);
    EXPECT_EQ(app_->storage_failed, 0u);
    EXPECT_NE(log().find("event=attachment-source-preparation-failed"), std::string::npos) << log();
    uint32_t pending = 9;
    ASSERT_EQ(store_outbox_count_pending(app_->store, nullptr, &pending), 1);
    EXPECT_EQ(pending, 0u);

    // The first half deleted the file. The batch must be whole again, or queue() would fail before
    // the revalidation is reached.
    write_file(target, std::string(17000, 'd'));
    app_->peers[0].current_session = session_;
    ASSERT_EQ(queue({folder}), 1) << log();
    {
        FileFake fake;   // replaced between the two opens of the revalidation
        int opens = 0;
        fake.information = [&](const std::wstring &p, BY_HANDLE_FILE_INFORMATION *i) {
            // A changed file index makes the second open look like a different file at the same
            // path. The batch was queued before the fake was set, so only opens of the
            // revalidation are counted.
            if (p == target && ++opens == 2) i->nFileIndexLow ^= 0x100;
        };
        transfer_start_queued_batch(session_);
        ASSERT_NE(app_->outgoing_transfer, nullptr);
        ASSERT_EQ(wait_state({TRANSFER_FAILED, TRANSFER_OFFERED}), TRANSFER_FAILED);
        join_transfer();
        // The counter is changed by the transfer's threads and read here after the join. The value
        // 2 confirms that the fault was met, and that nothing opened the file again afterwards.
        EXPECT_EQ(opens, 2);
    }
    EXPECT_EQ(outbox_state(), OUTBOX_HELD);
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_ATTENTION);
}

}  // namespace

// Cancel and retry from the outbox: the window's menu on a queued or held batch or text.
DWORD WINAPI wait_for_release(LPVOID event) { return WaitForSingleObject((HANDLE)event, 60000); }

// Offers two starting points: queue_composer_batch() leaves a transfer in app_->outgoing_transfer,
// while queue() leaves none. Whether a cancel tells the peer depends on that.
class OutboxDecision : public Sender {
protected:
    // The composer's batch, queued with its record in state 7 while the peer is away.
    void queue_composer_batch()
    {
        std::vector<std::wstring> paths = make_batch();
        static wchar_t chosen[64][1024];
        memset(chosen, 0, sizeof(chosen));
        for (size_t i = 0; i < paths.size(); ++i) wcscpy(chosen[i], paths[i].c_str());
        app_->peers[0].current_session = nullptr;
        ASSERT_EQ(transfer_send_paths(app_, 0, chosen, (uint32_t)paths.size()), 2);
        ASSERT_EQ(wait_state({TRANSFER_QUEUED, TRANSFER_FAILED}), TRANSFER_QUEUED) << log();
        join_transfer();
        memcpy(record_id_, app_->outgoing_transfer->record_id, 16);
        // The session returns only after the preparation thread has ended, so the batch stays
        // queued but a cancel has a connection to send on.
        app_->peers[0].current_session = session_;
    }
    // The next frame on the receiver's control connection, or "" when none comes in time.
    std::string next_control_frame(DWORD ms, std::string *json = nullptr)
    {
        set_timeout(rx_control_, ms);
        WireFrame f;
        memset(&f, 0, sizeof(f));
        // A timeout and a closed connection give the same "", so a test that expects silence
        // accepts either.
        if (!wire_receive_frame(rx_control_, &rx_channel_, &f)) return "";
        std::string type = frame_type(f);
        if (json) *json = f.json;
        wire_free_frame(&f);
        return type;
    }
};

TEST_F(OutboxDecision, CancellingAQueuedBatchEndsItsTransferAndTellsThePeer)
{
    queue_composer_batch();
    ASSERT_EQ(outbox_state(), OUTBOX_QUEUED);
    // The last argument chooses the action, 0 to cancel and 1 to retry. The result is 1 only when
    // the entry was really changed.
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, record_id_, 0), 1);
    EXPECT_EQ(outbox_state(), 100) << "cancelled: no pending entry";
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_CANCELLED);
    EXPECT_EQ(transfer_state(app_->outgoing_transfer), TRANSFER_CANCELLED);
    std::string json;
    ASSERT_EQ(next_control_frame(10000, &json), "CANCEL");
    char id[37];
    uuid_format_text(app_->outgoing_transfer->transfer_id, id);
    EXPECT_NE(json.find(id), std::string::npos) << json;
    EXPECT_NE(json.find("\"reason\":\"cancelled\""), std::string::npos) << json;
    // cancelled is final: neither a second cancel nor a retry changes it
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, record_id_, 0), 0);
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, record_id_, 1), 0);
    // refused input
    EXPECT_EQ(outbox_cancel_or_retry(nullptr, 0, record_id_, 0), 0);
    // Slots outside the peer table, above and below, must be refused before they are used as an
    // index.
    EXPECT_EQ(outbox_cancel_or_retry(app_, 512, record_id_, 0), 0);
    EXPECT_EQ(outbox_cancel_or_retry(app_, -1, record_id_, 0), 0);
}

TEST_F(OutboxDecision, CancellingABatchWithoutARunningTransferSendsNothing)
{
    ASSERT_EQ(queue(make_batch()), 1);
    ASSERT_EQ(app_->outgoing_transfer, nullptr);
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, record_id_, 0), 1);
    EXPECT_EQ(outbox_state(), 100);
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_CANCELLED);
    // Silence is the expected result, so the full time is always spent here; that is why the limit
    // is much shorter than where a frame should come.
    EXPECT_EQ(next_control_frame(1500), "") << "no CANCEL without a transfer of that id";
}

TEST_F(OutboxDecision, AHeldBatchIsRetriedOnlyWhenItsThreadEndedAndTheKeyIsStillPinned)
{
    ASSERT_EQ(queue(make_batch()), 1);
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, record_id_, 1), 0) << "a queued entry is not held";
    session_->channel.remote_static[31] ^= 1;   // the pump meets another key: held
    transfer_start_queued_batch(session_);
    session_->channel.remote_static[31] ^= 1;
    ASSERT_EQ(outbox_state(), OUTBOX_HELD);
    ASSERT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_ATTENTION);

    // the batch's previous thread still runs
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OutgoingTransfer *previous = transfer_outgoing_new(app_);
    ASSERT_NE(previous, nullptr);
    // The matching record id makes this transfer count as the earlier attempt of the held batch.
    // Its state already says failed, so only the running thread can still stand in the way of a
    // retry.
    memcpy(previous->record_id, record_id_, 16);
    previous->peer_slot = 0;
    previous->state = TRANSFER_FAILED;
    previous->thread = CreateThread(nullptr, 0, wait_for_release, release, 0, nullptr);
    app_->outgoing_transfer = previous;
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, record_id_, 1), 0);
    EXPECT_EQ(outbox_state(), OUTBOX_HELD);
    SetEvent(release);
    // A set event does not mean that the thread has ended, and the retry asks for the latter, so
    // the thread itself is waited for.
    WaitForSingleObject(previous->thread, 60000);
    CloseHandle(release);

    // the peer's key is in conflict now: no pinned key, no retry
    app_->peers[0].key_conflict = 1;
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, record_id_, 1), 0);
    EXPECT_EQ(outbox_state(), OUTBOX_HELD);
    app_->peers[0].key_conflict = 0;

    // The entry is held, the earlier thread has ended and the key is pinned without conflict. Each
    // of these was missing in one of the attempts above, and only now does the retry succeed.
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, record_id_, 1), 1);
    EXPECT_EQ(outbox_state(), OUTBOX_QUEUED);
    EXPECT_EQ(record_status(), (uint32_t)TRANSFER_STATUS_QUEUED);
    // requeued, the pump offers it again
    Receiver rx;
    transfer_start_queued_batch(session_);
    ASSERT_NE(app_->outgoing_transfer, previous);
    read_offer(&rx);
    EXPECT_TRUE(rx.manifest_ok);
}

TEST_F(OutboxDecision, AHeldTextIsRetriedAndAQueuedTextCancelled)
{
    app_->peers[0].current_session = nullptr;   // queued only, nobody sends it
    uint8_t text_id[16] = {0x77, 1, 2, 3, 4, 5, 0x46, 7, 0x88};
    uint8_t wire_id[16] = {0x78, 1, 2, 3, 4, 5, 0x46, 7, 0x88};
    ASSERT_EQ(chat_send_text(app_, 0, L"held text", text_id, wire_id, nullptr), 1) << log();
    memcpy(record_id_, text_id, 16);
    ASSERT_EQ(outbox_state(), OUTBOX_QUEUED);
    OutboxItem items[4];
    uint32_t count = 0;
    // The status call needs the stored item and not just an id, so the head of this peer's queue
    // is fetched first.
    ASSERT_EQ(store_outbox_list_heads(app_->store, kPeerId, 0, items, 4, &count), 1);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(outbox_set_status(app_, &items[0], OUTBOX_HELD, 0), 1);
    // The listed item brings its own copy of the record, which the caller has to release.
    store_record_free(&items[0].record);

    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, text_id, 1), 1);
    EXPECT_EQ(outbox_state(), OUTBOX_QUEUED);
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, text_id, 1), 0) << "queued again, not held";
    uint8_t other[16] = {0x79};
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, other, 0), 0) << "no entry with this id";
    EXPECT_EQ(outbox_state(), OUTBOX_QUEUED);

    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, text_id, 0), 1);
    EXPECT_EQ(outbox_state(), 100);
    int cached = 0;
    for (uint32_t i = 0; i < app_->history_count; ++i) {
        if (history_at(app_, i)->kind == HISTORY_KIND_TEXT && memcmp(history_at(app_, i)->id, text_id, 16) == 0) {
            EXPECT_EQ(history_at(app_, i)->text_state, TEXT_STATE_CANCELLED);
            ++cached;
        }
    }
    // Without this count the loop would also pass when the text is not in the history at all.
    EXPECT_EQ(cached, 1);
    app_->peers[0].current_session = session_;
}

// The cancel sends CANCEL under the session's send lock, which ranks before the application
// lock: while it waits for the send lock, the application lock must be free for the holder.
TEST_F(OutboxDecision, ACancelWaitingForTheSendLockHoldsNoApplicationLock)
{
    queue_composer_batch();
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> app_lock_free(-1);
    std::thread holder([&] {
        EnterCriticalSection(&session_->send_lock);
        SetEvent(held);
        // a waiter raises the lock count above 0
        DWORD start = GetTickCount();
        while (session_->send_lock.LockCount < 1 && GetTickCount() - start < 30000) Sleep(10);
        if (session_->send_lock.LockCount >= 1) {
            // as a session closing its socket does: the send lock, then the application lock
            int free_now = TryEnterCriticalSection(&app_->lock) ? 1 : 0;
            // The lock is released only if the attempt took it. It is made on this thread and not
            // on the cancelling one, because a critical section lets its owner enter again and
            // would hide the mistake.
            if (free_now) LeaveCriticalSection(&app_->lock);
            app_lock_free = free_now;
        }
        LeaveCriticalSection(&session_->send_lock);
    });
    // The cancel may start only when the other thread owns the send lock; otherwise it could
    // finish without waiting and there would be nothing to observe.
    WaitForSingleObject(held, 30000);
    CloseHandle(held);
    EXPECT_EQ(outbox_cancel_or_retry(app_, 0, record_id_, 0), 1);
    holder.join();
    EXPECT_EQ(app_lock_free.load(), 1) << "-1: the cancel never waited for the send lock";
    EXPECT_EQ(next_control_frame(10000), "CANCEL");
}

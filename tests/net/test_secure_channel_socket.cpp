// Two channels over a real loopback TCP connection: the handshake with the program's own state,
// a frame each way, and a peer that closes in the middle of a frame.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "net/app_messages.h"
#include "net/control_session.h"
#include "tests/net/recording_memory.h"
#include "net/secure_channel.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/secure_session.h"

namespace {

// Plays both ends of a secure channel in one process: g_one on the client socket and g_two on the
// server socket of a loopback pair. The fixture gives each side a context and an identity key
// pair, and a test then runs the handshake, which fills the two channels that frames are sent and
// received with. Both sides of a handshake wait for each other, so one runs on a second thread,
// and large frames get a reader or writer thread for the same reason. Further tests cover batches,
// broken connections, wiped memory, the message builders and buffered reads.
AppState g_one, g_two;   // large records: static storage

// A simple generator that gives the same numbers in each run. Its state is static and carries on
// from call to call, so the two sides get different keys although they share the function. It
// hands out bits 16 to 23 because the low bits of such a generator repeat after a few steps.
// Returning 1 reports success.
int os_random(void *, void *buffer, uint32_t length)
{
    static uint32_t state = 0x12345678u;
    for (uint32_t i = 0; i < length; ++i) {
        state = state * 1103515245u + 12345u;
        ((uint8_t *)buffer)[i] = (uint8_t)(state >> 16);
    }
    return 1;
}
// SecureZeroMemory is used because the compiler may not drop it, as it may drop a memset on memory
// that is about to be freed.
void os_wipe(void *, void *buffer, uint32_t length) { SecureZeroMemory(buffer, length); }

// The context comes first, since making the key pair needs it for its random bytes.
void prepare(AppState *app)
{
    SecureContextConfig config = {sizeof(config), 1, nullptr, os_random, os_wipe};
    ASSERT_EQ(secure_context_create(&config, &app->secure_context, nullptr), SECURE_OK);
    app->identity_keys.size = sizeof(app->identity_keys);
    app->identity_keys.version = 1;
    ASSERT_EQ(secure_keypair_generate(app->secure_context, app->identity_keys.private_key,
                                      app->identity_keys.public_key, nullptr),
              SECURE_OK);
}

// Connects two sockets on one thread. The port is left at 0, so the system picks a free one.
void socket_pair(SOCKET *client, SOCKET *server)
{
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at;
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr *)&at, sizeof(at)), 0);
    // Reads back the address with the port the system chose, which connect needs below.
    int size = sizeof(at);
    ASSERT_EQ(getsockname(listener, (sockaddr *)&at, &size), 0);
    // With a backlog of 1 the system completes the connection by itself, so connect can return
    // before accept has been called.
    ASSERT_EQ(listen(listener, 1), 0);
    *client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(connect(*client, (sockaddr *)&at, sizeof(at)), 0);
    *server = accept(listener, nullptr, nullptr);
    ASSERT_NE(*server, INVALID_SOCKET);
    // The accepted socket lives on without its listener.
    closesocket(listener);
}

struct SocketChannel : ::testing::Test {
    // The invalid value tells TearDown that there is nothing to close, either because SetUp
    // stopped early or because a test closed the socket itself.
    SOCKET client = INVALID_SOCKET, server = INVALID_SOCKET;
    SecureChannel one, two;
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        // TearDown destroys both channels even in tests that never complete a handshake, so they
        // must start out as zeros and not as stray pointers.
        memset(&one, 0, sizeof(one));
        memset(&two, 0, sizeof(two));
        prepare(&g_one);
        prepare(&g_two);
        socket_pair(&client, &server);
    }
    void TearDown() override
    {
        // The channels go before the contexts they were made with.
        channel_destroy(&one);
        channel_destroy(&two);
        if (client != INVALID_SOCKET) closesocket(client);
        if (server != INVALID_SOCKET) closesocket(server);
        secure_context_destroy(g_one.secure_context);
        secure_context_destroy(g_two.secure_context);
        // The two states are static and outlast the test, so they must not keep pointers to
        // destroyed contexts.
        g_one.secure_context = g_two.secure_context = nullptr;
        WSACleanup();
    }
};

TEST_F(SocketChannel, HandshakeThenFramesBothWays)
{
    int second = 0;
    // The third argument is 2 on the server side and 1 on the client side.
    std::thread responder([&] { second = channel_handshake(&g_two, server, 2, 1, &two); });
    int first = channel_handshake(&g_one, client, 1, 1, &one);
    // Both second and two are written by the other thread and may be read only after this.
    responder.join();
    ASSERT_EQ(first, 1);
    ASSERT_EQ(second, 1);
    // Each side must have learned the other's public key, and both must have arrived at the same
    // hash of the handshake.
    EXPECT_EQ(memcmp(one.remote_static, g_two.identity_keys.public_key, 32), 0);
    EXPECT_EQ(memcmp(two.remote_static, g_one.identity_keys.public_key, 32), 0);
    EXPECT_EQ(memcmp(one.handshake_hash, two.handshake_hash, 32), 0);
    EXPECT_EQ(one.send_lock_ready, 1u);

    // Too large for one transport message, so the frame has to be split and put together again.
    // The pattern repeats every 251 bytes, which doesn't line up with powers of two, so pieces
    // that were swapped or lost show up.
    std::vector<uint8_t> payload(300000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i % 251);
    WireFrame frame;
    int received = 0;
    // Reads while the main thread sends. The payload may not fit into the socket's buffers, and
    // the send would then wait for a reader that never comes.
    std::thread reader([&] { received = wire_receive_frame(server, &two, &frame); });
    ASSERT_EQ(channel_send_frame(client, &one, "{\"major\":2,\"type\":\"REALTIME\"}", payload.data(),
                                 (uint32_t)payload.size()),
              1);
    reader.join();
    ASSERT_EQ(received, 1);
    EXPECT_STREQ(frame.json, "{\"major\":2,\"type\":\"REALTIME\"}");
    ASSERT_EQ(frame.payload_length, payload.size());
    EXPECT_EQ(memcmp(frame.payload, payload.data(), payload.size()), 0);
    wire_free_frame(&frame);

    // The way back works with the same two channels. This frame is small enough to wait in the
    // socket, so one thread can send it and then receive it.
    ASSERT_EQ(channel_send_frame(server, &two, "{\"major\":2,\"type\":\"PONG\",\"ping_id\":5}", nullptr, 0), 1);
    ASSERT_EQ(wire_receive_frame(client, &one, &frame), 1);
    EXPECT_STREQ(frame.json, "{\"major\":2,\"type\":\"PONG\",\"ping_id\":5}");
    // A frame without payload gives a null pointer, not an empty block.
    EXPECT_EQ(frame.payload, nullptr);
    wire_free_frame(&frame);
}

// Frames sealed into a batch straight from their parts arrive as the same frames, in order:
// pieces cut inside the lengths, the text and the payload, and a frame too large for a batch,
// which goes alone after what was gathered.
TEST_F(SocketChannel, BatchedFramesArriveAsSent)
{
    std::thread responder([&] { channel_handshake(&g_two, server, 2, 1, &two); });
    ASSERT_EQ(channel_handshake(&g_one, client, 1, 1, &one), 1);
    responder.join();
    // The thread dropped the result of its handshake, so this flag shows that the server side is
    // ready.
    ASSERT_EQ(two.send_lock_ready, 1u);

    struct Case { size_t json; size_t payload; };
    // A frame is 8 bytes of lengths, then the text, then the payload, and the sizes are chosen
    // around 61,440 bytes. A text of 61,440 - 8 fills that exactly and one of 61,440 - 7 is a byte
    // over. Text 40 with payload 61,440 - 8 - 40 fills it exactly as well, this time with a
    // payload. The large ones need many pieces, and small frames in between show that the order
    // holds.
    const Case cases[] = {
        {40, 0},        {61440 - 8, 0},  {61440 - 7, 0},  {61440 - 8 - 40, 1}, {40, 61440 - 8 - 40},
        {40, 262144},   {65536, 262144}, {100, 1},        {200, 1048576},      {40, 3 * 61440},
        {40, 262144},   {40, 0},
    };
    const size_t count = sizeof(cases) / sizeof(cases[0]);
    std::vector<std::string> texts;
    std::vector<std::vector<uint8_t>> payloads;
    for (size_t k = 0; k < count; ++k) {
        // The JSON around the letters takes 8 characters, so the text has exactly the size in the
        // table: 40 gives 32 letters. Each frame has a letter of its own.
        std::string json = "{\"n\":\"" + std::string(cases[k].json - 8, (char)('a' + k)) + "\"}";
        std::vector<uint8_t> payload(cases[k].payload);
        // The frame's number is part of the pattern, so payloads of two frames can't be mistaken
        // for each other.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 13 + k);
        texts.push_back(json);
        payloads.push_back(payload);
    }
    // Has its full size before the reader starts, so the elements don't move while that thread
    // fills them.
    std::vector<WireFrame> frames(count);
    size_t received = 0;
    std::thread reader([&] {
        while (received < count && wire_receive_frame(server, &two, &frames[received])) ++received;
    });
    ChannelSendBatch batch;
    ASSERT_EQ(channel_batch_init(&batch), 1);
    // Gathers frames and flushes when the next one has no room. An empty batch is not flushed: a
    // frame that is too large even for that is left to channel_batch_frame.
    for (size_t k = 0; k < count; ++k) {
        const char *json = texts[k].c_str();
        uint32_t length = (uint32_t)payloads[k].size();
        if (batch.used > 0 && !channel_batch_has_room(&batch, json, length))
            ASSERT_EQ(channel_batch_flush(client, &one, &batch), 1);
        ASSERT_EQ(channel_batch_frame(client, &one, &batch, json, length ? payloads[k].data() : nullptr, length), 1)
            << k;
    }
    // Sends what is still gathered. Without it the last small frame would stay in the batch and
    // the reader would wait for it.
    ASSERT_EQ(channel_batch_flush(client, &one, &batch), 1);
    EXPECT_EQ(batch.used, 0u);
    // the limits of a frame still hold
    std::string too_long(WIRE_JSON_MAX + 1, 'x');
    // Three frames that must be refused: a text one character over the limit, an empty text, and a
    // payload length without a payload. None may leave bytes behind in the batch, or they would go
    // out in front of the next frame.
    EXPECT_EQ(channel_batch_frame(client, &one, &batch, too_long.c_str(), nullptr, 0), 0);
    EXPECT_EQ(channel_batch_frame(client, &one, &batch, "", nullptr, 0), 0);
    EXPECT_EQ(channel_batch_frame(client, &one, &batch, "{}", nullptr, 5), 0);
    EXPECT_EQ(batch.used, 0u);
    // Only after this may the main thread look at received and frames.
    reader.join();
    channel_batch_release(&batch);
    ASSERT_EQ(received, count);
    for (size_t k = 0; k < count; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(std::string(frames[k].json, frames[k].json_length), texts[k]);
        ASSERT_EQ(frames[k].payload_length, payloads[k].size());
        // An empty vector may have a null data pointer, which memcmp must not be given.
        if (!payloads[k].empty()) EXPECT_EQ(memcmp(frames[k].payload, payloads[k].data(), payloads[k].size()), 0);
        wire_free_frame(&frames[k]);
    }
}

TEST_F(SocketChannel, APeerThatClosesMidFrameFailsTheFrame)
{
    std::thread responder([&] { channel_handshake(&g_two, server, 2, 1, &two); });
    ASSERT_EQ(channel_handshake(&g_one, client, 1, 1, &one), 1);
    responder.join();
    ASSERT_EQ(two.send_lock_ready, 1u);
    // the first of two transport messages, then the connection ends
    uint8_t *frame_bytes = nullptr;
    uint32_t length = 0;
    // The text becomes 65,008 characters and the frame 65,016 bytes. The 61,440 sent below leave
    // 3,576 that never come.
    std::string json(65000, 'a');
    json = "{\"a\":\"" + json + "\"}";
    ASSERT_EQ(wire_encode_frame(json.c_str(), nullptr, 0, &frame_bytes, &length), 1);
    ASSERT_EQ(channel_send_frame_bytes(client, &one, frame_bytes, 61440), 1);
    // The encoded frame belongs to the caller, who frees it.
    free(frame_bytes);
    closesocket(client);
    // Keeps TearDown from closing the same socket twice.
    client = INVALID_SOCKET;
    WireFrame frame;
    EXPECT_EQ(wire_receive_frame(server, &two, &frame), 0);
    // After a failure the frame holds no text, so there is nothing to free here.
    EXPECT_EQ(frame.json, nullptr);
}

// A reminder grant sent by a control session and by the channel's whole-frame send: the encoded
// frame is wiped before it is freed on the sending side, the received one on the other.
TEST_F(SocketChannel, SentAndReceivedGrantsAreWipedBeforeTheyAreFreed)
{
    const char bearer[] = "qv-bearer-0a1b2c3d4e5f60718293a4b5c6d7e8f9a";
    const std::string json = std::string("{\"type\":\"NOTIFY_ROUTE\",\"major\":2,\"grant\":{\"route\":"
                                         "\"0f3c2a1e-5b6d-4c7e-8f90-a1b2c3d4e5f6\",\"bearer\":\"") +
                             bearer + "\",\"expires\":1700000000}}";
    // Zeroed, as just the fields that sending needs are filled in below.
    ControlSession *session = (ControlSession *)calloc(1, sizeof(ControlSession));
    ASSERT_NE(session, nullptr);
    std::thread responder([&] { channel_handshake(&g_two, server, 2, 1, &two); });
    // This handshake fills the session's own channel and not the fixture's, so the test has to
    // destroy it itself before it frees the session.
    ASSERT_EQ(channel_handshake(&g_one, client, 1, 1, &session->channel), 1);
    responder.join();
    session->app = &g_one;
    session->socket = client;
    session->alive = 1;
    // First the session's send, then the channel's, over the same connection and with the same
    // text.
    for (int by_session = 1; by_session >= 0; --by_session) {
        SCOPED_TRACE(by_session ? "session_send_frame" : "channel_send_frame");
        // Made anew in each round, so that one way of sending is not credited with what the other
        // released.
        RecordingMemoryScope memory(bearer);
        int sent = by_session ? session_send_frame(session, json.c_str(), nullptr, 0)
                              : channel_send_frame(client, &session->channel, json.c_str(), nullptr, 0);
        ASSERT_EQ(sent, 1);
        // The size is the 8 bytes of lengths and the text, with no payload.
        EXPECT_TRUE(memory.released_size(8 + json.size()));   // the encoded frame
        WireFrame frame;
        ASSERT_EQ(wire_receive_frame(server, &two, &frame), 1);
        EXPECT_EQ(std::string(frame.json, frame.json_length), json);
        wire_free_frame(&frame);
        EXPECT_GE(memory.releases(), 4u);
        EXPECT_EQ(memory.unwiped(), "");
    }
    channel_destroy(&session->channel);
    free(session);
}

TEST_F(SocketChannel, AHandshakeWithANullStateOrSocketFails)
{
    // Recognisable rubbish in the channel: the two calls below must fail on their arguments
    // without relying on what it holds.
    memset(&one, 0xAB, sizeof(one));
    EXPECT_EQ(channel_handshake(nullptr, client, 1, 1, &one), 0);
    EXPECT_EQ(channel_handshake(&g_one, INVALID_SOCKET, 1, 1, &one), 0);
    // Back to zeros, because the next handshake and TearDown both use this channel and would take
    // the pattern for pointers.
    memset(&one, 0, sizeof(one));
    // a peer that sends garbage instead of its preamble
    const char junk[16] = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'e', 'e', 'r'};
    // The bytes are on their way before the handshake starts, so no second thread is needed to
    // answer it.
    ASSERT_EQ(send(server, junk, sizeof(junk), 0), (int)sizeof(junk));
    EXPECT_EQ(channel_handshake(&g_one, client, 1, 1, &one), 0);
    // A failed handshake leaves neither a cipher nor a lock that would make the channel look
    // ready.
    EXPECT_EQ(one.send_cipher, nullptr);
    EXPECT_EQ(one.send_lock_ready, 0u);
}

TEST(AppMessages, BuildersTakeTheProgramsOwnIdentity)
{
    static AppState app;
    strcpy(app.device_id_text, "0a0b0c0d-0000-4000-8000-000000000001");
    memset(app.process_nonce_hex, 'e', 64);
    uint8_t id[16] = {1}, other[16] = {2}, third[16] = {3};
    char json[512];
    ASSERT_EQ(session_build_hello(&app, id, json, sizeof(json)), 1);
    EXPECT_NE(strstr(json, "\"sender\":\"0a0b0c0d-0000-4000-8000-000000000001\",\"device_id\":\"0a0b0c0d"), nullptr);
    EXPECT_EQ(strstr(json, "durable_ack_v1"), nullptr);   // the store is closed
    app.store = (QH_STORE_s *)&app;                      // only its being set matters
    ASSERT_EQ(session_build_hello(&app, id, json, sizeof(json)), 1);
    // The same call now names the three features, which the hello left out while no store was set.
    EXPECT_NE(strstr(json, ",\"durable_ack_v1\":1,\"notify_v1\":1,\"long_text_v1\":1}"), nullptr);
    app.store = nullptr;

    char chat[1024];
    // Starts at 1 so that the builder has to clear it to report that a short text stays inside the
    // JSON.
    int in_payload = 1;
    ASSERT_EQ(chat_build_message(&app, id, other, "hi", 0, chat, sizeof(chat), &in_payload), 1);
    EXPECT_EQ(in_payload, 0);
    EXPECT_NE(strstr(chat, "\"timestamp\":\"1970-01-01T00:00:00.000Z\",\"text\":\"hi\"}"), nullptr);
    // A text of nothing but spaces is no message and is refused.
    EXPECT_EQ(chat_build_message(&app, id, other, "   ", 0, chat, sizeof(chat), &in_payload), 0);
    ASSERT_EQ(chat_build_ack(&app, id, other, third, chat, sizeof(chat)), 1);
    EXPECT_NE(strstr(chat, "\"type\":\"CHAT_ACK\""), nullptr);
    // On failure the output is an empty string, so the hello from the call before can't be sent by
    // mistake.
    EXPECT_EQ(session_build_hello(nullptr, id, json, sizeof(json)), 0);
    EXPECT_EQ(json[0], '\0');
}

}  // namespace

// A control session's loop reads its socket through a buffer: a run of small frames comes in one
// recv and waits in the buffer, frames cut at every buffer boundary and frames larger than the
// buffer arrive as sent, and without a buffer every read goes to the socket.
TEST_F(SocketChannel, FramesReadThroughASessionBufferArriveAsSent)
{
    std::thread responder([&] { channel_handshake(&g_two, server, 2, 1, &two); });
    ASSERT_EQ(channel_handshake(&g_one, client, 1, 1, &one), 1);
    responder.join();
    ControlSession *session = (ControlSession *)calloc(1, sizeof(ControlSession));
    ASSERT_NE(session, nullptr);
    // The session stands for the server side and lends the buffer its socket. Frames are still
    // opened with the fixture's channel two.
    session->app = &g_two;
    session->socket = server;
    session->alive = 1;
    // Runs everything twice, with the full buffer and with none.
    const uint32_t capacities[] = {SESSION_READ_BUFFER_BYTES, 0};
    for (uint32_t capacity : capacities) {
        SCOPED_TRACE(capacity);
        SessionReadBuffer in;
        session_read_buffer_init(&in, session, capacity);
        ChannelStream stream = session_buffered_stream(&in);
        // small frames, all in the socket before the first read
        std::vector<std::string> small;
        // Adds up what each frame takes on the wire: 8 bytes of lengths, the text, and the bytes
        // that sealing adds to one transport message.
        u_long sent = 0, arrived = 0;
        for (int k = 0; k < 20; ++k) {
            small.push_back("{\"major\":2,\"type\":\"PING\",\"ping_id\":" + std::to_string(k) + "}");
            ASSERT_EQ(channel_send_frame(client, &one, small.back().c_str(), nullptr, 0), 1);
            sent += (u_long)(8 + small.back().size() + SECURE_MAX_TRANSPORT - SECURE_MAX_PLAINTEXT);
        }
        // loopback delivery is not instant under Wine
        for (int i = 0; i < 500 && arrived < sent; ++i) {
            ASSERT_EQ(ioctlsocket(server, FIONREAD, &arrived), 0);
            if (arrived < sent) Sleep(10);
        }
        ASSERT_EQ(arrived, sent);
        for (size_t k = 0; k < small.size(); ++k) {
            WireFrame f;
            ASSERT_EQ(wire_receive_frame_stream(&stream, &two, &f), 1) << k;
            EXPECT_EQ(std::string(f.json, f.json_length), small[k]);
            wire_free_frame(&f);
            // one recv took the whole run when there is a buffer
            if (k + 1 < small.size()) EXPECT_EQ(session_read_buffered(&in), capacity != 0 ? 1 : 0) << k;
        }
        // After the last frame the buffer is used up, so the large frames below start from an
        // empty one.
        EXPECT_EQ(session_read_buffered(&in), 0);
        // texts and payloads around the buffer's size, sent while the reader reads
        const size_t sizes[] = {SESSION_READ_BUFFER_BYTES - 30, 1, SESSION_READ_BUFFER_BYTES, 70000, 3, 200000, 17};
        std::vector<std::vector<uint8_t>> payloads;
        for (size_t s : sizes) {
            std::vector<uint8_t> p(s);
            for (size_t i = 0; i < s; ++i) p[i] = (uint8_t)(i * 31 + s);
            payloads.push_back(p);
        }
        // Writes while the main thread reads, since 200,000 bytes may be more than the sockets
        // hold.
        std::thread writer([&] {
            for (const std::vector<uint8_t> &p : payloads)
                channel_send_frame(client, &one, "{\"major\":2,\"type\":\"REALTIME\"}", p.data(), (uint32_t)p.size());
        });
        for (size_t k = 0; k < payloads.size(); ++k) {
            WireFrame f;
            ASSERT_EQ(wire_receive_frame_stream(&stream, &two, &f), 1) << k;
            ASSERT_EQ(f.payload_length, payloads[k].size()) << k;
            EXPECT_EQ(memcmp(f.payload, payloads[k].data(), payloads[k].size()), 0) << k;
            wire_free_frame(&f);
        }
        writer.join();
        // Released in each round, since the next one sets up a new buffer. The null pointer
        // afterwards shows that the memory was let go.
        session_read_buffer_release(&in);
        EXPECT_EQ(in.bytes, nullptr);
    }
    free(session);
}

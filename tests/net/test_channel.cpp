// The secure stream over an in-memory pipe whose reads come back in random pieces, so every
// transport message and every frame is cut at arbitrary boundaries.
#include <gtest/gtest.h>

#include <string.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/channel_core.h"
#include "tests/net/recording_memory.h"
#include "net/wire_frame.h"
#include "secure/secure_cipher.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/secure_session.h"

namespace {

// One direction of the connection. The lock guards the queue and the flag between the two threads;
// the two counters let a test work out how many send calls and bytes an operation cost.
struct Pipe {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<uint8_t> bytes;
    bool closed = false;
    size_t writes = 0;
    size_t written = 0;   // bytes
};

struct End {
    Pipe *in;
    Pipe *out;
    std::mt19937 cuts;
    // Nothing here advances it, so the stream sees a clock that stands still.
    uint64_t clock = 1000;
};

// Waits until there are bytes or the pipe is closed, then hands out a random part of what was
// asked for and is queued. Bytes queued before the close are still delivered; after them 0 marks
// the end of the stream.
int pipe_recv(void *user, uint8_t *buffer, uint32_t count)
{
    End *end = (End *)user;
    std::unique_lock<std::mutex> hold(end->in->lock);
    end->in->changed.wait(hold, [&] { return !end->in->bytes.empty() || end->in->closed; });
    if (end->in->bytes.empty()) return 0;
    uint32_t most = std::uniform_int_distribution<uint32_t>(1, 70000)(end->cuts);
    uint32_t n = std::min<uint32_t>({count, most, (uint32_t)end->in->bytes.size()});
    for (uint32_t i = 0; i < n; ++i) {
        buffer[i] = end->in->bytes.front();
        end->in->bytes.pop_front();
    }
    return (int)n;
}

// Takes the whole count at once and does not wait for a reader, since the queue has no limit. A
// test can therefore send first and read later on the same thread. Each accepted call counts as
// one write.
int pipe_send(void *user, const uint8_t *bytes, uint32_t count)
{
    End *end = (End *)user;
    std::lock_guard<std::mutex> hold(end->out->lock);
    if (end->out->closed) return -1;
    end->out->bytes.insert(end->out->bytes.end(), bytes, bytes + count);
    end->out->writes++;
    end->out->written += count;
    end->out->changed.notify_all();
    return (int)count;
}

uint64_t end_clock(void *user) { return ((End *)user)->clock; }

// Wakes a reader that is waiting for bytes that will not come; without this, joining its thread
// would hang.
void close_pipe(Pipe *p)
{
    std::lock_guard<std::mutex> hold(p->lock);
    p->closed = true;
    p->changed.notify_all();
}

// Draws from the generator passed as the user pointer, so the keys come from the test's fixed seed
// and not from the system.
int fill_random(void *user, void *buffer, uint32_t length)
{
    std::mt19937 *rng = (std::mt19937 *)user;
    for (uint32_t i = 0; i < length; ++i) ((uint8_t *)buffer)[i] = (uint8_t)(*rng)();
    return 1;
}

void wipe(void *, void *buffer, uint32_t length) { memset(buffer, 0, length); }

struct Side {
    SecureContext *context = nullptr;
    uint8_t private_key[32];
    uint8_t public_key[32];
    End end;
    ChannelStream stream;
    ChannelKeys keys;
    int ok = 0;
};

// Two ends joined by two pipes. SetUp makes contexts and key pairs but no channel; a test calls
// handshake() before it sends. Some tests call TearDown and SetUp themselves to get a fresh
// connection for each case, so both must work repeatedly on the same object.
struct Connection : ::testing::Test {
    std::mt19937 rng{7};
    Pipe a_to_b, b_to_a;
    Side a, b;

    void SetUp() override
    {
        for (Side *s : {&a, &b}) {
            SecureContextConfig config = {sizeof(config), 1, &rng, fill_random, wipe};
            ASSERT_EQ(secure_context_create(&config, &s->context, nullptr), SECURE_OK);
            ASSERT_EQ(secure_keypair_generate(s->context, s->private_key, s->public_key, nullptr), SECURE_OK);
            // TearDown releases the keys even when no handshake ran, so they must not hold
            // undefined pointers.
            memset(&s->keys, 0, sizeof(s->keys));
        }
        // The pipes are crossed: what one end writes is what the other reads. Each end has its own
        // seed, so the two directions are cut at different places.
        a.end = End{&b_to_a, &a_to_b, std::mt19937(1)};
        b.end = End{&a_to_b, &b_to_a, std::mt19937(2)};
        for (Side *s : {&a, &b}) s->stream = ChannelStream{&s->end, pipe_recv, pipe_send, end_clock};
    }
    void TearDown() override
    {
        for (Side *s : {&a, &b}) {
            // Released while the context used for the handshake still exists, and before the next
            // SetUp zeroes the structure and loses its pointers.
            channel_keys_release(&s->keys);
            secure_context_destroy(s->context);
            s->context = nullptr;
        }
    }
    void handshake(uint32_t kind_a = SECURE_KIND_CONTROL, uint32_t kind_b = SECURE_KIND_CONTROL)
    {
        // The responder needs its own thread because each side blocks in pipe_recv until the other
        // has written its part.
        std::thread responder([&] {
            b.ok = channel_core_handshake(b.context, &b.stream, SECURE_ROLE_RESPONDER, kind_b, b.private_key,
                                          b.public_key, &b.keys);
            // A side that gives up closes its outgoing pipe, so that the other side's read ends
            // and its handshake fails instead of waiting forever.
            if (!b.ok) close_pipe(&b_to_a);
        });
        a.ok = channel_core_handshake(a.context, &a.stream, SECURE_ROLE_INITIATOR, kind_a, a.private_key,
                                      a.public_key, &a.keys);
        if (!a.ok) close_pipe(&a_to_b);
        responder.join();
    }
    // Raw frame bytes from a to b, received as one frame on b.
    int pass(const std::vector<uint8_t> &bytes, WireFrame *frame)
    {
        int received = 0;
        // b reads on a second thread while a sends. The result is 1 when both calls succeed, so 0
        // can come from either side.
        std::thread reader([&] { received = channel_core_receive_frame(&b.stream, &b.keys, frame); });
        int sent = channel_core_send_bytes(&a.stream, &a.keys, bytes.data(), (uint32_t)bytes.size());
        // the reader still takes what is buffered; a reader wanting more then sees the end
        close_pipe(&a_to_b);
        reader.join();
        return sent && received;
    }
};

std::vector<uint8_t> encode(const std::string &json, const std::vector<uint8_t> &payload)
{
    uint8_t *out = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(wire_encode_frame(json.c_str(), payload.data(), (uint32_t)payload.size(), &out, &length), 1);
    std::vector<uint8_t> bytes(out, out + length);
    // Encode before a RecordingMemoryScope starts: a block allocated by the recording calls but
    // freed here would not appear among its releases.
    free(out);
    return bytes;
}

// Builds a frame without checking limits, so that refused sizes can be sent. Both lengths are
// big-endian: 65537 becomes 00 01 00 01. The body is filled with the digit 7 and is not valid JSON
// for most lengths.
std::vector<uint8_t> raw_frame(uint32_t n, uint32_t m)
{
    std::vector<uint8_t> bytes(8);
    for (int i = 0; i < 4; ++i) bytes[i] = (uint8_t)(n >> (24 - 8 * i)), bytes[4 + i] = (uint8_t)(m >> (24 - 8 * i));
    bytes.resize(8 + (size_t)n + m, '7');
    return bytes;
}

TEST_F(Connection, HandshakeProvesBothKeysAndAgreesOnTheHash)
{
    handshake();
    ASSERT_TRUE(a.ok);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(memcmp(a.keys.remote_static, b.public_key, 32), 0);
    EXPECT_EQ(memcmp(b.keys.remote_static, a.public_key, 32), 0);
    EXPECT_EQ(memcmp(a.keys.handshake_hash, b.keys.handshake_hash, 32), 0);
    EXPECT_NE(a.keys.receiver, nullptr);
    EXPECT_NE(b.keys.send_cipher, nullptr);
}

TEST_F(Connection, KindMismatchFailsBothSidesAndLeavesNoChannel)
{
    handshake(SECURE_KIND_CONTROL, SECURE_KIND_DATA);
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(b.ok);
    // A failed handshake must leave neither direction usable, whichever side noticed the mismatch.
    for (Side *s : {&a, &b}) {
        EXPECT_EQ(s->keys.send_cipher, nullptr);
        EXPECT_EQ(s->keys.receiver, nullptr);
    }
}

TEST_F(Connection, EverySizeClassArrivesWhole)
{
    handshake();
    ASSERT_TRUE(a.ok && b.ok);
    struct Case { size_t json; size_t payload; size_t messages; };
    // The message count is the frame size, with its 8-byte header, divided by 61,440 and rounded
    // up. 64 + 1,048,576 + 8 = 1,048,648 bytes need 18 messages. The last two cases sit on the
    // edge: 61,440 bytes fit in one message, 61,441 need two.
    const Case cases[] = {
        {1, 0, 1}, {65536, 0, 2}, {64, 1048576, 18}, {65536, 1048576, 19}, {61440 - 8, 0, 1}, {61440 - 7, 0, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.json) + "+" + std::to_string(c.payload));
        // The wrapper around the x characters is 8 characters long, so the text gets exactly the
        // wanted size. The case of size 1 cannot hold it and uses the two characters {} instead.
        std::string json = "{\"a\":\"" + std::string(c.json >= 8 ? c.json - 8 : 0, 'x') + "\"}";
        if (c.json < 8) json = "{}";
        json.resize(std::max<size_t>(json.size(), 2));
        std::vector<uint8_t> payload(c.payload);
        for (size_t i = 0; i < payload.size(); ++i) payload[i] = (uint8_t)(i * 31 + 7);
        std::vector<uint8_t> bytes = encode(json, payload);
        // The handshake has already written to this pipe, so only the differences from here on
        // belong to the frame.
        size_t before = a_to_b.writes, bytes_before = a_to_b.written;
        WireFrame frame;
        int received = 0;
        std::thread reader([&] { received = channel_core_receive_frame(&b.stream, &b.keys, &frame); });
        ASSERT_EQ(channel_core_send_bytes(&a.stream, &a.keys, bytes.data(), (uint32_t)bytes.size()), 1);
        reader.join();
        ASSERT_EQ(received, 1);
        // each transport message adds its length and tag; up to 8 of them leave in one send call
        EXPECT_EQ(a_to_b.written - bytes_before, bytes.size() + 18 * c.messages);
        // Rounds up to whole groups: with 8 messages in a group, 19 messages leave in 3 calls.
        EXPECT_EQ(a_to_b.writes - before, (c.messages + CHANNEL_GATHER_MESSAGES - 1) / CHANNEL_GATHER_MESSAGES);
        EXPECT_EQ(std::string(frame.json, frame.json_length), json);
        EXPECT_EQ(frame.json[frame.json_length], '\0');
        ASSERT_EQ(frame.payload_length, c.payload);
        if (c.payload) {
            EXPECT_EQ(memcmp(frame.payload, payload.data(), c.payload), 0);
        } else {
            EXPECT_EQ(frame.payload, nullptr);
        }
        wire_free_frame(&frame);
    }
}

TEST_F(Connection, FramesBreakingTheLimitsAreRefused)
{
    handshake();
    ASSERT_TRUE(a.ok && b.ok);
    struct Case { const char *what; std::vector<uint8_t> bytes; };
    std::vector<uint8_t> two = encode("{\"a\":1}", {});
    std::vector<uint8_t> second = encode("{\"b\":2}", {});
    // Both frames are small enough to travel in one transport message, so the receiver finds bytes
    // left over after the first frame is complete.
    two.insert(two.end(), second.begin(), second.end());
    // a whole PING, then a NUL and more bytes inside the same JSON length: the readers would
    // stop at the NUL and take it for that PING
    const std::string ping = "{\"major\":2,\"type\":\"PING\",\"ping_id\":7}";
    // Nine more bytes than the PING: the NUL, the seven characters after it, and the terminator of
    // that literal, which the copy of 8 bytes below takes along.
    std::vector<uint8_t> nul_ping = raw_frame((uint32_t)ping.size() + 9, 0);
    memcpy(nul_ping.data() + 8, ping.data(), ping.size());
    nul_ping[8 + ping.size()] = 0;
    memcpy(nul_ping.data() + 9 + ping.size(), ",\"x\":1}", 8);
    std::vector<uint8_t> nul_last = raw_frame((uint32_t)ping.size() + 1, 3);
    memcpy(nul_last.data() + 8, ping.data(), ping.size());
    nul_last[8 + ping.size()] = 0;
    const Case cases[] = {
        {"JSON length 0", raw_frame(0, 4)},
        {"JSON one byte over", raw_frame(65537, 0)},
        {"payload one byte over", raw_frame(2, 1048577)},
        {"the next frame in the same message", two},
        {"a NUL inside the JSON", nul_ping},
        {"a NUL as the JSON's last byte, with a payload", nul_last},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // each case on a fresh connection: a refused frame leaves the stream unusable
        TearDown();
        // A refused case can leave unread bytes, and pass() closes the pipe. Either would break
        // the next handshake, so both are reset before SetUp.
        a_to_b.bytes.clear(), b_to_a.bytes.clear();
        a_to_b.closed = b_to_a.closed = false;
        SetUp();
        handshake();
        ASSERT_TRUE(a.ok && b.ok);
        WireFrame frame;
        EXPECT_EQ(pass(c.bytes, &frame), 0);
        // The frame was not initialised before the call, so these checks show that a refusal
        // clears it and leaves the caller nothing to free.
        EXPECT_EQ(frame.json, nullptr);
        EXPECT_EQ(frame.payload, nullptr);
        EXPECT_EQ(frame.payload_length, 0u);
    }
}

// A reminder grant as a peer sends it: its bearer token is what no freed buffer may keep.
const char kBearer[] = "qv-bearer-7c1d0e9a4b2f8a61d3c5e7f9a0b2c4d6e";
std::string notify_route_json()
{
    return std::string("{\"type\":\"NOTIFY_ROUTE\",\"major\":2,\"grant\":{\"route\":"
                       "\"0f3c2a1e-5b6d-4c7e-8f90-a1b2c3d4e5f6\",\"bearer\":\"") +
           kBearer + "\",\"expires\":1700000000}}";
}

// Sends each slice as transport messages of its own while b receives one frame.
int pass_slices(Connection &c, const std::vector<std::vector<uint8_t>> &slices, WireFrame *frame)
{
    int received = 0, sent = 1;
    std::thread reader([&] { received = channel_core_receive_frame(&c.b.stream, &c.b.keys, frame); });
    // After a failed send the remaining slices are skipped. The pipe is closed in either case, so
    // a reader with an incomplete frame stops waiting and can be joined.
    for (const std::vector<uint8_t> &slice : slices)
        sent = sent && channel_core_send_bytes(&c.a.stream, &c.a.keys, slice.data(), (uint32_t)slice.size());
    close_pipe(&c.a_to_b);
    reader.join();
    return sent && received;
}

// Every buffer that held a received NOTIFY_ROUTE frame is all zero when it is freed: the frame
// taken and released, a frame refused while it is taken, and the reassembly buffer grown while
// the token is already in it.
TEST_F(Connection, ReceivedFramesAreWipedBeforeTheyAreFreed)
{
    const std::string json = notify_route_json();
    std::vector<uint8_t> whole = encode(json, {});
    // the same text with a NUL after its first byte: refused once it is complete
    std::vector<uint8_t> with_nul = whole;
    // Bytes 0 to 7 are the two lengths and byte 8 is the opening brace. The lengths stay as they
    // were, so the frame is still collected to its end before it is refused.
    with_nul[9] = 0;
    std::vector<uint8_t> with_payload = encode(json, std::vector<uint8_t>(100000, 0x5a));
    std::vector<uint8_t> two_frames = whole;
    two_frames.insert(two_frames.end(), whole.begin(), whole.end());
    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> slices;
        int received;
        size_t released_block;   // a block of this size must have come back (0: none asked)
    } cases[] = {
        {"taken and released", {whole}, 1, 0},
        {"a NUL inside the text", {with_nul}, 0, 0},
        {"the next frame in the same message", {two_frames}, 0, 0},
        // 4 bytes, then up to the first buffer's 65,536, then the rest: the buffer grows with the
        // token inside it
        {"grown while assembling",
         {std::vector<uint8_t>(with_payload.begin(), with_payload.begin() + 4),
          std::vector<uint8_t>(with_payload.begin() + 4, with_payload.begin() + 65536),
          std::vector<uint8_t>(with_payload.begin() + 65536, with_payload.end())},
         1, 65536},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        a_to_b.bytes.clear(), b_to_a.bytes.clear();
        a_to_b.closed = b_to_a.closed = false;
        SetUp();
        handshake();
        ASSERT_TRUE(a.ok && b.ok);
        // Starts after the handshake, and the slices were encoded earlier, so the record holds
        // blocks allocated from here on: those of sending and receiving this one frame.
        RecordingMemoryScope memory(kBearer);
        WireFrame frame;
        ASSERT_EQ(pass_slices(*this, c.slices, &frame), c.received);
        if (c.received) {
            ASSERT_NE(frame.json, nullptr);
            EXPECT_NE(strstr(frame.json, kBearer), nullptr);
            // Kept because releasing the frame may clear its pointer; afterwards the address is
            // only compared, not read.
            const void *text = frame.json;
            wire_free_frame(&frame);
            EXPECT_TRUE(memory.released(text));
        }
        // the decryption buffer, each ciphertext, the reassembly buffer (and the frame's copies)
        EXPECT_GE(memory.releases(), 3u);
        if (c.released_block) {
            EXPECT_TRUE(memory.released_size(c.released_block));
        }
        // An empty text means that each recorded block was all zero when it came back. Otherwise
        // the message shows the block's size, the bytes still set and whether the token was among
        // them.
        EXPECT_EQ(memory.unwiped(), "");
    }
}

// The assembler alone, with the frame's pieces cut so that every way out of it is taken.
TEST(WireFrameWipe, TheAssemblersBuffersAreWipedOnEveryWayOut)
{
    const std::string json = notify_route_json();
    std::vector<uint8_t> whole = encode(json, {});
    std::vector<uint8_t> with_payload = encode(json, std::vector<uint8_t>(70000, 0x11));
    {
        SCOPED_TRACE("released with the token inside, before the frame completed");
        RecordingMemoryScope memory(kBearer);
        WireFrameAssembler a;
        wire_assembler_init(&a);
        // One byte short of the frame, so the assembler keeps the nearly whole text, token
        // included, and has not completed anything.
        ASSERT_EQ(wire_assembler_push(&a, whole.data(), (uint32_t)whole.size() - 1), WIRE_ASSEMBLY_MORE);
        // The collected bytes have no terminator of their own, so they are copied into a string by
        // count. The search starts after the 8 header bytes, because the zeros in the lengths
        // would end it at once.
        ASSERT_NE(strstr(std::string((const char *)a.buffer, a.collected).c_str() + 8, kBearer), nullptr);
        wire_assembler_release(&a);
        EXPECT_EQ(memory.releases(), 1u);
        EXPECT_EQ(memory.unwiped(), "");
    }
    {
        SCOPED_TRACE("grown, then taken");
        RecordingMemoryScope memory(kBearer);
        WireFrameAssembler a;
        wire_assembler_init(&a);
        // Four bytes are half the header, so the payload length is still unknown when the first
        // buffer is made. The last push brings more than 70,000 bytes in total, which that buffer
        // cannot hold.
        ASSERT_EQ(wire_assembler_push(&a, with_payload.data(), 4), WIRE_ASSEMBLY_MORE);
        ASSERT_EQ(wire_assembler_push(&a, with_payload.data() + 4, 60000), WIRE_ASSEMBLY_MORE);
        const void *first = a.buffer;
        ASSERT_EQ(wire_assembler_push(&a, with_payload.data() + 60004, (uint32_t)with_payload.size() - 60004),
                  WIRE_ASSEMBLY_DONE);
        EXPECT_NE((const void *)a.buffer, first);
        EXPECT_TRUE(memory.released(first));
        WireFrame frame;
        ASSERT_EQ(wire_assembler_take(&a, &frame), 1);
        // The assembler is released before the frame, which works because the frame holds copies
        // of its own.
        wire_assembler_release(&a);
        wire_free_frame(&frame);
        EXPECT_EQ(memory.releases(), 4u);   // the first buffer, the grown one, the text, the payload
        EXPECT_EQ(memory.unwiped(), "");
    }
    {
        SCOPED_TRACE("the payload's copy cannot be made");
        RecordingMemoryScope memory(kBearer);
        // Counts the allocations that may still succeed. It is static because a lambda without
        // captures, the kind that converts to a plain function pointer, can still use it.
        static int s_left = 0;
        static const WireMemoryCalls failing = {
            [](size_t size) -> void * { return s_left-- > 0 ? recording_alloc(size) : nullptr; }, recording_release};
        WireFrameAssembler a;
        wire_assembler_init(&a);
        // This push holds the whole header, so the full size is known from the start. The two
        // releases expected below leave no room for a grown buffer.
        ASSERT_EQ(wire_assembler_push(&a, with_payload.data(), 60000), WIRE_ASSEMBLY_MORE);
        ASSERT_EQ(wire_assembler_push(&a, with_payload.data() + 60000, (uint32_t)with_payload.size() - 60000),
                  WIRE_ASSEMBLY_DONE);
        s_left = 1;   // the text's copy, not the payload's
        wire_set_memory_calls(&failing);
        WireFrame frame;
        EXPECT_EQ(wire_assembler_take(&a, &frame), 0);
        EXPECT_EQ(frame.json, nullptr);
        // The failing calls are in place for the take alone; the recording ones return before the
        // assembler is released.
        wire_set_memory_calls(&k_recording_memory_calls);
        wire_assembler_release(&a);
        EXPECT_EQ(memory.releases(), 2u);   // the text's copy and the buffer
        EXPECT_EQ(memory.unwiped(), "");
    }
    {
        SCOPED_TRACE("an encoded frame");
        RecordingMemoryScope memory(kBearer);
        uint8_t *bytes = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(wire_encode_frame(json.c_str(), nullptr, 0, &bytes, &length), 1);
        // Takes the length as well, since the bytes to wipe cannot be told from the pointer.
        wire_wipe_release(bytes, length);
        EXPECT_EQ(memory.releases(), 1u);
        EXPECT_EQ(memory.unwiped(), "");
    }
}

TEST_F(Connection, DamagedTransportMessagesFailTheRead)
{
    handshake();
    ASSERT_TRUE(a.ok && b.ok);
    std::vector<uint8_t> bytes = encode("{\"type\":\"PING\",\"ping_id\":1}", {});
    ASSERT_EQ(channel_core_send_bytes(&a.stream, &a.keys, bytes.data(), (uint32_t)bytes.size()), 1);
    {
        std::lock_guard<std::mutex> hold(a_to_b.lock);
        // Bytes 0 and 1 are the message length, so byte 5 is the fourth of the ciphertext. The
        // length stays correct: the message is read whole and fails when it is decrypted.
        a_to_b.bytes[5] ^= 0x40;   // inside the ciphertext
    }
    uint8_t plain[WIRE_PIECE_MAX];
    // Starts at a value other than 0, so the check below proves that the failed read set it.
    uint32_t length = 99;
    EXPECT_EQ(channel_core_read_message(&b.stream, &b.keys, plain, sizeof(plain), &length), 0);
    EXPECT_EQ(length, 0u);

    // 15 is one less than the 16-byte tag alone, and 61,457 is one more than a full piece of
    // 61,440 with its tag.
    const uint8_t bad_lengths[][2] = {{0x00, 0x0f}, {0xf0, 0x11}};   // 15 and 61,457
    for (const auto &header : bad_lengths) {
        {
            std::lock_guard<std::mutex> hold(a_to_b.lock);
            a_to_b.bytes.assign(header, header + 2);
            // Enough bytes follow for either length, so a reader that accepted the header would
            // not block waiting for more.
            a_to_b.bytes.resize(2 + 61457, 0);
        }
        EXPECT_EQ(channel_core_read_message(&b.stream, &b.keys, plain, sizeof(plain), &length), 0);
    }
}

TEST_F(Connection, ZeroLengthSendsNothingAndNoCipherRefuses)
{
    handshake();
    ASSERT_TRUE(a.ok && b.ok);
    size_t before = a_to_b.writes;
    EXPECT_EQ(channel_core_send_bytes(&a.stream, &a.keys, nullptr, 0), 1);
    EXPECT_EQ(a_to_b.writes, before);
    // A null pointer is accepted with a count of 0 but refused once bytes are promised.
    EXPECT_EQ(channel_core_send_bytes(&a.stream, &a.keys, nullptr, 4), 0);
    // Zeroed keys are what a connection has before its handshake: there is no cipher, so the send
    // must fail rather than pass the byte on unencrypted.
    ChannelKeys none;
    memset(&none, 0, sizeof(none));
    uint8_t byte = 1;
    EXPECT_EQ(channel_core_send_bytes(&a.stream, &none, &byte, 1), 0);
}

}  // namespace

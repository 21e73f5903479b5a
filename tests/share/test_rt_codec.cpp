// The portable realtime codec: negotiation state, offers, media headers, the JPEG check, the
// reassembly and the sound queue.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "share/rt_frame.h"
#include "share/rt_state.h"
#include "share/rt_trylock.h"
#include "tests/share/rt_fixture.h"

namespace {

// Frees the state when the test leaves its scope, including the early return of a failed ASSERT.
// The two masks limit what each direction of the stream may carry.
struct StateHolder {
    RtState *state;
    explicit StateHolder(uint32_t local = 1, uint32_t remote = 1) : state(rt_state_create(local, remote)) {}
    ~StateHolder() { rt_state_destroy(state); }
};

// Opens a session that offers and requires bit 1 in the local direction and nothing in the remote
// one. A different id gives a different session key.
int open_out(RtState *state, uint8_t id, uint64_t now, uint32_t timeout = 30000)
{
    RtSessionKey key = rt_test_key(id);
    return rt_state_open(state, &key, 1, 0, 1, 0, 0, now, timeout);
}

// The timeout may be from 1,000 to 60,000, both ends included. Bad arguments give 1, while a
// well-formed mask that goes beyond what the stream was created with gives 5.
TEST(RtState, OpenChecksTimeoutsAndMasks)
{
    struct Case {
        uint32_t offered_local, required_local, timeout;
        int expected;
    } cases[] = {
        {1, 1, 999, 1}, {1, 1, 60001, 1}, {1, 1, 1000, 0}, {1, 1, 60000, 0},
        {0, 0, 30000, 1},    // nothing offered
        {1, 3, 30000, 1},    // required beyond offered
        {16, 0, 30000, 1},   // mask out of range
        {3, 1, 30000, 5},    // offers more than the stream may send
    };
    for (const Case &c : cases) {
        // A new state for each row, because one that is already open would answer 3 instead of
        // checking the arguments.
        StateHolder h;
        RtSessionKey key = rt_test_key(1);
        EXPECT_EQ(rt_state_open(h.state, &key, c.offered_local, 0, c.required_local, 0, 0, 10, c.timeout), c.expected)
            << c.offered_local << "/" << c.required_local << "/" << c.timeout;
    }
    StateHolder h;
    RtSessionKey same = rt_test_key(1);
    // A session whose two ends are the same device is refused like any other bad argument.
    memcpy(same.peer_device_id, same.local_device_id, 16);
    EXPECT_EQ(rt_state_open(h.state, &same, 1, 0, 1, 0, 0, 10, 30000), 1);
}

// Walks the required order of open, propose, accept and activate, and tries calls out of turn on
// the way. A refused call must leave the state as it was, since the proper sequence still succeeds
// afterwards.
TEST(RtState, TransitionsAndReasons)
{
    StateHolder h;
    RtSessionKey key = rt_test_key(1);
    EXPECT_EQ(rt_state_close(h.state, 1), 2);   // idle
    ASSERT_EQ(open_out(h.state, 1, 100), 0);
    EXPECT_EQ(rt_state_activate(h.state, &key, 100), 2);
    EXPECT_EQ(rt_state_accept(h.state, &key, 1, 0, 100), 6);   // no proposal
    EXPECT_EQ(open_out(h.state, 2, 100), 3);                    // in use
    ASSERT_EQ(rt_state_propose(h.state, &key, 1, 0, 100), 0);
    ASSERT_EQ(rt_state_accept(h.state, &key, 1, 0, 100), 0);
    ASSERT_EQ(rt_state_activate(h.state, &key, 100), 0);
    EXPECT_EQ(rt_state_media_allowed(h.state, &key, 1, 1), 0);
    // Only the local direction was agreed, so the same bit is refused when the last argument names
    // the other one.
    EXPECT_EQ(rt_state_media_allowed(h.state, &key, 1, 0), 6);
    // Closing twice is allowed and gives 0 both times, but the second call does not change the
    // recorded reason.
    EXPECT_EQ(rt_state_close(h.state, 2), 0);
    EXPECT_EQ(rt_state_close(h.state, 1), 0);
    EXPECT_EQ(h.state->close_reason, 2u);   // the first reason stays
    EXPECT_EQ(open_out(h.state, 1, 200), 4);   // an id used before
}

TEST(RtState, DeadlineAndClock)
{
    StateHolder h;
    ASSERT_EQ(open_out(h.state, 1, 1000, 5000), 0);
    // A time before the opening at 1,000 is reported as 1 and changes nothing: the deadline stays
    // at 1,000 + 5,000 = 6,000.
    EXPECT_EQ(rt_state_tick(h.state, 999), 1);
    EXPECT_EQ(h.state->deadline, 6000u);
    EXPECT_EQ(rt_state_tick(h.state, 5999), 0);
    // The deadline itself already counts as expired. 5,999 still passes, while 6,000 gives 7 and
    // closes the session.
    EXPECT_EQ(rt_state_tick(h.state, 6000), 7);
    EXPECT_EQ(h.state->state, (uint32_t)RT_STATE_CLOSED);
    EXPECT_EQ(h.state->close_reason, 4u);
}

// One connection carries more than 256 sharings: the oldest ids are forgotten, recent ones
// are still refused as replays.
TEST(RtState, LongLivedConnectionForgetsOldestIds)
{
    StateHolder h;
    for (int i = 0; i < 300; ++i) {
        RtSessionKey key = rt_test_key(0);
        // The counter is spread over two bytes, since 300 ids do not fit in one. The third byte
        // keeps the id from being all zero when i is 0.
        key.session_id[0] = (uint8_t)(i & 0xFF);
        key.session_id[1] = (uint8_t)(i >> 8);
        key.session_id[2] = 1;
        ASSERT_EQ(rt_state_open(h.state, &key, 1, 0, 1, 0, 0, 10 + i, 30000), 0) << i;
        ASSERT_EQ(rt_state_close(h.state, 1), 0);
    }
    RtSessionKey recent = rt_test_key(0);
    // Id 299, the last one used, is stored as bytes 43 and 1. Time 400 lies after the last opening
    // at 309, so the clock cannot be the cause of the refusal.
    recent.session_id[0] = (uint8_t)(299 & 0xFF);
    recent.session_id[1] = (uint8_t)(299 >> 8);
    recent.session_id[2] = 1;
    EXPECT_EQ(rt_state_open(h.state, &recent, 1, 0, 1, 0, 0, 400, 30000), 4);
    RtSessionKey oldest = rt_test_key(0);
    oldest.session_id[2] = 1;   // id 0, forgotten
    EXPECT_EQ(rt_state_open(h.state, &oldest, 1, 0, 1, 0, 0, 400, 30000), 0);
}

// A repeatable source of bytes in place of a random one. The call count shifts the pattern, so
// successive calls differ: the first starts at 31, the second at 62.
int fill_counter(void *user, void *buffer, uint32_t length)
{
    uint8_t *b = (uint8_t *)buffer;
    int *n = (int *)user;
    ++*n;
    for (uint32_t i = 0; i < length; ++i) b[i] = (uint8_t)(*n * 31 + i);
    return 1;
}

// A session in the remote direction only, brought as far as accept but not activated, with an
// offer table on top. The constructor does not check the steps, so a failure there shows up in the
// tests. With the default time of 1,000 the deadline is 31,000.
struct OfferFixture {
    RtState *state = rt_state_create(1, 1);
    RtSessionKey key = rt_test_key(7, true);   // the viewer's side
    uint8_t remote_key[32];
    int counter = 0;
    RtOfferTable *table = nullptr;
    explicit OfferFixture(uint64_t now = 1000)
    {
        memset(remote_key, 0x5A, 32);
        rt_state_open(state, &key, 0, 1, 0, 1, 1, now, 30000);
        rt_state_propose(state, &key, 0, 1, now);
        rt_state_accept(state, &key, 0, 1, now);
        table = rt_offers_create(state, &key, remote_key, fill_counter, &counter);
    }
    ~OfferFixture()
    {
        // The table was created on the state, so it is destroyed first.
        rt_offers_destroy(table);
        rt_state_destroy(state);
    }
};

TEST(RtOffers, BuildVerifyOnceAndExpire)
{
    OfferFixture f;
    ASSERT_NE(f.table, nullptr);
    uint8_t offer[128], second[128];
    ASSERT_EQ(rt_offer_build(f.table, 1, 3, 1000, offer), 6);   // mask beyond the agreed remote one
    ASSERT_EQ(rt_offer_build(f.table, 1, 4, 1000, offer), 1);   // a sound bit for a screen offer
    ASSERT_EQ(rt_offer_build(f.table, 1, 1, 1000, offer), 0);
    // The slot already holds an unanswered offer, so a second one is refused with 3 and the first
    // stays usable.
    EXPECT_EQ(rt_offer_build(f.table, 1, 1, 1000, second), 3);
    uint32_t slot = 0;
    uint8_t other_key[32];
    memset(other_key, 0x5B, 32);
    // A wrong key or a wrong length does not use up the offer: the correct call at the same time
    // still succeeds.
    EXPECT_EQ(rt_offer_verify(f.table, other_key, offer, 128, 1001, &slot), 4);
    EXPECT_EQ(rt_offer_verify(f.table, f.remote_key, offer, 127, 1001, &slot), 1);
    ASSERT_EQ(rt_offer_verify(f.table, f.remote_key, offer, 128, 1001, &slot), 0);
    EXPECT_EQ(slot, 1u);
    // An offer verifies once. The same bytes and key are refused the second time with the same 4
    // that a wrong key gives.
    EXPECT_EQ(rt_offer_verify(f.table, f.remote_key, offer, 128, 1002, &slot), 4);
    EXPECT_EQ(rt_offer_build(f.table, 1, 1, 1002, second), 3);   // already verified

    // A new fixture is needed because the slot of the first is already used. Built at 1,000, the
    // offer is no longer accepted at 11,000, so it lives at most 10,000.
    OfferFixture late;
    ASSERT_EQ(rt_offer_build(late.table, 1, 1, 1000, offer), 0);
    EXPECT_EQ(rt_offer_verify(late.table, late.remote_key, offer, 128, 11000, &slot), 4);
}

TEST(RtOffers, ExpiryCutToDeadlineAndWipedWithStream)
{
    OfferFixture f(1000);   // deadline 31,000
    uint8_t offer[128];
    ASSERT_EQ(rt_offer_build(f.table, 1, 1, 28000, offer), 0);
    // The session ends 3,000 after this offer is built, so the expiry is cut to the session's
    // deadline of 1,000 + 30,000. Slot number 1 is element 0 of the array.
    EXPECT_EQ(f.table->slots[0].expiry, 31000u);
    rt_state_close(f.state, 1);
    uint32_t slot = 0;
    // The offer has not expired at 28,001, so the refusal comes from the closed session. Once
    // verify has answered, the table is closed and the token is zeroed.
    EXPECT_EQ(rt_offer_verify(f.table, f.remote_key, offer, 128, 28001, &slot), 2);
    EXPECT_TRUE(f.table->closed);
    EXPECT_TRUE(rt_all_zero(f.table->slots[0].token, 32));
}

// A valid screen header at offset 0, for tests to change one field at a time. The session id of
// nines must match the id given to the reassembly.
RtFrameHeader screen_header(uint32_t total, uint32_t chunk)
{
    RtFrameHeader h;
    rt_frame_header_init(&h);
    memset(h.session_id, 9, 16);
    h.stream_kind = 1;
    h.media = 1;
    h.total = total;
    h.chunk = chunk;
    h.width = 640;
    h.height = 360;
    return h;
}

RtFrameHeader sound_header(uint16_t samples)
{
    RtFrameHeader h;
    rt_frame_header_init(&h);
    memset(h.session_id, 9, 16);
    h.stream_kind = 4;
    h.media = 2;
    h.rate = 48000;
    h.channels = 2;
    h.samples = samples;
    // Two channels of two bytes make 4 bytes a sample, so 960 samples are 3,840 bytes. A sound
    // frame always travels whole, hence total equals chunk.
    h.total = h.chunk = samples * 4u;
    return h;
}

// Values beyond a limit give 7, and fields that do not belong together give 5. The chunk limit of
// 59,936 plus the 64-byte header makes a message of exactly 60,000 bytes.
TEST(RtFrame, HeaderLimits)
{
    struct Case {
        const char *what;
        RtFrameHeader h;
        int expected;
    } cases[] = {
        {"chunk at the limit", screen_header(RT_FRAME_MAX, 59936), 0},
        {"chunk one above", screen_header(RT_FRAME_MAX, 59937), 7},
        {"total above 8 MiB", screen_header(RT_FRAME_MAX + 1, 100), 7},
        {"sound frame", sound_header(960), 0},
        {"961 samples", sound_header(961), 7},
    };
    for (const Case &c : cases) EXPECT_EQ(rt_frame_header_check(&c.h), c.expected) << c.what;
    RtFrameHeader with_rate = screen_header(100, 100);
    with_rate.rate = 48000;
    EXPECT_EQ(rt_frame_header_check(&with_rate), 5);
    RtFrameHeader with_width = sound_header(960);
    with_width.width = 1;
    EXPECT_EQ(rt_frame_header_check(&with_width), 5);
    RtFrameHeader with_offset = sound_header(960);
    // A full chunk at offset 4 would end at 3,844, past the total of 3,840.
    with_offset.offset = 4;
    EXPECT_EQ(rt_frame_header_check(&with_offset), 5);
}

TEST(RtFrame, PackAndParseRoundTrip)
{
    RtFrameHeader h = screen_header(1000, 10);
    h.sequence = 0x0102030405060708ull;
    h.timestamp_us = 77;
    // The last chunk of the frame: 990 + 10 reaches the total of 1,000 exactly.
    h.offset = 990;
    uint8_t chunk[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint8_t message[100];
    uint32_t written = 0;
    ASSERT_EQ(rt_frame_pack(&h, chunk, 10, message, sizeof(message), &written), 0);
    ASSERT_EQ(written, 74u);
    EXPECT_EQ(message[24], 1);   // big-endian sequence
    RtFrameHeader back;
    const uint8_t *payload = nullptr;
    ASSERT_EQ(rt_frame_header_parse(message, written, &back, &payload), 0);
    EXPECT_EQ(back.sequence, h.sequence);
    EXPECT_EQ(back.offset, 990u);
    EXPECT_EQ(memcmp(payload, chunk, 10), 0);
    // The message length must match header plus chunk exactly; one missing byte is refused.
    EXPECT_EQ(rt_frame_header_parse(message, written - 1, &back, &payload), 5);
    message[4] = 2;
    EXPECT_EQ(rt_frame_header_parse(message, written, &back, &payload), 6);
    EXPECT_EQ(rt_frame_pack(&h, chunk, 9, message, sizeof(message), &written), 5);
}

TEST(RtFrame, JpegStructure)
{
    RtFrameHeader h = screen_header(100, 100);
    // The changes below rely on the layout of this image: the start marker in bytes 0 and 1, then
    // the frame header in bytes 2 to 20, with the precision at 6 and the component count at 11.
    // What follows starts at 21.
    std::vector<uint8_t> good = rt_test_jpeg(640, 360);
    EXPECT_TRUE(rt_jpeg_is_valid(good.data(), (uint32_t)good.size(), &h));
    std::vector<uint8_t> taller = rt_test_jpeg(640, 368);
    EXPECT_FALSE(rt_jpeg_is_valid(taller.data(), (uint32_t)taller.size(), &h));
    std::vector<uint8_t> precision = good;
    precision[6] = 12;
    EXPECT_FALSE(rt_jpeg_is_valid(precision.data(), (uint32_t)precision.size(), &h));
    std::vector<uint8_t> two_components = good;
    two_components[11] = 2;
    EXPECT_FALSE(rt_jpeg_is_valid(two_components.data(), (uint32_t)two_components.size(), &h));
    // a second frame header before the scan
    std::vector<uint8_t> two_frames(good.begin(), good.begin() + 21);
    // The first 21 bytes already hold one frame header. Copying on from byte 2 adds it a second
    // time, ahead of the scan.
    two_frames.insert(two_frames.end(), good.begin() + 2, good.end());
    EXPECT_FALSE(rt_jpeg_is_valid(two_frames.data(), (uint32_t)two_frames.size(), &h));
    // the scan before any frame header
    std::vector<uint8_t> scan_first = {0xFF, 0xD8};
    scan_first.insert(scan_first.end(), good.begin() + 21, good.end());
    EXPECT_FALSE(rt_jpeg_is_valid(scan_first.data(), (uint32_t)scan_first.size(), &h));
    std::vector<uint8_t> no_end = good;
    // The image ends in FF D9, the end marker. D8 in its place turns it into a start marker.
    no_end.back() = 0xD8;
    EXPECT_FALSE(rt_jpeg_is_valid(no_end.data(), (uint32_t)no_end.size(), &h));
}

// Packs one piece of a frame as it would be sent. Pieces of the same frame share the sequence,
// timestamp and total, and differ only in offset and chunk size.
std::vector<uint8_t> chunk_message(const std::vector<uint8_t> &frame, uint64_t sequence, uint32_t offset,
                                   uint32_t chunk)
{
    RtFrameHeader h = screen_header((uint32_t)frame.size(), chunk);
    h.sequence = sequence;
    h.timestamp_us = sequence * 1000;
    h.offset = offset;
    std::vector<uint8_t> m(64 + chunk);
    uint32_t written = 0;
    EXPECT_EQ(rt_frame_pack(&h, frame.data() + offset, chunk, m.data(), (uint32_t)m.size(), &written), 0);
    return m;
}

TEST(RtReassembly, ChunksOrderAgeAndValidity)
{
    uint8_t id[16];
    memset(id, 9, 16);
    RtReassembly *r = nullptr;
    ASSERT_EQ(rt_reassembly_create(id, 1, RT_FRAME_MAX, 500, &r), 0);
    std::vector<uint8_t> frame = rt_test_jpeg(640, 360, 300);
    // The second piece takes the size minus half, so an odd size loses no byte.
    uint32_t half = (uint32_t)frame.size() / 2;
    auto first = chunk_message(frame, 1, 0, half);
    auto rest = chunk_message(frame, 1, half, (uint32_t)frame.size() - half);
    EXPECT_EQ(rt_reassembly_push(r, rest.data(), (uint32_t)rest.size(), 10), 9);   // nothing in progress
    EXPECT_EQ(rt_reassembly_push(r, first.data(), (uint32_t)first.size(), 10), 1);
    EXPECT_EQ(rt_reassembly_push(r, rest.data(), (uint32_t)rest.size(), 20), 2);
    RtFrameHeader out;
    const uint8_t *bytes = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(rt_reassembly_take(r, &out, &bytes, &length), 2);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + length), frame);
    rt_reassembly_reset(r);
    // The reset drops the finished frame but not the memory of its sequence, so sequence 1 cannot
    // be played again.
    EXPECT_EQ(rt_reassembly_push(r, first.data(), (uint32_t)first.size(), 30), 9);   // same sequence again
    // The refused push at 30 still moved the clock on, so 29 now counts as going backwards,
    // although the last accepted push was at 20.
    EXPECT_EQ(rt_reassembly_push(r, first.data(), (uint32_t)first.size(), 29), 12);
    // a frame whose first chunk is 500 ms old is dropped; its late chunk gives 3
    auto second_first = chunk_message(frame, 2, 0, half);
    auto second_rest = chunk_message(frame, 2, half, (uint32_t)frame.size() - half);
    EXPECT_EQ(rt_reassembly_push(r, second_first.data(), (uint32_t)second_first.size(), 100), 1);
    // The first chunk came at 100, so at 600 it is exactly 500 old. The limit itself already
    // counts as too old.
    EXPECT_EQ(rt_reassembly_push(r, second_rest.data(), (uint32_t)second_rest.size(), 600), 3);
    // a complete frame that is not a JPEG of the announced size
    std::vector<uint8_t> wrong = rt_test_jpeg(640, 368, 300);
    auto whole = chunk_message(wrong, 3, 0, (uint32_t)wrong.size());
    // The header announces a height of 360 but the image says 368. Each chunk is well formed, so
    // this shows only when the frame is complete.
    EXPECT_EQ(rt_reassembly_push(r, whole.data(), (uint32_t)whole.size(), 700), 10);
    rt_reassembly_destroy(r);
}

TEST(RtJitter, OrderLatencyAndOverflow)
{
    uint8_t id[16];
    memset(id, 9, 16);
    // Room for 4 frames of 3,840 bytes each, dropped once they have waited 80 ms.
    RtJitter *j = rt_jitter_create(id, 4, 3840, 80);
    ASSERT_NE(j, nullptr);
    std::vector<uint8_t> pcm(3840);
    for (uint64_t seq = 1; seq <= 5; ++seq) {
        RtFrameHeader h = sound_header(960);
        h.sequence = seq;
        // Sequences must rise, but timestamps may repeat: frame 2 carries 20,000 like frame 1 and
        // is still accepted.
        h.timestamp_us = seq == 2 ? 1 * 20000 : seq * 20000;   // 2 repeats 1's timestamp
        pcm[0] = (uint8_t)seq;
        ASSERT_EQ(rt_jitter_push(j, &h, pcm.data(), 3840, 10), 0) << seq;
    }
    RtFrameHeader same = sound_header(960);
    same.sequence = 5;
    same.timestamp_us = 200000;
    EXPECT_EQ(rt_jitter_push(j, &same, pcm.data(), 3840, 10), 5);
    std::vector<uint8_t> out(3840);
    RtFrameHeader h;
    uint32_t length = 0;
    // A buffer that is too small gives 6 and leaves the frame in the queue, so the next pull still
    // gets sequence 2.
    EXPECT_EQ(rt_jitter_pull(j, 10, &h, out.data(), 100, &length), 6);
    ASSERT_EQ(rt_jitter_pull(j, 10, &h, out.data(), 3840, &length), 0);
    EXPECT_EQ(h.sequence, 2u);   // the fifth push dropped the oldest
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(rt_jitter_pull(j, 9, &h, out.data(), 3840, &length), 7);
    EXPECT_EQ(rt_jitter_pull(j, 90, &h, out.data(), 3840, &length), 1);   // the rest is 80 ms old

    // a held lock is reported, never waited for
    std::atomic<int> phase{0};
    std::thread holder([&] {
        rt_trylock_enter(j->lock);
        phase = 1;
        while (phase != 2) std::this_thread::yield();
        rt_trylock_leave(j->lock);
    });
    while (phase != 1) std::this_thread::yield();
    RtFrameHeader next = sound_header(960);
    // A newer sequence, timestamp and clock, so that nothing but the lock can cause the refusal.
    next.sequence = 9;
    next.timestamp_us = 900000;
    EXPECT_EQ(rt_jitter_push(j, &next, pcm.data(), 3840, 100), 2);
    EXPECT_EQ(rt_jitter_pull(j, 100, &h, out.data(), 3840, &length), 2);
    phase = 2;
    // The thread uses the lock inside the queue, so it must end before the queue is destroyed.
    holder.join();
    rt_jitter_destroy(j);
    EXPECT_EQ(rt_jitter_create(id, 4, 3841, 80), nullptr);
    EXPECT_EQ(rt_jitter_create(id, 4, 3840, 101), nullptr);
}

}  // namespace

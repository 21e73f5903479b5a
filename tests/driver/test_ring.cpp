// The loopback ring against a plain model of "keep the newest 19,200 bytes while both sides run".
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

#include "xp-audio-bridge/driver/simple/drv_ring.h"

namespace {

// Runs the driver's ring beside a simple queue and then through fixed cases with known byte
// counts. The model keeps the held bytes in a deque and moves them only while both sides run and
// the length is in whole four-byte frames. The random test gives each operation to both and
// compares the return values, the bytes read and the fill level, with a look into the ring's
// storage now and then. Several fixed cases share one static ring, which running_ring empties and
// starts again on each call.
struct Model {
    std::deque<uint8_t> held;
    bool render = false;
    bool capture = false;

    // Setting a flag to the value it already has keeps the held bytes; only a real change drops
    // them.
    void set_running(bool cap, bool running)
    {
        bool &flag = cap ? capture : render;
        if (flag == running) return;
        flag = running;
        held.clear();
    }
    // A refused write returns 0 and leaves the held bytes alone. The return value counts only what
    // is kept from the source: of 20,000 bytes the first 800 are skipped and 19,200 is returned,
    // even if older bytes were pushed out to make room.
    uint32_t write(const std::vector<uint8_t> &src)
    {
        if (src.size() % 4 || !render || !capture) return 0;
        size_t start = src.size() > DRV_RING_BYTES ? src.size() - DRV_RING_BYTES : 0;
        for (size_t i = start; i < src.size(); ++i) held.push_back(src[i]);
        while (held.size() > DRV_RING_BYTES) held.pop_front();
        return (uint32_t)(src.size() - start);
    }
    // The whole destination is filled in each case. With 1,000 bytes asked for and 400 held, n is
    // 400 and the other 600 become zero. A partial frame or a stopped side leaves n at 0, so the
    // caller gets silence and the held bytes stay.
    uint32_t read(std::vector<uint8_t> &dst)
    {
        size_t n = 0;
        if (dst.size() % 4 == 0 && render && capture) n = std::min(dst.size(), held.size());
        for (size_t i = 0; i < n; ++i) {
            dst[i] = held.front();
            held.pop_front();
        }
        for (size_t i = n; i < dst.size(); ++i) dst[i] = 0;
        return (uint32_t)n;
    }
};

// Every byte outside the held window is zero: taken bytes are cleared and a flag change clears all.
void expect_zero_outside_window(const BridgeRing &ring)
{
    for (uint32_t i = 0; i < DRV_RING_BYTES; ++i) {
        // This is how far position i lies ahead of the read index, with wrap. Adding the ring size
        // first keeps the unsigned subtraction from going below zero: with a read index of 19,000,
        // position 100 gives 300, which is held only if more than 300 bytes are.
        uint32_t distance = (i + DRV_RING_BYTES - ring.read_index) % DRV_RING_BYTES;
        if (distance >= ring.byte_count) {
            ASSERT_EQ(ring.buffer[i], 0) << "position " << i;
        }
    }
}

// Seed plus i * 7 alone would repeat after 256 bytes. The i >> 8 term breaks that, so data shifted
// by 256 bytes no longer compares equal: byte 256 is seed + 1.
std::vector<uint8_t> pattern(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return v;
}

// Each call returns the same object, so a pointer from an earlier call sees the reset too. In the
// flag calls false stands for the render side and true for capture.
BridgeRing *running_ring()
{
    static BridgeRing ring;
    drv_ring_reset(&ring);
    drv_ring_set_running(&ring, false, true);
    drv_ring_set_running(&ring, true, true);
    return &ring;
}

}  // namespace

TEST(LoopbackRing, MatchesTheModelOverRandomSequences)
{
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        std::mt19937 rng(seed);
        BridgeRing *ring = new BridgeRing;
        drv_ring_reset(ring);
        Model model;
        for (int step = 0; step < 600; ++step) {
            int op = (int)(rng() % 10);
            if (op == 0) {
                // Three of four changes ask for a running side, so both are often on together and
                // bytes do move.
                bool cap = rng() & 1, run = (rng() % 4) != 0;
                drv_ring_set_running(ring, cap, run);
                model.set_running(cap, run);
            } else if (op < 6) {
                // One write in eight has any length up to 24,999 bytes, which can exceed the whole
                // ring; the others are whole frames below 6,000.
                size_t n = (rng() % 8 == 0) ? rng() % 25000 : (rng() % 6000) & ~3u;
                if (rng() % 10 == 0) n |= 2;  // not whole frames
                std::vector<uint8_t> src = pattern(n, rng());
                ASSERT_EQ(drv_ring_write(ring, src.data(), (uint32_t)n), model.write(src))
                    << "seed " << seed << " step " << step;
            } else {
                size_t n = (rng() % 7000) & ~3u;
                if (rng() % 10 == 0) n |= 1;
                // Both buffers start with the same filler, so a byte the ring fails to write
                // differs from the model's zero.
                std::vector<uint8_t> got(n, 0xEE), want(n, 0xEE);
                ASSERT_EQ(drv_ring_read(ring, got.data(), (uint32_t)n), model.read(want))
                    << "seed " << seed << " step " << step;
                ASSERT_EQ(got, want) << "seed " << seed << " step " << step;
            }
            ASSERT_EQ(ring->byte_count, model.held.size());
            ASSERT_LE(ring->byte_count, DRV_RING_BYTES);
            ASSERT_EQ(ring->byte_count % 4, 0u);
            // The check walks the whole buffer, so it runs only on each sixteenth step.
            if (step % 16 == 0) expect_zero_outside_window(*ring);
        }
        delete ring;
    }
}

TEST(LoopbackRing, OverfullWriteDropsTheOldestBytes)
{
    BridgeRing *ring = running_ring();
    std::vector<uint8_t> first = pattern(10000, 1), second = pattern(12000, 99);
    ASSERT_EQ(drv_ring_write(ring, first.data(), 10000), 10000u);
    ASSERT_EQ(drv_ring_write(ring, second.data(), 12000), 12000u);
    EXPECT_EQ(ring->byte_count, 19200u);
    std::vector<uint8_t> out(19200);
    ASSERT_EQ(drv_ring_read(ring, out.data(), 19200), 19200u);
    // 2,800 of the first 10,000 bytes were dropped: the read starts at the 2,801st.
    EXPECT_TRUE(std::equal(first.begin() + 2800, first.end(), out.begin()));
    // Of the first block 10,000 - 2,800 = 7,200 bytes remain, so the second starts there and its
    // 12,000 bytes end at 19,200.
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 7200));
}

TEST(LoopbackRing, WriteLongerThanTheRingKeepsItsLastPart)
{
    BridgeRing *ring = running_ring();
    std::vector<uint8_t> src = pattern(20000, 5);
    ASSERT_EQ(drv_ring_write(ring, src.data(), 20000), 19200u);
    std::vector<uint8_t> out(19200);
    ASSERT_EQ(drv_ring_read(ring, out.data(), 19200), 19200u);
    EXPECT_TRUE(std::equal(src.begin() + 800, src.end(), out.begin()));
}

TEST(LoopbackRing, PartialFramesAreRefusedAndReadAsSilence)
{
    BridgeRing *ring = running_ring();
    std::vector<uint8_t> src = pattern(8, 3);
    ASSERT_EQ(drv_ring_write(ring, src.data(), 8), 8u);
    // Six bytes are refused as a whole, not cut down to the one full frame in them.
    EXPECT_EQ(drv_ring_write(ring, src.data(), 6), 0u);
    EXPECT_EQ(ring->byte_count, 8u);
    uint8_t out[6];
    memset(out, 0x55, sizeof out);
    EXPECT_EQ(drv_ring_read(ring, out, 6), 0u);
    for (uint8_t b : out) EXPECT_EQ(b, 0);
    EXPECT_EQ(ring->byte_count, 8u);
}

TEST(LoopbackRing, ShortReadIsPaddedWithSilenceAndClearsWhatItTook)
{
    BridgeRing *ring = running_ring();
    std::vector<uint8_t> src = pattern(400, 17);
    ASSERT_EQ(drv_ring_write(ring, src.data(), 400), 400u);
    // Noted before the read, which moves the index; the last check needs the place where the bytes
    // lay.
    uint32_t start = ring->read_index;
    std::vector<uint8_t> out(1000, 0x77);
    EXPECT_EQ(drv_ring_read(ring, out.data(), 1000), 400u);
    EXPECT_TRUE(std::equal(src.begin(), src.end(), out.begin()));
    for (size_t i = 400; i < 1000; ++i) ASSERT_EQ(out[i], 0);
    EXPECT_EQ(ring->byte_count, 0u);
    for (uint32_t i = 0; i < 400; ++i) ASSERT_EQ(ring->buffer[(start + i) % DRV_RING_BYTES], 0);
}

TEST(LoopbackRing, RunningFlags)
{
    struct Case {
        bool render, capture;
    } cases[] = {{true, false}, {false, true}, {false, false}};
    for (const Case &c : cases) {
        // A new ring for each row keeps the flags of one row out of the next.
        BridgeRing ring;
        drv_ring_reset(&ring);
        drv_ring_set_running(&ring, false, c.render);
        drv_ring_set_running(&ring, true, c.capture);
        std::vector<uint8_t> src = pattern(64, 1), out(64, 0x33);
        EXPECT_EQ(drv_ring_write(&ring, src.data(), 64), 0u);
        EXPECT_EQ(drv_ring_read(&ring, out.data(), 64), 0u);
        EXPECT_EQ(out, std::vector<uint8_t>(64, 0));
    }
    BridgeRing *ring = running_ring();
    std::vector<uint8_t> src = pattern(64, 1);
    drv_ring_write(ring, src.data(), 64);
    drv_ring_set_running(ring, true, true);  // same value: the bytes stay
    EXPECT_EQ(ring->byte_count, 64u);
    drv_ring_set_running(ring, false, false);  // a change empties the ring
    EXPECT_EQ(ring->byte_count, 0u);
    EXPECT_EQ(ring->read_index, 0u);
    expect_zero_outside_window(*ring);
}

TEST(LoopbackRing, NullArgumentsChangeNothing)
{
    BridgeRing *ring = running_ring();
    EXPECT_EQ(drv_ring_write(ring, nullptr, 8), 0u);
    EXPECT_EQ(drv_ring_read(ring, nullptr, 8), 0u);
    uint8_t out[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    // Without a ring the destination is still filled with silence.
    EXPECT_EQ(drv_ring_read(nullptr, out, 8), 0u);
    for (uint8_t b : out) EXPECT_EQ(b, 0);
    drv_ring_reset(nullptr);
    drv_ring_set_running(nullptr, true, true);
    EXPECT_EQ(drv_ring_write(nullptr, out, 8), 0u);
}

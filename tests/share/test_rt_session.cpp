// Two realtime sessions over loopback with their signalling carried between them: screen and
// sound media end to end, the close reasons, the media connection's refusals and glare.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>

#include "tests/share/rt_fixture.h"
#include "share/rt_memory.h"
#include "tests/share/rt_pair.h"

namespace {

// State and reason come from one status snapshot of the screen engine, so a reason left over from
// an earlier sharing can't match while a new one is running.
bool closed_with(RtSession *rt, uint32_t reason)
{
    RtEngineStatus s = RtPair::screen(rt);
    return s.state == RT_STATE_CLOSED && s.close_reason == reason;
}

// Frames are recognised by their bytes: each submitted JPEG is the key to its frame number, and a
// received buffer has to be found among the keys. That works because the size argument and the
// seed both change with the frame number, so no two keys are equal.
void screen_frames_arrive_equal(RtPair &p)
{
    ASSERT_TRUE(p.start_sharing(0));
    RtEngine *sender = rt_session_screen_engine(p.a.rt);
    RtEngine *viewer = rt_session_screen_engine(p.b.rt);
    uint8_t id[16];
    memcpy(id, RtPair::screen(p.a.rt).session_id, 16);
    std::map<std::vector<uint8_t>, int> sent;
    std::vector<int> taken;
    std::vector<uint8_t> buffer(RT_FRAME_MAX);
    DWORD next_submit = GetTickCount();
    // The loop ends in the pass that submits the tenth frame, so frames still on their way then
    // are collected further down.
    for (int frame = 0; frame < 10;) {
        p.pump();
        // The signed difference stays right when the tick counter wraps. With next_submit at 0x54
        // and the clock at 0xFFFFFFF0 it gives -100, which is not yet due, where a plain
        // comparison would submit at once.
        if ((LONG)(GetTickCount() - next_submit) >= 0) {
            std::vector<uint8_t> jpeg = rt_test_jpeg(640, 360, 70000 + frame * 1000, (uint8_t)(frame * 13));
            ASSERT_EQ(rt_engine_send_frame(sender, id, jpeg.data(), (uint32_t)jpeg.size(), 640, 360), 0);
            sent[jpeg] = frame++;
            // Stepping from the planned time and not from the current one keeps the submissions at
            // 0, 100, 200 ms and so on, even when one pass runs late.
            next_submit += 100;
        }
        uint16_t w = 0, h = 0;
        uint8_t got_id[16];
        uint32_t n = rt_engine_take_frame(viewer, buffer.data(), (uint32_t)buffer.size(), &w, &h, got_id);
        if (n != 0) {
            auto it = sent.find(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            ASSERT_NE(it, sent.end()) << "a frame that was never sent, " << n << " bytes";
            EXPECT_EQ(w, 640);
            EXPECT_EQ(h, 360);
            EXPECT_EQ(memcmp(got_id, id, 16), 0);
            taken.push_back(it->second);
        }
        Sleep(5);
    }
    // The result is left unasserted because a late frame may be dropped under load; the count of
    // taken frames below decides.
    p.until([&] { return RtPair::screen(p.b.rt).frames_received >= 10; }, 1000);
    // Twenty tries 10 ms apart give the viewer about 200 ms to hand over what it still holds.
    for (int i = 0; i < 20; ++i) {
        uint16_t w, h;
        uint8_t got_id[16];
        uint32_t n = rt_engine_take_frame(viewer, buffer.data(), (uint32_t)buffer.size(), &w, &h, got_id);
        if (n != 0) {
            auto it = sent.find(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            ASSERT_NE(it, sent.end());
            taken.push_back(it->second);
        }
        Sleep(10);
    }
    EXPECT_GE(taken.size(), 8u);   // every 100 ms frame, bar a late one under load
    // Strictly rising numbers rule out duplicates and reordering but allow gaps: 0, 1, 3 passes
    // and 0, 2, 2 fails.
    for (size_t i = 1; i < taken.size(); ++i) EXPECT_LT(taken[i - 1], taken[i]);
    EXPECT_EQ(RtPair::screen(p.a.rt).frames_sent, 10u);
}

// Sends 25 PCM frames at 20 ms steps from a and polls b in the same loop. The sequence number of a
// received frame tells which ramp frame to compare it with, so a lost frame does not upset the
// checks of those after it.
void sound_ramp_arrives_in_order(RtPair &p)
{
    // No screen frames are submitted here. silence_gives_reason_7 submits none either and leaves
    // this flag unset, and its sharing closes with reason 7.
    p.screen_keepalive = true;
    ASSERT_TRUE(p.start_sharing(1));
    uint8_t screen_a[16], sound_a[16], screen_b[16], sound_b[16];
    memcpy(screen_a, RtPair::screen(p.a.rt).session_id, 16);
    memcpy(sound_a, RtPair::sound(p.a.rt).session_id, 16);
    memcpy(screen_b, RtPair::screen(p.b.rt).session_id, 16);
    memcpy(sound_b, RtPair::sound(p.b.rt).session_id, 16);
    ASSERT_EQ(memcmp(sound_a, sound_b, 16), 0);
    // Two neighbouring 16-bit values share one ramp step, and the next frame starts 960 steps
    // higher. For frame 1 and i = 4 the value is 960 + 2 = 962, or 0x03C2, stored low byte first
    // as C2 03. The contents thus depend on the frame number alone and can be rebuilt for the
    // comparison.
    auto ramp = [](int frame) {
        std::vector<uint8_t> pcm(RT_PCM_FRAME_BYTES);
        for (int i = 0; i < RT_PCM_FRAME_BYTES / 2; ++i) {
            int16_t v = (int16_t)(frame * 960 + i / 2);
            pcm[2 * i] = (uint8_t)v;
            pcm[2 * i + 1] = (uint8_t)(v >> 8);
        }
        return pcm;
    };
    const int frames = 25;
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint64_t> sequences;
    std::vector<uint8_t> buffer(RT_PCM_FRAME_BYTES);
    DWORD next = GetTickCount();
    int sent = 0;
    // The loop stops early once all 25 frames are in; the 3 seconds bound a run that loses some.
    // The unsigned difference holds across a wrap of the tick counter.
    for (DWORD start = GetTickCount(); GetTickCount() - start < 3000 && (int)got.size() < frames;) {
        p.pump();
        if (sent < frames && (LONG)(GetTickCount() - next) >= 0) {
            std::vector<uint8_t> pcm = ramp(sent);
            // The last argument grows by 20000 per 20 ms frame, so it counts microseconds from the
            // first frame.
            ASSERT_EQ(rt_session_send_audio(p.a.rt, screen_a, sound_a, pcm.data(), (uint32_t)pcm.size(),
                                            (uint64_t)sent * 20000),
                      0);
            ++sent;
            next += 20;
        }
        RtFrameHeader h;
        uint32_t n = 0;
        int code = rt_session_receive_audio(p.b.rt, screen_b, sound_b, &h, buffer.data(), (uint32_t)buffer.size(), &n);
        if (code == 0) {
            got.push_back(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            sequences.push_back(h.sequence);
            EXPECT_EQ(h.rate, 48000u);
            EXPECT_EQ(h.samples, 960);
        } else {
            // Codes 1 and 2 bring no frame and the loop polls on; a different code ends the test.
            ASSERT_TRUE(code == 1 || code == 2) << code;
        }
        Sleep(2);
    }
    ASSERT_GE(got.size(), (size_t)frames - 2) << "frames lost";   // a frame older than 80 ms may drop under load
    for (size_t i = 0; i < got.size(); ++i) {
        // each received frame is the ramp frame of its sequence number, byte for byte
        ASSERT_GE(sequences[i], 1u);
        // Sequence numbers start at 1 and ramp frames at 0, so sequence 3 is compared with
        // ramp(2).
        EXPECT_EQ(got[i], ramp((int)sequences[i] - 1)) << i;
        if (i > 0) {
            EXPECT_GT(sequences[i], sequences[i - 1]);
        }
    }
    // The allowance of two lost frames does not cover the first one, which has to arrive.
    EXPECT_EQ(sequences.front(), 1u);
    EXPECT_TRUE(p.control_kept());
}

// One stop gives the two sides different reasons: 1 where it was called and 2 at the peer. The
// sound engines have to close along with the screen engines although sound is not stopped
// separately.
void stop_gives_reasons_1_and_2(RtPair &p)
{
    p.screen_keepalive = true;
    ASSERT_TRUE(p.start_sharing(1));
    rt_session_stop(p.a.rt, RT_REASON_STOPPED_HERE);
    ASSERT_TRUE(p.until([&] { return closed_with(p.b.rt, 2); }, 3000));
    EXPECT_TRUE(closed_with(p.a.rt, 1));
    EXPECT_EQ(RtPair::sound(p.b.rt).state, (uint32_t)RT_STATE_CLOSED);
    EXPECT_EQ(RtPair::sound(p.a.rt).close_reason, 1u);
    // a later stop does not change the first reason
    rt_session_stop(p.b.rt, RT_REASON_STOPPED_HERE);
    // A condition that is never true uses up the whole 100 ms, which gives a wrongly changed
    // reason time to show.
    p.until([] { return false; }, 100);
    EXPECT_TRUE(closed_with(p.b.rt, 2));
    EXPECT_TRUE(p.control_kept());
}

// Unlike a stop, a refusal leaves the same reason, 3, on both sides. It is made once b has reached
// RT_STATE_INVITED, so b is answering an invitation it has really received.
void decline_gives_reason_3(RtPair &p)
{
    ASSERT_EQ(rt_session_invite(p.a.rt, 0), 0);
    ASSERT_TRUE(p.until([&] { return RtPair::screen(p.b.rt).state == RT_STATE_INVITED; }, 3000));
    rt_session_stop(p.b.rt, RT_REASON_DECLINED);
    ASSERT_TRUE(p.until([&] { return closed_with(p.a.rt, 3); }, 3000));
    EXPECT_TRUE(closed_with(p.b.rt, 3));
    EXPECT_TRUE(p.control_kept());
}

// Both invite at once, one with sound and one without: each answers the other's invite with a
// busy record, both end with reason 3, the control connection stays, and a new invitation
// then gives exactly one sharing.
void glare_with_different_sound_choices(RtPair &p)
{
    // Both invitations are made before the pair is pumped, so neither side has seen the other's
    // when it makes its own.
    ASSERT_EQ(rt_session_invite(p.a.rt, 1), 0);
    ASSERT_EQ(rt_session_invite(p.b.rt, 0), 0);
    ASSERT_TRUE(p.until([&] { return closed_with(p.a.rt, 3) && closed_with(p.b.rt, 3); }, 3000));
    EXPECT_TRUE(p.control_kept());
    bool busy_seen = false;
    // Code 3 stands for the busy answer among the codes the pair recorded. One is enough, from
    // either direction.
    for (int c : p.codes) busy_seen |= c == 3;
    EXPECT_TRUE(busy_seen);
    // This runs on the same two sessions, so it also shows that a session closed by glare can be
    // used again. The inviter flags then have to name a and not b.
    ASSERT_TRUE(p.start_sharing(0));
    EXPECT_EQ(RtPair::screen(p.a.rt).inviter, 1u);
    EXPECT_EQ(RtPair::screen(p.b.rt).inviter, 0u);
    EXPECT_TRUE(p.control_kept());
}

// Needs a pair built with b_pins_other_key set, as its row in k_scenarios does. Signalling works
// normally up to the accept record, so the failure can be put down to the media connection.
void wrong_media_key_gives_reason_7(RtPair &p)
{
    // signalling carried until the inviter has the accept record, then the media alone decides
    ASSERT_EQ(rt_session_invite(p.a.rt, 0), 0);
    ASSERT_TRUE(p.until([&] { return RtPair::screen(p.b.rt).state == RT_STATE_INVITED; }, 3000));
    ASSERT_EQ(rt_session_accept(p.b.rt, RtPair::screen(p.b.rt).session_id), 0);
    // The comparison accepts later states too, because a may already have moved on by the time it
    // is polled.
    ASSERT_TRUE(p.until([&] { return RtPair::screen(p.a.rt).state >= RT_STATE_ACCEPTED; }, 3000));
    // The false argument stops the carrying of signalling, so neither side can learn of the
    // other's close that way and both have to arrive at reason 7 themselves.
    ASSERT_TRUE(p.until([&] { return closed_with(p.a.rt, 7) && closed_with(p.b.rt, 7); }, 12000, false))
        << RtPair::screen(p.a.rt).close_reason << " " << RtPair::screen(p.b.rt).close_reason;
    p.until([] { return false; }, 100);
    EXPECT_TRUE(p.control_kept());
}

void stranger_is_closed_and_peer_connects(RtPair &p)
{
    uint16_t port = 0;
    // The record starts 32 bytes into the envelope and fills the other 224. Its byte 5 is 2 for an
    // accept record, and bytes 88 and 89 hold the listening port, high byte first: 0x1F 0x90 gives
    // 8080. Returning false holds the envelope back, so a does not learn the port before the
    // stranger has used it.
    p.filter = [&](bool to_b, const uint8_t *e, uint32_t n) {
        if (to_b || n != 256 || e[32 + 5] != 2) return true;
        port = (uint16_t)((e[32 + 88] << 8) | e[32 + 89]);
        return false;   // hold the accept record
    };
    ASSERT_EQ(rt_session_invite(p.a.rt, 0), 0);
    ASSERT_TRUE(p.until([&] { return RtPair::screen(p.b.rt).state == RT_STATE_INVITED; }, 3000));
    ASSERT_EQ(rt_session_accept(p.b.rt, RtPair::screen(p.b.rt).session_id), 0);
    ASSERT_TRUE(p.until([&] { return port != 0; }, 3000));
    SOCKET stranger = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in from = {};
    // A different loopback address as the source is what sets the stranger apart from the peer.
    // The port stays 0, so the system picks one.
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(bind(stranger, (sockaddr *)&from, sizeof(from)), 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr("127.0.0.1");
    to.sin_port = htons(port);
    // Connecting succeeds even for a stranger, since TCP completes the handshake before the
    // listener looks at the caller. The refusal shows in the recv that follows.
    ASSERT_EQ(connect(stranger, (sockaddr *)&to, sizeof(to)), 0);
    DWORD timeout = 3000;
    // Without a timeout, recv would block for good if the listener kept the connection open.
    setsockopt(stranger, SOL_SOCKET, SO_RCVTIMEO, (const char *)&timeout, sizeof(timeout));
    char byte;
    EXPECT_LE(recv(stranger, &byte, 1, 0), 0);   // closed by the listener
    closesocket(stranger);
    // Turning the stranger away must not use up b's wait for its peer: b stays accepted, and the
    // held record can still lead to an active sharing.
    EXPECT_EQ(RtPair::screen(p.b.rt).state, (uint32_t)RT_STATE_ACCEPTED);
    // The filter refers to the local port variable, so it has to be gone before this function
    // returns.
    p.filter = nullptr;
    p.release_held();
    ASSERT_TRUE(p.until([&] { return RtPair::screen(p.a.rt).state == RT_STATE_ACTIVE &&
                                     RtPair::screen(p.b.rt).state == RT_STATE_ACTIVE; }, 5000));
}

// Nothing is submitted after the start and the keepalive flag stays unset, so the viewer has to
// notice the silence by itself. The lower bound of 4500 ms shows that it waited and did not close
// at once.
void silence_gives_reason_7(RtPair &p)
{
    ASSERT_TRUE(p.start_sharing(0));
    DWORD start = GetTickCount();
    ASSERT_TRUE(p.until([&] { return closed_with(p.b.rt, 7); }, 8000));
    EXPECT_GE(GetTickCount() - start, 4500u);
    // Either end is right for a: it hears of b's close and records 2, or it gives up on the media
    // itself and records 7.
    ASSERT_TRUE(p.until([&] { return closed_with(p.a.rt, 2) || closed_with(p.a.rt, 7); }, 3000));
    EXPECT_TRUE(p.control_kept());
}

void offer_sent_twice_closes_link(RtPair &p)
{
    std::vector<uint8_t> offer;
    p.filter = [&](bool to_b, const uint8_t *e, uint32_t n) {
        // Takes bytes 96 to 223 of b's accept record, the last 128 of the envelope, and lets the
        // record through so that the sharing starts normally.
        if (!to_b && n == 256 && e[32 + 5] == 2) offer.assign(e + 32 + 96, e + 32 + 224);
        return true;
    };
    ASSERT_TRUE(p.start_sharing(0));
    // Shows that the filter really saw an accept record before its bytes are sent again.
    ASSERT_EQ(offer.size(), 128u);
    RtEngine *sender = rt_session_screen_engine(p.a.rt);
    {
        // The sender's lock is held for this one call; the block ends before the wait so that the
        // engine can go on working.
        RtMutexHold hold(&sender->lock);
        ASSERT_TRUE(rt_engine_send_message(sender, offer.data(), 128));
    }
    ASSERT_TRUE(p.until([&] { return closed_with(p.b.rt, 7); }, 3000));
}

struct Scenario {
    const char *name;
    void (*run)(RtPair &);
    // Passed on as the third argument of RtPair.
    bool b_pins_other_key;
};

// The names become part of the test names, so they have to be unique and made of letters, digits
// and underscores.
const Scenario k_scenarios[] = {
    {"ScreenFramesArriveEqual", screen_frames_arrive_equal, false},
    {"SoundRampArrivesInOrder", sound_ramp_arrives_in_order, false},
    {"StopGivesReasons1And2", stop_gives_reasons_1_and_2, false},
    {"DeclineGivesReason3", decline_gives_reason_3, false},
    {"GlareWithDifferentSoundChoices", glare_with_different_sound_choices, false},
    {"WrongMediaKeyGivesReason7", wrong_media_key_gives_reason_7, true},
    {"StrangerIsClosedAndPeerConnects", stranger_is_closed_and_peer_connects, false},
    {"SilenceGivesReason7", silence_gives_reason_7, false},
    {"OfferSentTwiceClosesLink", offer_sent_twice_closes_link, false},
};

// GoogleTest finds this by argument type, so it has to stay in the namespace of Scenario. Without
// it a failure would print the raw bytes of the struct.
void PrintTo(const Scenario &scenario, std::ostream *out) { *out << scenario.name; }

class RtLoopback : public ::testing::TestWithParam<Scenario> {
protected:
    // Winsock is started once for the whole suite. Each pair is a local of its test body, so its
    // sockets are gone before the teardown calls WSACleanup.
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    static void TearDownTestSuite() { WSACleanup(); }
};

TEST_P(RtLoopback, Scenario)
{
    RtPair p(1, 1, GetParam().b_pins_other_key);
    ASSERT_NE(p.a.rt, nullptr);
    ASSERT_NE(p.b.rt, nullptr);
    // A failed ASSERT inside a scenario returns from that function only, but the failure is still
    // recorded against this test.
    GetParam().run(p);
}

INSTANTIATE_TEST_SUITE_P(Sessions, RtLoopback, ::testing::ValuesIn(k_scenarios),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return std::string(info.param.name); });

// Envelope rules that need no media: without sound permission, and refused shapes.
TEST(RtEnvelope, PermissionAndShape)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    {
        RtPair p(1, 0);   // b may not carry sound
        EXPECT_EQ(rt_session_invite(p.b.rt, 1), 1);
        uint8_t out[256];
        // The refused invitation must leave nothing behind to send.
        EXPECT_EQ(rt_session_next_envelope(p.b.rt, out), 0u);
        ASSERT_EQ(rt_session_invite(p.b.rt, 0), 0);
        uint32_t n = rt_session_next_envelope(p.b.rt, out);
        EXPECT_EQ(n, 224u);   // bare record without sound permission
        std::vector<uint8_t> envelope(256, 0);
        // Wraps the bare record by hand: a 32-byte header, with 16 bytes taken from offset 8 of
        // the record at its own offset 8, and then the 224 bytes of the record.
        memcpy(envelope.data(), "QVAV", 4);
        envelope[4] = 1;
        memcpy(envelope.data() + 8, out + 8, 16);
        memcpy(envelope.data() + 32, out, 224);
        EXPECT_EQ(rt_session_deliver_envelope(p.b.rt, envelope.data(), 256), 1);   // b has no permission
        EXPECT_EQ(rt_session_deliver_envelope(p.a.rt, out, 224), 0);
        // The copied 16 bytes end at offset 23 and the record starts at 32, so this byte lies in
        // the gap between them.
        envelope[24] = 1;   // reserved bytes
        EXPECT_EQ(rt_session_deliver_envelope(p.a.rt, envelope.data(), 256), 1);
        EXPECT_EQ(rt_session_deliver_envelope(p.a.rt, out, 200), 1);
    }
    WSACleanup();
}


// The engines' allocations on their worker threads while armed; the test thread's own calls
// (a submitted frame's copy) are not counted.
std::atomic<bool> g_counting{false};
std::atomic<unsigned> g_worker_allocations{0};
// Set before the allocator is installed and before the engines exist, so their threads can read it
// without a lock.
DWORD g_test_thread;

void note_allocation()
{
    if (g_counting && GetCurrentThreadId() != g_test_thread) ++g_worker_allocations;
}
void *counting_allocate(size_t bytes)
{
    note_allocation();
    return malloc(bytes);
}
void *counting_allocate_zeroed(size_t count, size_t bytes)
{
    note_allocation();
    return calloc(count, bytes);
}
void counting_release(void *block) { free(block); }

// Screen frames of several chunks each, one after the other: the sender's worker packs every
// chunk and the viewer's worker unpacks it into buffers the engines hold for the session, so
// the only allocations on the workers are the viewer's two per frame (the reassembly of the
// announced total and the completed copy), none per chunk.
TEST(RtAllocations, ScreenChunksAllocateNothing)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const RtAllocator counting = {counting_allocate, counting_allocate_zeroed, counting_release};
    // The order matters: the thread id first, then the allocator, then the pair. The default
    // allocator returns only after the pair is destroyed, so each block is released by the
    // functions that match its allocation.
    g_test_thread = GetCurrentThreadId();
    rt_set_allocator(&counting);
    {
        RtPair p(0, 0);
        ASSERT_NE(p.a.rt, nullptr);
        ASSERT_NE(p.b.rt, nullptr);
        ASSERT_TRUE(p.start_sharing(0));
        RtEngine *sender = rt_session_screen_engine(p.a.rt);
        RtEngine *viewer = rt_session_screen_engine(p.b.rt);
        uint8_t id[16];
        memcpy(id, RtPair::screen(p.a.rt).session_id, 16);
        const uint32_t chunks_per_frame = 5;
        std::vector<uint8_t> buffer(RT_FRAME_MAX);
        const int frames = 20;
        int taken = 0;
        // Counting starts once the sharing is active, so the allocations of the set-up stay out of
        // it.
        g_worker_allocations = 0;
        g_counting = true;
        for (int frame = 0; frame < frames; ++frame) {
            // Four full chunks and 1000 bytes more need a fifth. The rounding division in the
            // assertion proves it, and would catch a change of RT_CHUNK_MAX that breaks the count.
            std::vector<uint8_t> jpeg =
                rt_test_jpeg(640, 360, RT_CHUNK_MAX * (chunks_per_frame - 1) + 1000, (uint8_t)(frame * 13));
            ASSERT_EQ((jpeg.size() + RT_CHUNK_MAX - 1) / RT_CHUNK_MAX, chunks_per_frame);
            ASSERT_EQ(rt_engine_send_frame(sender, id, jpeg.data(), (uint32_t)jpeg.size(), 640, 360), 0);
            // The next frame is not submitted until this one has arrived or 2 seconds have passed,
            // so frames do not replace one another in the queue.
            bool arrived = p.until(
                [&] {
                    uint16_t w, h;
                    uint8_t got_id[16];
                    uint32_t n = rt_engine_take_frame(viewer, buffer.data(), (uint32_t)buffer.size(), &w, &h, got_id);
                    if (n == 0) return false;
                    EXPECT_EQ(n, jpeg.size());
                    EXPECT_EQ(memcmp(buffer.data(), jpeg.data(), n), 0);
                    return true;
                },
                2000);
            if (arrived) ++taken;
        }
        g_counting = false;
        // a frame may go stale under load, but the run must have carried many chunks
        EXPECT_GE(taken, frames - 3);
        EXPECT_GE(RtPair::screen(p.a.rt).frames_sent, (uint64_t)taken);
        EXPECT_EQ(RtPair::screen(p.a.rt).state, (uint32_t)RT_STATE_ACTIVE);
        // The limit is 2 * 20 = 40. Even the weakest run accepted above, 17 frames, carries 85
        // chunks, so one allocation per chunk would break it.
        EXPECT_LE(g_worker_allocations.load(), 2u * frames)
            << "over " << taken * chunks_per_frame << " chunks of " << taken << " frames";
    }
    rt_set_allocator(nullptr);
    WSACleanup();
}

}  // namespace

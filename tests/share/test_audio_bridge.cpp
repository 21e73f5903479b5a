// Recognition of the audio bridge through a stand-in for the driver messages and SetupAPI, and the
// system-sound worker on real wave devices (ALSA under Wine, see audio_worker.sh) between two
// realtime sessions over loopback.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "share/audio_worker.h"
#include "share/rt_state.h"
#include "tests/share/fake_recognition.h"
#include "tests/share/rt_pair.h"

namespace {

// Each test starts from the standard devices, since install resets the one shared FakeRecognition.
// fake refers to that same object, so a change made in a test is seen by the next recognition
// call.
class Recognition : public ::testing::Test {
protected:
    void SetUp() override { FakeRecognition::install(); }
    void TearDown() override { audio_recognition_set_ops(nullptr); }
    FakeRecognition &fake = FakeRecognition::get();
};

// Each case damages one property of the capture device and states whether the device is still
// listed. A foreign service keeps it in the list with bridge 0, while a service or path that
// cannot be read removes it.
TEST_F(Recognition, TheBridgeByItsServiceAndUnreadableDevicesLeftOut)
{
    // change is a plain function pointer, so the lambdas in the table cannot capture. bridge is
    // compared only when the device is listed.
    struct Case {
        const char *name;
        void (*change)(FakeDevice &);
        size_t listed;
        unsigned char bridge;
    };
    // The sizes sit just past a limit: 2 bytes hold nothing but the closing zero, the odd size is
    // the real one plus 1, and 8194 is the first even size above 8192. The service with a trailing
    // 2 shows that a matching beginning is not enough.
    const Case cases[] = {
        {"bridge service", [](FakeDevice &) {}, 1, 1},
        {"bridge service in other letter case", [](FakeDevice &d) { d.service = L"quorvestiSYSTEMaudio"; }, 1, 1},
        {"another service", [](FakeDevice &d) { d.service = L"QuorvestiSystemAudio2"; }, 1, 0},
        {"service unreadable", [](FakeDevice &d) { d.service.clear(); }, 0, 0},
        {"service not REG_SZ", [](FakeDevice &d) { d.type = REG_MULTI_SZ; }, 0, 0},
        {"path size 2", [](FakeDevice &d) { d.size_override = 2; }, 0, 0},
        {"odd path size", [](FakeDevice &d) { d.size_override = (DWORD)(d.path.size() + 1) * 2 + 1; }, 0, 0},
        {"path size above 8,192", [](FakeDevice &d) { d.size_override = 8194; }, 0, 0},
        {"path without its zero", [](FakeDevice &d) { d.unterminated = true; }, 0, 0},
        {"empty path", [](FakeDevice &d) { d.path.clear(); }, 0, 0},
    };
    for (const Case &c : cases) {
        // Undoes the previous case, so that each one differs from the standard device in a single
        // point.
        fake.standard();
        c.change(fake.in);
        std::vector<DeviceEntry> list = audio_enumerate_devices(1);
        // Fatal on purpose, because list[0] is read next.
        ASSERT_EQ(list.size(), c.listed) << c.name;
        if (c.listed) {
            EXPECT_EQ(list[0].bridge, c.bridge) << c.name;
            EXPECT_EQ(std::wstring(list[0].path), fake.in.path) << c.name;
            EXPECT_EQ(list[0].identity.device_index, 0u);
            // The fake answers only for path and service. The name comes from the wave device
            // itself, so this test needs a real capture device.
            EXPECT_NE(list[0].identity.product_name[0], 0) << "the real device's name";
        }
    }
    fake.standard();
    std::vector<DeviceEntry> out = audio_enumerate_devices(0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bridge, 0);
}

// list[0] is kept as it was first read, while the fake changes underneath it. A match therefore
// depends on what the device reports at the time of the call.
TEST_F(Recognition, ADeviceMatchesOnlyWithTheSamePathAndBridgeFlag)
{
    std::vector<DeviceEntry> list = audio_enumerate_devices(1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(audio_device_matches(&list[0], 1));
    EXPECT_FALSE(audio_device_matches(&list[0], 0)) << "the playback device has another path";
    // Same index, different path: another device has taken the place of the chosen one.
    fake.in.path += L"2";
    EXPECT_FALSE(audio_device_matches(&list[0], 1));
    fake.standard();
    // The path is unchanged here, but the device no longer counts as the bridge while the kept
    // entry says it does.
    fake.in.service = L"usbaudio";
    EXPECT_FALSE(audio_device_matches(&list[0], 1));
    fake.standard();
    DeviceEntry empty = list[0];
    empty.path[0] = 0;
    EXPECT_FALSE(audio_device_matches(&empty, 1));
    DeviceEntry moved = list[0];
    // The fake answers capture index 1 with MMSYSERR_BADDEVICEID, so the path cannot be read
    // again.
    moved.identity.device_index = 1;
    EXPECT_FALSE(audio_device_matches(&moved, 1));
}

// The state is 1 for the bridge and 2 for another recognised output. It is 0 when there is no
// preferred device, the query fails or its service cannot be read, so an unknown device is not
// reported as speakers.
TEST_F(Recognition, WindowsPreferredOutput)
{
    EXPECT_EQ(bridge_default_output_state(), 2);  // the speakers
    fake.preferred = 1;
    EXPECT_EQ(bridge_default_output_state(), 1);  // the bridge's playback device
    fake.standard();
    fake.preferred = 0xFFFFFFFF;
    EXPECT_EQ(bridge_default_output_state(), 0);
    fake.standard();
    fake.preferred_fails = true;
    EXPECT_EQ(bridge_default_output_state(), 0);
    fake.standard();
    fake.out.service.clear();
    EXPECT_EQ(bridge_default_output_state(), 0);
}

// Builds a confirmed selection from the devices the fake currently reports. Mode 0 leaves the
// capture device reset, and other modes take the first one, which is the bridge in the standard
// setup. A function that returns a value cannot use ASSERT, hence the empty checks before
// indexing.
AudioSelection selection(uint32_t mode)
{
    AudioSelection s;
    audio_selection_reset(&s);
    std::vector<DeviceEntry> in = audio_enumerate_devices(1), out = audio_enumerate_devices(0);
    EXPECT_EQ(in.size(), 1u);
    EXPECT_EQ(out.size(), 1u);
    s.mode = mode;
    if (mode != 0 && !in.empty()) s.capture = in[0];
    if (!out.empty()) s.speaker = out[0];
    s.valid = 1;
    return s;
}

// The file's bytes; "\r" dropped when text is asked for (the trace is written in text mode).
std::string read_file(const char *path, bool as_text = true)
{
    std::string text;
    FILE *f = fopen(path, "rb");
    // A missing file reads as empty text, so the caller's comparison fails instead of the read.
    if (f == NULL) return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) text.append(chunk, n);
    fclose(f);
    // Must be skipped for sound data, where a byte of 0x0D belongs to a sample and dropping it
    // would shift the rest.
    if (as_text) text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Queries the attributes without opening the file, which is still growing during the tests. The -1
// for a missing file keeps a "large enough" test false until playback has begun.
long file_size(const char *path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return -1;
    return (long)data.nFileSizeLow;
}

class Worker : public Recognition {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    static void TearDownTestSuite() { WSACleanup(); }
    void SetUp() override
    {
        Recognition::SetUp();
        // A zeroed worker has a null thread, which the refusal tests rely on when they check that
        // nothing was started.
        memset(&worker, 0, sizeof(worker));
        trace = getenv("QUORVESTI_REALTIME_TRACE") ? getenv("QUORVESTI_REALTIME_TRACE") : "";
        // The tests compare the whole trace, so a line left by an earlier test would make them
        // fail.
        if (!trace.empty()) DeleteFileA(trace.c_str());
    }
    void TearDown() override
    {
        // The worker goes first, so that it cannot ask for a device after the fake has been taken
        // away.
        audio_worker_destroy(&worker);
        Recognition::TearDown();
    }
    AudioWorker worker;
    std::string trace;
};

TEST_F(Worker, StartRefusesWhatCannotBeARoute)
{
    RtPair p;
    p.screen_keepalive = true;
    AudioSelection bridge = selection(2);
    EXPECT_FALSE(audio_worker_start(&worker, nullptr, &bridge));
    EXPECT_FALSE(audio_worker_start(&worker, p.a.rt, &bridge)) << "no active sharing with sound yet";
    // From here on the sharing is active, so a refusal below can only come from the selection or
    // the side.
    ASSERT_TRUE(p.start_sharing(1));
    struct Case {
        const char *name;
        void (*change)(AudioSelection &);
    };
    // Each case changes one field of a selection that is otherwise valid for the sharing side.
    // Mode 2 requires the bridge as its capture device and mode 1 refuses it.
    const Case cases[] = {
        {"not confirmed", [](AudioSelection &s) { s.valid = 0; }},
        {"mode 3", [](AudioSelection &s) { s.mode = 3; }},
        {"speakers are the bridge", [](AudioSelection &s) { s.speaker.bridge = 1; }},
        {"speakers without a path", [](AudioSelection &s) { s.speaker.path[0] = 0; }},
        {"loopback recording the bridge", [](AudioSelection &s) { s.mode = 1; }},
        {"bridge mode recording another input", [](AudioSelection &s) { s.capture.bridge = 0; }},
        {"capture without a path", [](AudioSelection &s) { s.capture.path[0] = 0; }},
        {"listening on the sharing side", [](AudioSelection &s) { s.mode = 0; }},
    };
    for (const Case &c : cases) {
        AudioSelection s = bridge;
        c.change(s);
        EXPECT_FALSE(audio_worker_start(&worker, p.a.rt, &s)) << c.name;
        EXPECT_EQ(worker.thread, nullptr) << c.name;
    }
    // Ends up equal to the selection the sharing side may use, so the only thing left to refuse is
    // the side itself.
    AudioSelection listen = selection(0);
    listen.mode = 2;
    listen.capture = bridge.capture;
    EXPECT_FALSE(audio_worker_start(&worker, p.b.rt, &listen)) << "the watching side cannot send";
}

// Bridge mode: the bridge's recording reaches the peer as sound frames and plays on the speakers;
// after the peer ends the sharing the monitoring goes on until the worker is stopped.
TEST_F(Worker, BridgeModeSendsMonitorsAndKeepsMonitoringAfterTheSession)
{
    const char *played = getenv("QV_ALSA_PLAYED");
    ASSERT_NE(played, nullptr) << "audio_worker.sh names the ALSA playback file";
    RtPair p;
    p.screen_keepalive = true;
    ASSERT_TRUE(p.start_sharing(1));
    AudioSelection s = selection(2);
    ASSERT_TRUE(audio_worker_start(&worker, p.a.rt, &s));
    EXPECT_FALSE(audio_worker_start(&worker, p.a.rt, &s)) << "one worker at a time";
    uint8_t screen_b[16], sound_b[16];
    memcpy(screen_b, RtPair::screen(p.b.rt).session_id, 16);
    memcpy(sound_b, RtPair::sound(p.b.rt).session_id, 16);
    int received = 0;
    std::vector<uint8_t> buffer(RT_PCM_FRAME_BYTES);
    p.until(
        [&] {
            RtFrameHeader h;
            uint32_t n = 0;
            if (rt_session_receive_audio(p.b.rt, screen_b, sound_b, &h, buffer.data(), (uint32_t)buffer.size(), &n) ==
                0) {
                // One sound frame is 1920 samples of 2 bytes, 3840 bytes.
                EXPECT_EQ(n, 3840u);
                ++received;
            }
            return received >= 10;
        },
        15000);
    EXPECT_GE(received, 10) << "the bridge's recording did not reach the peer";
    // Exchanging 0 for 0 reads the flag atomically without changing it, as the worker thread may
    // write it. After audio_worker_stop the thread is gone and plain reads are enough.
    EXPECT_EQ(InterlockedCompareExchange(&worker.monitoring, 0, 0), 1);
    // the peer ends the sharing: sending stops, the speakers keep playing the bridge
    rt_session_stop(p.b.rt, RT_REASON_STOPPED_HERE);
    ASSERT_TRUE(p.until([&] { return RtPair::screen(p.a.rt).state == RT_STATE_CLOSED; }, 5000));
    long before = file_size(played);
    // The condition is never true, so this simply pumps both sessions for 600 ms while the
    // playback file should grow.
    p.until([] { return false; }, 600);
    long after = file_size(played);
    EXPECT_GT(after, before) << "monitoring stopped with the session";
    EXPECT_EQ(InterlockedCompareExchange(&worker.monitoring, 0, 0), 1);
    EXPECT_NE(worker.thread, nullptr);
    // The worker was given p.a.rt, so it has to stop before p is destroyed at the end of the test.
    audio_worker_stop(&worker);
    EXPECT_EQ(worker.thread, nullptr);
    EXPECT_EQ(worker.result, 0);
    EXPECT_EQ(worker.monitoring, 0);
    EXPECT_EQ(RtPair::screen(p.a.rt).close_reason, 2u) << "the peer's stop, not a sound failure";
    if (!trace.empty()) {
        EXPECT_EQ(read_file(trace.c_str()), "xp-audio stage=stopped result=0 native=0\n");
    }
}

// Listening: frames the peer sends are played on the speakers in order, byte for byte.
TEST_F(Worker, ListenModePlaysWhatArrives)
{
    const char *played = getenv("QV_ALSA_PLAYED");
    ASSERT_NE(played, nullptr);
    RtPair p;
    p.screen_keepalive = true;
    ASSERT_TRUE(p.start_sharing(1));
    AudioSelection s = selection(0);
    ASSERT_TRUE(audio_worker_start(&worker, p.b.rt, &s));
    uint8_t screen_a[16], sound_a[16];
    memcpy(screen_a, RtPair::screen(p.a.rt).session_id, 16);
    memcpy(sound_a, RtPair::sound(p.a.rt).session_id, 16);
    // Numbers the samples through all frames: frame 0 holds 1 to 1920 and frame 14 holds 26881 to
    // 28800. No sample is 0, so silence can be told apart, and each is larger than the one before.
    // This works for up to 17 frames (32640), as an 18th would pass the int16_t limit of 32767.
    auto frame_of = [](int k) {
        std::vector<uint8_t> pcm(3840);
        for (int i = 0; i < 1920; ++i) {
            int16_t v = (int16_t)(k * 1920 + i + 1);
            pcm[2 * i] = (uint8_t)v;
            pcm[2 * i + 1] = (uint8_t)(v >> 8);
        }
        return pcm;
    };
    const int frames = 15;
    DWORD next = GetTickCount();
    int sent = 0;
    p.until(
        [&] {
            // The signed difference stays right when the tick count wraps. next moves by 20 ms
            // from the plan and not from now, so a late poll is caught up by the following ones.
            if (sent < frames && (LONG)(GetTickCount() - next) >= 0) {
                std::vector<uint8_t> pcm = frame_of(sent);
                EXPECT_EQ(rt_session_send_audio(p.a.rt, screen_a, sound_a, pcm.data(), 3840, (uint64_t)sent * 20000),
                          0);
                ++sent;
                next += 20;
            }
            // Waits for 13 of the 15 frames, 49920 bytes, because a frame may be dropped. Silence
            // counts too, so the content is checked separately below.
            return sent == frames && file_size(played) >= 3840 * (frames - 2);
        },
        10000);
    p.until([] { return false; }, 300);
    rt_session_stop(p.a.rt, RT_REASON_STOPPED_HERE);
    p.until([&] { return RtPair::screen(p.b.rt).state == RT_STATE_CLOSED; }, 5000);
    audio_worker_stop(&worker);
    EXPECT_EQ(worker.result, 0);
    std::string bytes = read_file(played, false);
    // Wine's mixer writes silence while the queue runs dry, and a frame that meets a full queue is
    // dropped by design: with the silence taken out, what played is the sent samples in order
    std::vector<int16_t> samples;
    for (size_t off = 0; off + 1 < bytes.size(); off += 2) {
        int16_t v = (int16_t)((uint8_t)bytes[off] | ((uint8_t)bytes[off + 1] << 8));
        if (v != 0) samples.push_back(v);
    }
    // Three frames' worth, 5760 of the 28800 samples sent, so that the order check below has
    // something to prove.
    ASSERT_GE(samples.size(), (size_t)1920 * 3) << "too little reached the speakers";
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_GE(samples[i], 1) << i;
        ASSERT_LE(samples[i], frames * 1920) << i;
        if (i > 0) {
            // Gaps are accepted: 1920 followed by 3841 means frame 1 was dropped. A repeated or
            // swapped sample fails.
            ASSERT_GT(samples[i], samples[i - 1]) << "out of order or not sent, at " << i;
        }
    }
}

// A speaker that is no longer the chosen one ends the worker with -4 and the sharing with reason 6.
TEST_F(Worker, ADeviceThatChangedEndsTheSharingAsASoundFailure)
{
    RtPair p;
    p.screen_keepalive = true;
    ASSERT_TRUE(p.start_sharing(1));
    AudioSelection s = selection(2);
    // Changed after the selection was taken, so the selection still carries the old path. The
    // start itself succeeds, and the mismatch is found by the worker, which then closes the
    // sharing.
    fake.out.path += L"-replaced";
    ASSERT_TRUE(audio_worker_start(&worker, p.a.rt, &s));
    ASSERT_TRUE(p.until([&] { return RtPair::screen(p.a.rt).state == RT_STATE_CLOSED; }, 5000));
    EXPECT_EQ(RtPair::screen(p.a.rt).close_reason, 6u);
    audio_worker_stop(&worker);
    // Read after the stop, when the worker can no longer change it.
    EXPECT_EQ(worker.result, -4);
    if (!trace.empty()) {
        EXPECT_EQ(read_file(trace.c_str()), "xp-audio stage=identity result=-4 native=0\n");
    }
}

}  // namespace

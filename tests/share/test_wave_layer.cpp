// The wave layer under Wine with one ALSA device each way (wave_layer.sh gives the prefix a
// private ALSA configuration: playback into a file, capture from a file). The format rules and
// argument refusals, the identity checks, the owner thread, the small-buffer read, and a PCM
// ramp played in full and read back as captured; the shell side compares the played file with
// the ramp byte for byte.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include <windows.h>
#include <mmsystem.h>

#include "share/wave_layer.h"

namespace {

const WavePcmFormat k_format = {48000, 2, 20};

// The ramp: stereo 16-bit, left i & 0x7FFF, right -(i & 0x7FFF) - 1, so no sample is zero and any
// frame tells where it stands. Both sides of the test make the same bytes.
std::vector<unsigned char> ramp(uint32_t samples, uint32_t first = 0)
{
    std::vector<unsigned char> out(samples * 4);
    for (uint32_t i = 0; i < samples; ++i) {
        uint32_t k = first + i;
        int16_t left = (int16_t)(k % 32767 + 1), right = (int16_t)-(int16_t)(k % 32767 + 1);
        out[i * 4 + 0] = (unsigned char)(left & 0xFF);
        out[i * 4 + 1] = (unsigned char)((uint16_t)left >> 8);
        out[i * 4 + 2] = (unsigned char)(right & 0xFF);
        out[i * 4 + 3] = (unsigned char)((uint16_t)right >> 8);
    }
    return out;
}

TEST(WaveFormat, Rules)
{
    struct Case {
        uint32_t rate;
        uint16_t channels, ms;
        int code;
        uint32_t bytes;
    };
    const Case cases[] = {
        {48000, 2, 20, 0, 3840}, {44100, 2, 10, 0, 1764}, {44100, 1, 10, 0, 882}, {44100, 2, 1, -1, 0},
        {22050, 2, 20, 0, 1764}, {11025, 2, 20, -1, 0},   {8000, 1, 1, 0, 16},    {7999, 1, 20, -1, 0},
        {48001, 1, 20, -1, 0},   {48000, 3, 20, -1, 0},   {48000, 0, 20, -1, 0},  {48000, 2, 21, -1, 0},
        {48000, 2, 0, -1, 0},
    };
    for (const Case &c : cases) {
        WavePcmFormat f = {c.rate, c.channels, c.ms};
        uint32_t bytes = 99;
        EXPECT_EQ(wave_format_check(&f, &bytes), c.code) << c.rate << " " << c.channels << " " << c.ms;
        EXPECT_EQ(bytes, c.bytes) << c.rate << " " << c.channels << " " << c.ms;
    }
    EXPECT_EQ(wave_format_check(NULL, NULL), -1);
}

AudioDeviceIdentity out_identity()
{
    AudioDeviceIdentity id;
    uint32_t native = 1;
    EXPECT_EQ(wave_out_caps(0, &id, &native), 0);
    EXPECT_EQ(native, 0u);
    return id;
}

AudioDeviceIdentity in_identity()
{
    AudioDeviceIdentity id;
    EXPECT_EQ(wave_in_caps(0, &id, NULL), 0);
    return id;
}

WaveCaptureParams capture_params()
{
    WaveCaptureParams p = {in_identity(), k_format, 2, 1, 1, 0};
    return p;
}

WavePlaybackParams playback_params()
{
    WavePlaybackParams p = {out_identity(), k_format, 1, 0};
    return p;
}

// The objects a test makes are the fixture's: a failed assertion returns from the test body, and
// the tear-down still destroys them, so no device is left open at exit (where Wine's sound driver
// may die).
class WaveObjectsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (capture != NULL) {
            printf("wave test: tear-down destroys the capture the test left\n");
            EXPECT_EQ(wave_in_destroy(&capture, NULL), 0);
        }
        if (playback != NULL) {
            printf("wave test: tear-down destroys the playback the test left\n");
            EXPECT_EQ(wave_out_destroy(&playback, NULL), 0);
        }
    }
    WaveCapture *capture = NULL;
    WavePlayback *playback = NULL;
};
class WaveCaptureTest : public WaveObjectsTest {};
class WavePlaybackTest : public WaveObjectsTest {};

TEST(WaveDevices, OneEachWayAndTheirSnapshots)
{
    uint32_t in = 0, out = 0;
    ASSERT_EQ(wave_in_count(&in), 0);
    ASSERT_EQ(wave_out_count(&out), 0);
    ASSERT_EQ(in, 1u) << "the private ALSA configuration gives one capture device";
    ASSERT_EQ(out, 1u);
    EXPECT_EQ(wave_in_count(NULL), -1);
    AudioDeviceIdentity id;
    memset(&id, 0x55, sizeof(id));
    EXPECT_EQ(wave_out_caps(1, &id, NULL), -4);
    EXPECT_EQ(id.product_name[0], 0);  // zeroed on refusal
    EXPECT_EQ(wave_out_caps(WAVE_MAPPER, &id, NULL), -1);
    EXPECT_EQ(wave_in_caps(0, NULL, NULL), -1);
    AudioDeviceIdentity o = out_identity();
    EXPECT_NE(o.product_name[0], 0);
    EXPECT_EQ(o.product_name[31], 0);
}

TEST_F(WaveCaptureTest, RefusesBadParamsAndChangedDevices)
{
    struct Case {
        const char *name;
        void (*change)(WaveCaptureParams *);
        int code;
    };
    const Case cases[] = {
        {"version", [](WaveCaptureParams *p) { p->version = 2; }, -1},
        {"wave mapper", [](WaveCaptureParams *p) { p->identity.device_index = WAVE_MAPPER; }, -1},
        {"kind 2 unconfirmed", [](WaveCaptureParams *p) { p->confirmed = 0; }, -1},
        {"kind 3", [](WaveCaptureParams *p) { p->capture_kind = 3; }, -1},
        {"timeout 99", [](WaveCaptureParams *p) { p->timeout_ms = 99; }, -1},
        {"timeout 5001", [](WaveCaptureParams *p) { p->timeout_ms = 5001; }, -1},
        {"format", [](WaveCaptureParams *p) { p->format.sample_rate = 11025; }, -1},
        {"index past the count", [](WaveCaptureParams *p) { p->identity.device_index = 1; }, -4},
        {"name changed", [](WaveCaptureParams *p) { p->identity.product_name[0] ^= 1; }, -4},
        {"formats changed", [](WaveCaptureParams *p) { p->identity.formats ^= 1; }, -4},
        {"driver version changed", [](WaveCaptureParams *p) { p->identity.driver_version += 1; }, -4},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(wave_in_create(&capture), 0);
        WaveCaptureParams p = capture_params();
        c.change(&p);
        EXPECT_EQ(wave_in_open(capture, &p, NULL), c.code) << c.name;
        // after any real attempt the object is spent: a correct open is busy
        WaveCaptureParams good = capture_params();
        if (c.code != -1) {
            EXPECT_EQ(wave_in_open(capture, &good, NULL), -6) << c.name;
        }
        ASSERT_EQ(wave_in_destroy(&capture, NULL), 0) << c.name;
        EXPECT_EQ(capture, nullptr);
    }
    WaveCapture *none = NULL;
    EXPECT_EQ(wave_in_destroy(&none, NULL), 0);
    EXPECT_EQ(wave_in_destroy(NULL, NULL), -1);
    EXPECT_EQ(wave_in_create(NULL), -1);
}

TEST_F(WavePlaybackTest, RefusesBadParamsAndChangedDevices)
{
    ASSERT_EQ(wave_out_create(&playback), 0);
    WavePlaybackParams p = playback_params();
    p.identity.channels ^= 3;
    EXPECT_EQ(wave_out_open(playback, &p, NULL), -4);
    WavePlaybackParams good = playback_params();
    EXPECT_EQ(wave_out_open(playback, &good, NULL), -6);
    uint32_t queued = 9;
    EXPECT_EQ(wave_out_poll(playback, &queued, NULL), -6);  // never ready
    uint32_t dry = 9;
    EXPECT_EQ(wave_out_dry_count(playback, &dry), 0);
    EXPECT_EQ(dry, 0u);
    EXPECT_EQ(wave_out_dry_count(playback, NULL), -1);
    dry = 9;
    EXPECT_EQ(wave_out_dry_count(NULL, &dry), -1);
    EXPECT_EQ(dry, 0u);
    ASSERT_EQ(wave_out_destroy(&playback, NULL), 0);
    ASSERT_EQ(wave_out_create(&playback), 0);
    good.timeout_ms = 5001;
    EXPECT_EQ(wave_out_open(playback, &good, NULL), -1);
    EXPECT_EQ(wave_out_destroy(&playback, NULL), 0);
}

struct Foreign {
    WaveCapture **capture;
    WavePlayback **playback;
    int codes[7];
};
DWORD WINAPI foreign_calls(void *arg)
{
    Foreign *f = (Foreign *)arg;
    WaveCaptureParams cp = capture_params();
    unsigned char frame[3840] = {1};
    WaveReadInfo info;
    uint32_t queued, dry;
    f->codes[0] = wave_in_open(*f->capture, &cp, NULL);
    f->codes[1] = wave_in_read(*f->capture, frame, sizeof(frame), &info, NULL);
    f->codes[2] = wave_in_destroy(f->capture, NULL);
    f->codes[3] = wave_out_write(*f->playback, frame, 4, NULL);
    f->codes[4] = wave_out_poll(*f->playback, &queued, NULL);
    f->codes[5] = wave_out_destroy(f->playback, NULL);
    f->codes[6] = wave_out_dry_count(*f->playback, &dry);
    return 0;
}

TEST_F(WaveObjectsTest, OtherThreadsAreRefused)
{
    Foreign f = {&capture, &playback, {0}};
    ASSERT_EQ(wave_in_create(&capture), 0);
    ASSERT_EQ(wave_out_create(&playback), 0);
    WavePlaybackParams pp = playback_params();
    ASSERT_EQ(wave_out_open(playback, &pp, NULL), 0);
    HANDLE t = CreateThread(NULL, 0, foreign_calls, &f, 0, NULL);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(f.codes[i], -7) << "call " << i;
    ASSERT_NE(capture, nullptr);
    ASSERT_NE(playback, nullptr);
    // nothing changed: the capture still opens once, the playback still polls
    WaveCaptureParams cp = capture_params();
    EXPECT_EQ(wave_in_open(capture, &cp, NULL), 0);
    uint32_t queued = 9;
    EXPECT_EQ(wave_out_poll(playback, &queued, NULL), 0);
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(wave_in_destroy(&capture, NULL), 0);
    EXPECT_EQ(wave_out_destroy(&playback, NULL), 0);
}

// One frame at a time, each played out before the next: every one comes back with nothing behind
// it, a dry moment each; nothing counts before the first comes back.
TEST_F(WavePlaybackTest, DryCountOneFrameAtATime)
{
    if (getenv("QV_WAVE_RAMP_FRAMES") == NULL) GTEST_SKIP() << "QV_WAVE_RAMP_FRAMES not set";
    std::vector<unsigned char> pcm = ramp(2 * 960);
    ASSERT_EQ(wave_out_create(&playback), 0);
    WavePlaybackParams p = playback_params();
    ASSERT_EQ(wave_out_open(playback, &p, NULL), 0);
    uint32_t dry = 9;
    ASSERT_EQ(wave_out_dry_count(playback, &dry), 0);
    EXPECT_EQ(dry, 0u);
    DWORD start = GetTickCount();
    for (uint32_t k = 0; k < 2; ++k) {
        uint32_t native = 0;
        ASSERT_EQ(wave_out_write(playback, pcm.data() + k * 3840, 3840, &native), 0) << "native " << native;
        ASSERT_EQ(wave_out_dry_count(playback, &dry), 0);
        EXPECT_EQ(dry, k) << "frame " << k << " queued";
        for (uint32_t queued = 1; queued != 0;) {
            ASSERT_EQ(wave_out_poll(playback, &queued, &native), 0) << "native " << native;
            ASSERT_LT(GetTickCount() - start, 60000u) << "playback never drained";
            Sleep(5);
        }
        ASSERT_EQ(wave_out_dry_count(playback, &dry), 0);
        EXPECT_EQ(dry, k + 1) << "frame " << k << " played out";
    }
    EXPECT_EQ(wave_out_destroy(&playback, NULL), 0);
}

// Plays the ramp into the ALSA file: every frame queued in order, a full queue answered with 1
// and the frame offered again; then drains and closes. QV_WAVE_RAMP_FRAMES frames (the shell
// side makes the same ramp). The dry moments seen before the last frame was queued, the only ones
// that can put silence between frames, go to the file QV_WAVE_DRY_FILE for the played-file check.
TEST_F(WavePlaybackTest, RampReachesTheDeviceInFull)
{
    const char *frames_text = getenv("QV_WAVE_RAMP_FRAMES");
    if (frames_text == NULL) GTEST_SKIP() << "QV_WAVE_RAMP_FRAMES not set (the shell side runs this)";
    const char *dry_path = getenv("QV_WAVE_DRY_FILE");
    ASSERT_NE(dry_path, nullptr) << "QV_WAVE_DRY_FILE not set";
    const uint32_t frames = (uint32_t)atoi(frames_text), samples_per_frame = 960;
    ASSERT_GT(frames, 0u);
    std::vector<unsigned char> pcm = ramp(frames * samples_per_frame);
    WavePlayback *&w = playback;
    ASSERT_EQ(wave_out_create(&w), 0);
    WavePlaybackParams p = playback_params();
    ASSERT_EQ(wave_out_open(w, &p, NULL), 0);
    unsigned char odd[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(wave_out_write(w, odd, 6, NULL), -1);  // not whole stereo samples
    EXPECT_EQ(wave_out_write(w, pcm.data(), 3842, NULL), -1);  // above the frame
    EXPECT_EQ(wave_out_write(w, pcm.data(), 0, NULL), -1);
    int full_seen = 0;
    uint32_t dry = 0;
    DWORD start = GetTickCount();
    for (uint32_t k = 0; k < frames;) {
        uint32_t native = 0;
        int r = wave_out_write(w, pcm.data() + k * 3840, 3840, &native);
        if (r == 1) {
            uint32_t queued = 0;
            ASSERT_EQ(wave_out_poll(w, &queued, NULL), 0);
            if (queued == 4) ++full_seen;
            Sleep(2);
        } else {
            ASSERT_EQ(r, 0) << "frame " << k << " native " << native;
            ++k;
            if (k == frames) {
                ASSERT_EQ(wave_out_dry_count(w, &dry), 0);
            }
        }
        ASSERT_LT(GetTickCount() - start, 60000u) << "playback stalled";
    }
    EXPECT_GT(full_seen, 0) << "a full queue of four never answered 1";
    for (;;) {
        uint32_t queued = 9;
        ASSERT_EQ(wave_out_poll(w, &queued, NULL), 0);
        if (queued == 0) break;
        ASSERT_LT(GetTickCount() - start, 60000u) << "playback never drained";
        Sleep(5);
    }
    uint32_t dry_total = 0;
    ASSERT_EQ(wave_out_dry_count(w, &dry_total), 0);
    // the last frame came back with nothing behind it
    EXPECT_GT(dry_total, dry);
    printf("wave ramp: %u dry moments before the last frame was queued, %u in all\n", dry, dry_total);
    FILE *out = fopen(dry_path, "w");
    ASSERT_NE(out, nullptr) << dry_path;
    fprintf(out, "%u\n", dry);
    EXPECT_EQ(fclose(out), 0);
    EXPECT_EQ(wave_out_destroy(&w, NULL), 0);
}

// Reads what ALSA's null capture device gives (silence): whole frames in order, positions that
// count samples, and a too-small buffer answered with -8 and the same frame on the next read.
TEST_F(WaveCaptureTest, FramesFromTheDeviceInOrder)
{
    if (getenv("QV_WAVE_RAMP_FRAMES") == NULL) GTEST_SKIP() << "QV_WAVE_RAMP_FRAMES not set";
    WaveCapture *&w = capture;
    ASSERT_EQ(wave_in_create(&w), 0);
    WaveCaptureParams p = capture_params();
    ASSERT_EQ(wave_in_open(w, &p, NULL), 0);
    std::vector<unsigned char> frame(3840, 0x5A);
    WaveReadInfo info;
    int got = 0, small_checked = 0;
    uint64_t expected_position = 0;
    DWORD start = GetTickCount();
    while (got < 20) {
        uint32_t native = 0;
        int r = wave_in_read(w, frame.data(), small_checked ? 3840 : 100, &info, &native);
        if (r == 1) {
            Sleep(2);
            ASSERT_LT(GetTickCount() - start, 20000u) << "no capture within 20 s";
            continue;
        }
        if (r == -8) {
            EXPECT_EQ(info.byte_count, 0u);
            small_checked = 1;
            continue;
        }
        ASSERT_EQ(r, 0) << "native " << native;
        ASSERT_TRUE(small_checked);
        EXPECT_EQ(info.capture_kind, 2u);
        EXPECT_EQ(info.sample_rate, 48000u);
        EXPECT_EQ(info.channels, 2);
        EXPECT_EQ(info.frame_ms, 20);
        EXPECT_EQ(info.sample_position, expected_position);
        ASSERT_GT(info.byte_count, 0u);
        ASSERT_LE(info.byte_count, 3840u);
        ASSERT_EQ(info.byte_count % 4, 0u);
        for (uint32_t i = 0; i < info.byte_count; ++i) ASSERT_EQ(frame[i], 0) << "the null device gives silence";
        expected_position += info.byte_count / 4;
        memset(frame.data(), 0x5A, frame.size());
        ++got;
    }
    EXPECT_EQ(wave_in_destroy(&w, NULL), 0);
}

}  // namespace

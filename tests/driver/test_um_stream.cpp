// Wave streams: formats, one stream per direction, states, the clock, the DMA channel, the
// loopback through CopyTo and CopyFrom, the notification timer and the stream's destruction.
#include "driver_world.h"
#include "msvc_call.h"

namespace {

const ULONGLONG kMs = 10000;  // interrupt-time ticks per millisecond

// The three references that one NewStream call hands out. Since release() sets the pointers to
// null, a test can release a stream early and TearDown can call it again without a second Release.
// The stream and its DMA channel are two interfaces of one object with one count, so the object
// goes only when both are released.
struct Stream {
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;

    BridgeWaveStream *object() const { return static_cast<BridgeWaveStream *>(stream); }
    void release()
    {
        // The port lets go of what NewStream gave it.
        if (group) group->Release();
        if (dma) dma->Release();
        if (stream) stream->Release();
        group = nullptr;
        dma = nullptr;
        stream = nullptr;
    }
};

// Starts the device before each test and holds one stream per direction. The streams are released
// before the base TearDown, so the world below is taken down with none of them open.
class StreamWorld : public DriverWorld {
protected:
    void SetUp() override
    {
        DriverWorld::SetUp();
        ASSERT_EQ(load_and_start(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        render.release();
        capture.release();
        DriverWorld::TearDown();
    }

    // The format is a copy that lives only for this call. The status goes back to the caller
    // unchecked, because many tests expect a refusal.
    NTSTATUS open(bool is_capture, TestFormat format, Stream *out, POOL_TYPE pool = NonPagedPool)
    {
        return wave()->NewStream(&out->stream, nullptr, pool,
                                 is_capture ? DRV_WAVE_PIN_CAPTURE : DRV_WAVE_PIN_RENDER,
                                 is_capture, format.format(), &out->dma, &out->group);
    }
    // An ASSERT in a helper returns from the helper only, not from the test. The interval of 10 ms
    // set here is the one the timer tests count with, and it is set before a stream runs because
    // the timer is started with it.
    void open_both()
    {
        ASSERT_EQ(open(false, TestFormat::pcm(), &render), STATUS_SUCCESS);
        ASSERT_EQ(open(true, TestFormat::pcm(), &capture), STATUS_SUCCESS);
        ULONG framing = 0;
        render.stream->SetNotificationFreq(10, &framing);
        capture.stream->SetNotificationFreq(10, &framing);
    }
    void run(Stream &s) { ASSERT_EQ(s.stream->SetState(KSSTATE_RUN), STATUS_SUCCESS); }

    Stream render, capture;
};

// The values wrap at 256, so seed 7 gives 7, 8 and so on up to 255, then 0 at index 249. Patterns
// from seeds 7 and 99 differ at every index.
std::vector<uint8_t> bytes_of(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed + i);
    return v;
}

}  // namespace

// Each refused row departs from the accepted format in one respect. Where a change would upset a
// dependent field, that field is adjusted too: 44.1 kHz comes with 44100 x 4 = 176400 bytes per
// second, so the rate is what gets it refused and not a mismatch.
TEST_F(StreamWorld, OnlyTheOneFormatIsAccepted)
{
    struct Case {
        const char *name;
        void (*change)(TestFormat &);
        NTSTATUS status;
    } cases[] = {
        {"pcm 48 kHz 16-bit stereo", [](TestFormat &) {}, STATUS_SUCCESS},
        {"the same behind the DirectSound specifier", [](TestFormat &f) { f = TestFormat::pcm(true); },
         STATUS_SUCCESS},
        {"44.1 kHz", [](TestFormat &f) { f.wave()->nSamplesPerSec = 44100; f.wave()->nAvgBytesPerSec = 176400; },
         STATUS_INVALID_PARAMETER},
        {"one channel", [](TestFormat &f) { f.wave()->nChannels = 1; }, STATUS_INVALID_PARAMETER},
        {"24 bits", [](TestFormat &f) { f.wave()->wBitsPerSample = 24; }, STATUS_INVALID_PARAMETER},
        {"block align 8", [](TestFormat &f) { f.wave()->nBlockAlign = 8; }, STATUS_INVALID_PARAMETER},
        {"byte rate", [](TestFormat &f) { f.wave()->nAvgBytesPerSec = 192004; }, STATUS_INVALID_PARAMETER},
        {"extensible, cbSize 22",
         [](TestFormat &f) {
             f.wave()->wFormatTag = WAVE_FORMAT_EXTENSIBLE;
             f.wave()->cbSize = 22;
             // The format header is 64 bytes, the wave format 18 and its extension 22, so the
             // sizes agree and the tag is what is refused. By the same sums, size 81 is one byte
             // short of 64 + 18, and 63 is one short of the header alone.
             f.format()->FormatSize = 64 + 18 + 22;
         },
         STATUS_INVALID_PARAMETER},
        {"cbSize 22 on a PCM tag",
         [](TestFormat &f) { f.wave()->cbSize = 22; f.format()->FormatSize = 64 + 18 + 22; },
         STATUS_INVALID_PARAMETER},
        {"cbSize beyond the format size", [](TestFormat &f) { f.wave()->cbSize = 2; }, STATUS_INVALID_PARAMETER},
        {"another sub-format", [](TestFormat &f) { f.format()->SubFormat = KSDATAFORMAT_SUBTYPE_ANALOG; },
         STATUS_INVALID_PARAMETER},
        {"another major format", [](TestFormat &f) { f.format()->MajorFormat = KSDATAFORMAT_SUBTYPE_PCM; },
         STATUS_INVALID_PARAMETER},
        {"another specifier", [](TestFormat &f) { f.format()->Specifier = KSDATAFORMAT_SPECIFIER_NONE; },
         STATUS_INVALID_PARAMETER},
        {"format size 81", [](TestFormat &f) { f.format()->FormatSize = 81; }, STATUS_INVALID_PARAMETER},
        {"format size 63", [](TestFormat &f) { f.format()->FormatSize = 63; }, STATUS_INVALID_PARAMETER},
        {"format tag 3", [](TestFormat &f) { f.wave()->wFormatTag = 3; }, STATUS_INVALID_PARAMETER},
    };
    // The started device already owns pool blocks, so leaks show as a difference from this count
    // and not from zero.
    size_t baseline = um_pool_live_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TestFormat f = TestFormat::pcm();
        c.change(f);
        Stream s;
        EXPECT_EQ(open(false, f, &s), c.status);
        if (c.status == STATUS_SUCCESS) {
            // 48000 frames of 2 channels with 2 bytes each make 192000.
            EXPECT_EQ(s.object()->bytes_per_second_, 192000u);
            s.release();
        } else {
            EXPECT_EQ(s.stream, nullptr);
        }
        EXPECT_EQ(um_pool_live_count(), baseline);
        // The direction must be free again after each row, accepted or refused, or the next row
        // would be turned away for the open stream and not for its format.
        EXPECT_EQ(wave()->render_open, 0u);
    }
}

TEST_F(StreamWorld, OneStreamPerDirection)
{
    ASSERT_EQ(open(false, TestFormat::pcm(), &render), STATUS_SUCCESS);
    Stream second;
    EXPECT_EQ(open(false, TestFormat::pcm(), &second), STATUS_INSUFFICIENT_RESOURCES);
    ASSERT_EQ(open(true, TestFormat::pcm(), &capture), STATUS_SUCCESS);
    EXPECT_EQ(open(true, TestFormat::pcm(), &second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(render.group, wave()->filter.service_group);
    // Releasing the render stream clears the render mark alone; the capture stream stays open, and
    // the render pin can be opened again at once.
    render.release();
    EXPECT_EQ(wave()->render_open, 0u);
    EXPECT_EQ(wave()->capture_open, 1u);
    ASSERT_EQ(open(false, TestFormat::pcm(), &render), STATUS_SUCCESS);
}

TEST_F(StreamWorld, PoolExhaustedAtEachAllocationOfNewStream)
{
    size_t baseline = um_pool_live_count();
    size_t before = um_pool_allocation_count();
    ASSERT_EQ(open(true, TestFormat::pcm(), &capture), STATUS_SUCCESS);
    size_t allocations = um_pool_allocation_count() - before;
    ASSERT_EQ(allocations, 4u);  // stream, DMA buffer, DPC, timer
    // The capture direction has to be free before the loop, or each attempt would be refused
    // before it allocates anything. The status would be the same, so the test would prove nothing.
    capture.release();
    for (size_t k = 0; k < allocations; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        // The index counts from the last kernel reset, and this test makes none, so the
        // allocations made so far are added. With 20 already made, k = 2 would fail number 22, the
        // DPC.
        um_pool_fail_at((long)(um_pool_allocation_count() + k));
        Stream s;
        EXPECT_EQ(open(true, TestFormat::pcm(), &s), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(wave()->capture_open, 0u);
        EXPECT_EQ(um_pool_live_count(), baseline);
        // Disarms the failure before the next round and before the final open.
        um_pool_fail_at(-1);
    }
    // The direction is free again after each failure.
    ASSERT_EQ(open(true, TestFormat::pcm(), &capture), STATUS_SUCCESS);
}

// The timer's DPC runs at DISPATCH_LEVEL, where paged memory must not be touched. The stream, its
// buffer, the DPC and the timer are therefore non-paged even though PagedPool is asked for here.
TEST_F(StreamWorld, StreamLivesInNonPagedPoolWhateverWasAsked)
{
    ASSERT_EQ(open(false, TestFormat::pcm(), &render, PagedPool), STATUS_SUCCESS);
    BridgeWaveStream *s = render.object();
    struct Item {
        const void *p;
    } items[] = {{s}, {s->dma_buffer_}, {s->dpc_}, {s->timer_}};
    for (const Item &i : items) {
        POOL_TYPE pool;
        ULONG tag;
        ASSERT_TRUE(um_pool_contains(i.p, &pool, &tag));
        EXPECT_EQ(pool, NonPagedPool);
        EXPECT_EQ(tag, DRV_TAG_STREAM);
    }
    const uint8_t *buffer = static_cast<const uint8_t *>(render.dma->SystemAddress());
    for (ULONG i = 0; i < render.dma->AllocatedBufferSize(); ++i) ASSERT_EQ(buffer[i], 0);
    EXPECT_EQ(s->pin_, (ULONG)DRV_WAVE_PIN_RENDER);
    // The DPC is bound to processor 0, and the stream's destruction relies on that when it moves
    // there to cancel the timer.
    EXPECT_EQ(s->dpc_->processor, 0);
}

// Calls methods by their slot in the table, with the arguments laid out by hand, so a wrong slot
// order or calling convention shows up. Slots 0 to 2 belong to IUnknown, which makes 3 the first
// slot of GetDescription's interface. The stream and the DMA channel each bring their own table.
TEST_F(StreamWorld, SlotsAnswerCallsMadeTheMicrosoftWay)
{
    ASSERT_EQ(open(false, TestFormat::pcm(), &render), STATUS_SUCCESS);
    LARGE_INTEGER physical;
    physical.QuadPart = -1;
    ULONG framing = 0;
    // One second of sound at 192000 bytes per second, so it must come back as 10,000,000 units of
    // 100 ns.
    LONGLONG position = 192000;
    uintptr_t buffer = (uintptr_t)render.dma->SystemAddress();
    struct Case {
        void *iface;
        unsigned slot;
        std::vector<uintptr_t> args;
        uintptr_t result;
    } cases[] = {
        {render.dma, 5, {}, DRV_WAVE_DMA_BUFFER_SIZE},   // TransferCount
        {render.dma, 6, {}, DRV_WAVE_DMA_BUFFER_SIZE},   // MaximumBufferSize
        {render.dma, 7, {}, DRV_WAVE_DMA_BUFFER_SIZE},   // AllocatedBufferSize
        {render.dma, 8, {}, DRV_WAVE_DMA_BUFFER_SIZE},   // BufferSize
        {render.dma, 10, {}, buffer},                    // SystemAddress
        // PhysicalAddress: the hidden result pointer follows `this` and comes back in EAX.
        {render.dma, 11, {(uintptr_t)&physical}, (uintptr_t)&physical},
        {render.dma, 12, {}, 0},                         // GetAdapterObject
        {render.stream, 4, {10, (uintptr_t)&framing}, 10},  // SetNotificationFreq
        {render.stream, 7, {(uintptr_t)&position}, STATUS_SUCCESS},  // NormalizePhysicalPosition
        {render.stream, 6, {(uintptr_t)&framing}, STATUS_SUCCESS},   // GetPosition
    };
    // The order of the rows matters for framing: SetNotificationFreq writes to it first, and
    // GetPosition, the last row, overwrites it with 0.
    for (const Case &c : cases) {
        SCOPED_TRACE("slot " + std::to_string(c.slot));
        int left = -1;
        EXPECT_EQ(qv_msvc_call(c.iface, c.slot, (unsigned)c.args.size(), c.args.data(), &left), c.result);
        EXPECT_EQ(left, 0) << "the callee did not pop what the caller pushed";
    }
    // The channel reports the buffer's own address as the physical one. The -1 set at the top
    // shows that the value was really written.
    EXPECT_EQ(physical.QuadPart, (LONGLONG)buffer);
    EXPECT_EQ(framing, 0u);  // the last call (GetPosition) wrote the stopped position
    EXPECT_EQ(position, 10000000);
    PPCFILTER_DESCRIPTOR description = nullptr;
    int left = -1;
    uintptr_t arg = (uintptr_t)&description;
    EXPECT_EQ(qv_msvc_call(static_cast<IMiniportWaveCyclic *>(wave()), 3, 1, &arg, &left),
              (uintptr_t)STATUS_SUCCESS);  // GetDescription
    EXPECT_EQ(left, 0);
    EXPECT_EQ(description, &drv_wave_filter_descriptor);
}

TEST_F(StreamWorld, StatesDriveTheRingTheClockAndTheTimer)
{
    open_both();
    BridgeWaveStream *r = render.object();
    BridgeRing &ring = wave()->filter.ring.ring;
    // A clock that does not start at zero shows that the due time is absolute: 1000 ms + 10 ms =
    // 1010 ms.
    um_set_time(1000 * kMs);

    EXPECT_EQ(render.stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);  // same as STOP: nothing
    EXPECT_EQ(r->state_, KSSTATE_STOP);
    EXPECT_EQ(render.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(ring.render_running, 0u);
    // Pausing a stream that was stopped does not start the timer; only running does. Once started,
    // it keeps going through later pauses until the stop.
    EXPECT_FALSE(um_timer_is_set(r->timer_));

    run(render);
    EXPECT_EQ(ring.render_running, 1u);
    EXPECT_TRUE(r->dma_active_);
    EXPECT_TRUE(um_timer_is_set(r->timer_));
    EXPECT_EQ(r->timer_->due, 1010 * kMs);  // one interval from now
    EXPECT_EQ(r->timer_->period_ms, 10);
    EXPECT_EQ(r->timer_->dpc, r->dpc_);

    ULONG position = 0;
    um_advance_time(15000);  // 1.5 ms
    render.stream->GetPosition(&position);
    // Only whole milliseconds count: 1.5 ms gives 1 x 192 bytes, and the half is kept as a
    // remainder. The next 1.5 ms completes it, so the position is 3 x 192 = 576 and nothing is
    // lost by asking often.
    EXPECT_EQ(position, 192u);
    um_advance_time(15000);
    render.stream->GetPosition(&position);
    EXPECT_EQ(position, 576u);

    EXPECT_EQ(render.stream->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    EXPECT_EQ(ring.render_running, 0u);
    EXPECT_TRUE(um_timer_is_set(r->timer_));  // the port is still notified
    // These 50 ms pass while paused and must not appear in the position, now or after the stream
    // runs again.
    um_advance_time(50 * kMs);
    render.stream->GetPosition(&position);
    EXPECT_EQ(position, 576u);
    render.stream->GetPosition(&position);
    EXPECT_EQ(position, 576u);

    run(render);  // the clock restarts from now, the position stays
    um_advance_time(10 * kMs);
    render.stream->GetPosition(&position);
    EXPECT_EQ(position, 576u + 1920u);

    EXPECT_EQ(render.stream->SetState(KSSTATE_ACQUIRE), STATUS_SUCCESS);  // as STOP
    EXPECT_EQ(r->state_, KSSTATE_STOP);
    EXPECT_FALSE(um_timer_is_set(r->timer_));
    EXPECT_EQ(ring.render_running, 0u);
    render.stream->GetPosition(&position);
    EXPECT_EQ(position, 0u);
    // A stop clears the remainders with the position. A leftover part of a millisecond would
    // otherwise put the next run ahead.
    EXPECT_EQ(r->time_remainder_, 0u);
    EXPECT_EQ(r->byte_remainder_, 0u);
}

TEST_F(StreamWorld, PositionSurvivesLongGapsBetweenCalls)
{
    open_both();
    run(render);
    ULONG position = 0;
    um_advance_time(30ull * 1000 * kMs);  // 30 s: 192,000 x 30,000 does not fit 32 bits
    render.stream->GetPosition(&position);
    // 30,000 ms x 192 bytes = 5,760,000, reduced to a place in the buffer. The product before the
    // division is 5.76 billion, above the 4.29 billion that 32 bits hold.
    EXPECT_EQ(position, (ULONG)(5760000ull % DRV_WAVE_DMA_BUFFER_SIZE));
    um_set_irql(DISPATCH_LEVEL);  // the port asks from its DPC
    um_advance_time(3600ull * 1000 * kMs);
    render.stream->GetPosition(&position);
    um_set_irql(PASSIVE_LEVEL);
    // The hour adds 3,600,000 x 192 = 691,200,000 bytes. Wrapping the sum gives the same place as
    // wrapping after each call.
    EXPECT_EQ(position, (ULONG)((5760000ull + 691200000ull) % DRV_WAVE_DMA_BUFFER_SIZE));
}

TEST_F(StreamWorld, BufferSizeOnlyShrinksToWholeFrames)
{
    open_both();
    struct Case {
        ULONG requested;
        ULONG after;
    } cases[] = {
        {DRV_WAVE_DMA_BUFFER_SIZE + 4, DRV_WAVE_DMA_BUFFER_SIZE},  // larger: ignored
        {0, DRV_WAVE_DMA_BUFFER_SIZE},                             // 0: refused
        {4098, DRV_WAVE_DMA_BUFFER_SIZE},                          // half a frame: refused
        {4096, 4096},
        {8192, 4096},
        {0, 4096},
    };
    // The rows act on one channel in turn. Once 4096 is accepted, 8192 is ignored although the
    // buffer was larger before, so the size can go down but not up again. AllocatedBufferSize
    // follows the shrunk size, while MaximumBufferSize keeps the full one.
    for (const Case &c : cases) {
        render.dma->SetBufferSize(c.requested);
        EXPECT_EQ(render.dma->BufferSize(), c.after) << c.requested;
        EXPECT_EQ(render.dma->AllocatedBufferSize(), c.after);
        EXPECT_EQ(render.dma->TransferCount(), c.after);
    }
    EXPECT_EQ(render.dma->MaximumBufferSize(), DRV_WAVE_DMA_BUFFER_SIZE);
    // The position wraps at the shrunk size, asked at DISPATCH_LEVEL as the port does.
    run(render);
    um_advance_time(30 * kMs);
    ULONG position = 0;
    um_set_irql(DISPATCH_LEVEL);
    render.stream->GetPosition(&position);
    um_set_irql(PASSIVE_LEVEL);
    // 30 ms x 192 = 5760 bytes, which wraps once at 4096 and leaves 1664.
    EXPECT_EQ(position, 5760u % 4096u);
}

TEST_F(StreamWorld, FormatChangesOnlyWhileNotRunning)
{
    open_both();
    EXPECT_EQ(render.stream->SetFormat(TestFormat::pcm().format()), STATUS_SUCCESS);
    TestFormat bad = TestFormat::pcm();
    bad.wave()->nSamplesPerSec = 44100;
    // SetFormat answers a bad format with another status than NewStream, which returns
    // STATUS_INVALID_PARAMETER for the same 44.1 kHz.
    EXPECT_EQ(render.stream->SetFormat(bad.format()), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(render.stream->SetFormat(nullptr), STATUS_INVALID_DEVICE_REQUEST);
    run(render);
    // This format was accepted a moment ago, so the running state alone is the reason for the
    // refusal.
    EXPECT_EQ(render.stream->SetFormat(TestFormat::pcm().format()), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(wave()->filter.sample_rate, 48000u);
    // The format mutex must be free after each way out, refusals included, or the next caller
    // would wait on it.
    EXPECT_EQ(wave()->filter.format_mutex.held, 0);
}

TEST_F(StreamWorld, NotificationSilenceAndNormalisation)
{
    open_both();
    ULONG framing = 0;
    EXPECT_EQ(render.stream->SetNotificationFreq(10, &framing), 10u);
    // 10 ms x 192 bytes per millisecond.
    EXPECT_EQ(framing, 1920u);
    EXPECT_EQ(wave()->filter.notification_interval, 10u);
    uint8_t buffer[64];
    memset(buffer, 0x5A, sizeof buffer);
    render.stream->Silence(buffer, 60);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(buffer[i], 0);
    // The first byte past the requested 60 keeps its filling, so Silence stays within its length.
    EXPECT_EQ(buffer[60], 0x5A);
    LONGLONG position = 4;
    EXPECT_EQ(render.stream->NormalizePhysicalPosition(&position), STATUS_SUCCESS);
    // 4 bytes x 10,000,000 / 192000 = 208.3, cut to whole units of 100 ns.
    EXPECT_EQ(position, 208);
}

TEST_F(StreamWorld, RenderedBytesAreCapturedThroughTheRing)
{
    open_both();
    // heard starts out as 0xEE, so zeros found later were written by CopyFrom and not just left
    // there.
    std::vector<uint8_t> played = bytes_of(1920, 7), heard(1920, 0xEE);
    render.dma->CopyTo(render.dma->SystemAddress(), played.data(), 1920);  // render only running: none
    run(render);
    render.dma->CopyTo(render.dma->SystemAddress(), played.data(), 1920);
    capture.dma->CopyFrom(heard.data(), capture.dma->SystemAddress(), 1920);
    EXPECT_EQ(heard, std::vector<uint8_t>(1920, 0));  // capture not running: silence
    run(capture);
    um_set_irql(DISPATCH_LEVEL);
    render.dma->CopyTo(render.dma->SystemAddress(), played.data(), 1920);
    capture.dma->CopyFrom(heard.data(), capture.dma->SystemAddress(), 1920);
    um_set_irql(PASSIVE_LEVEL);
    EXPECT_EQ(heard, played);
    // The DMA buffers themselves are never written.
    const uint8_t *buffer = static_cast<const uint8_t *>(render.dma->SystemAddress());
    // CopyTo is given an address in the DMA buffer but puts the bytes in the ring, and CopyFrom
    // reads them from there.
    for (ULONG i = 0; i < 1920; ++i) ASSERT_EQ(buffer[i], 0);

    // Above DISPATCH_LEVEL no lock can be taken: writes are lost, reads are silent and the
    // held bytes wait for the next read.
    render.dma->CopyTo(render.dma->SystemAddress(), played.data(), 1920);
    um_set_irql(HIGH_LEVEL);
    std::vector<uint8_t> other = bytes_of(1920, 99);
    render.dma->CopyTo(render.dma->SystemAddress(), other.data(), 1920);
    std::fill(heard.begin(), heard.end(), 0xEE);
    capture.dma->CopyFrom(heard.data(), capture.dma->SystemAddress(), 1920);
    um_set_irql(PASSIVE_LEVEL);
    EXPECT_EQ(heard, std::vector<uint8_t>(1920, 0));
    capture.dma->CopyFrom(heard.data(), capture.dma->SystemAddress(), 1920);
    EXPECT_EQ(heard, played);

    // Pausing either side empties the ring.
    render.dma->CopyTo(render.dma->SystemAddress(), played.data(), 1920);
    // The bytes written just before are dropped by this pause, so the read after the restart finds
    // nothing and returns silence.
    capture.stream->SetState(KSSTATE_PAUSE);
    run(capture);
    capture.dma->CopyFrom(heard.data(), capture.dma->SystemAddress(), 1920);
    EXPECT_EQ(heard, std::vector<uint8_t>(1920, 0));
}

TEST_F(StreamWorld, EachTimerTickMakesThePortServiceTheFilter)
{
    open_both();
    UmPort *port = um_portcls_port(L"Wave");
    run(render);
    // Advancing the time only queues the DPCs of timers that fall due; um_run_dpcs runs them and
    // returns how many there were. After 9 ms none is due, and the tenth millisecond brings the
    // first.
    um_advance_time(9 * kMs);
    EXPECT_EQ(um_run_dpcs(), 0);
    um_advance_time(1 * kMs);
    EXPECT_EQ(um_run_dpcs(), 1);
    EXPECT_EQ(port->notify_count(), 1u);
    EXPECT_EQ(port->last_notified_group(), wave()->filter.service_group);
    run(capture);
    // Render falls due for the second time and capture for the first, both at 20 ms. Two DPCs run,
    // and the count goes from 1 to 3.
    um_advance_time(10 * kMs);
    EXPECT_EQ(um_run_dpcs(), 2);  // both timers, one service group
    EXPECT_EQ(port->notify_count(), 3u);
    capture.stream->SetState(KSSTATE_PAUSE);  // a paused stream's timer keeps firing
    um_advance_time(10 * kMs);
    EXPECT_EQ(um_run_dpcs(), 2);
    capture.stream->SetState(KSSTATE_STOP);
    render.stream->SetState(KSSTATE_STOP);
    um_advance_time(100 * kMs);
    // Stopping cancels both timers, so even 100 ms bring no further DPC.
    EXPECT_EQ(um_run_dpcs(), 0);
}

TEST_F(StreamWorld, DestroyingARunningStreamCancelsItsTimerOnProcessorZero)
{
    open_both();
    run(render);
    run(capture);
    BridgeWaveStream *r = render.object();
    PKDPC dpc = r->dpc_;
    um_advance_time(10 * kMs);  // both DPCs queued, none run yet
    ASSERT_TRUE(um_dpc_is_queued(dpc));
    // Clears what opening and running logged, so that only the calls made by the release are
    // compared.
    um_call_log_clear();
    render.release();
    std::vector<std::string> calls;
    for (size_t i = 0; i < um_call_log_size(); ++i) calls.push_back(um_call_log(i));
    // The order matters. The thread moves to processor 0, where the DPC is bound, and raises to
    // DISPATCH_LEVEL so that the DPC cannot run there meanwhile. The timer is cancelled before the
    // DPC is taken off the queue, or it could queue the DPC again. The level is lowered before the
    // thread gives up the processor, and all of this comes before the memory goes.
    std::vector<std::string> expected = {
        "KeSetSystemAffinityThread irql=0 affinity=1", "KeRaiseIrql irql=2 affinity=1",
        "KeCancelTimer irql=2 affinity=1", "KeRemoveQueueDpc irql=2 affinity=1",
        "KeLowerIrql irql=0 affinity=1", "KeRevertToUserAffinityThread irql=0 affinity=4294967295"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(wave()->render_open, 0u);
    EXPECT_EQ(wave()->filter.ring.ring.render_running, 0u);
    EXPECT_EQ(um_run_dpcs(), 1);  // only the capture stream's DPC is left
}

TEST_F(StreamWorld, QueriesOfTheStreamAndTheMiniport)
{
    ASSERT_EQ(open(false, TestFormat::pcm(), &render), STATUS_SUCCESS);
    struct Case {
        PUNKNOWN object;
        const GUID *iid;
        // The exact address expected, because each interface of an object has its own. Null marks
        // an interface that must be refused.
        void *answer;
    } cases[] = {
        {render.stream, &IID_IUnknown, render.stream},
        {render.stream, &IID_IMiniportWaveCyclicStream, render.stream},
        {render.stream, &IID_IDmaChannel, render.dma},
        {render.dma, &IID_IMiniportWaveCyclicStream, render.stream},
        {render.stream, &IID_IMiniportWaveCyclic, nullptr},
        {static_cast<IMiniportWaveCyclic *>(wave()), &IID_IUnknown, static_cast<IMiniportWaveCyclic *>(wave())},
        {static_cast<IMiniportWaveCyclic *>(wave()), &IID_IMiniport, static_cast<IMiniportWaveCyclic *>(wave())},
        {static_cast<IMiniportWaveCyclic *>(wave()), &IID_IMiniportWaveCyclic,
         static_cast<IMiniportWaveCyclic *>(wave())},
        {static_cast<IMiniportWaveCyclic *>(wave()), &IID_IMiniportTopology, nullptr},
        {static_cast<IMiniportTopology *>(topology()), &IID_IMiniportTopology,
         static_cast<IMiniportTopology *>(topology())},
        {static_cast<IMiniportTopology *>(topology()), &IID_IMiniportWaveCyclic, nullptr},
    };
    for (const Case &c : cases) {
        PVOID got = reinterpret_cast<PVOID>(1);
        NTSTATUS status = c.object->QueryInterface(*c.iid, &got);
        EXPECT_EQ(got, c.answer);
        if (c.answer) {
            EXPECT_EQ(status, STATUS_SUCCESS);
            // Each answered query added a reference. Giving it back keeps the counts below at
            // their starting point.
            static_cast<PUNKNOWN>(got)->Release();
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        }
    }
    // The stream's two interfaces share one count: three references, one each released.
    EXPECT_EQ(render.stream->AddRef(), 3u);
    // NewStream left two references, one for the stream and one for the channel, and AddRef made
    // three. This release brings back two, which TearDown gives up through render.
    EXPECT_EQ(render.dma->Release(), 2u);
}

/*
 * Runs a stream without hardware: the DMA position is computed from elapsed time, and audio moves
 * through the filter's ring. Init allocates the buffer, the DPC and the timer; SetState starts and
 * stops the clock; a timer expiry queues the DPC, which notifies the port. GetPosition brings the
 * position up to date when asked. Copies bypass the DMA buffer: CopyTo writes into the same ring
 * that CopyFrom reads. The notification interval and the sample rate live in the filter, so both
 * streams share them.
 */
#include "drv_wave.h"
#include "drv_clock.h"
#include "drv_guids.h"

BridgeWaveStream::BridgeWaveStream(PUNKNOWN outer) : BridgeUnknownBase(outer) {}

BridgeWaveStream::~BridgeWaveStream()
{
    if (owner_) {
        if (capture_)
            owner_->capture_open = 0;
        else
            owner_->render_open = 0;
    }
    if (filter_) drv_ring_holder_set_running(&filter_->ring, capture_, false);
    // Until the timer is cancelled it could queue the DPC, so neither may be freed before
    // drv_stream_cancel_timer returns. Init creates the timer last, so where there is no timer the
    // DPC was never queued.
    if (timer_) {
        drv_stream_cancel_timer(timer_, dpc_);
        drv_pool_free(timer_);
        timer_ = nullptr;
    }
    drv_pool_free(dpc_);
    dpc_ = nullptr;
    FreeBuffer();
}

NTSTATUS DRV_CALL BridgeWaveStream::NonDelegatingQueryInterface(REFIID iid, PVOID *object)
{
    if (drv_guid_equal(iid, IID_IUnknown) || drv_guid_equal(iid, IID_IMiniportWaveCyclicStream))
        return drv_answer_query(object, static_cast<IMiniportWaveCyclicStream *>(this));
    if (drv_guid_equal(iid, IID_IDmaChannel))
        return drv_answer_query(object, static_cast<IDmaChannel *>(this));
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS BridgeWaveStream::Init(BridgeWaveFilterBase *filter, ULONG pin, bool capture,
                                PKSDATAFORMAT format)
{
    const WAVEFORMATEX *wave = drv_parse_wave_format(format);
    if (!wave) return STATUS_INVALID_PARAMETER;
    pin_ = pin;
    capture_ = capture;
    filter_ = filter;
    block_align_ = wave->nBlockAlign;
    is_16_bit_ = wave->wBitsPerSample == 16;
    state_ = KSSTATE_STOP;
    dma_position_ = 0;
    time_remainder_ = 0;
    byte_remainder_ = 0;
    dma_active_ = false;
    dpc_ = nullptr;
    timer_ = nullptr;
    dma_buffer_ = nullptr;

    // An early return from here on leaves its allocations in the members, for the destructor to
    // free. The 90,112 bytes hold 22,528 frames of 4 bytes, about 469 ms at 48,000 Hz.
    NTSTATUS status = AllocateBuffer(filter->max_dma_buffer_size, nullptr);
    if (!NT_SUCCESS(status)) return status;
    KeWaitForSingleObject(&filter->format_mutex, Executive, KernelMode, FALSE, nullptr);
    filter->sample_rate = wave->nSamplesPerSec;
    KeReleaseMutex(&filter->format_mutex, FALSE);
    // SetFormat reads filter_ and refuses a running stream, so filter_ and state_ have to be set
    // by now.
    status = SetFormat(format);
    if (!NT_SUCCESS(status)) return status;

    dpc_ = static_cast<PKDPC>(drv_pool_alloc_zeroed(sizeof(KDPC), NonPagedPool, DRV_TAG_STREAM));
    if (!dpc_) return STATUS_INSUFFICIENT_RESOURCES;
    // The context is the filter, not the stream, so the routine touches no stream memory. The
    // target processor set next has to stay 0, because drv_stream_cancel_timer moves there to shut
    // the DPC out.
    KeInitializeDpc(dpc_, drv_stream_timer_dpc, filter);
    KeSetTargetProcessorDpc(dpc_, 0);
    timer_ = static_cast<PKTIMER>(drv_pool_alloc_zeroed(sizeof(KTIMER), NonPagedPool, DRV_TAG_STREAM));
    if (!timer_) return STATUS_INSUFFICIENT_RESOURCES;
    KeInitializeTimerEx(timer_, NotificationTimer);
    return STATUS_SUCCESS;
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL BridgeWaveStream::SetFormat(PKSDATAFORMAT format)
{
    DRV_PAGED_CODE();
    if (state_ == KSSTATE_RUN) return STATUS_INVALID_DEVICE_REQUEST;
    const WAVEFORMATEX *wave = drv_parse_wave_format(format);
    if (!wave || !NT_SUCCESS(drv_wave_validate_format(filter_, format)))
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status =
        KeWaitForSingleObject(&filter_->format_mutex, Executive, KernelMode, FALSE, nullptr);
    if (!NT_SUCCESS(status)) return status;
    block_align_ = wave->nBlockAlign;
    is_16_bit_ = wave->wBitsPerSample == 16;
    filter_->sample_rate = wave->nSamplesPerSec;
    bytes_per_second_ = wave->nAvgBytesPerSec;
    KeReleaseMutex(&filter_->format_mutex, FALSE);
    return status;
}

DRV_PAGED_SECTION ULONG DRV_CALL BridgeWaveStream::SetNotificationFreq(ULONG interval,
                                                                       PULONG framing_size)
{
    DRV_PAGED_CODE();
    // The interval is stored for the whole filter, so the last call counts for both streams. A
    // timer that is already running keeps its period; SetState reads the new value at the next
    // RUN.
    filter_->notification_interval = interval;
    *framing_size = drv_clock_framing_size(block_align_, filter_->sample_rate, interval);
    return filter_->notification_interval;
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL BridgeWaveStream::SetState(KSSTATE state)
{
    DRV_PAGED_CODE();
    // ACQUIRE counts as STOP: going from STOP to ACQUIRE returns early and touches nothing, while
    // going from PAUSE to ACQUIRE does the full reset.
    if (state == KSSTATE_ACQUIRE) state = KSSTATE_STOP;
    if (state == state_) return STATUS_SUCCESS;
    drv_ring_holder_set_running(&filter_->ring, capture_, state == KSSTATE_RUN);
    switch (state) {
    case KSSTATE_STOP:
        dma_active_ = false;
        dma_position_ = 0;
        time_remainder_ = 0;
        byte_remainder_ = 0;
        // A DPC that is already queued can still run after this, which is why the destructor uses
        // drv_stream_cancel_timer instead.
        KeCancelTimer(timer_);
        break;
    case KSSTATE_PAUSE:
        // The timer keeps running, so the port is still notified.
        dma_active_ = false;
        break;
    case KSSTATE_RUN: {
        // Taking the time before dma_active_ is set keeps the time spent stopped or paused out of
        // the position.
        last_time_ = KeQueryInterruptTime();
        time_remainder_ = 0;
        dma_active_ = true;
        ULONG interval = filter_->notification_interval;
        LARGE_INTEGER due;
        due.QuadPart = -(LONGLONG)interval * DRV_TICKS_PER_MS;  // relative
        KeSetTimerEx(timer_, due, (LONG)interval, dpc_);
        break;
    }
    default:
        break;
    }
    state_ = state;
    return STATUS_SUCCESS;
}

NTSTATUS DRV_CALL BridgeWaveStream::GetPosition(PULONG position)
{
    if (dma_active_) {
        // The clock updates the stream's own fields through these pointers. 10 ms at 192,000 bytes
        // a second is 1,920 bytes, so position 89,600 in a 90,112-byte buffer wraps to 1,408.
        DrvClockFields clock = {&dma_position_, &last_time_, &time_remainder_, &byte_remainder_};
        drv_clock_advance(&clock, KeQueryInterruptTime(), bytes_per_second_, dma_buffer_size_);
    }
    *position = dma_position_;
    return STATUS_SUCCESS;
}

NTSTATUS DRV_CALL BridgeWaveStream::NormalizePhysicalPosition(PLONGLONG position)
{
    *position = drv_clock_normalize(*position, block_align_, filter_->sample_rate);
    return STATUS_SUCCESS;
}

void DRV_CALL BridgeWaveStream::Silence(PVOID buffer, ULONG count)
{
    // Signed 16-bit samples rest at 0, unsigned 8-bit samples at their midpoint, 0x80.
    RtlFillMemory(buffer, count, is_16_bit_ ? 0x00 : 0x80);
}

DRV_PAGED_SECTION NTSTATUS DRV_CALL BridgeWaveStream::AllocateBuffer(ULONG size, PPHYSICAL_ADDRESS)
{
    DRV_PAGED_CODE();
    dma_buffer_ = drv_pool_alloc_zeroed(size, NonPagedPool, DRV_TAG_STREAM);
    if (!dma_buffer_) return STATUS_INSUFFICIENT_RESOURCES;
    dma_buffer_size_ = size;
    return STATUS_SUCCESS;
}

DRV_PAGED_SECTION void DRV_CALL BridgeWaveStream::FreeBuffer()
{
    DRV_PAGED_CODE();
    drv_pool_free(dma_buffer_);
    dma_buffer_ = nullptr;
    dma_buffer_size_ = 0;
}

ULONG DRV_CALL BridgeWaveStream::TransferCount() { return dma_buffer_size_; }

ULONG DRV_CALL BridgeWaveStream::MaximumBufferSize() { return filter_->max_dma_buffer_size; }

ULONG DRV_CALL BridgeWaveStream::AllocatedBufferSize() { return dma_buffer_size_; }

ULONG DRV_CALL BridgeWaveStream::BufferSize() { return dma_buffer_size_; }

void DRV_CALL BridgeWaveStream::SetBufferSize(ULONG size)
{
    // The position is taken modulo this size at DISPATCH_LEVEL: 0 would divide by zero, and a
    // size that is not whole frames would split a frame at the wrap.
    if (size == 0 || size % block_align_ != 0) return;
    // The bound is the current size, so the buffer can only shrink until the next AllocateBuffer:
    // once 48,000 is set, a request for 64,000 is ignored.
    if (size <= dma_buffer_size_) dma_buffer_size_ = size;
}

PVOID DRV_CALL BridgeWaveStream::SystemAddress() { return dma_buffer_; }

PPHYSICAL_ADDRESS DRV_CALL BridgeWaveStream::PhysicalAddress(PPHYSICAL_ADDRESS result)
{
    // No physical memory is involved: the virtual address, widened.
    result->QuadPart = (LONGLONG)(ULONG_PTR)dma_buffer_;
    return result;
}

PADAPTER_OBJECT DRV_CALL BridgeWaveStream::GetAdapterObject() { return nullptr; }

void DRV_CALL BridgeWaveStream::CopyTo(PVOID, PVOID source, ULONG count)
{
    drv_ring_holder_write(&filter_->ring, source, count);
}

void DRV_CALL BridgeWaveStream::CopyFrom(PVOID destination, PVOID, ULONG count)
{
    drv_ring_holder_read(&filter_->ring, destination, count);
}

void DRV_CALL drv_stream_timer_dpc(PKDPC, PVOID context, PVOID, PVOID)
{
    BridgeWaveFilterBase *filter = static_cast<BridgeWaveFilterBase *>(context);
    // The port pointer is tested because drv_wave_miniport_release_port and the filter's teardown
    // clear it.
    if (filter && filter->port) filter->port->Notify(filter->service_group);
}

// On processor 0 at DISPATCH_LEVEL the stream's DPC, which only runs there, can be neither
// running nor left queued once this returns.
__attribute__((noinline)) void drv_stream_cancel_timer(PKTIMER timer, PKDPC dpc)
{
    // The affinity has to change before the IRQL is raised and revert after it is lowered, since
    // both affinity calls belong at APC_LEVEL or below.
    KeSetSystemAffinityThread((KAFFINITY)1);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // Cancel first, then remove: in the other order the timer could queue the DPC again in
    // between.
    KeCancelTimer(timer);
    if (dpc) KeRemoveQueueDpc(dpc);
    KeLowerIrql(old);
    KeRevertToUserAffinityThread();
}

/*
 * Serialises the two wave streams' use of one ring by holding a spin lock around each ring call
 * made after initialisation.
 */
#include "drv_ring_holder.h"

void drv_ring_holder_init(BridgeRingHolder *holder)
{
    KeInitializeSpinLock(&holder->lock);
    // Done without the lock, so no stream may use the holder before this returns.
    drv_ring_reset(&holder->ring);
}

void drv_ring_holder_set_running(BridgeRingHolder *holder, bool capture, bool running)
{
    KIRQL old;
    KeAcquireSpinLock(&holder->lock, &old);
    drv_ring_set_running(&holder->ring, capture, running);
    KeReleaseSpinLock(&holder->lock, old);
}

void drv_ring_holder_write(BridgeRingHolder *holder, const void *source, ULONG length)
{
    if (!source || KeGetCurrentIrql() > DISPATCH_LEVEL) return;
    KIRQL old;
    KeAcquireSpinLock(&holder->lock, &old);
    drv_ring_write(&holder->ring, source, length);
    KeReleaseSpinLock(&holder->lock, old);
}

void drv_ring_holder_read(BridgeRingHolder *holder, void *destination, ULONG length)
{
    if (!destination) return;
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        // Zeroing touches only the caller's buffer, so it needs no lock and the recorder gets no
        // stale bytes.
        RtlZeroMemory(destination, length);
        return;
    }
    KIRQL old;
    KeAcquireSpinLock(&holder->lock, &old);
    drv_ring_read(&holder->ring, destination, length);
    KeReleaseSpinLock(&holder->lock, old);
}

// The loopback ring behind its spin lock, as the two wave streams of one filter share it.
#pragma once
#include "drv_os.h"
#include "drv_ring.h"

struct BridgeRingHolder {
    KSPIN_LOCK lock;
    BridgeRing ring;
};

void drv_ring_holder_init(BridgeRingHolder *holder);
void drv_ring_holder_set_running(BridgeRingHolder *holder, bool capture, bool running);
// Above DISPATCH_LEVEL the lock cannot be taken: a write is dropped, a read gives silence.
void drv_ring_holder_write(BridgeRingHolder *holder, const void *source, ULONG length);
void drv_ring_holder_read(BridgeRingHolder *holder, void *destination, ULONG length);

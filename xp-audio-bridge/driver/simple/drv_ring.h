// Loopback ring: what the render stream plays is what the capture stream records.
// Plain integer code without kernel headers, so it also builds on the host for sanitizers.
#pragma once
#include <stdint.h>

#define DRV_RING_BYTES 19200u  // 100 ms of 48 kHz, 16-bit stereo
#define DRV_FRAME_BYTES 4u

struct BridgeRing {
    uint8_t buffer[DRV_RING_BYTES];
    uint32_t read_index;
    uint32_t byte_count;
    uint32_t render_running;
    uint32_t capture_running;
};

// The caller holds the ring's lock (except while the ring is being set up).
void drv_ring_reset(BridgeRing *ring);
void drv_ring_set_running(BridgeRing *ring, bool capture, bool running);
uint32_t drv_ring_write(BridgeRing *ring, const void *source, uint32_t length);
uint32_t drv_ring_read(BridgeRing *ring, void *destination, uint32_t length);

/*
 * Carries PCM bytes from the render stream to the capture stream through a fixed circular buffer.
 * read_index marks the oldest byte and byte_count tells how many follow, so the write position is
 * worked out from the two. Bytes move only while both running flags are set.
 */
#include "drv_ring.h"

static void ring_clear(BridgeRing *ring)
{
    for (uint32_t i = 0; i < DRV_RING_BYTES; ++i) ring->buffer[i] = 0;
    ring->read_index = 0;
    ring->byte_count = 0;
}

void drv_ring_reset(BridgeRing *ring)
{
    if (!ring) return;
    ring_clear(ring);
    ring->render_running = 0;
    ring->capture_running = 0;
}

void drv_ring_set_running(BridgeRing *ring, bool capture, bool running)
{
    if (!ring) return;
    uint32_t *flag = capture ? &ring->capture_running : &ring->render_running;
    uint32_t value = running ? 1u : 0u;
    // Repeating the current state must end here, or it would wipe audio already queued.
    if (*flag == value) return;
    *flag = value;
    // Either side starting or stopping discards what was buffered.
    ring_clear(ring);
}

uint32_t drv_ring_write(BridgeRing *ring, const void *source, uint32_t length)
{
    // Whole frames only: with 19200 a multiple of 4, dropping old bytes then never splits a
    // left/right pair.
    if (!ring || !source || length % DRV_FRAME_BYTES != 0) return 0;
    if (!ring->render_running || !ring->capture_running) return 0;
    const uint8_t *bytes = static_cast<const uint8_t *>(source);
    if (length > DRV_RING_BYTES) {
        bytes += length - DRV_RING_BYTES;
        length = DRV_RING_BYTES;
    }
    if (length > DRV_RING_BYTES - ring->byte_count) {
        // Keep the newest 100 ms: the oldest bytes make room.
        uint32_t overflow = ring->byte_count + length - DRV_RING_BYTES;
        // With 19000 bytes held and 400 arriving, overflow is 200: the reader skips 200, the count
        // falls to 18800, and the copy brings it to 19200.
        ring->read_index = (ring->read_index + overflow) % DRV_RING_BYTES;
        ring->byte_count -= overflow;
    }
    uint32_t at = (ring->read_index + ring->byte_count) % DRV_RING_BYTES;
    for (uint32_t i = 0; i < length; ++i) {
        ring->buffer[at] = bytes[i];
        at = (at + 1) % DRV_RING_BYTES;
    }
    ring->byte_count += length;
    return length;
}

uint32_t drv_ring_read(BridgeRing *ring, void *destination, uint32_t length)
{
    if (!destination) return 0;
    uint8_t *out = static_cast<uint8_t *>(destination);
    uint32_t n = 0;
    // Otherwise n stays 0 and the whole destination becomes silence.
    if (ring && length % DRV_FRAME_BYTES == 0 && ring->render_running && ring->capture_running)
        n = length < ring->byte_count ? length : ring->byte_count;
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = ring->buffer[ring->read_index];
        ring->buffer[ring->read_index] = 0;
        ring->read_index = (ring->read_index + 1) % DRV_RING_BYTES;
    }
    if (n) ring->byte_count -= n;
    // What the ring could not supply is silence for 16-bit PCM.
    for (uint32_t i = n; i < length; ++i) out[i] = 0;
    return n;
}

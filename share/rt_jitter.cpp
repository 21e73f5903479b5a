// The sound queue: four 20 ms frames at most, none older than the latency limit; the lock is
// only tried, so neither the producer nor the worker ever waits on the other.
#include "share/rt_frame.h"
#include "share/rt_memory.h"

#include <stdlib.h>
#include <string.h>

#include "share/rt_state.h"
#include "share/rt_trylock.h"

namespace {

// Keeps complete frames in a ring of equal-sized byte slots, where oldest marks the head and
// queued the fill; push copies a frame in at the tail and pull copies one out from the head. Both
// drop expired frames before they use the ring, and both move the shared last_time, so their
// callers must use one clock that does not run backwards. Kinds 1 and 2 get a single slot, so a
// newer frame replaces the one waiting; kinds 3 and 4 get RT_JITTER_SLOTS.
uint8_t *slot_bytes(RtJitter *j, uint32_t index) { return j->frames + (size_t)index * j->frame_limit; }

void slot_clear(RtJitter *j, uint32_t index)
{
    rt_wipe(slot_bytes(j, index), j->frame_limit);
    rt_frame_header_init(&j->slots[index].header);
    j->slots[index].queued_at = 0;
}

// Needs queued above 0: the count is unsigned and would wrap. Each caller tests it first.
void pop_oldest(RtJitter *j)
{
    slot_clear(j, j->oldest);
    j->oldest = (j->oldest + 1) % j->slot_count;
    --j->queued;
}

// Arrival times never fall from head to tail, because push refuses a time before last_time, so the
// loop may stop at the first frame still young enough. With a latency of 100, a frame queued at
// 1000 survives at 1099 and goes at 1100.
void drop_expired(RtJitter *j, uint64_t now)
{
    while (j->queued > 0 && now - j->slots[j->oldest].queued_at >= j->latency_ms) pop_oldest(j);
}

}  // namespace

RtJitter *rt_jitter_create(const uint8_t session_id[16], uint8_t stream_kind, uint32_t frame_limit, uint32_t latency_ms)
{
    if (!rt_id_nonzero(session_id) || stream_kind < 1 || stream_kind > 4 || frame_limit == 0 || latency_ms == 0)
        return NULL;
    bool screen = stream_kind <= 2;
    if (frame_limit > (screen ? (uint32_t)RT_FRAME_MAX : (uint32_t)RT_PCM_FRAME_BYTES)) return NULL;
    if (latency_ms > (screen ? 250u : 100u)) return NULL;
    RtJitter *j = (RtJitter *)rt_calloc(1, sizeof(RtJitter));
    if (j == NULL) return NULL;
    j->slot_count = screen ? 1 : RT_JITTER_SLOTS;
    j->frames = (uint8_t *)rt_calloc(j->slot_count, frame_limit);
    j->lock = rt_trylock_create();
    if (j->frames == NULL || j->lock == NULL) {
        rt_free(j->frames);
        rt_trylock_destroy(j->lock);
        rt_free(j);
        return NULL;
    }
    j->lock_ready = 1;
    memcpy(j->session_id, session_id, 16);
    j->stream_kind = stream_kind;
    j->frame_limit = frame_limit;
    j->latency_ms = latency_ms;
    for (uint32_t i = 0; i < RT_JITTER_SLOTS; ++i) rt_frame_header_init(&j->slots[i].header);
    return j;
}

int rt_jitter_push(RtJitter *j, const RtFrameHeader *h, const uint8_t *frame, uint32_t length, uint64_t now)
{
    if (j == NULL || h == NULL || frame == NULL || rt_frame_header_check(h) != 0) return 4;
    if (h->stream_kind != j->stream_kind || !rt_equal(h->session_id, j->session_id, 16)) return 4;
    // Only whole frames enter the queue: the chunk must start at 0 and cover the total.
    if (length != h->total || length > j->frame_limit || h->offset != 0 || h->chunk != length) return 4;
    // Nothing has changed yet when 2 is returned, so the same frame may be pushed again.
    if (!rt_trylock_try(j->lock)) return 2;
    int code = 0;
    bool sound = j->stream_kind >= 3;
    if (j->closed) {
        code = 3;
    } else if (now < j->last_time) {
        code = 7;
    } else {
        j->last_time = now;
        // The sequence must rise but may skip numbers; an equal timestamp is accepted.
        if (j->has_last && (h->sequence <= j->last_sequence || h->timestamp_us < j->last_timestamp))
            code = 5;
        else if (j->has_last && sound && (h->rate != j->last_rate || h->channels != j->last_channels))
            code = 4;
    }
    if (code == 0) {
        // Expiry runs before the full test, so a frame that is still fresh is pushed out only when
        // the ring has no other room.
        drop_expired(j, now);
        if (j->queued == j->slot_count) pop_oldest(j);
        // With 4 slots, oldest 3 and 2 queued, the new frame lands in (3 + 2) % 4 = 1.
        uint32_t index = (j->oldest + j->queued) % j->slot_count;
        memcpy(slot_bytes(j, index), frame, length);
        j->slots[index].header = *h;
        j->slots[index].queued_at = now;
        ++j->queued;
        j->last_sequence = h->sequence;
        j->last_timestamp = h->timestamp_us;
        j->last_rate = h->rate;
        j->last_channels = h->channels;
        j->has_last = 1;
    }
    rt_trylock_leave(j->lock);
    return code;
}

int rt_jitter_pull(RtJitter *j, uint64_t now, RtFrameHeader *out, uint8_t *buffer, uint32_t capacity, uint32_t *length)
{
    if (out != NULL) rt_frame_header_init(out);
    if (length != NULL) *length = 0;
    if (j == NULL || out == NULL || buffer == NULL || length == NULL) return 4;
    if (!rt_trylock_try(j->lock)) return 2;
    int code = 0;
    if (j->closed) {
        code = 3;
    } else if (now < j->last_time) {
        code = 7;
    } else {
        j->last_time = now;
        drop_expired(j, now);
        if (j->queued == 0) {
            code = 1;
        } else {
            const RtJitterSlot &slot = j->slots[j->oldest];
            // The frame stays at the head, so the caller can retry with a larger buffer until it
            // expires.
            if (capacity < slot.header.total) {
                code = 6;
            } else {
                *out = slot.header;
                memcpy(buffer, slot_bytes(j, j->oldest), slot.header.total);
                *length = slot.header.total;
                pop_oldest(j);
            }
        }
    }
    rt_trylock_leave(j->lock);
    return code;
}

void rt_jitter_destroy(RtJitter *j)
{
    if (j == NULL) return;
    // Enters the lock instead of trying it, since teardown cannot be skipped when the lock is
    // busy. Callers must have stopped using the queue, which is freed below.
    rt_trylock_enter(j->lock);
    j->closed = 1;
    while (j->queued > 0) pop_oldest(j);
    rt_wipe(j->frames, j->slot_count * j->frame_limit);
    rt_trylock_leave(j->lock);
    rt_free(j->frames);
    rt_trylock_destroy(j->lock);
    rt_free(j);
}

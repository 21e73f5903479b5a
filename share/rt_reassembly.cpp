// The viewer's reassembly of screen frames from chunks, newest frame only.
#include "share/rt_frame.h"
#include "share/rt_memory.h"

#include <stdlib.h>
#include <string.h>

#include "share/rt_state.h"

namespace {

// Builds one screen frame at a time from chunks that must arrive in order, in a buffer sized by
// the first chunk's total. rt_reassembly_push returns 1 while bytes are lacking and 2 once the
// frame is whole and passes the JPEG check; rt_reassembly_take then lends the buffer out. A valid
// newer chunk at offset 0 drops the frame held, finished or not. The last sequence and timestamp
// survive drops and resets, so an older frame cannot return.
void drop_frame(RtReassembly *r)
{
    if (r->buffer != NULL) {
        rt_wipe(r->buffer, r->buffer_size);
        rt_free(r->buffer);
    }
    r->buffer = NULL;
    r->buffer_size = 0;
    r->received = 0;
    r->complete = 0;
}

}  // namespace

int rt_reassembly_create(const uint8_t session_id[16], uint8_t stream_kind, uint32_t frame_limit,
                         uint32_t age_limit_ms, RtReassembly **out)
{
    if (out == NULL) return 4;
    *out = NULL;
    if (!rt_id_nonzero(session_id) || (stream_kind != 1 && stream_kind != 2) || frame_limit == 0 || age_limit_ms == 0)
        return 4;
    if (frame_limit > RT_FRAME_MAX || age_limit_ms > 5000) return 7;
    RtReassembly *r = (RtReassembly *)rt_calloc(1, sizeof(RtReassembly));
    if (r == NULL) return 11;
    memcpy(r->session_id, session_id, 16);
    r->stream_kind = stream_kind;
    r->frame_limit = frame_limit;
    r->age_limit_ms = age_limit_ms;
    rt_frame_header_init(&r->header);
    *out = r;
    return 0;
}

int rt_reassembly_push(RtReassembly *r, const uint8_t *message, uint32_t length, uint64_t now)
{
    if (r == NULL || message == NULL) return 4;
    if (r->has_last_push && now < r->last_push) return 12;
    r->last_push = now;
    r->has_last_push = 1;
    bool expired_one = false;
    uint64_t expired_sequence = 0;
    // Only unfinished frames age. With a limit of 500, a frame begun at 1000 is dropped by a push
    // at 1500, even if that push brings its last chunk.
    if (r->buffer != NULL && !r->complete && now - r->frame_started >= r->age_limit_ms) {
        expired_one = true;
        expired_sequence = r->header.sequence;
        drop_frame(r);
    }
    RtFrameHeader h;
    const uint8_t *chunk = NULL;
    int code = rt_frame_header_parse(message, length, &h, &chunk);
    if (code != 0) return code;
    if (!rt_equal(h.session_id, r->session_id, 16) || h.stream_kind != r->stream_kind || h.media != 1) return 8;
    if (h.total > r->frame_limit) return 7;
    if (h.offset == 0) {
        if (r->has_last_frame && (h.sequence <= r->last_sequence || h.timestamp_us < r->last_timestamp)) return 9;
        drop_frame(r);
        // Recorded before the allocation, so a frame that fails with 11 cannot be started again;
        // the sender must move on to a higher sequence.
        r->last_sequence = h.sequence;
        r->last_timestamp = h.timestamp_us;
        r->has_last_frame = 1;
        r->buffer = (uint8_t *)rt_alloc(h.total);
        if (r->buffer == NULL) return 11;
        r->buffer_size = h.total;
        r->frame_started = now;
        r->header = h;
    } else {
        const RtFrameHeader &c = r->header;
        // After 1000 bytes only offset 1000 fits, so a gap or a repeat is refused and the partial
        // frame stays. Code 3 tells that the chunk's frame has just expired, 9 that it does not
        // belong.
        if (r->buffer == NULL || r->complete || h.sequence != c.sequence || h.timestamp_us != c.timestamp_us ||
            h.total != c.total || h.width != c.width || h.height != c.height || h.offset != r->received)
            return expired_one && h.sequence == expired_sequence ? 3 : 9;
    }
    memcpy(r->buffer + h.offset, chunk, h.chunk);
    r->received += h.chunk;
    if (r->received < r->buffer_size) return 1;
    if (!rt_jpeg_is_valid(r->buffer, r->buffer_size, &r->header)) {
        drop_frame(r);
        return 10;
    }
    r->complete = 1;
    return 2;
}

// The buffer still belongs to the reassembly: the pointer holds until a new frame starts, a reset
// or the destroy. Until then a repeated call gives the same frame.
int rt_reassembly_take(RtReassembly *r, RtFrameHeader *out, const uint8_t **bytes, uint32_t *length)
{
    if (r == NULL || out == NULL || bytes == NULL || length == NULL) return 4;
    if (!r->complete) return 1;
    *out = r->header;
    *bytes = r->buffer;
    *length = r->buffer_size;
    return 2;
}

void rt_reassembly_reset(RtReassembly *r)
{
    if (r != NULL) drop_frame(r);
}

void rt_reassembly_destroy(RtReassembly *r)
{
    if (r == NULL) return;
    drop_frame(r);
    rt_free(r);
}

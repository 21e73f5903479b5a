// The media path of an engine: screen frames in and out, sound frames built from PCM, the
// sending steps of the worker and what happens to a received frame.
#include "share/rt_engine.h"
#include "share/rt_memory.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Sending belongs to the inviter, and the state must also permit this media type for the current
// key. The last argument is 1 here and 0 in rt_engine_receive_audio, so the two directions are
// checked separately.
bool allowed_to_send(RtEngine *engine, uint32_t bit)
{
    return engine->inviter && rt_state_media_allowed(engine->state, &engine->key, bit, 1) == 0;
}

// One send of what is left in the send buffer; false when the connection failed or stalled.
bool send_pending(RtEngine *engine, uint64_t now)
{
    // An empty buffer has both counters at 0 and counts as success, so callers need no check of
    // their own.
    if (engine->bytes_sent >= engine->send_length) return true;
    int n = send(engine->media_socket, (const char *)engine->send_buffer + engine->bytes_sent,
                 (int)(engine->send_length - engine->bytes_sent), 0);
    if (n > 0) {
        // A partial send only advances the counter; the next pass goes on from this offset.
        engine->bytes_sent += (uint32_t)n;
        engine->last_send_progress = now;
        return true;
    }
    if (n < 0) {
        int error = WSAGetLastError();
        // The stall time runs from the last bytes that got through, not from the start of the
        // message, so a slow connection that still moves is kept.
        if (error == WSAEWOULDBLOCK || error == WSAEINPROGRESS) return now - engine->last_send_progress < RT_SEND_STALL_MS;
    }
    return false;
}

// The send buffer went out completely: empty it. True when the step may go on.
bool send_buffer_done(RtEngine *engine)
{
    // False means part of a message is still waiting. The sending steps then skip building a new
    // one, which would overwrite the unsent rest.
    if (engine->bytes_sent < engine->send_length) return false;
    if (engine->send_length != 0) secure_wipe(engine->context, engine->send_buffer, engine->send_length);
    // Both counters go back together, so bytes_sent never stands above send_length.
    engine->send_length = 0;
    engine->bytes_sent = 0;
    return true;
}

// The message scratch after a pack of `chunk` media bytes: at most the header and the chunk
// were written, and they are plaintext media.
void wipe_message(RtEngine *engine, uint32_t chunk)
{
    // A chunk of 3840 gives 3904 bytes to wipe; 59936 or more gives the full 60000. Comparing
    // before adding keeps an oversized length from overflowing the sum or running past the
    // scratch.
    uint32_t used = chunk < RT_MESSAGE_MAX - RT_HEADER_SIZE ? (uint32_t)RT_HEADER_SIZE + chunk : (uint32_t)RT_MESSAGE_MAX;
    secure_wipe(engine->context, engine->message_scratch, used);
}

}  // namespace

// Stores a private copy of the JPEG as the one waiting frame, which rt_engine_send_video_step
// picks up later. A newer call replaces a frame that is still waiting. Returns 0 when stored, 1
// for bad arguments or no memory, 4 for another session and 6 when sending is not allowed.
int rt_engine_send_frame(RtEngine *engine, const uint8_t session_id[16], const uint8_t *jpeg, uint32_t length,
                         uint16_t width, uint16_t height)
{
    if (engine == NULL || engine->media != 1 || session_id == NULL || jpeg == NULL || length == 0 ||
        length > RT_FRAME_MAX || width == 0 || width > RT_SCREEN_MAX_WIDTH || height == 0 ||
        height > RT_SCREEN_MAX_HEIGHT)
        return 1;
    RtMutexHold hold(&engine->lock);
    if (!rt_equal(session_id, engine->key.session_id, 16)) return 4;
    if (!allowed_to_send(engine, engine->type)) return 6;
    // The copy is made before the old frame is dropped, so a failed allocation leaves the waiting
    // frame in place.
    uint8_t *copy = (uint8_t *)rt_alloc(length);
    if (copy == NULL) return 1;
    memcpy(copy, jpeg, length);
    rt_frame_buffer_clear(engine, &engine->submitted);
    uint64_t now = rt_clock_ms();
    engine->submitted.bytes = copy;
    engine->submitted.length = length;
    engine->submitted.width = width;
    engine->submitted.height = height;
    engine->submitted.time = now;
    // Replaced frames have used up a number too, so the numbers that go out may have gaps but
    // still increase.
    engine->submitted.sequence = ++engine->submission_counter;
    engine->submitted.timestamp_us = now * 1000;
    return 0;
}

// Returns the length of the waiting frame, or 0 when there is none. With a NULL or too small
// buffer the frame stays and the other outputs are untouched, so a caller can ask for the length
// first and call again.
uint32_t rt_engine_take_frame(RtEngine *engine, uint8_t *buffer, uint32_t capacity, uint16_t *width,
                              uint16_t *height, uint8_t session_id_out[16])
{
    if (engine == NULL || engine->media != 1 || width == NULL || height == NULL || session_id_out == NULL) return 0;
    RtMutexHold hold(&engine->lock);
    if (engine->state->state != RT_STATE_ACTIVE || engine->inviter || engine->received.bytes == NULL) return 0;
    uint64_t now = rt_clock_ms();
    // The age counts from local arrival, as set in rt_engine_handle_frame. A viewer that asks too
    // late gets nothing instead of an outdated picture.
    if (now - engine->received.time > RT_FRAME_AGE_MS) {
        rt_frame_buffer_clear(engine, &engine->received);
        return 0;
    }
    uint32_t length = engine->received.length;
    if (buffer != NULL && capacity >= length) {
        memcpy(buffer, engine->received.bytes, length);
        *width = engine->received.width;
        *height = engine->received.height;
        memcpy(session_id_out, engine->key.session_id, 16);
        // The copy hands the frame over, so each one is delivered at most once.
        rt_frame_buffer_clear(engine, &engine->received);
    }
    return length;
}

// Collects PCM of any accepted length into frames of 3840 bytes and queues each full one for the
// worker. An incomplete rest stays in engine->pcm for the next call. As one call brings at most
// 3840 bytes, it completes at most one frame.
int rt_engine_send_audio(RtEngine *engine, const uint8_t session_id[16], const uint8_t *pcm, uint32_t length,
                         uint64_t timestamp_us)
{
    // Four bytes are one 16-bit sample for each of two channels, so a split never falls inside a
    // sample pair. The margin of 40000 covers the up to 20000 microseconds added for the position
    // in the input and the 20000 added for the next frame.
    if (engine == NULL || engine->media != 2 || session_id == NULL || pcm == NULL || length == 0 ||
        length > RT_PCM_FRAME_BYTES || length % 4 != 0 || timestamp_us > UINT64_MAX - 40000)
        return 1;
    RtMutexHold hold(&engine->lock);
    if (!rt_equal(session_id, engine->key.session_id, 16)) return 4;
    if (!allowed_to_send(engine, engine->type)) return 6;
    // Time may stand still between calls but not run backwards.
    if (engine->pcm_has_last && timestamp_us < engine->pcm_last_submitted) return 1;
    uint64_t now = rt_clock_ms();
    // A partial frame that has waited too long is dropped, so old sound is not joined to new sound
    // in one frame.
    if (engine->pcm_filled != 0 && now - engine->pcm_started >= RT_SOUND_LATENCY_MS) {
        secure_wipe(engine->context, engine->pcm, sizeof(engine->pcm));
        engine->pcm_filled = 0;
    }
    engine->pcm_last_submitted = timestamp_us;
    engine->pcm_has_last = 1;
    uint32_t used = 0;
    while (used < length) {
        if (engine->pcm_filled == 0) {
            // The frame's time is that of its first sample. With 1920 bytes already waiting, a
            // call of 3840 bytes at 100000 fills that frame with its first half; the second half
            // starts a new one at 100000 + 480 * 1000000 / 48000 = 110000.
            uint64_t ts = timestamp_us + (uint64_t)(used / 4) * 1000000ull / RT_PCM_RATE;
            // A frame never starts before the end of the previous one, even if the caller's times
            // overlap.
            if (ts < engine->pcm_next_timestamp) ts = engine->pcm_next_timestamp;
            // The time may come from pcm_next_timestamp, which the check on the argument does not
            // cover, so the later addition of 20000 needs its own guard.
            if (ts > UINT64_MAX - 20000) return 1;
            engine->pcm_timestamp = ts;
            engine->pcm_started = now;
        }
        uint32_t take = RT_PCM_FRAME_BYTES - engine->pcm_filled;
        if (take > length - used) take = length - used;
        memcpy(engine->pcm + engine->pcm_filled, pcm + used, take);
        engine->pcm_filled += take;
        used += take;
        // A frame that is still not full means the input is used up.
        if (engine->pcm_filled < RT_PCM_FRAME_BYTES) break;
        RtFrameHeader h;
        rt_frame_header_init(&h);
        memcpy(h.session_id, engine->key.session_id, 16);
        h.stream_kind = engine->stream_kind;
        h.media = engine->media_byte;
        // every frame takes the next number, so the viewer's queue sees it increase
        h.sequence = ++engine->submission_counter;
        h.timestamp_us = engine->pcm_timestamp;
        // A sound frame travels whole: rt_frame_header_check demands that total and chunk are
        // equal and the offset is 0.
        h.total = h.chunk = RT_PCM_FRAME_BYTES;
        h.rate = RT_PCM_RATE;
        h.samples = RT_PCM_FRAME_SAMPLES;
        h.channels = RT_PCM_CHANNELS;
        // 960 samples at 48000 per second last 20000 microseconds. The time moves on even if the
        // queue refuses the frame.
        engine->pcm_next_timestamp = engine->pcm_timestamp + 20000;
        int pushed = rt_jitter_push(engine->sound_queue, &h, engine->pcm, RT_PCM_FRAME_BYTES, now);
        // The collected samples are wiped whatever the push returned, so a refused frame is lost,
        // not retried.
        secure_wipe(engine->context, engine->pcm, sizeof(engine->pcm));
        engine->pcm_filled = 0;
        if (pushed == 2) return 3;
        if (pushed != 0) return 1;
    }
    return 0;
}

int rt_engine_receive_audio(RtEngine *engine, RtFrameHeader *out, uint8_t *buffer, uint32_t capacity,
                            uint32_t *length)
{
    // The outputs are reset before any check, so a failed call leaves no old header or length
    // behind.
    if (out != NULL) rt_frame_header_init(out);
    if (length != NULL) *length = 0;
    if (engine == NULL || engine->media != 2 || out == NULL || buffer == NULL || length == NULL) return 4;
    RtMutexHold hold(&engine->lock);
    // Only the viewer may pull here; on the inviter the same queue feeds
    // rt_engine_send_audio_step.
    if (engine->inviter || rt_state_media_allowed(engine->state, &engine->key, engine->type, 0) != 0 ||
        engine->sound_queue == NULL)
        return 3;
    return rt_jitter_pull(engine->sound_queue, rt_clock_ms(), out, buffer, capacity, length);
}

// Builds at most one message and makes at most one send per call. False ends the stream in
// rt_engine_poll; having nothing to send is true.
bool rt_engine_send_video_step(RtEngine *engine, uint64_t now)
{
    if (engine->send_cipher == NULL) return true;
    if (engine->media == 2) return rt_engine_send_audio_step(engine, now);
    if (send_buffer_done(engine)) {
        // This check sits behind the buffer check on purpose: the offer is sent from the same
        // buffer while the state is not yet active, and it must still go out.
        if (engine->state->state != RT_STATE_ACTIVE) return true;
        if (engine->sending.bytes == NULL) {
            if (engine->submitted.bytes == NULL) return true;
            // Ownership of the bytes moves to sending. Zeroing submitted leaves one owner, so the
            // next submission cannot release a frame that is being sent.
            engine->sending = engine->submitted;
            memset(&engine->submitted, 0, sizeof(engine->submitted));
            engine->frame_bytes_packed = 0;
            if (now - engine->sending.time > RT_FRAME_AGE_MS) {
                rt_frame_buffer_clear(engine, &engine->sending);
                return true;
            }
        }
        // Checked again before each chunk, so a frame that grows too old on a slow connection is
        // given up midway.
        if (now - engine->sending.time > RT_FRAME_AGE_MS) {
            rt_frame_buffer_clear(engine, &engine->sending);
            return true;
        }
        // A JPEG of 150000 bytes goes out as chunks of 59936, 59936 and 30128.
        uint32_t chunk = engine->sending.length - engine->frame_bytes_packed;
        if (chunk > RT_CHUNK_MAX) chunk = RT_CHUNK_MAX;
        RtFrameHeader h;
        rt_frame_header_init(&h);
        memcpy(h.session_id, engine->key.session_id, 16);
        h.stream_kind = engine->stream_kind;
        h.media = engine->media_byte;
        h.sequence = engine->sending.sequence;
        h.timestamp_us = engine->sending.timestamp_us;
        h.total = engine->sending.length;
        h.offset = engine->frame_bytes_packed;
        h.chunk = chunk;
        h.width = engine->sending.width;
        h.height = engine->sending.height;
        uint8_t *message = engine->message_scratch;
        uint32_t written = 0;
        bool ok = rt_frame_pack(&h, engine->sending.bytes + engine->frame_bytes_packed, chunk, message, RT_MESSAGE_MAX,
                                &written) == 0 &&
                  rt_engine_send_message(engine, message, written);
        wipe_message(engine, chunk);
        if (!ok) return false;
        // This counts bytes put into messages, not bytes sent. After the last chunk the frame can
        // be released, because the send buffer holds all that is still needed.
        engine->frame_bytes_packed += chunk;
        if (engine->frame_bytes_packed >= engine->sending.length) {
            rt_frame_buffer_clear(engine, &engine->sending);
            ++engine->frames_sent;
        }
    }
    return send_pending(engine, now);
}

// Sends at most one sound frame per call. frames_sent rises only once the whole message has left,
// and rt_engine_poll relies on that to decide whether to call again.
bool rt_engine_send_audio_step(RtEngine *engine, uint64_t now)
{
    if (send_buffer_done(engine)) {
        // The offer also passes through this buffer; with the flag at 0 it is not counted as a
        // sound frame.
        engine->frame_in_message = 0;
        if (engine->state->state != RT_STATE_ACTIVE) return true;
        uint8_t pcm[RT_PCM_FRAME_BYTES];
        RtFrameHeader h;
        uint32_t length = 0;
        int pulled = rt_jitter_pull(engine->sound_queue, now, &h, pcm, sizeof(pcm), &length);
        // Codes 1 and 2 mean no frame to send in this call; other nonzero codes end the stream.
        if (pulled == 1 || pulled == 2) return true;
        if (pulled != 0) return false;
        uint8_t message[RT_PCM_MESSAGE_BYTES];
        uint32_t written = 0;
        bool ok = rt_frame_pack(&h, pcm, length, message, sizeof(message), &written) == 0 &&
                  rt_engine_send_message(engine, message, written);
        secure_wipe(engine->context, pcm, sizeof(pcm));
        secure_wipe(engine->context, message, sizeof(message));
        if (!ok) return false;
        engine->frame_in_message = 1;
        // The stall clock starts anew with each message, so a quiet time without sound does not
        // count as a stall.
        engine->last_send_progress = now;
    }
    if (!send_pending(engine, now)) return false;
    if (engine->frame_in_message && engine->bytes_sent >= engine->send_length) {
        ++engine->frames_sent;
        engine->frame_in_message = 0;
    }
    return true;
}

// Sound goes straight into the queue; screen chunks are gathered until a frame is complete and
// then replace the received frame. False makes the caller fail the stream.
bool rt_engine_handle_frame(RtEngine *engine, const RtLinkFrame *frame, uint64_t now)
{
    if (engine->media == 2) {
        // The header check would also pass mono or a lower rate, but this path takes only 48000
        // and two channels.
        if (frame->header.rate != RT_PCM_RATE || frame->header.channels != RT_PCM_CHANNELS) return false;
        int pushed = rt_jitter_push(engine->sound_queue, &frame->header, frame->payload, frame->length, now);
        if (pushed == 0) ++engine->frames_received;
        // With code 2 the frame is lost and not counted, but the stream goes on.
        return pushed == 0 || pushed == 2;
    }
    uint8_t *message = engine->message_scratch;
    uint32_t written = 0;
    // The reassembly takes whole messages, so header and payload are packed together again.
    int code = rt_frame_pack(&frame->header, frame->payload, frame->length, message, RT_MESSAGE_MAX, &written);
    if (code == 0) code = rt_reassembly_push(engine->reassembly, message, written, now);
    wipe_message(engine, frame->length);
    // Code 1 waits for more chunks; 2 says the frame is complete.
    if (code == 1) return true;
    if (code != 2) return false;
    RtFrameHeader h;
    const uint8_t *bytes = NULL;
    uint32_t length = 0;
    if (rt_reassembly_take(engine->reassembly, &h, &bytes, &length) != 2) return false;
    // The bytes are copied out before the reassembly is reset for the next frame. Allocating first
    // also keeps the previous frame if memory runs out.
    uint8_t *copy = (uint8_t *)rt_alloc(length);
    if (copy == NULL) return false;
    memcpy(copy, bytes, length);
    rt_frame_buffer_clear(engine, &engine->received);
    engine->received.bytes = copy;
    engine->received.length = length;
    engine->received.width = h.width;
    engine->received.height = h.height;
    engine->received.sequence = h.sequence;
    engine->received.timestamp_us = h.timestamp_us;
    // The local clock is used for the age, so the clocks of the two machines need not agree.
    engine->received.time = now;
    ++engine->frames_received;
    rt_reassembly_reset(engine->reassembly);
    return true;
}

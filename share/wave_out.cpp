// Playback: four prepared frame buffers; the device starts paused, plays once three frames are
// queued or the first has waited 60 ms, and pauses again whenever its queue runs empty (each such
// moment counted, for the tests that check what a device played).
#include <new>
#include <string.h>

#include "share/wave_layer_internal.h"

// Plays PCM blocks through one waveOut device, using four buffers prepared once at open. Write
// copies a block into a free slot and hands it to the device; poll collects finished blocks,
// detects a stuck device and decides when to pause or restart. Write polls first, so both calls
// drive the same state, but a caller must go on polling after its last write for a short run to
// start. The queued flags, not the driver's header flags alone, say which slots are in use.
// Errors, timeouts and stop requests end in this close.
static int wave_out_close(WavePlayback *p, uint32_t *native)
{
    p->ready = 0;
    if (p->device == NULL) return WAVE_CLOSED;
    // Returns all queued blocks, even from a paused device, so that the headers can be unprepared.
    MMRESULT r = waveOutReset(p->device);
    if (r != MMSYSERR_NOERROR) {
        if (native) *native = r;
        return WAVE_CLOSE_FAILED;
    }
    for (int i = 0; i < WAVE_BUFFERS; ++i) {
        if (!p->prepared[i]) continue;
        if (p->headers[i].dwFlags & WHDR_INQUEUE) {
            if (native) *native = WAVERR_STILLPLAYING;
            return WAVE_CLOSE_FAILED;
        }
        r = waveOutUnprepareHeader(p->device, &p->headers[i], sizeof(WAVEHDR));
        if (r != MMSYSERR_NOERROR) {
            if (native) *native = r;
            return WAVE_CLOSE_FAILED;
        }
        // Progress is kept per header, so a close repeated after a failure goes on where it
        // stopped.
        p->prepared[i] = 0;
        p->queued[i] = 0;
    }
    r = waveOutClose(p->device);
    if (r != MMSYSERR_NOERROR) {
        if (native) *native = r;
        return WAVE_CLOSE_FAILED;
    }
    p->device = NULL;
    memset(p->buffers, 0, sizeof(p->buffers));
    return WAVE_CLOSED;
}

static int wave_out_fail(WavePlayback *p, MMRESULT result, uint32_t *native)
{
    wave_in_request_stop(p);
    // The code of a failed close takes the place of the first error, since the device is then
    // still held.
    if (wave_out_close(p, native) == WAVE_CLOSE_FAILED) return WAVE_CLOSE_FAILED;
    if (native) *native = result;
    return WAVE_CALL_FAILED;
}

int wave_out_create(WavePlayback **out)
{
    if (out == NULL) return WAVE_BAD_ARGUMENT;
    *out = NULL;
    WavePlayback *p = new (std::nothrow) WavePlayback();
    if (p == NULL) return WAVE_NO_MEMORY;
    memset(p, 0, sizeof(*p));
    p->owner_thread = GetCurrentThreadId();
    *out = p;
    return WAVE_OK;
}

int wave_out_open(WavePlayback *p, const WavePlaybackParams *params, uint32_t *native)
{
    if (native) *native = 0;
    uint32_t frame_bytes = 0;
    if (p == NULL || params == NULL || params->version != 1 || params->identity.device_index == WAVE_MAPPER ||
        !wave_timeout_ok(params->timeout_ms) || wave_format_check(&params->format, &frame_bytes) != WAVE_OK)
        return WAVE_BAD_ARGUMENT;
    if (GetCurrentThreadId() != p->owner_thread) return WAVE_WRONG_THREAD;
    if (p->opened || wave_in_is_stopping(p)) return WAVE_BUSY;
    // One attempt per object: any later open returns WAVE_BUSY, even when this one fails.
    p->opened = 1;
    if (params->identity.device_index >= waveOutGetNumDevs()) return WAVE_IDENTITY;
    WAVEOUTCAPSW caps;
    memset(&caps, 0, sizeof(caps));
    MMRESULT r = waveOutGetDevCapsW(params->identity.device_index, &caps, sizeof(caps));
    if (r != MMSYSERR_NOERROR) {
        if (native) *native = r;
        return WAVE_CALL_FAILED;
    }
    AudioDeviceIdentity fresh;
    wave_identity_fill(&fresh, params->identity.device_index, caps.vDriverVersion, caps.dwFormats, caps.wMid,
                       caps.wPid, caps.wChannels, caps.szPname);
    if (!wave_identity_equal(&fresh, &params->identity, 1)) return WAVE_IDENTITY;
    p->params = *params;
    if (p->params.timeout_ms == 0) p->params.timeout_ms = 1000;
    p->frame_bytes = frame_bytes;
    WAVEFORMATEX format = wave_pcm_format(&params->format);
    r = waveOutOpen(NULL, params->identity.device_index, &format, 0, 0, WAVE_FORMAT_QUERY | WAVE_FORMAT_DIRECT);
    if (r != MMSYSERR_NOERROR) return wave_out_fail(p, r, native);
    if (wave_in_is_stopping(p)) return WAVE_CLOSED;
    HWAVEOUT device = NULL;
    r = waveOutOpen(&device, params->identity.device_index, &format, 0, 0, CALLBACK_NULL | WAVE_FORMAT_DIRECT);
    if (r != MMSYSERR_NOERROR) return wave_out_fail(p, r, native);
    // From here on the object owns the handle, and each failure below closes it.
    p->device = device;
    memset(&caps, 0, sizeof(caps));
    r = waveOutGetDevCapsW((UINT_PTR)device, &caps, sizeof(caps));
    if (r != MMSYSERR_NOERROR) return wave_out_fail(p, r, native);
    AudioDeviceIdentity opened;
    wave_identity_fill(&opened, params->identity.device_index, caps.vDriverVersion, caps.dwFormats, caps.wMid,
                       caps.wPid, caps.wChannels, caps.szPname);
    // The index is left out because both sides got it from params; only what the driver reported
    // is compared.
    if (!wave_identity_equal(&opened, &fresh, 0)) {
        wave_in_request_stop(p);
        return wave_out_close(p, native) == WAVE_CLOSE_FAILED ? WAVE_CLOSE_FAILED : WAVE_IDENTITY;
    }
    for (int i = 0; i < WAVE_BUFFERS; ++i) {
        WAVEHDR *h = &p->headers[i];
        memset(h, 0, sizeof(*h));
        h->lpData = (LPSTR)p->buffers[i];
        h->dwBufferLength = frame_bytes;
        r = waveOutPrepareHeader(device, h, sizeof(WAVEHDR));
        if (r != MMSYSERR_NOERROR) return wave_out_fail(p, r, native);
        p->prepared[i] = 1;
    }
    if (wave_in_is_stopping(p)) return wave_out_close(p, native);
    // Paused before the first write, so that blocks gather in the queue instead of playing one by
    // one with gaps.
    r = waveOutPause(device);
    if (r != MMSYSERR_NOERROR) return wave_out_fail(p, r, native);
    p->paused = 1;
    p->ready = 1;
    return WAVE_OK;
}

int wave_out_poll(WavePlayback *p, uint32_t *queued, uint32_t *native)
{
    if (native) *native = 0;
    if (queued != NULL) *queued = 0;
    if (p == NULL || queued == NULL) return WAVE_BAD_ARGUMENT;
    if (GetCurrentThreadId() != p->owner_thread) return WAVE_WRONG_THREAD;
    if (wave_in_is_stopping(p)) return wave_out_close(p, native);
    if (!p->ready) return WAVE_BUSY;
    DWORD now = GetTickCount();
    uint32_t count = 0, returned = 0;
    for (int i = 0; i < WAVE_BUFFERS; ++i) {
        if (!p->queued[i]) continue;
        // The driver marks a block done when it has played; only then may its buffer be filled
        // again.
        if (p->headers[i].dwFlags & WHDR_DONE) {
            p->queued[i] = 0;
            ++returned;
        } else if (p->paused) {
            // A paused device finishes nothing, so waiting blocks are counted but cannot time out.
            ++count;
        } else if (now - p->write_ticks[i] >= p->params.timeout_ms) {
            wave_in_request_stop(p);
            return wave_out_close(p, native) == WAVE_CLOSE_FAILED ? WAVE_CLOSE_FAILED : WAVE_PLAYBACK_TIMEOUT;
        } else {
            ++count;
        }
    }
    // Counted once per poll, however many blocks came back: two returned with none left adds 1,
    // one returned with another still queued adds nothing.
    if (returned > 0 && count == 0) ++p->dry_count;
    // Pausing the empty device makes the next write begin a new run that gathers blocks again; the
    // caller's count is already 0.
    if (count == 0 && !p->paused) {
        MMRESULT r = waveOutPause(p->device);
        if (r != MMSYSERR_NOERROR) return wave_out_fail(p, r, native);
        p->paused = 1;
        return WAVE_OK;
    }
    // Three waiting blocks start the device at once; a single block starts it at the first poll 60
    // ms or more after it was written, so a short sound is not held back for good.
    if (p->paused && count > 0 && (count >= 3 || now - p->run_start_tick >= 60)) {
        MMRESULT r = waveOutRestart(p->device);
        if (r != MMSYSERR_NOERROR) return wave_out_fail(p, r, native);
        p->paused = 0;
        // The timeout is measured from the restart, otherwise the time spent paused would count
        // against the blocks.
        for (int i = 0; i < WAVE_BUFFERS; ++i)
            if (p->queued[i]) p->write_ticks[i] = now;
    }
    *queued = count;
    return WAVE_OK;
}

int wave_out_write(WavePlayback *p, const void *data, uint32_t length, uint32_t *native)
{
    if (native) *native = 0;
    if (p == NULL || data == NULL || length == 0) return WAVE_BAD_ARGUMENT;
    uint32_t queued = 0;
    // Besides freeing finished slots, this checks the thread, the stop flag and readiness, and may
    // start the device; any result but WAVE_OK goes straight to the caller.
    int polled = wave_out_poll(p, &queued, native);
    if (polled != WAVE_OK) return polled;
    // Comes after the poll because frame_bytes and the format are filled in only by a successful
    // open.
    if (length > p->frame_bytes || length % (p->params.format.channels * 2u) != 0) return WAVE_BAD_ARGUMENT;
    // Nothing was copied, so the caller can offer the same block again later.
    if (queued >= WAVE_BUFFERS) return WAVE_NOT_READY;
    // The search ends because fewer than four slots are queued, so at least one is free.
    uint32_t index = p->next;
    while (p->queued[index]) index = (index + 1) % WAVE_BUFFERS;
    memcpy(p->buffers[index], data, length);
    // Set on each write, since a block may be shorter than a frame and the slot's last length may
    // differ.
    p->headers[index].dwBufferLength = length;
    if (wave_in_is_stopping(p)) return wave_out_close(p, native);
    MMRESULT r = waveOutWrite(p->device, &p->headers[index], sizeof(WAVEHDR));
    if (r != MMSYSERR_NOERROR) return wave_out_fail(p, r, native);
    p->queued[index] = 1;
    DWORD now = GetTickCount();
    p->write_ticks[index] = now;
    // The first block of a run starts the 60 ms wait; later blocks do not extend it.
    if (queued == 0) p->run_start_tick = now;
    p->next = (index + 1) % WAVE_BUFFERS;
    if (wave_in_is_stopping(p)) return wave_out_close(p, native);
    return WAVE_OK;
}

int wave_out_destroy(WavePlayback **object, uint32_t *native)
{
    if (native) *native = 0;
    if (object == NULL) return WAVE_BAD_ARGUMENT;
    WavePlayback *p = *object;
    if (p == NULL) return WAVE_OK;
    if (GetCurrentThreadId() != p->owner_thread) return WAVE_WRONG_THREAD;
    wave_in_request_stop(p);
    // If the close fails the object is kept, because the driver may still be using its buffers.
    if (wave_out_close(p, native) == WAVE_CLOSE_FAILED) return WAVE_CLOSE_FAILED;
    delete p;
    *object = NULL;
    return WAVE_OK;
}

int wave_out_dry_count(WavePlayback *p, uint32_t *count)
{
    if (count != NULL) *count = 0;
    if (p == NULL || count == NULL) return WAVE_BAD_ARGUMENT;
    if (GetCurrentThreadId() != p->owner_thread) return WAVE_WRONG_THREAD;
    *count = p->dry_count;
    return WAVE_OK;
}

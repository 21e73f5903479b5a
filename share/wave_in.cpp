// Capture: open exactly the chosen device, keep four frame buffers queued, hand out one frame per
// read. Every device error closes the device at once.
#include <new>
#include <string.h>

#include "share/wave_layer_internal.h"

// Records from one waveIn device by cycling four buffers between the driver and the reader. Create
// binds the object to its thread, open checks the identity, queues the buffers and starts the
// device, and each read copies out the oldest finished buffer and queues it again. A stop request,
// a silent device or a failed call ends in this close, which takes the device down in a fixed
// order: reset, unprepare, close. When a step fails, the handle is kept so that destroy can try
// again.
static int wave_in_close(WaveCapture *c, uint32_t *native)
{
    c->started = 0;
    if (c->device == NULL) return WAVE_CLOSED;
    // The reset hands back every queued buffer; without it the headers would still be in the queue
    // and could not be unprepared.
    MMRESULT r = waveInReset(c->device);
    if (r != MMSYSERR_NOERROR) {
        if (native) *native = r;
        return WAVE_CLOSE_FAILED;
    }
    for (int i = 0; i < WAVE_BUFFERS; ++i) {
        if (!c->prepared[i]) continue;
        if (c->headers[i].dwFlags & WHDR_INQUEUE) {
            if (native) *native = WAVERR_STILLPLAYING;
            return WAVE_CLOSE_FAILED;
        }
        r = waveInUnprepareHeader(c->device, &c->headers[i], sizeof(WAVEHDR));
        if (r != MMSYSERR_NOERROR) {
            if (native) *native = r;
            return WAVE_CLOSE_FAILED;
        }
        // Cleared one by one, so a repeated close skips the headers already done.
        c->prepared[i] = 0;
    }
    r = waveInClose(c->device);
    if (r != MMSYSERR_NOERROR) {
        if (native) *native = r;
        return WAVE_CLOSE_FAILED;
    }
    // With the handle gone a further close returns WAVE_CLOSED at once, and the wipe leaves no
    // recorded sound in the object.
    c->device = NULL;
    memset(c->buffers, 0, sizeof(c->buffers));
    return WAVE_CLOSED;
}

static int wave_in_fail(WaveCapture *c, MMRESULT result, uint32_t *native)
{
    wave_in_request_stop(c);
    // A failed close outranks the first error and keeps its own native code; otherwise native gets
    // the result that led here.
    if (wave_in_close(c, native) == WAVE_CLOSE_FAILED) return WAVE_CLOSE_FAILED;
    if (native) *native = result;
    return WAVE_CALL_FAILED;
}

int wave_in_create(WaveCapture **out)
{
    if (out == NULL) return WAVE_BAD_ARGUMENT;
    *out = NULL;
    WaveCapture *c = new (std::nothrow) WaveCapture();
    if (c == NULL) return WAVE_NO_MEMORY;
    memset(c, 0, sizeof(*c));
    c->owner_thread = GetCurrentThreadId();
    *out = c;
    return WAVE_OK;
}

int wave_in_open(WaveCapture *c, const WaveCaptureParams *p, uint32_t *native)
{
    if (native) *native = 0;
    uint32_t frame_bytes = 0;
    if (c == NULL || p == NULL || p->version != 1 || p->identity.device_index == WAVE_MAPPER ||
        !(p->capture_kind == 1 || (p->capture_kind == 2 && p->confirmed == 1)) || !wave_timeout_ok(p->timeout_ms) ||
        wave_format_check(&p->format, &frame_bytes) != WAVE_OK)
        return WAVE_BAD_ARGUMENT;
    if (GetCurrentThreadId() != c->owner_thread) return WAVE_WRONG_THREAD;
    if (c->opened || wave_in_is_stopping(c)) return WAVE_BUSY;
    // Set before the device is looked at and not cleared again: after WAVE_IDENTITY, for example,
    // a second open returns WAVE_BUSY and a new object is needed.
    c->opened = 1;
    if (p->identity.device_index >= waveInGetNumDevs()) return WAVE_IDENTITY;
    WAVEINCAPSW caps;
    memset(&caps, 0, sizeof(caps));
    MMRESULT r = waveInGetDevCapsW(p->identity.device_index, &caps, sizeof(caps));
    if (r != MMSYSERR_NOERROR) {
        if (native) *native = r;
        return WAVE_CALL_FAILED;
    }
    AudioDeviceIdentity fresh;
    wave_identity_fill(&fresh, p->identity.device_index, caps.vDriverVersion, caps.dwFormats, caps.wMid, caps.wPid,
                       caps.wChannels, caps.szPname);
    if (!wave_identity_equal(&fresh, &p->identity, 1)) return WAVE_IDENTITY;
    c->params = *p;
    if (c->params.timeout_ms == 0) c->params.timeout_ms = 1000;
    c->frame_bytes = frame_bytes;
    WAVEFORMATEX format = wave_pcm_format(&p->format);
    // The query only tests the format and yields no handle, so on failure the close finds no
    // device and the result is WAVE_CALL_FAILED.
    r = waveInOpen(NULL, p->identity.device_index, &format, 0, 0, WAVE_FORMAT_QUERY | WAVE_FORMAT_DIRECT);
    if (r != MMSYSERR_NOERROR) return wave_in_fail(c, r, native);
    if (wave_in_is_stopping(c)) return WAVE_CLOSED;
    HWAVEIN device = NULL;
    r = waveInOpen(&device, p->identity.device_index, &format, 0, 0, CALLBACK_NULL | WAVE_FORMAT_DIRECT);
    if (r != MMSYSERR_NOERROR) return wave_in_fail(c, r, native);
    // Stored before the next check, because the failure paths close only what the object holds.
    c->device = device;
    memset(&caps, 0, sizeof(caps));
    // The handle stands in for the index here, so the answer comes from the device really opened,
    // even if the numbering changed since the first check.
    r = waveInGetDevCapsW((UINT_PTR)device, &caps, sizeof(caps));
    if (r != MMSYSERR_NOERROR) return wave_in_fail(c, r, native);
    AudioDeviceIdentity opened;
    wave_identity_fill(&opened, p->identity.device_index, caps.vDriverVersion, caps.dwFormats, caps.wMid, caps.wPid,
                       caps.wChannels, caps.szPname);
    if (!wave_identity_equal(&opened, &fresh, 0)) {
        wave_in_request_stop(c);
        return wave_in_close(c, native) == WAVE_CLOSE_FAILED ? WAVE_CLOSE_FAILED : WAVE_IDENTITY;
    }
    for (int i = 0; i < WAVE_BUFFERS; ++i) {
        WAVEHDR *h = &c->headers[i];
        memset(h, 0, sizeof(*h));
        h->lpData = (LPSTR)c->buffers[i];
        h->dwBufferLength = frame_bytes;
        r = waveInPrepareHeader(device, h, sizeof(WAVEHDR));
        if (r != MMSYSERR_NOERROR) return wave_in_fail(c, r, native);
        // Marked before the buffer is queued, so a failed waveInAddBuffer still gets this header
        // unprepared.
        c->prepared[i] = 1;
        r = waveInAddBuffer(device, h, sizeof(WAVEHDR));
        if (r != MMSYSERR_NOERROR) return wave_in_fail(c, r, native);
    }
    if (wave_in_is_stopping(c)) return wave_in_close(c, native);
    r = waveInStart(device);
    if (r != MMSYSERR_NOERROR) return wave_in_fail(c, r, native);
    c->started = 1;
    c->last_data_tick = GetTickCount();
    // Catches a stop that came while the device was starting.
    if (wave_in_is_stopping(c)) return wave_in_close(c, native);
    return WAVE_OK;
}

int wave_in_read(WaveCapture *c, void *buffer, uint32_t capacity, WaveReadInfo *info, uint32_t *native)
{
    if (native) *native = 0;
    if (info != NULL) memset(info, 0, sizeof(*info));
    if (c == NULL || buffer == NULL || info == NULL) return WAVE_BAD_ARGUMENT;
    if (GetCurrentThreadId() != c->owner_thread) return WAVE_WRONG_THREAD;
    if (wave_in_is_stopping(c)) return wave_in_close(c, native);
    if (!c->started) return WAVE_BUSY;
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFF00 to 0x00000100 is 512
    // ms.
    if (GetTickCount() - c->last_data_tick >= c->params.timeout_ms) {
        wave_in_request_stop(c);
        return wave_in_close(c, native) == WAVE_CLOSE_FAILED ? WAVE_CLOSE_FAILED : WAVE_CAPTURE_TIMEOUT;
    }
    // Buffers are filled in the order they were queued, so the one at next is the oldest.
    WAVEHDR *h = &c->headers[c->next];
    if (!(h->dwFlags & WHDR_DONE)) return WAVE_NOT_READY;
    uint32_t n = h->dwBytesRecorded;
    uint32_t block = c->params.format.channels * 2u;
    // Checked before the copy: the count must stay within one frame and hold whole samples for
    // every channel.
    if (n > c->frame_bytes || n % block != 0) return wave_in_fail(c, MMSYSERR_INVALPARAM, native);
    // Nothing has been consumed yet, so the same frame can be read again with a larger buffer.
    if (capacity < n) return WAVE_BUFFER_SMALL;
    if (wave_in_is_stopping(c)) return wave_in_close(c, native);
    // The copy comes before the requeue, after which the driver may overwrite the data.
    memcpy(buffer, h->lpData, n);
    h->dwBytesRecorded = 0;
    MMRESULT r = waveInAddBuffer(c->device, h, sizeof(WAVEHDR));
    if (r != MMSYSERR_NOERROR) return wave_in_fail(c, r, native);
    c->next = (c->next + 1) % WAVE_BUFFERS;
    // An empty buffer goes back to the queue without renewing the tick, so a device that returns
    // only empty buffers still times out.
    if (n > 0) {
        info->sample_position = c->sample_position;
        info->byte_count = n;
        info->capture_kind = c->params.capture_kind;
        info->sample_rate = c->params.format.sample_rate;
        info->channels = c->params.format.channels;
        info->frame_ms = c->params.format.frame_ms;
        // Counts samples per channel: 1,920 bytes of stereo advance it by 480.
        c->sample_position += n / block;
        c->last_data_tick = GetTickCount();
    }
    // A stop during the copy wins: the frame is not reported, though its bytes are already in the
    // caller's buffer.
    if (wave_in_is_stopping(c)) {
        memset(info, 0, sizeof(*info));
        return wave_in_close(c, native);
    }
    return n > 0 ? WAVE_OK : WAVE_NOT_READY;
}

int wave_in_destroy(WaveCapture **object, uint32_t *native)
{
    if (native) *native = 0;
    if (object == NULL) return WAVE_BAD_ARGUMENT;
    WaveCapture *c = *object;
    if (c == NULL) return WAVE_OK;
    if (GetCurrentThreadId() != c->owner_thread) return WAVE_WRONG_THREAD;
    wave_in_request_stop(c);
    // On failure the object and the caller's pointer both stay, so destroy can be called again.
    if (wave_in_close(c, native) == WAVE_CLOSE_FAILED) return WAVE_CLOSE_FAILED;
    delete c;
    *object = NULL;
    return WAVE_OK;
}

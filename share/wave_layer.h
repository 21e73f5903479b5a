#pragma once
// 16-bit PCM capture and playback over waveIn/waveOut in fixed frames with four buffers, polled
// without callbacks. A device is named by a snapshot of its capabilities and is refused when it
// no longer matches, before opening and again through the opened handle. Every object belongs to
// the thread that created it. Results: 0 done, 1 nothing ready / all buffers busy, 2 closed, and
// the negative codes below; "native" receives the failing call's MMRESULT.
#include <stdint.h>

enum {
    WAVE_OK = 0,
    WAVE_NOT_READY = 1,
    WAVE_CLOSED = 2,
    WAVE_BAD_ARGUMENT = -1,
    WAVE_NO_MEMORY = -3,
    WAVE_IDENTITY = -4,
    WAVE_CALL_FAILED = -5,
    WAVE_BUSY = -6,
    WAVE_WRONG_THREAD = -7,
    WAVE_BUFFER_SMALL = -8,
    WAVE_CAPTURE_TIMEOUT = -9,
    WAVE_CLOSE_FAILED = -10,
    WAVE_PLAYBACK_TIMEOUT = -11,
};

#define WAVE_FRAME_BYTES_MAX 3840u
#define WAVE_BUFFERS 4

struct AudioDeviceIdentity {
    uint32_t device_index;
    uint32_t driver_version;
    uint32_t formats;
    uint16_t manufacturer_id;
    uint16_t product_id;
    uint16_t channels;
    wchar_t product_name[32];
};

struct WavePcmFormat {
    uint32_t sample_rate;   // 8,000 to 48,000
    uint16_t channels;      // 1 or 2
    uint16_t frame_ms;      // 1 to 20; rate x ms a multiple of 1,000
};

struct WaveCaptureParams {
    AudioDeviceIdentity identity;
    WavePcmFormat format;
    uint32_t capture_kind;  // 1, or 2 only when confirmed
    uint32_t version;       // 1
    uint32_t confirmed;
    uint32_t timeout_ms;    // 0 (1,000) or 100 to 5,000
};

struct WavePlaybackParams {
    AudioDeviceIdentity identity;
    WavePcmFormat format;
    uint32_t version;
    uint32_t timeout_ms;
};

struct WaveReadInfo {
    uint64_t sample_position;
    uint32_t byte_count;
    uint32_t capture_kind;
    uint32_t sample_rate;
    uint16_t channels;
    uint16_t frame_ms;
};

struct WaveCapture;
struct WavePlayback;

int wave_in_count(uint32_t *count);
int wave_out_count(uint32_t *count);
int wave_in_caps(uint32_t device_index, AudioDeviceIdentity *out, uint32_t *native);
int wave_out_caps(uint32_t device_index, AudioDeviceIdentity *out, uint32_t *native);
int wave_format_check(const WavePcmFormat *format, uint32_t *frame_bytes);

int wave_in_create(WaveCapture **out);
int wave_in_open(WaveCapture *capture, const WaveCaptureParams *params, uint32_t *native);
int wave_in_read(WaveCapture *capture, void *buffer, uint32_t capacity, WaveReadInfo *info, uint32_t *native);
int wave_in_destroy(WaveCapture **capture, uint32_t *native);

int wave_out_create(WavePlayback **out);
int wave_out_open(WavePlayback *playback, const WavePlaybackParams *params, uint32_t *native);
int wave_out_poll(WavePlayback *playback, uint32_t *queued, uint32_t *native);
int wave_out_write(WavePlayback *playback, const void *data, uint32_t length, uint32_t *native);
int wave_out_destroy(WavePlayback **playback, uint32_t *native);
// The polls that saw a block come back with no other block queued behind it, since creation: each
// is a moment the device ran dry, playing silence until the next write.
int wave_out_dry_count(WavePlayback *playback, uint32_t *count);

// Either object (both begin with the owner thread and the stopping flag).
void wave_in_request_stop(void *object);
int wave_in_is_stopping(void *object);

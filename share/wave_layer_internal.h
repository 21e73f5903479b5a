#pragma once
// The wave objects' records, shared by the capture and playback files.
#include <windows.h>
#include <mmsystem.h>

#include "share/wave_layer.h"

struct WaveCapture {
    HWAVEIN device;
    DWORD owner_thread;
    volatile LONG stopping;
    DWORD last_data_tick;
    WAVEHDR headers[WAVE_BUFFERS];
    unsigned char prepared[WAVE_BUFFERS];
    unsigned char buffers[WAVE_BUFFERS][WAVE_FRAME_BYTES_MAX];
    WaveCaptureParams params;
    uint64_t sample_position;
    uint32_t frame_bytes;
    uint32_t next;
    uint32_t opened;
    uint32_t started;
};

struct WavePlayback {
    HWAVEOUT device;
    DWORD owner_thread;
    volatile LONG stopping;
    WAVEHDR headers[WAVE_BUFFERS];
    DWORD write_ticks[WAVE_BUFFERS];
    unsigned char prepared[WAVE_BUFFERS];
    unsigned char queued[WAVE_BUFFERS];
    uint32_t paused;
    DWORD run_start_tick;
    unsigned char buffers[WAVE_BUFFERS][WAVE_FRAME_BYTES_MAX];
    WavePlaybackParams params;
    uint32_t frame_bytes;
    uint32_t next;
    uint32_t opened;
    uint32_t ready;
    uint32_t dry_count;
};

// The identity from a capability record's fields.
void wave_identity_fill(AudioDeviceIdentity *out, uint32_t index, uint32_t driver_version, uint32_t formats,
                        uint16_t mid, uint16_t pid, uint16_t channels, const wchar_t *name);
// Equal in every field but the index when with_index is 0; names over their first 31 units.
int wave_identity_equal(const AudioDeviceIdentity *a, const AudioDeviceIdentity *b, int with_index);
// The 16-bit PCM format record of a checked format.
WAVEFORMATEX wave_pcm_format(const WavePcmFormat *format);
// A timeout within the rules (0 becomes 1,000).
int wave_timeout_ok(uint32_t timeout_ms);

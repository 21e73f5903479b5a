// Device counts, capability snapshots, the format rules and the shared stop flag.
#include <string.h>

#include "share/wave_layer_internal.h"

// Turns waveIn/waveOut capability records into identities that can be compared, and holds the
// format, timeout and stop rules that capture and playback share. WaveHead mirrors the first three
// members of WaveCapture and WavePlayback, so one pair of stop functions serves both; a change to
// the order or size of those members in either record must be made here too. A stop request only
// sets the flag: closing the device is left to the calls of the owner thread.
struct WaveHead {
    void *device;
    DWORD owner_thread;
    volatile LONG stopping;
};

void wave_in_request_stop(void *object)
{
    if (object != NULL) InterlockedExchange(&((WaveHead *)object)->stopping, 1);
}

int wave_in_is_stopping(void *object)
{
    // Exchanging 0 for 0 is an atomic read that leaves the flag unchanged; a null object reads as
    // not stopping.
    return object != NULL && InterlockedCompareExchange(&((WaveHead *)object)->stopping, 0, 0) != 0;
}

void wave_identity_fill(AudioDeviceIdentity *out, uint32_t index, uint32_t driver_version, uint32_t formats,
                        uint16_t mid, uint16_t pid, uint16_t channels, const wchar_t *name)
{
    memset(out, 0, sizeof(*out));
    out->device_index = index;
    out->driver_version = driver_version;
    out->formats = formats;
    out->manufacturer_id = mid;
    out->product_id = pid;
    out->channels = channels;
    // Stops after 31 units, so the zero from the memset always ends the name.
    for (int i = 0; i < 31 && name[i] != 0; ++i) out->product_name[i] = name[i];
}

int wave_identity_equal(const AudioDeviceIdentity *a, const AudioDeviceIdentity *b, int with_index)
{
    if (with_index && a->device_index != b->device_index) return 0;
    if (a->driver_version != b->driver_version || a->formats != b->formats ||
        a->manufacturer_id != b->manufacturer_id || a->product_id != b->product_id || a->channels != b->channels)
        return 0;
    // An identity from wave_identity_fill has zero in its last unit, so the 32nd matters only for
    // one filled by other means.
    int units = with_index ? 32 : 31;
    for (int i = 0; i < units; ++i) {
        if (a->product_name[i] != b->product_name[i]) return 0;
        if (a->product_name[i] == 0) break;
    }
    return 1;
}

int wave_in_count(uint32_t *count)
{
    if (count == NULL) return WAVE_BAD_ARGUMENT;
    *count = waveInGetNumDevs();
    return WAVE_OK;
}

int wave_out_count(uint32_t *count)
{
    if (count == NULL) return WAVE_BAD_ARGUMENT;
    *count = waveOutGetNumDevs();
    return WAVE_OK;
}

int wave_in_caps(uint32_t index, AudioDeviceIdentity *out, uint32_t *native)
{
    if (native) *native = 0;
    if (out != NULL) memset(out, 0, sizeof(*out));
    // WAVE_MAPPER lets the system pick a device, so it cannot name a particular one.
    if (out == NULL || index == WAVE_MAPPER) return WAVE_BAD_ARGUMENT;
    if (index >= waveInGetNumDevs()) return WAVE_IDENTITY;
    WAVEINCAPSW caps;
    memset(&caps, 0, sizeof(caps));
    MMRESULT r = waveInGetDevCapsW(index, &caps, sizeof(caps));
    if (r != MMSYSERR_NOERROR) {
        if (native) *native = r;
        return WAVE_CALL_FAILED;
    }
    wave_identity_fill(out, index, caps.vDriverVersion, caps.dwFormats, caps.wMid, caps.wPid, caps.wChannels,
                       caps.szPname);
    return WAVE_OK;
}

int wave_out_caps(uint32_t index, AudioDeviceIdentity *out, uint32_t *native)
{
    if (native) *native = 0;
    if (out != NULL) memset(out, 0, sizeof(*out));
    if (out == NULL || index == WAVE_MAPPER) return WAVE_BAD_ARGUMENT;
    if (index >= waveOutGetNumDevs()) return WAVE_IDENTITY;
    WAVEOUTCAPSW caps;
    memset(&caps, 0, sizeof(caps));
    MMRESULT r = waveOutGetDevCapsW(index, &caps, sizeof(caps));
    if (r != MMSYSERR_NOERROR) {
        if (native) *native = r;
        return WAVE_CALL_FAILED;
    }
    wave_identity_fill(out, index, caps.vDriverVersion, caps.dwFormats, caps.wMid, caps.wPid, caps.wChannels,
                       caps.szPname);
    return WAVE_OK;
}

int wave_format_check(const WavePcmFormat *f, uint32_t *frame_bytes)
{
    if (frame_bytes) *frame_bytes = 0;
    // A frame must hold a whole number of samples: 44,100 Hz at 10 ms gives 441,000, so 441
    // samples, while at 1 ms it gives 44,100 and is refused.
    if (f == NULL || f->sample_rate < 8000 || f->sample_rate > 48000 || (f->channels != 1 && f->channels != 2) ||
        f->frame_ms < 1 || f->frame_ms > 20 || (f->sample_rate * (uint32_t)f->frame_ms) % 1000 != 0)
        return WAVE_BAD_ARGUMENT;
    // The largest case, 48,000 Hz stereo at 20 ms, is 2 x 960 x 2 = 3,840 bytes, exactly
    // WAVE_FRAME_BYTES_MAX, so a checked frame fits its buffer.
    if (frame_bytes) *frame_bytes = f->channels * (f->sample_rate * (uint32_t)f->frame_ms / 1000) * 2;
    return WAVE_OK;
}

WAVEFORMATEX wave_pcm_format(const WavePcmFormat *f)
{
    WAVEFORMATEX w;
    memset(&w, 0, sizeof(w));
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = f->channels;
    w.nSamplesPerSec = f->sample_rate;
    w.nAvgBytesPerSec = f->sample_rate * f->channels * 2;
    w.nBlockAlign = (WORD)(f->channels * 2);
    w.wBitsPerSample = 16;
    w.cbSize = 0;
    return w;
}

int wave_timeout_ok(uint32_t t)
{
    return t == 0 || (t >= 100 && t <= 5000);
}

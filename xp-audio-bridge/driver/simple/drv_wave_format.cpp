/*
 * Finds the WAVEFORMATEX inside a KSDATAFORMAT and decides whether the filter accepts it.
 * drv_wave_validate_format first has drv_parse_wave_format check sizes and GUIDs, then hands the
 * located structure to drv_wave_check_waveformat, which compares it with fixed PCM values and the
 * limits held in the filter. Nothing is copied: the parsed pointer lies inside the caller's buffer
 * and is valid only as long as that is.
 */
#include "drv_wave.h"
#include "drv_guids.h"

#define DRV_WAVEFORMATEX_BYTES 18u
#define DRV_FORMAT_OFFSET_WAVEFORMATEX 64u
#define DRV_FORMAT_OFFSET_DSOUND 72u  // behind the DirectSound buffer description's flags and control

const WAVEFORMATEX *drv_parse_wave_format(const KSDATAFORMAT *format)
{
    if (!format || format->FormatSize < sizeof(KSDATAFORMAT)) return nullptr;
    if (!drv_guid_equal(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO)) return nullptr;
    ULONG offset;
    if (drv_guid_equal(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        offset = DRV_FORMAT_OFFSET_WAVEFORMATEX;
    else if (drv_guid_equal(format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        offset = DRV_FORMAT_OFFSET_DSOUND;
    else
        return nullptr;
    // The fixed part has to fit before cbSize may be read: at least 64 + 18 = 82 bytes for the
    // plain specifier, 72 + 18 = 90 for DirectSound. The second check then adds the extra bytes
    // that cbSize claims.
    if (format->FormatSize < offset + DRV_WAVEFORMATEX_BYTES) return nullptr;
    const WAVEFORMATEX *wave = reinterpret_cast<const WAVEFORMATEX *>(
        reinterpret_cast<const UCHAR *>(format) + offset);
    if (format->FormatSize < offset + DRV_WAVEFORMATEX_BYTES + wave->cbSize) return nullptr;
    return wave;
}

NTSTATUS drv_wave_validate_format(const BridgeWaveFilterBase *filter, const KSDATAFORMAT *format)
{
    const WAVEFORMATEX *wave = drv_parse_wave_format(format);
    if (!wave) return STATUS_INVALID_PARAMETER;
    if (!drv_guid_equal(format->SubFormat, KSDATAFORMAT_SUBTYPE_PCM)) return STATUS_INVALID_PARAMETER;
    if (wave->wFormatTag != WAVE_FORMAT_PCM) return STATUS_INVALID_PARAMETER;
    return drv_wave_check_waveformat(filter, wave);
}

NTSTATUS drv_wave_check_waveformat(const BridgeWaveFilterBase *filter, const WAVEFORMATEX *format)
{
    // 2 channels of 2 bytes give 4 bytes a frame, and 48,000 frames give 192,000 bytes a second.
    // These are constants, so another frame size or byte rate needs a change here as well as in
    // the filter's limits.
    if (format->wFormatTag != WAVE_FORMAT_PCM || format->nBlockAlign != 4 ||
        format->nAvgBytesPerSec != 192000 || format->cbSize != 0)
        return STATUS_INVALID_PARAMETER;
    if (format->nChannels < filter->min_channels || format->nChannels > filter->max_channels)
        return STATUS_INVALID_PARAMETER;
    if (format->nSamplesPerSec < filter->min_sample_rate || format->nSamplesPerSec > filter->max_sample_rate)
        return STATUS_INVALID_PARAMETER;
    if (format->wBitsPerSample < filter->min_bits_per_sample ||
        format->wBitsPerSample > filter->max_bits_per_sample)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

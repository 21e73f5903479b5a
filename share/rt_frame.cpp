// The "QVRT" media header and the structural check of a JPEG screen frame.
#include "share/rt_frame.h"

#include <string.h>

#include "share/rt_state.h"

// A NULL id counts as invalid, just like an all-zero one.
bool rt_id_nonzero(const uint8_t id[16]) { return id != NULL && !rt_all_zero(id, 16); }

void rt_frame_header_init(RtFrameHeader *header)
{
    if (header == NULL) return;
    memset(header, 0, sizeof(*header));
    // The size marks a header as initialised; rt_frame_header_check refuses any other value.
    header->size = RT_HEADER_SIZE;
}

// Both writing and parsing go through this check, so the two directions accept the same headers.
// Returns 0 when valid, 4 for a missing or uninitialised header, 5 for fields that contradict each
// other and 7 for values over a limit.
int rt_frame_header_check(const RtFrameHeader *h)
{
    if (h == NULL || h->size != RT_HEADER_SIZE) return 4;
    if (!rt_id_nonzero(h->session_id) || h->chunk == 0 || h->total == 0) return 5;
    if (h->chunk > RT_CHUNK_MAX || h->total > RT_FRAME_MAX) return 7;
    // Subtracting avoids an overflow of offset + chunk. With total 100, offset 90 and chunk 20,
    // only 10 bytes remain and the result is 5.
    if (h->offset > h->total || h->total - h->offset < h->chunk) return 5;
    if (h->media == 1) {
        if ((h->stream_kind != 1 && h->stream_kind != 2) || h->width == 0 || h->height == 0 || h->rate != 0 ||
            h->samples != 0 || h->channels != 0)
            return 5;
        if (h->width > RT_SCREEN_MAX_WIDTH || h->height > RT_SCREEN_MAX_HEIGHT) return 7;
        return 0;
    }
    if (h->media == 2) {
        if ((h->stream_kind != 3 && h->stream_kind != 4) || h->width != 0 || h->height != 0 || h->offset != 0)
            return 5;
        if (h->rate == 0 || (h->channels != 1 && h->channels != 2) || h->samples == 0) return 5;
        // A sound frame may last at most 20 ms. At 48000, 960 samples give 960000 on both sides
        // and pass; 961 are refused.
        if (h->rate > RT_PCM_RATE || (uint64_t)h->rate * 20 < (uint64_t)h->samples * 1000) return 7;
        // Two bytes per sample: 2 channels * 960 samples * 2 = 3840.
        uint32_t bytes = (uint32_t)h->channels * h->samples * 2;
        return h->total == bytes && h->chunk == bytes ? 0 : 5;
    }
    return 5;
}

int rt_frame_header_write(const RtFrameHeader *h, uint8_t *out, uint32_t capacity, uint32_t *written)
{
    if (written != NULL) *written = 0;
    if (out == NULL || written == NULL) return 4;
    int code = rt_frame_header_check(h);
    if (code != 0) return code;
    if (capacity < RT_HEADER_SIZE) return 13;
    // Clearing first leaves bytes 7 and 63 at zero, which rt_frame_header_parse insists on.
    memset(out, 0, RT_HEADER_SIZE);
    memcpy(out, "QVRT", 4);
    out[4] = 1;
    out[5] = h->stream_kind;
    out[6] = h->media;
    memcpy(out + 8, h->session_id, 16);
    rt_put_u64(out + 24, h->sequence);
    rt_put_u64(out + 32, h->timestamp_us);
    rt_put_u32(out + 40, h->total);
    rt_put_u32(out + 44, h->offset);
    rt_put_u32(out + 48, h->chunk);
    rt_put_u16(out + 52, h->width);
    rt_put_u16(out + 54, h->height);
    rt_put_u32(out + 56, h->rate);
    rt_put_u16(out + 60, h->samples);
    out[62] = h->channels;
    *written = RT_HEADER_SIZE;
    return 0;
}

int rt_frame_pack(const RtFrameHeader *h, const uint8_t *chunk, uint32_t length, uint8_t *out, uint32_t capacity,
                  uint32_t *written)
{
    if (written != NULL) *written = 0;
    if (h == NULL || chunk == NULL || out == NULL || written == NULL) return 4;
    int code = rt_frame_header_check(h);
    if (code != 0) return code;
    if (length != h->chunk) return 5;
    // The size of the header is tested first, so the subtraction cannot wrap below zero.
    if (capacity < RT_HEADER_SIZE || capacity - RT_HEADER_SIZE < length) return 13;
    uint32_t head = 0;
    code = rt_frame_header_write(h, out, capacity, &head);
    if (code != 0) return code;
    memcpy(out + RT_HEADER_SIZE, chunk, length);
    *written = RT_HEADER_SIZE + length;
    return 0;
}

// Reads a header and sets chunk to the media bytes inside the message, so the pointer lasts only
// as long as m. On failure chunk stays NULL, though out may already hold fields that did not pass.
int rt_frame_header_parse(const uint8_t *m, uint32_t length, RtFrameHeader *out, const uint8_t **chunk)
{
    if (out != NULL) rt_frame_header_init(out);
    if (chunk != NULL) *chunk = NULL;
    if (m == NULL || out == NULL || chunk == NULL) return 4;
    if (length > RT_MESSAGE_MAX) return 7;
    if (length < RT_HEADER_SIZE || memcmp(m, "QVRT", 4) != 0) return 5;
    if (m[4] != 1) return 6;
    if (m[7] != 0 || m[63] != 0) return 5;
    out->stream_kind = m[5];
    out->media = m[6];
    memcpy(out->session_id, m + 8, 16);
    out->sequence = rt_get_u64(m + 24);
    out->timestamp_us = rt_get_u64(m + 32);
    out->total = rt_get_u32(m + 40);
    out->offset = rt_get_u32(m + 44);
    out->chunk = rt_get_u32(m + 48);
    out->width = rt_get_u16(m + 52);
    out->height = rt_get_u16(m + 54);
    out->rate = rt_get_u32(m + 56);
    out->samples = rt_get_u16(m + 60);
    out->channels = m[62];
    int code = rt_frame_header_check(out);
    if (code != 0) return code;
    // The length must match exactly: a sound chunk of 3840 needs a message of 3904. The check
    // above has bounded chunk, so the sum cannot overflow.
    if (length != RT_HEADER_SIZE + out->chunk) return 5;
    *chunk = m + RT_HEADER_SIZE;
    return 0;
}

// Walks the marker segments up to the first scan and compares the picture size with the header. It
// decodes nothing and does not look at the compressed data after the scan header.
bool rt_jpeg_is_valid(const uint8_t *b, uint32_t length, const RtFrameHeader *header)
{
    if (b == NULL || header == NULL || length < 4) return false;
    if (b[0] != 0xFF || b[1] != 0xD8 || b[length - 2] != 0xFF || b[length - 1] != 0xD9) return false;
    const uint32_t end = length - 2;   // position of the end-of-image marker
    uint32_t pos = 2;
    bool frame_seen = false;
    while (pos < end) {
        if (b[pos] != 0xFF) return false;
        while (pos < end && b[pos] == 0xFF) ++pos;
        if (pos >= end) return false;
        uint8_t marker = b[pos++];
        // These markers carry no length field or have no place between segments, so reading a
        // length after them would be wrong.
        if (marker == 0x00 || marker == 0xD8 || marker == 0xD9 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            return false;
        if (end - pos < 2) return false;
        uint32_t seg = rt_get_u16(b + pos);
        // The length counts its own two bytes, so 2 is the minimum, and no segment may reach into
        // the end marker.
        if (seg < 2 || seg > end - pos) return false;
        const uint8_t *s = b + pos + 2;   // segment body, seg - 2 bytes
        // C4, C8 and CC lie in the range of the frame headers but are not frame headers. Of the
        // real ones only C0 to C2 pass, and only once per picture.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            if (frame_seen || marker > 0xC2 || seg < 8) return false;
            frame_seen = true;
            uint32_t components = s[5];
            // Eight bits per sample and one or three components, so the segment is 11 or 17 bytes
            // long.
            if (s[0] != 8 || (components != 1 && components != 3) || seg != 8 + 3 * components) return false;
            // JPEG stores the height before the width.
            if (rt_get_u16(s + 1) != header->height || rt_get_u16(s + 3) != header->width) return false;
        } else if (marker == 0xDA) {
            // A scan needs a frame header before it, otherwise the picture size was never checked.
            if (!frame_seen || seg < 6) return false;
            uint32_t components = s[0];
            if (components < 1 || components > 3 || seg != 6 + 2 * components) return false;
            return pos + seg <= end;
        }
        pos += seg;
    }
    // The segments ended without any scan, so there is no picture data.
    return false;
}

// The orientation tag of a JPEG's EXIF segment, read with every offset checked against the data
// (GDI+ under Wine reports no EXIF, and stb_image ignores it).
#include <string.h>

#include "ui/image_loader.h"

namespace {

struct Tiff {
    const uint8_t *bytes;
    size_t length;
    int big_endian;
};

// 0 when the 2 or 4 bytes at offset are not all inside the data.
int read16(const Tiff &t, size_t offset, uint32_t *value)
{
    if (offset > t.length || t.length - offset < 2) return 0;
    const uint8_t *p = t.bytes + offset;
    *value = t.big_endian ? (uint32_t)(p[0] << 8 | p[1]) : (uint32_t)(p[1] << 8 | p[0]);
    return 1;
}

int read32(const Tiff &t, size_t offset, uint32_t *value)
{
    uint32_t a, b;
    if (!read16(t, offset, &a) || !read16(t, offset + 2, &b)) return 0;
    *value = t.big_endian ? (a << 16 | b) : (b << 16 | a);
    return 1;
}

// The orientation in the first image directory, 0 when absent or malformed.
int tiff_orientation(const uint8_t *bytes, size_t length)
{
    if (length < 8) return 0;
    Tiff t = {bytes, length, 0};
    if (bytes[0] == 'M' && bytes[1] == 'M') t.big_endian = 1;
    else if (!(bytes[0] == 'I' && bytes[1] == 'I')) return 0;
    uint32_t magic, ifd, count;
    if (!read16(t, 2, &magic) || magic != 42 || !read32(t, 4, &ifd) || ifd < 8) return 0;
    if (!read16(t, ifd, &count)) return 0;
    const size_t first = (size_t)ifd + 2;
    if (count > (length - first) / 12) return 0;  // every entry must lie inside the segment
    for (uint32_t i = 0; i < count; ++i) {
        size_t entry = first + (size_t)i * 12;
        uint32_t tag, type, values, value;
        if (!read16(t, entry, &tag) || !read16(t, entry + 2, &type) || !read32(t, entry + 4, &values)) return 0;
        if (tag != 0x0112) continue;
        if (type != 3 || values < 1 || !read16(t, entry + 8, &value)) return 0;
        return value >= 1 && value <= 8 ? (int)value : 0;
    }
    return 0;
}

}  // namespace

int image_jpeg_exif_orientation(const uint8_t *bytes, size_t length)
{
    if (bytes == NULL || length < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return 1;
    size_t at = 2;
    for (int segment = 0; segment < 256; ++segment) {
        if (at >= length || bytes[at] != 0xFF) return 1;
        while (at < length && bytes[at] == 0xFF) ++at;  // fill bytes
        if (at >= length) return 1;
        const uint8_t marker = bytes[at++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length field
        if (marker == 0xD9 || marker == 0xDA) return 1;  // the image data begins: no EXIF before it
        if (length - at < 2) return 1;
        const size_t size = (size_t)bytes[at] << 8 | bytes[at + 1];
        if (size < 2 || size > length - at) return 1;
        if (marker == 0xE1 && size >= 8 && memcmp(bytes + at + 2, "Exif\0\0", 6) == 0) {
            int orientation = tiff_orientation(bytes + at + 8, size - 8);
            return orientation != 0 ? orientation : 1;
        }
        at += size;
    }
    return 1;
}

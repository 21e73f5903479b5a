// The JPEG decoder builds each Huffman table from its 16 code counts before it checks their
// sum, and a sum over 256 writes past the table. The decoder finds markers by scanning (it skips
// junk between segments), so every 0xFF 0xC4 in the data is read here as a table definition the
// way the decoder would read it, wherever it stands: a table the decoder could reach is never
// missed. A stray 0xFF 0xC4 inside another segment's payload can refuse an image the decoder
// would not have harmed; that costs only its preview.
#include <string.h>

#include "ui/image_loader.h"

namespace {

uint32_t g_check_runs;

// Past the end the decoder reads zeros, and so does this.
unsigned byte_at(const uint8_t *bytes, size_t length, size_t at)
{
    return at < length ? bytes[at] : 0;
}

// The table definition whose length field starts at `at`: false when one of its tables has
// counts summing past 256.
bool huffman_segment_ok(const uint8_t *bytes, size_t length, size_t at)
{
    long remaining = (long)((byte_at(bytes, length, at) << 8) | byte_at(bytes, length, at + 1)) - 2;
    at += 2;
    while (remaining > 0 && at < length) {
        unsigned q = bytes[at++];
        if ((q >> 4) > 1 || (q & 15) > 3) return true;  // refused by the decoder before any table
        unsigned sum = 0;
        for (int i = 0; i < 16; ++i) sum += byte_at(bytes, length, at + (size_t)i);
        if (sum > 256) return false;
        at += 16 + sum;
        remaining -= 17 + (long)sum;
    }
    return true;
}

}  // namespace

bool image_jpeg_tables_check(const uint8_t *bytes, size_t length, ImageJpegCheck *out)
{
    ImageJpegCheck check;
    memset(&check, 0, sizeof(check));
    ++g_check_runs;
    bool safe = true;
    // the decoder takes a JPEG only from a leading 0xFF (fill bytes may come before the SOI)
    if (bytes != NULL && length >= 2 && bytes[0] == 0xFF) {
        for (size_t at = 0; at + 1 < length; ++at) {
            if (bytes[at] != 0xFF || bytes[at + 1] != 0xC4) continue;
            // each definition read costs up to its 64 KiB length: past the limit the file is
            // crafted, and refusing it keeps the whole check near one pass over the data
            if (++check.segments > IMAGE_JPEG_TABLE_SEGMENTS_MAX) {
                check.over_limit = 1;
                safe = false;
                break;
            }
            if (!huffman_segment_ok(bytes, length, at + 2)) {
                safe = false;
                break;
            }
        }
    }
    if (out != NULL) *out = check;
    return safe;
}

bool image_jpeg_tables_safe(const uint8_t *bytes, size_t length)
{
    return image_jpeg_tables_check(bytes, length, NULL);
}

uint32_t image_jpeg_check_runs(void)
{
    return g_check_runs;
}

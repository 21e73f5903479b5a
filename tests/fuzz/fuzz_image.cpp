// The image loader over any bytes: the first two bytes choose the box, the rest is the image.
// Whatever comes in, the load ends with a known code, the budget given back, and either a zeroed
// record or a fitted, premultiplied bitmap of the size the fit rules give.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ui/image_loader.h"
#include "tests/fuzz/fuzz_check.h"

static uint32_t fitted_side(uint64_t numerator, uint64_t divisor)
{
    uint32_t v = (uint32_t)((numerator + divisor / 2) / divisor);
    return v == 0 ? 1 : v;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size > 256 * 1024) return 0;
    const int box_width = data[0] * 3 - 8;    // -8 to 757: past both ends of the clamp
    const int box_height = data[1] * 2 - 8;  // -8 to 502
    const uint8_t *image = data + 2;
    const size_t length = size - 2;

    int orientation = image_jpeg_exif_orientation(image, length);
    FUZZ_CHECK(orientation >= 1 && orientation <= 8);

    DecodedImage out;
    memset(&out, 0x5A, sizeof(out));
    int code = image_load_memory(length ? image : nullptr, (uint32_t)length, box_width, box_height, &out);
    FUZZ_CHECK(code >= IMAGE_OK && code <= IMAGE_ERR_OVER_BUDGET);
    FUZZ_CHECK(image_budget_in_use() == 0);
    if (code != IMAGE_OK) {
        DecodedImage zero;
        memset(&zero, 0, sizeof(zero));
        FUZZ_CHECK(memcmp(&out, &zero, sizeof(out)) == 0);
        return 0;
    }
    const uint32_t bw = box_width <= 0 ? 1 : (box_width > 640 ? 640 : (uint32_t)box_width);
    const uint32_t bh = box_height <= 0 ? 1 : (box_height > 480 ? 480 : (uint32_t)box_height);
    FUZZ_CHECK(out.pixels != nullptr);
    FUZZ_CHECK(image_dims_ok((int)out.source_width, (int)out.source_height));
    uint32_t w = out.source_width, h = out.source_height;
    if (w > bw || h > bh) {
        if ((uint64_t)w * bh < (uint64_t)h * bw) {
            w = fitted_side((uint64_t)bh * out.source_width, out.source_height);
            h = bh;
        } else {
            h = fitted_side((uint64_t)bw * out.source_height, out.source_width);
            w = bw;
        }
    }
    FUZZ_CHECK(out.width == w && out.height == h && w <= bw && h <= bh);
    for (size_t i = 0; i < (size_t)w * h * 4; i += 4)  // premultiplied: no colour above its alpha
        FUZZ_CHECK(out.pixels[i] <= out.pixels[i + 3] && out.pixels[i + 1] <= out.pixels[i + 3] &&
                   out.pixels[i + 2] <= out.pixels[i + 3]);
    image_free_pixels(&out);
    FUZZ_CHECK(out.pixels == nullptr && out.width == 0);
    return 0;
}

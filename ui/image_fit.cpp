// The nearest-neighbour fit into the preview box, turned upright, premultiplied to B G R A.
#include <stdlib.h>
#include <string.h>

#include "ui/image_loader.h"

// The output size is settled first, then a new buffer is filled by walking output pixels, so
// memory and work follow the fitted size. Each output pixel is mapped to a place in the upright
// image, then through the orientation to a source pixel, which is multiplied by its alpha. Sizing
// uses upright dimensions; only the final lookup uses the stored ones.
static uint32_t rounded_div(uint64_t value, uint64_t divisor) { return (uint32_t)((value + divisor / 2) / divisor); }

// Source column and row of the upright image's pixel (column c, row r).
static void upright_to_source(int orientation, uint32_t c, uint32_t r, uint32_t sw, uint32_t sh, uint32_t *x,
                              uint32_t *y)
{
    // Orientations 5 to 8 swap the axes, so there c stays below sh and r below sw. With
    // orientation 6 and a 4 x 2 source, upright pixel (0, 0) reads x = 0, y = 1, the source's
    // bottom-left corner.
    switch (orientation) {
    case 2: *x = sw - 1 - c; *y = r; break;
    case 3: *x = sw - 1 - c; *y = sh - 1 - r; break;
    case 4: *x = c; *y = sh - 1 - r; break;
    case 5: *x = r; *y = c; break;
    case 6: *x = r; *y = sh - 1 - c; break;
    case 7: *x = sw - 1 - r; *y = sh - 1 - c; break;
    case 8: *x = sw - 1 - r; *y = c; break;
    default: *x = c; *y = r; break;
    }
}

int image_scale_premultiply(const uint8_t *rgba, uint32_t source_width, uint32_t source_height, int orientation,
                            int box_width, int box_height, DecodedImage *out)
{
    if (out == NULL) return IMAGE_ERR_DECODE;
    memset(out, 0, sizeof(*out));
    if (rgba == NULL || source_width == 0 || source_height == 0) return IMAGE_ERR_DECODE;
    if (orientation < 1 || orientation > 8) orientation = 1;
    const int turned = orientation >= 5;
    const uint32_t uw = turned ? source_height : source_width;   // upright size
    const uint32_t uh = turned ? source_width : source_height;

    int box_w = box_width <= 0 ? 1 : (box_width > (int)IMAGE_BOX_MAX_WIDTH ? (int)IMAGE_BOX_MAX_WIDTH : box_width);
    int box_h = box_height <= 0 ? 1 : (box_height > (int)IMAGE_BOX_MAX_HEIGHT ? (int)IMAGE_BOX_MAX_HEIGHT : box_height);
    const uint32_t bw = (uint32_t)box_w, bh = (uint32_t)box_h;
    uint32_t w = uw, h = uh;
    if (uw > bw || uh > bh) {
        // Cross-multiplied to compare aspect ratios without division. 1000 x 2000 in a 640 x 480
        // box gives 480,000 < 1,280,000, so height is the limit: h = 480, w = 240.
        if ((uint64_t)uw * bh < (uint64_t)uh * bw) {
            h = bh;
            w = rounded_div((uint64_t)bh * uw, uh);
        } else {
            w = bw;
            h = rounded_div((uint64_t)bw * uh, uw);
        }
        // A very thin image can round to nothing: 8000 x 1 in a 640-wide box gives (640 + 4000) /
        // 8000 = 0.
        if (w == 0) w = 1;
        if (h == 0) h = 1;
    }

    uint8_t *pixels = (uint8_t *)malloc((size_t)w * h * 4);
    if (pixels == NULL) return IMAGE_ERR_NO_MEMORY;
    uint8_t *to = pixels;
    for (uint32_t i = 0; i < h; ++i) {
        // Centres in whole numbers: 4 rows fitted to 2 read rows 1 and 3.
        uint64_t r = ((2 * (uint64_t)i + 1) * uh) / (2 * (uint64_t)h);
        if (r >= uh) r = uh - 1;
        for (uint32_t j = 0; j < w; ++j) {
            uint64_t c = ((2 * (uint64_t)j + 1) * uw) / (2 * (uint64_t)w);
            if (c >= uw) c = uw - 1;
            uint32_t x, y;
            upright_to_source(orientation, (uint32_t)c, (uint32_t)r, source_width, source_height, &x, &y);
            const uint8_t *from = rgba + ((size_t)y * source_width + x) * 4;
            uint32_t a = from[3];
            to[0] = (uint8_t)((from[2] * a + 127) / 255);
            to[1] = (uint8_t)((from[1] * a + 127) / 255);
            to[2] = (uint8_t)((from[0] * a + 127) / 255);
            to[3] = (uint8_t)a;
            to += 4;
        }
    }
    out->pixels = pixels;
    out->width = w;
    out->height = h;
    out->source_width = uw;
    out->source_height = uh;
    return IMAGE_OK;
}

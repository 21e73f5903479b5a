// Step 4 of "--self-test": tiny images decoded from memory under the decoder's budget.
#include <stdio.h>

#include "selftest/image_samples.h"
#include "selftest/selftest.h"
#include "ui/image_loader.h"

// image starts out unset, so the pixel test and the release below both rely on image_load_memory
// filling it in even when decoding fails.
static int decodes_one_pixel(const char *what, const uint8_t *bytes, uint32_t length)
{
    DecodedImage image;
    int code = image_load_memory(bytes, length, 64, 64, &image);
    int ok = code == IMAGE_OK && image.width == 1 && image.height == 1 && image.pixels != NULL;
    // Released on success and failure alike, because selftest_image_decoder later expects
    // image_budget_in_use() to be 0.
    image_free_pixels(&image);
    if (!ok) fprintf(stderr, "image decoder self-test: the 1 x 1 %s gave code %d\n", what, code);
    return ok;
}

int selftest_image_decoder(void)
{
    int ok = decodes_one_pixel("PNG", k_sample_png_grey_alpha, sizeof(k_sample_png_grey_alpha));
    if (!decodes_one_pixel("GIF", k_sample_gif_two_colours, sizeof(k_sample_gif_two_colours))) ok = 0;
    DecodedImage image;
    int code = image_load_memory(k_sample_not_an_image, sizeof(k_sample_not_an_image), 64, 64, &image);
    // Both one-pixel images are released by now, so budget still in use means the rejected bytes
    // or an earlier decode kept some.
    if (code == IMAGE_OK || image.pixels != NULL || image_budget_in_use() != 0) {
        fprintf(stderr, "image decoder self-test: 4 bytes gave code %d with %u budget bytes held\n", code,
                (unsigned)image_budget_in_use());
        image_free_pixels(&image);
        ok = 0;
    }
    if (!ok) fprintf(stderr, "image decoder self-test failed\n");
    return ok;
}

// stb_image through the budget allocator: the memory load and the steps of a file load.
#include <stdlib.h>
#include <string.h>

#include "ui/image_budget.h"
#include "ui/image_loader.h"
#include "ui/image_loader_internal.h"

#define STBI_MALLOC(size) image_budget_alloc(size)
#define STBI_REALLOC(block, size) image_budget_realloc(block, size)
#define STBI_FREE(block) image_budget_free(block)
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_NO_THREAD_LOCALS  // one load at a time; no TLS runtime on the product
#define STBI_NO_FAILURE_STRINGS
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
// The decoder copies zero bytes from or into a null block (a PNG's empty first IDAT chunk);
// memcpy with a null pointer is undefined even for zero bytes, so its copies skip empty ones.
static void *stbi_copy(void *to, const void *from, size_t bytes)
{
    return bytes == 0 ? to : memcpy(to, from, bytes);
}
#define memcpy(to, from, bytes) stbi_copy(to, from, bytes)
#include <stb/stb_image.h>
#undef memcpy

bool image_dims_ok(int width, int height)
{
    if (width < 1 || height < 1 || width > IMAGE_SIDE_MAX || height > IMAGE_SIDE_MAX) return false;
    return (int64_t)width * (int64_t)height <= (int64_t)IMAGE_PIXELS_MAX;
}

void image_free_pixels(DecodedImage *image)
{
    if (image == NULL) return;
    if (image->pixels != NULL) {
        size_t bytes = (size_t)image->width * image->height * 4;
        volatile uint8_t *p = image->pixels;
        for (size_t i = 0; i < bytes; ++i) p[i] = 0;
        free(image->pixels);
    }
    memset(image, 0, sizeof(*image));
}

// Fits the decoder's RGBA output and always gives its buffer back to the budget.
static int image_finish_pixels(stbi_uc *decoded, int width, int height, int orientation, int box_width,
                               int box_height, DecodedImage *out)
{
    if (decoded == NULL) return IMAGE_ERR_DECODE;
    int code = image_scale_premultiply(decoded, (uint32_t)width, (uint32_t)height, orientation, box_width,
                                       box_height, out);
    stbi_image_free(decoded);
    return code;
}

// A decode that returned nothing: over the budget, or the data itself.
static int decode_failure(void)
{
    return image_budget_was_refused() ? IMAGE_ERR_OVER_BUDGET : IMAGE_ERR_DECODE;
}

// The last step of both loads: a decoder that still holds budget memory fails the load.
static int settle(int code, DecodedImage *out)
{
    if (image_budget_in_use() != 0) {
        image_free_pixels(out);
        image_budget_forget();
        return IMAGE_ERR_DECODE;
    }
    return code;
}

int image_load_memory(const uint8_t *bytes, uint32_t length, int box_width, int box_height, DecodedImage *out)
{
    if (out == NULL) return IMAGE_ERR_DECODE;
    memset(out, 0, sizeof(*out));
    if (bytes == NULL || length == 0) return IMAGE_ERR_DECODE;
    if (length > IMAGE_INPUT_MAX) return IMAGE_ERR_TOO_LARGE;
    image_budget_reset(IMAGE_BUDGET_BYTES);
    if (!image_jpeg_tables_safe(bytes, length)) return settle(IMAGE_ERR_DECODE, out);
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_memory(bytes, (int)length, &width, &height, &components))
        return settle(IMAGE_ERR_FORMAT, out);
    if (!image_dims_ok(width, height)) return settle(IMAGE_ERR_TOO_LARGE, out);
    int orientation = image_jpeg_exif_orientation(bytes, length);
    stbi_uc *decoded = stbi_load_from_memory(bytes, (int)length, &width, &height, &components, 4);
    int code;
    if (decoded == NULL) code = decode_failure();
    else if (!image_dims_ok(width, height)) {
        stbi_image_free(decoded);
        code = IMAGE_ERR_TOO_LARGE;
    } else code = image_finish_pixels(decoded, width, height, orientation, box_width, box_height, out);
    return settle(code, out);
}

// The whole file through the table check (its size was checked against the input limit);
// *refused only when the check itself said no.
static bool file_tables_safe(FILE *file, bool *refused)
{
    if (fseek(file, 0, SEEK_END) != 0) return false;
    long size = ftell(file);
    if (size < 0 || (unsigned long)size > IMAGE_INPUT_MAX || fseek(file, 0, SEEK_SET) != 0) return false;
    if (size == 0) return true;
    uint8_t *bytes = (uint8_t *)malloc((size_t)size);
    if (bytes == NULL) return false;
    bool safe = fread(bytes, 1, (size_t)size, file) == (size_t)size;
    if (safe && !image_jpeg_tables_safe(bytes, (size_t)size)) {
        *refused = true;
        safe = false;
    }
    free(bytes);
    return fseek(file, 0, SEEK_SET) == 0 && safe;
}

int image_load_open_file(FILE *file, int box_width, int box_height, DecodedImage *out, bool *tables_refused)
{
    *tables_refused = false;
    image_budget_reset(IMAGE_BUDGET_BYTES);
    if (!file_tables_safe(file, tables_refused)) return settle(IMAGE_ERR_DECODE, out);
    int width = 0, height = 0, components = 0;
    if (!stbi_info_from_file(file, &width, &height, &components)) return settle(IMAGE_ERR_FORMAT, out);
    if (!image_dims_ok(width, height)) return settle(IMAGE_ERR_TOO_LARGE, out);
    // the EXIF segment sits before the image data, within the file's first bytes
    int orientation = 1;
    uint8_t *head = (uint8_t *)malloc(IMAGE_EXIF_SCAN_BYTES);
    if (head != NULL) {
        if (fseek(file, 0, SEEK_SET) == 0) {
            size_t got = fread(head, 1, IMAGE_EXIF_SCAN_BYTES, file);
            orientation = image_jpeg_exif_orientation(head, got);
        }
        free(head);
    }
    if (fseek(file, 0, SEEK_SET) != 0) return settle(IMAGE_ERR_FILE, out);
    clearerr(file);
    stbi_uc *decoded = stbi_load_from_file(file, &width, &height, &components, 4);
    int code;
    if (decoded == NULL) code = decode_failure();
    else if (!image_dims_ok(width, height)) {
        stbi_image_free(decoded);
        code = IMAGE_ERR_TOO_LARGE;
    } else code = image_finish_pixels(decoded, width, height, orientation, box_width, box_height, out);
    return settle(code, out);
}

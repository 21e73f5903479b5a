#pragma once
// Bounded image loader for previews of untrusted files: JPEG, PNG, BMP and GIF decoded by
// stb_image under a per-decode memory budget, fitted by nearest-neighbour sampling into a box of
// at most 640 x 480 and returned as premultiplied B, G, R, A.
// Everything here except image_load_file is free of platform calls (it also builds on the host).
#include <stddef.h>
#include <stdint.h>

enum {
    IMAGE_BOX_MAX_WIDTH = 640,
    IMAGE_BOX_MAX_HEIGHT = 480,
    IMAGE_SIDE_MAX = 8192,
    IMAGE_PIXELS_MAX = 0x1000000,     // 16,777,216
    IMAGE_INPUT_MAX = 0x1000000,      // bytes of a file or buffer
    IMAGE_BUDGET_BYTES = 0x6000000,   // 96 MiB the decoder may hold at once
};

// Result codes of image_load_file and image_load_memory.
enum {
    IMAGE_OK = 0,
    IMAGE_ERR_FILE = 1,         // no path, unreadable attributes, a directory, cannot open or rewind
    IMAGE_ERR_FORMAT = 2,       // not an image the decoder reads
    IMAGE_ERR_DECODE = 3,       // no output record, no input, decoding failed, budget left held
    IMAGE_ERR_TOO_LARGE = 4,    // over 16 MiB of input, or dimensions outside image_dims_ok
    IMAGE_ERR_NO_MEMORY = 5,    // no memory for the fitted pixels
    IMAGE_ERR_OVER_BUDGET = 6,  // within the limits, but decoding needed more than the 96 MiB budget
};

struct DecodedImage {
    uint8_t *pixels;         // width x height x 4, top-down, no padding, premultiplied B G R A
    uint32_t width;          // fitted, 1 to 640
    uint32_t height;         // fitted, 1 to 480
    uint32_t source_width;   // the image's own size, upright (after its EXIF orientation)
    uint32_t source_height;
};

// Loads and fits an image file (UTF-16 path) or buffer. Every failure leaves *out zeroed.
// JPEGs are turned upright by their EXIF orientation tag (image_jpeg_exif_orientation).
// One load at a time per process: the budget counters are process-wide.
int image_load_file(const wchar_t *path, int box_width, int box_height, DecodedImage *out);
int image_load_memory(const uint8_t *bytes, uint32_t length, int box_width, int box_height, DecodedImage *out);

// Zeroes and frees the pixels and zeroes the record; null and empty records are accepted.
void image_free_pixels(DecodedImage *image);

// Each side 1 to 8,192 and at most 16,777,216 pixels.
bool image_dims_ok(int width, int height);

// The bytes the decoder holds now (0 after every load, passed or failed).
uint32_t image_budget_in_use(void);

// The decoder's allocator (stb_image's STBI_MALLOC, STBI_REALLOC, STBI_FREE): every block counts
// against the budget that each load resets.
void *image_budget_alloc(size_t size);
void *image_budget_realloc(void *block, size_t size);
void image_budget_free(void *block);

// The EXIF orientation (1 to 8) of a JPEG from the TIFF header in its APP1 "Exif" segment;
// 1 when the data is not a JPEG, has no such tag, or any offset or count falls outside the data.
// Reads only the given bytes, so a file's first bytes are enough (IMAGE_EXIF_SCAN_BYTES).
enum { IMAGE_EXIF_SCAN_BYTES = 0x20000 };
int image_jpeg_exif_orientation(const uint8_t *bytes, size_t length);

// False when a JPEG holds a Huffman table whose code counts sum past 256, which the decoder
// would write past its table, or more table definitions than IMAGE_JPEG_TABLE_SEGMENTS_MAX;
// true for every other input, JPEG or not.
// A camera's JPEG defines its tables in at most a few segments per image it holds: four for a
// baseline colour image, about one per scan (around ten) for a progressive one, as many again
// for an EXIF thumbnail or a multi-picture preview, and now and then a stray 0xFF 0xC4 inside a
// binary maker note. 64 is several times all of that together.
enum { IMAGE_JPEG_TABLE_SEGMENTS_MAX = 64 };
struct ImageJpegCheck {
    uint32_t segments;    // table definitions read, the one past the limit included
    uint32_t over_limit;  // 1 when refused for their number
};
bool image_jpeg_tables_check(const uint8_t *bytes, size_t length, ImageJpegCheck *out);
bool image_jpeg_tables_safe(const uint8_t *bytes, size_t length);
// How many times the check has run in this process, for the tests.
uint32_t image_jpeg_check_runs(void);

// Fits RGBA source pixels (source_width x source_height, rows without padding), shown turned
// by EXIF orientation 1 to 8 (other values count as 1), into the box: never enlarged, aspect
// kept with rounding, nearest-neighbour sampling at pixel centres, premultiplied B G R A.
// Returns IMAGE_OK, IMAGE_ERR_DECODE for no pixels, or IMAGE_ERR_NO_MEMORY.
int image_scale_premultiply(const uint8_t *rgba, uint32_t source_width, uint32_t source_height, int orientation,
                            int box_width, int box_height, DecodedImage *out);

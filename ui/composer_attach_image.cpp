// Bitmaps and packed DIBs from outside written as new temporary PNG files through GDI+, which is
// started only while one image is saved.
#include <string.h>

#include "app/diag_log.h"
#include "ui/composer_attach.h"
#include "ui/main_window.h"
#include "ui/gdiplus_api.h"

// Turns bitmaps and packed DIBs into PNG files and fills a batch with the one path made.
// composer_attach_dib has the block checked by composer_dib_acceptable, builds a bitmap from it
// and passes that to composer_save_hbitmap_png, which composer_attach_hbitmap calls directly. GDI+
// is started and stopped inside that one function, and the batch is filled only once the new file
// is tracked.
int composer_make_image_path(wchar_t folder[260], wchar_t path[ATTACHMENT_PATH_UNITS]);

int composer_image_size_ok(int64_t width, int64_t height)
{
    // The side limit keeps the product small (at most 16384 x 16384 = 268,435,456), and the pixel
    // limit then decides: 8000 x 8000 just passes.
    return width >= 1 && width <= ATTACHMENT_IMAGE_SIDE_MAX && height >= 1 && height <= ATTACHMENT_IMAGE_SIDE_MAX &&
           (uint64_t)width * (uint64_t)height <= ATTACHMENT_IMAGE_PIXELS_MAX;
}

namespace {
const CLSID png_encoder = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
}  // namespace

int composer_save_hbitmap_png(HBITMAP bitmap, AttachmentSet *out)
{
    BITMAP info;
    if (bitmap == NULL || GetObjectW(bitmap, sizeof(info), &info) == 0 ||
        !composer_image_size_ok(info.bmWidth, info.bmHeight < 0 ? -(int64_t)info.bmHeight : info.bmHeight)) {
        diag_log_event(ui_window_app(), "composer-image-refused", 0);
        return -1;
    }
    if (!gdiplus_start()) return -1;  // logged by the seam
    const GdiplusApi *g = gdiplus();
    Gdiplus::GpBitmap *image = NULL;
    wchar_t folder[260] = L"", path[ATTACHMENT_PATH_UNITS] = L"";
    int made = 0, result = -1;
    // Each step runs only if the one before it succeeded. Tracking comes last, so a file that
    // could not be tracked counts as a failure and is deleted below.
    if (g->GdipCreateBitmapFromHBITMAP(bitmap, NULL, &image) == Gdiplus::Ok && image != NULL &&
        (made = composer_make_image_path(folder, path)) &&
        g->GdipSaveImageToFile(image, path, &png_encoder, NULL) == Gdiplus::Ok && composer_temp_track(path)) {
        out->count = 1;
        out->temporary = 1;
        wcscpy(out->paths[0], path);
        result = 1;
    }
    // The image must be disposed of while GDI+ is still running.
    if (image != NULL) g->GdipDisposeImage(image);
    gdiplus_stop();
    if (result != 1) {
        diag_log_event(ui_window_app(), "composer-png-save-failed", 0);
        // The file goes first, because RemoveDirectoryW removes only an empty folder.
        if (path[0] != 0) DeleteFileW(path);
        if (made) RemoveDirectoryW(folder);
    }
    return result;
}

int composer_attach_hbitmap(HBITMAP bitmap, AttachmentSet *out)
{
    memset(out, 0, sizeof(*out));
    return composer_save_hbitmap_png(bitmap, out);
}

// Reading byte by byte gives the little-endian value at any alignment.
static uint32_t read_u32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t read_u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

int composer_dib_acceptable(const uint8_t *block, uint64_t size)
{
    if (block == NULL || size < 40 || size > 0x10000000ull) return 0;
    uint32_t header = read_u32(block);
    // The accepted sizes are those of BITMAPINFOHEADER and its V4 and V5 forms; the field at
    // offset 12 is the plane count.
    if ((header != 40 && header != 108 && header != 124) || header > size || read_u16(block + 12) != 1) return 0;
    int32_t width = (int32_t)read_u32(block + 4), height = (int32_t)read_u32(block + 8);
    int64_t rows = height < 0 ? -(int64_t)height : height;
    if (width < 1 || width > ATTACHMENT_IMAGE_SIDE_MAX || height == 0 || rows > ATTACHMENT_IMAGE_SIDE_MAX ||
        (uint64_t)width * (uint64_t)rows > ATTACHMENT_IMAGE_PIXELS_MAX)
        return 0;
    uint16_t bits = read_u16(block + 14);
    uint32_t compression = read_u32(block + 16);
    if (compression != 0 && compression != 3) return 0;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) return 0;
    if (compression == 3 && bits != 16 && bits != 32) return 0;
    uint32_t used = read_u32(block + 32), colours;
    if (used != 0) {
        // A palette cannot have more entries than the depth can index: 16 for 4 bits. Deeper
        // images may still carry up to 256.
        if (used > 256 || (bits <= 8 && used > (1u << bits))) return 0;
        colours = used;
    } else {
        colours = bits <= 8 ? 1u << bits : 0;
    }
    // Pixels follow the header, the palette and, for a 40-byte header with bit fields, three
    // 4-byte masks; larger headers hold the masks themselves. An 8-bit image with a 40-byte header
    // and used = 0 starts at 40 + 4 x 256 = 1064.
    uint64_t offset = (uint64_t)header + 4ull * colours + (header == 40 && compression == 3 ? 12 : 0);
    if (offset > size) return 0;
    // Rows are padded to 4 bytes: 24 bits x 5 pixels = 120 bits, (120 + 31) / 32 = 4, so 16 bytes.
    uint64_t stride = (((uint64_t)bits * (uint64_t)width + 31) / 32) * 4;
    // offset <= size was checked above, so the subtraction cannot wrap.
    return size - offset >= stride * (uint64_t)rows;
}

int composer_attach_dib(HGLOBAL dib, AttachmentSet *out)
{
    memset(out, 0, sizeof(*out));
    SIZE_T size = dib != NULL ? GlobalSize(dib) : 0;
    if (size < 40 || size > 0x10000000u) return -1;
    const uint8_t *block = (const uint8_t *)GlobalLock(dib);
    if (block == NULL) return -1;
    int result = -1;
    if (composer_dib_acceptable(block, size)) {
        const BITMAPINFOHEADER *header = (const BITMAPINFOHEADER *)block;
        // This must match the offset computed in composer_dib_acceptable, or the pixels would be
        // read from outside the range that was checked.
        uint32_t colours = header->biClrUsed != 0 ? header->biClrUsed : (header->biBitCount <= 8 ? 1u << header->biBitCount : 0);
        const uint8_t *bits =
            block + header->biSize + 4 * colours + (header->biSize == 40 && header->biCompression == BI_BITFIELDS ? 12 : 0);
        HDC screen = GetDC(NULL);
        HBITMAP bitmap = screen ? CreateDIBitmap(screen, header, CBM_INIT, bits, (const BITMAPINFO *)block, DIB_RGB_COLORS) : NULL;
        if (screen) ReleaseDC(NULL, screen);
        if (bitmap != NULL) {
            result = composer_save_hbitmap_png(bitmap, out);
            DeleteObject(bitmap);
        }
    } else {
        diag_log_event(ui_window_app(), "composer-image-refused", 1);
    }
    // CreateDIBitmap has copied the pixels by now. The memory block still belongs to the caller.
    GlobalUnlock(dib);
    return result;
}

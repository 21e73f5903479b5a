// The editor's entry points: opening an image file or a fresh screenshot, loading it into pixels
// through GDI+, the flattened PNG export into the composer, and the cache of editable strokes
// behind every exported PNG.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <map>
#include <new>

#include "app/diag_log.h"
#include "ui/annotate.h"
#include "ui/annotate_editor_internal.h"
#include "ui/composer_attach.h"
#include "ui/image_loader.h"
#include "ui/main_window.h"

using namespace Gdiplus;

namespace {
// One exported picture in editable form. The pixels are the picture underneath the strokes, not
// the flattened result, so reopening the PNG does not draw the same strokes twice. The pixels are
// shared with the editor, while the stroke list is the entry's own copy.
struct CachedAnnotation {
    SharedPixels pixels;
    StrokeList strokes;
};
// Exact paths, code unit by code unit.
typedef std::map<std::wstring, CachedAnnotation> AnnotationEditCache;
AnnotationEditCache edit_cache;
const CLSID png_encoder = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
// 0x10000000 is 268,435,456 bytes, or 256 MiB; a PNG of exactly that size still passes the check
// in save_png.
const uint32_t png_bytes_max = 0x10000000u;

// Widening to 64 bits first keeps a UINT above INT_MAX from turning negative in the composer's
// check.
bool size_ok(UINT width, UINT height) { return composer_image_size_ok((int64_t)width, (int64_t)height); }
}  // namespace

// Only the text after the last dot in the whole path counts, in either letter case; the file is
// not opened. "photo.JPG" matches, while for "shots.png\readme" the compared text is
// ".png\readme", which does not.
bool annotate_is_image_file(const wchar_t *path)
{
    static const wchar_t *const extensions[] = {L".png", L".jpg", L".jpeg", L".bmp", L".gif", L".tif", L".tiff"};
    const wchar_t *dot = path != NULL ? wcsrchr(path, L'.') : NULL;
    if (dot == NULL) return false;
    for (const wchar_t *e : extensions)
        if (_wcsicmp(dot, e) == 0) return true;
    return false;
}

void annotate_forget_cached(const wchar_t *path)
{
    if (path != NULL) edit_cache.erase(std::wstring(path));
}

// On a miss both outputs are left untouched. The strokes are copied first because that copy can
// throw; the shared pointer assignment after it cannot.
bool annotate_cached(const wchar_t *path, SharedPixels *pixels, StrokeList *strokes)
{
    AnnotationEditCache::const_iterator found = edit_cache.find(std::wstring(path));
    if (found == edit_cache.end()) return false;
    *strokes = found->second.strokes;
    *pixels = found->second.pixels;
    return true;
}

// Redraws any GDI+ bitmap into one known layout: premultiplied 32-bit pixels, rows packed with no
// padding. A null result covers every refused size or GDI+ failure, but a failed allocation throws
// std::bad_alloc to the caller. Both allocations come before the first GDI+ object is created, so
// that throw leaks nothing.
SharedPixels annotate_pixels_from_bitmap(GpBitmap *bitmap)
{
    const GdiplusApi *g = gdiplus();
    UINT width = 0, height = 0;
    if (g == NULL || bitmap == NULL || g->GdipGetImageWidth(bitmap, &width) != Ok ||
        g->GdipGetImageHeight(bitmap, &height) != Ok || !size_ok(width, height))
        return SharedPixels();
    std::shared_ptr<Pixels> pixels = std::make_shared<Pixels>();
    pixels->width = width;
    pixels->height = height;
    pixels->bytes.resize((size_t)width * height * 4);
    GpBitmap *target = NULL;
    GpGraphics *graphics = NULL;
    // The target bitmap does not own its memory; it draws straight into pixels->bytes, which must
    // neither be resized nor freed until the target is disposed. Source copy replaces the pixels,
    // alpha included, instead of blending. The explicit width and height keep the picture's own
    // DPI from scaling it.
    bool drawn = g->GdipCreateBitmapFromScan0((INT)width, (INT)height, (INT)width * 4, PixelFormat32bppPARGB,
                                              pixels->bytes.data(), &target) == Ok &&
                 g->GdipGetImageGraphicsContext(target, &graphics) == Ok &&
                 g->GdipSetCompositingMode(graphics, CompositingModeSourceCopy) == Ok &&
                 g->GdipDrawImageRect(graphics, bitmap, 0, 0, (REAL)width, (REAL)height) == Ok;
    if (graphics != NULL) g->GdipDeleteGraphics(graphics);
    if (target != NULL) g->GdipDisposeImage(target);
    return drawn ? SharedPixels(pixels) : SharedPixels();
}

// Refuses animated GIFs and multi-page TIFFs, since the editor holds one picture and the other
// frames would be silently lost. A failed query also counts as a refusal.
static bool single_frame(const GdiplusApi *g, GpBitmap *bitmap)
{
    UINT dimensions = 0;
    if (g->GdipImageGetFrameDimensionsCount(bitmap, &dimensions) != Ok) return false;
    if (dimensions == 0) return true;
    // The list below goes into a fixed array of 16 entries.
    if (dimensions > 16) return false;
    GUID ids[16];
    if (g->GdipImageGetFrameDimensionsList(bitmap, ids, dimensions) != Ok) return false;
    for (UINT i = 0; i < dimensions; ++i) {
        UINT frames = 0;
        if (g->GdipImageGetFrameCount(bitmap, &ids[i], &frames) != Ok || frames >= 2) return false;
    }
    return true;
}

// The orientation GDI+ reports, or 0 when it has none (Wine's GDI+ reports no EXIF properties).
static int gdiplus_orientation(const GdiplusApi *g, GpBitmap *bitmap)
{
    UINT size = 0;
    if (g->GdipGetPropertyItemSize(bitmap, 0x0112, &size) != Ok || size < sizeof(PropertyItem) || size > 4096) return 0;
    // GDI+ writes the item header and its value into one block, with item.value pointing to the
    // data. The union gives that block the header's alignment and room for the 4096 bytes allowed
    // above.
    union {
        PropertyItem item;
        uint8_t raw[4096];
    } buffer;
    if (g->GdipGetPropertyItem(bitmap, 0x0112, size, &buffer.item) != Ok || buffer.item.length < 2 ||
        buffer.item.value == NULL)
        return 0;
    // The tag's value is a 16-bit number, copied out bytewise so that the pointer's alignment does
    // not matter.
    uint16_t value;
    memcpy(&value, buffer.item.value, 2);
    return value;
}

// The file's own EXIF orientation tag, read by the image loader's bounded reader.
static int file_orientation(const wchar_t *path)
{
    FILE *file = _wfopen(path, L"rb");
    if (file == NULL) return 1;
    uint8_t *head = (uint8_t *)malloc(IMAGE_EXIF_SCAN_BYTES);
    int orientation = 1;
    if (head != NULL) {
        size_t got = fread(head, 1, IMAGE_EXIF_SCAN_BYTES, file);
        orientation = image_jpeg_exif_orientation(head, got);
        free(head);
    }
    fclose(file);
    return orientation;
}

// Turns the bitmap in place, so its width and height can trade places: for value 6 a 4000 x 3000
// photo gets a quarter turn and becomes 3000 x 4000. Sizes read earlier are then stale, which is
// why annotate_pixels_from_bitmap asks for them again.
static void apply_orientation(const GdiplusApi *g, GpBitmap *bitmap, const wchar_t *path)
{
    int value = gdiplus_orientation(g, bitmap);
    if (value == 0) value = file_orientation(path);
    // Indexed directly by the EXIF value; 0 and 1 both mean no turn, and anything outside 2 to 8
    // is ignored below.
    static const RotateFlipType turns[9] = {RotateNoneFlipNone, RotateNoneFlipNone, RotateNoneFlipX,
                                            Rotate180FlipNone,  Rotate180FlipX,     Rotate90FlipX,
                                            Rotate90FlipNone,   Rotate270FlipX,     Rotate270FlipNone};
    if (value >= 2 && value <= 8) g->GdipImageRotateFlip(bitmap, turns[value]);
}

// Needs GDI+ started, as annotate_open_file does. Size and frame count are checked before the turn
// and the pixel copy, so an oversized or animated file is refused before that memory is taken.
SharedPixels annotate_load_image(const wchar_t *path)
{
    const GdiplusApi *g = gdiplus();
    GpBitmap *bitmap = NULL;
    if (g == NULL || path == NULL || g->GdipCreateBitmapFromFile(path, &bitmap) != Ok || bitmap == NULL) {
        diag_log_event(ui_window_app(), "annotation-load-failed", 0);
        return SharedPixels();
    }
    SharedPixels pixels;
    UINT width = 0, height = 0;
    if (g->GdipGetImageWidth(bitmap, &width) == Ok && g->GdipGetImageHeight(bitmap, &height) == Ok &&
        size_ok(width, height) && single_frame(g, bitmap)) {
        apply_orientation(g, bitmap, path);
        // Caught here so that the bitmap is still disposed of below.
        try {
            pixels = annotate_pixels_from_bitmap(bitmap);
        } catch (const std::bad_alloc &) {
            pixels.reset();
            // Width times height shifted by 18 is the size in MiB at 4 bytes a pixel: 4096 x 4096
            // gives 64. The general refusal event further down is logged as well.
            diag_log_event(ui_window_app(), "annotation-memory-refused", (unsigned long)((uint64_t)width * height >> 18));
        }
    }
    g->GdipDisposeImage(bitmap);
    if (!pixels) diag_log_event(ui_window_app(), "annotation-image-refused", 0);
    return pixels;
}

// The memory is left uninitialised, as annotate_export_into clears it before each use. A 1920 x
// 1080 picture takes 8,294,400 bytes. On failure the size stays set while the bytes are null, so
// both have to be checked.
bool annotate_reserve_export(const Pixels &pixels, ExportBuffer *buffer)
{
    buffer->size = (size_t)pixels.width * pixels.height * 4;
    buffer->bytes.reset(new (std::nothrow) uint8_t[buffer->size]);
    return buffer->bytes != nullptr;
}

// Encodes the bitmap as PNG in memory and hands the bytes to the composer.
static int save_png(const GdiplusApi *g, GpBitmap *bitmap, AttachmentSet *out)
{
    IStream *stream = NULL;
    // TRUE ties the memory block to the stream: the final Release frees it, and it must not be
    // freed separately.
    if (FAILED(CreateStreamOnHGlobal(NULL, TRUE, &stream))) return -1;
    int result = -1;
    STATSTG stat;
    HGLOBAL memory = NULL;
    // The length comes from Stat because the memory block can be larger than the PNG written into
    // it.
    if (g->GdipSaveImageToStream(bitmap, stream, &png_encoder, NULL) == Ok &&
        SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) && stat.cbSize.HighPart == 0 &&
        stat.cbSize.LowPart <= png_bytes_max && SUCCEEDED(GetHGlobalFromStream(stream, &memory))) {
        // This pointer is good only until GlobalUnlock, so the attaching has to happen in between.
        const uint8_t *bytes = (const uint8_t *)GlobalLock(memory);
        if (bytes != NULL) {
            result = composer_attach_png_bytes(bytes, stat.cbSize.LowPart, out);
            GlobalUnlock(memory);
        }
    } else {
        diag_log_event(ui_window_app(), "annotation-png-failed", 0);
    }
    stream->Release();
    return result;
}

// The buffer must have been reserved for a picture of exactly this size, and may be used for
// several exports. The set is zeroed without being released, so the caller must not pass one that
// still owns something.
int annotate_export_into(SharedPixels pixels, const StrokeList &strokes, ExportBuffer *buffer, AttachmentSet *out)
{
    memset(out, 0, sizeof(*out));
    const GdiplusApi *g = gdiplus();
    if (g == NULL || !pixels || buffer->bytes == nullptr || buffer->size != (size_t)pixels->width * pixels->height * 4)
        return -1;
    // Starts from fully transparent pixels, so nothing from an earlier export shows through.
    memset(buffer->bytes.get(), 0, buffer->size);
    GpBitmap *bitmap = NULL;
    GpGraphics *graphics = NULL;
    int result = -1;
    if (g->GdipCreateBitmapFromScan0((INT)pixels->width, (INT)pixels->height, (INT)pixels->width * 4,
                                     PixelFormat32bppPARGB, buffer->bytes.get(), &bitmap) == Ok &&
        g->GdipGetImageGraphicsContext(bitmap, &graphics) == Ok) {
        annotate_render_strokes(graphics, *pixels, strokes);
        // Drawing has to be finished before the encoder reads the bitmap. The pointer is then
        // nulled so the cleanup below does not delete it twice.
        g->GdipDeleteGraphics(graphics);
        graphics = NULL;
        result = save_png(g, bitmap, out);
    }
    if (graphics != NULL) g->GdipDeleteGraphics(graphics);
    if (bitmap != NULL) g->GdipDisposeImage(bitmap);
    if (result != 1) {
        composer_attachments_clear(out);
        return -1;
    }
    // Registered before the entry is added, so that the entry can be dropped along with its
    // temporary file.
    composer_set_temp_removed_callback(annotate_forget_cached);
    try {
        // The lookup creates the entry before the strokes are copied. If that copy throws, the
        // entry is half filled and has to be erased.
        CachedAnnotation &entry = edit_cache[std::wstring(out->paths[0])];
        entry.pixels = pixels;
        entry.strokes = strokes;
    } catch (const std::bad_alloc &) {
        // the PNG is staged; only reopening it with editable strokes is lost
        edit_cache.erase(std::wstring(out->paths[0]));
        diag_log_event(ui_window_app(), "annotation-cache-failed", 0);
    }
    return 1;
}

// For callers without a reserved buffer; this one lives only for the call.
int annotate_export_png(SharedPixels pixels, const StrokeList &strokes, AttachmentSet *out)
{
    memset(out, 0, sizeof(*out));
    ExportBuffer buffer;
    if (!pixels || !annotate_reserve_export(*pixels, &buffer)) return -1;
    return annotate_export_into(pixels, strokes, &buffer, out);
}

int annotate_open_file(HWND owner, const wchar_t *path, uint32_t language, int dark, AttachmentSet *out)
{
    memset(out, 0, sizeof(*out));
    if (!gdiplus_start()) return -1;
    int result = -1;
    // The pixels and strokes live inside this block, so they are gone before GDI+ is stopped, and
    // a failed allocation still reaches gdiplus_stop.
    try {
        SharedPixels pixels;
        StrokeList strokes;
        // The cache comes first because the PNG on disk has its strokes flattened in; loading it
        // would make them uneditable.
        if (!annotate_cached(path, &pixels, &strokes)) pixels = annotate_load_image(path);
        if (pixels) result = annotate_run_editor(owner, pixels, strokes, language, dark, out);
    } catch (const std::bad_alloc &) {
        diag_log_event(ui_window_app(), "annotation-memory-refused", 0);
        composer_attachments_clear(out);
        result = -1;
    }
    gdiplus_stop();
    return result;
}

int annotate_capture_screenshot(HWND owner, uint32_t language, int dark, AttachmentSet *out)
{
    memset(out, 0, sizeof(*out));
    AttachmentSet *shot = (AttachmentSet *)calloc(1, sizeof(AttachmentSet));
    if (shot == NULL) {
        diag_log_event(ui_window_app(), "composer-out-of-memory", (unsigned long)sizeof(AttachmentSet));
        return -1;
    }
    int result = screen_capture_region(owner, composer_text(language, 3), shot);
    // The shot goes into its own set, which is cleared only after the editor returns, since the
    // editor is opened from its path. A capture result other than 1 is passed on unchanged.
    if (result == 1) result = annotate_open_file(owner, shot->paths[0], language, dark, out);
    composer_attachments_clear(shot);
    free(shot);
    return result;
}

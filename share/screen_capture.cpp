// Creating, using and releasing a screen capturer. GDI+ is loaded from the system folder for the
// capturer's lifetime; the one DIB section and memory DC are made once and reused.
#include <new>
#include <string.h>

#include "app/system_dll.h"
#include "share/bounded_stream.h"
#include "share/screen_capture_internal.h"

namespace {
// Copies a rectangle of the desktop, scaled, into a bitmap and encodes it as JPEG into the
// caller's buffer. screen_capturer_create checks the settings and builds everything;
// screen_capture_jpeg then runs once per frame, and screen_capturer_destroy ends it. Those last
// two must run on the creating thread, while screen_capturer_cancel only sets a shared flag that
// the capture checks between its slow steps. Failed creation and normal destruction share one
// cleanup path, screen_capturer_free.
struct GdipStartupInput {
    UINT32 version;
    void *debug_callback;
    BOOL suppress_background_thread;
    BOOL suppress_external_codecs;
};
// Overlaid on the list GDI+ fills in, so the order and size of the fields must match its own codec
// record.
struct GdipCodecInfo {
    CLSID clsid;
    GUID format;
    const WCHAR *codec_name;
    const WCHAR *dll_name;
    const WCHAR *description;
    const WCHAR *extensions;
    const WCHAR *mime_type;
    DWORD flags;
    DWORD version;
    DWORD signature_count;
    DWORD signature_size;
    const BYTE *signature_pattern;
    const BYTE *signature_mask;
};
const GUID encoder_quality = {0x1d5be4b5, 0xfa4a, 0x452d, {0x9c, 0xdd, 0x5d, 0xb3, 0x51, 0x05, 0xe7, 0xeb}};
// Has to describe the same pixels as the 32-bit DIB made in screen_capturer_create.
const INT pixel_format_32bpp_rgb = 0x00022009;
const ULONG parameter_type_long = 4;

template <typename T> void load(HMODULE module, T &fn, const char *name)
{
    // A missing export leaves NULL, which gdiplus_load catches in its final test.
    fn = (T)(void *)GetProcAddress(module, name);
}

// On failure the module may stay loaded; screen_capturer_free releases it.
int gdiplus_load(ScreenGdiplus *g)
{
    g->module = system_dll_load(L"gdiplus.dll");
    if (g->module == NULL) return 0;
    load(g->module, g->startup, "GdiplusStartup");
    load(g->module, g->shutdown, "GdiplusShutdown");
    load(g->module, g->encoders_size, "GdipGetImageEncodersSize");
    load(g->module, g->encoders, "GdipGetImageEncoders");
    load(g->module, g->bitmap_from_scan0, "GdipCreateBitmapFromScan0");
    load(g->module, g->save_to_stream, "GdipSaveImageToStream");
    load(g->module, g->dispose, "GdipDisposeImage");
    return g->startup && g->shutdown && g->encoders_size && g->encoders && g->bitmap_from_scan0 &&
           g->save_to_stream && g->dispose;
}

// 0 with the CLSID of the first "image/jpeg" encoder, else the capturer code.
int find_jpeg_encoder(ScreenGdiplus *g, CLSID *out)
{
    UINT count = 0, size = 0;
    if (g->encoders_size(&count, &size) != 0 || count == 0 || size < 1 || size > 65536) return SCREEN_CAPTURE_NO_ENCODER;
    // The reported size also covers the strings the entries point to, so it may exceed the array
    // but not fall short. With 104-byte entries in a 64-bit build, 5 codecs need at least 520
    // bytes.
    if ((uint64_t)count * sizeof(GdipCodecInfo) > size) return SCREEN_CAPTURE_NO_ENCODER;
    unsigned char *list = new (std::nothrow) unsigned char[size];
    if (list == NULL) return SCREEN_CAPTURE_NO_MEMORY;
    int code = SCREEN_CAPTURE_NO_ENCODER;
    if (g->encoders(count, size, list) == 0) {
        const GdipCodecInfo *info = (const GdipCodecInfo *)list;
        for (UINT i = 0; i < count; ++i) {
            if (info[i].mime_type != NULL && lstrcmpW(info[i].mime_type, L"image/jpeg") == 0) {
                *out = info[i].clsid;
                code = SCREEN_CAPTURE_OK;
                break;
            }
        }
    }
    delete[] list;
    return code;
}

// The limits also keep later casts and products in range: the largest bitmap is 1920 * 1080 * 4 =
// 8294400 bytes.
int config_ok(const ScreenCaptureConfig *c)
{
    return c->version == 1 && c->source_width != 0 && c->source_width <= 16384 && c->source_height != 0 &&
           c->source_height <= 16384 && c->target_width != 0 && c->target_width <= 1920 &&
           c->target_height != 0 && c->target_height <= 1080 && c->quality >= 20 && c->quality <= 90;
}

int inside(const RECT &screen, const ScreenCaptureConfig &c)
{
    // Right and bottom are exclusive, and the sums use 64 bits so they cannot wrap. On a screen
    // from 0 to 1920, x 1000 with width 920 fits and width 921 does not.
    return c.source_x >= screen.left && c.source_y >= screen.top &&
           (int64_t)c.source_x + c.source_width <= (int64_t)screen.right &&
           (int64_t)c.source_y + c.source_height <= (int64_t)screen.bottom;
}
}  // namespace

// Left and top can be negative, when a monitor sits left of or above the primary one.
RECT screen_virtual_rect(void)
{
    RECT r;
    r.left = GetSystemMetrics(SM_XVIRTUALSCREEN);
    r.top = GetSystemMetrics(SM_YVIRTUALSCREEN);
    r.right = r.left + GetSystemMetrics(SM_CXVIRTUALSCREEN);
    r.bottom = r.top + GetSystemMetrics(SM_CYVIRTUALSCREEN);
    return r;
}

int screen_capturer_cancelled(ScreenCapturer *capturer)
{
    // Swapping 0 for 0 changes nothing; it is an atomic read of the flag.
    return InterlockedCompareExchange(&capturer->cancelled, 0, 0) != 0;
}

void screen_capturer_cancel(ScreenCapturer *capturer)
{
    if (capturer != NULL) InterlockedExchange(&capturer->cancelled, 1);
}

// Also takes a half-built capturer, so each step tests its own handle. The thread check is left to
// screen_capturer_destroy.
void screen_capturer_free(ScreenCapturer *capturer)
{
    if (capturer == NULL) return;
    // The DIB must be deselected first, because GDI does not delete a bitmap still selected into a
    // DC.
    if (capturer->memory_dc != NULL && capturer->previous_bitmap != NULL)
        SelectObject(capturer->memory_dc, capturer->previous_bitmap);
    // Clears the last screen image while the DIB still exists; DeleteObject frees these pixels.
    if (capturer->pixels != NULL)
        memset(capturer->pixels, 0, (size_t)capturer->config.target_width * capturer->config.target_height * 4);
    if (capturer->dib != NULL) DeleteObject(capturer->dib);
    if (capturer->memory_dc != NULL) DeleteDC(capturer->memory_dc);
    if (capturer->screen_dc != NULL) ReleaseDC(NULL, capturer->screen_dc);
    // Shutdown comes before FreeLibrary because its code lives in that module.
    if (capturer->gdiplus_token != 0) capturer->gdiplus.shutdown(capturer->gdiplus_token);
    if (capturer->gdiplus.module != NULL) FreeLibrary(capturer->gdiplus.module);
    delete capturer;
}

int screen_capturer_create(const ScreenCaptureConfig *config, ScreenCapturer **out)
{
    if (out != NULL) *out = NULL;
    if (out == NULL || config == NULL || !config_ok(config)) return SCREEN_CAPTURE_BAD_ARGUMENT;
    ScreenCapturer *c = new (std::nothrow) ScreenCapturer();
    if (c == NULL) return SCREEN_CAPTURE_NO_MEMORY;
    c->config = *config;
    c->owner_thread = GetCurrentThreadId();
    c->virtual_screen = screen_virtual_rect();
    if (!inside(c->virtual_screen, c->config)) {
        screen_capturer_free(c);
        return SCREEN_CAPTURE_OUTSIDE_SCREEN;
    }
    GdipStartupInput input = {1, NULL, FALSE, FALSE};
    if (!gdiplus_load(&c->gdiplus) || c->gdiplus.startup(&c->gdiplus_token, &input, NULL) != 0) {
        // A zero token stops screen_capturer_free from calling shutdown, which may be NULL if
        // loading failed.
        c->gdiplus_token = 0;
        screen_capturer_free(c);
        return SCREEN_CAPTURE_NO_ENCODER;
    }
    int code = find_jpeg_encoder(&c->gdiplus, &c->jpeg_encoder);
    if (code != SCREEN_CAPTURE_OK) {
        screen_capturer_free(c);
        return code;
    }
    BITMAPINFO info;
    memset(&info, 0, sizeof(info));
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = (LONG)config->target_width;
    // A negative height makes the DIB top-down, matching the positive row stride given to GDI+
    // later.
    info.bmiHeader.biHeight = -(LONG)config->target_height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    c->screen_dc = GetDC(NULL);
    // Each step runs only if the one before worked, so the single test of previous_bitmap below
    // catches a failure anywhere in the chain.
    if (c->screen_dc != NULL) c->memory_dc = CreateCompatibleDC(c->screen_dc);
    if (c->memory_dc != NULL) c->dib = CreateDIBSection(c->screen_dc, &info, DIB_RGB_COLORS, &c->pixels, NULL, 0);
    if (c->dib != NULL && c->pixels != NULL) c->previous_bitmap = SelectObject(c->memory_dc, c->dib);
    if (c->previous_bitmap == NULL || c->previous_bitmap == HGDI_ERROR ||
        SetStretchBltMode(c->memory_dc, COLORONCOLOR) == 0) {
        // HGDI_ERROR is not a real object and must not be selected back during cleanup.
        if (c->previous_bitmap == HGDI_ERROR) c->previous_bitmap = NULL;
        screen_capturer_free(c);
        return SCREEN_CAPTURE_GDI_FAILED;
    }
    *out = c;
    return SCREEN_CAPTURE_OK;
}

int screen_capture_jpeg(ScreenCapturer *c, unsigned char *buffer, uint32_t capacity, uint32_t *length)
{
    if (length != NULL) *length = 0;
    if (c == NULL || buffer == NULL || length == NULL || capacity == 0 || capacity > SCREEN_CAPTURE_BUFFER_MAX)
        return SCREEN_CAPTURE_BAD_ARGUMENT;
    if (GetCurrentThreadId() != c->owner_thread) return SCREEN_CAPTURE_WRONG_THREAD;
    if (screen_capturer_cancelled(c)) return SCREEN_CAPTURE_CANCELLED;
    RECT now = screen_virtual_rect();
    // A changed monitor layout ends this capturer for good: this call reports the screen error,
    // later ones report cancelled, and the caller must create a new one.
    if (!EqualRect(&now, &c->virtual_screen)) {
        screen_capturer_cancel(c);
        return SCREEN_CAPTURE_OUTSIDE_SCREEN;
    }
    const ScreenCaptureConfig &k = c->config;
    // GDI may batch drawing, so GdiFlush has to finish the copy before GDI+ reads the pixels
    // directly.
    if (!StretchBlt(c->memory_dc, 0, 0, (int)k.target_width, (int)k.target_height, c->screen_dc, k.source_x,
                    k.source_y, (int)k.source_width, (int)k.source_height, SRCCOPY | CAPTUREBLT) ||
        !GdiFlush())
        return SCREEN_CAPTURE_GDI_FAILED;
    if (screen_capturer_cancelled(c)) return SCREEN_CAPTURE_CANCELLED;
    IStream *stream = bounded_stream_create(buffer, capacity);
    if (stream == NULL) return SCREEN_CAPTURE_NO_MEMORY;
    void *bitmap = NULL;
    // The GDI+ bitmap uses c->pixels in place rather than copying them, so it must be disposed
    // before the DIB goes. The stride is 4 bytes a pixel: 5120 for a width of 1280.
    int status = c->gdiplus.bitmap_from_scan0((INT)k.target_width, (INT)k.target_height, (INT)(4 * k.target_width),
                                              pixel_format_32bpp_rgb, (BYTE *)c->pixels, &bitmap);
    if (status == 0 && bitmap != NULL) {
        ULONG quality = k.quality;
        GdipEncoderParameters parameters;
        parameters.count = 1;
        parameters.parameter[0].guid = encoder_quality;
        parameters.parameter[0].value_count = 1;
        parameters.parameter[0].type = parameter_type_long;
        parameters.parameter[0].value = &quality;
        status = c->gdiplus.save_to_stream(bitmap, stream, &c->jpeg_encoder, &parameters);
    } else if (status == 0) {
        // Turns success without a bitmap into a failure, so the status test below rejects it.
        status = -1;
    }
    if (bitmap != NULL) c->gdiplus.dispose(bitmap);
    // Size and overflow are read before Release gives up the stream.
    unsigned size = bounded_stream_size(stream);
    int overflowed = bounded_stream_overflowed(stream);
    stream->Release();
    // Some GDI+ builds (Wine's too) report Ok for a JPEG cut short by a full stream: a frame
    // counts only with status Ok, no overflow and a non-empty result.
    if (screen_capturer_cancelled(c)) {
        // A frame cancelled during encoding is erased from the caller's buffer, and length stays
        // 0.
        memset(buffer, 0, size);
        return SCREEN_CAPTURE_CANCELLED;
    }
    // The buffer may hold a partial JPEG here; length stays 0, so callers must go by that and the
    // return code.
    if (overflowed) return SCREEN_CAPTURE_TOO_LARGE;
    if (status == 0 && size > 0) {
        *length = size;
        return SCREEN_CAPTURE_OK;
    }
    return SCREEN_CAPTURE_ENCODE_FAILED;
}

// No other thread may still use the pointer, not even to cancel, once this runs. On the wrong
// thread nothing is freed and the capturer stays usable.
int screen_capturer_destroy(ScreenCapturer *capturer)
{
    if (capturer == NULL) return SCREEN_CAPTURE_BAD_ARGUMENT;
    if (GetCurrentThreadId() != capturer->owner_thread) return SCREEN_CAPTURE_WRONG_THREAD;
    screen_capturer_cancel(capturer);
    screen_capturer_free(capturer);
    return SCREEN_CAPTURE_OK;
}

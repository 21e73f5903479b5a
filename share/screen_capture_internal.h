#pragma once
// The capturer's record and its GDI+ entry points, for the capturer's files and its tests (which
// put an encoder of their own in place of the save call).
#include <windows.h>
#include <objidl.h>

#include "share/screen_capture.h"

struct GdipEncoderParameter {
    GUID guid;
    ULONG value_count;
    ULONG type;  // 4: 32-bit values
    void *value;
};
struct GdipEncoderParameters {
    UINT count;
    GdipEncoderParameter parameter[1];
};
typedef int(WINAPI *GdipSaveToStreamFn)(void *image, IStream *stream, const CLSID *encoder,
                                        const GdipEncoderParameters *parameters);

struct ScreenGdiplus {
    HMODULE module;
    int(WINAPI *startup)(ULONG_PTR *, const void *, void *);
    void(WINAPI *shutdown)(ULONG_PTR);
    int(WINAPI *encoders_size)(UINT *, UINT *);
    int(WINAPI *encoders)(UINT, UINT, void *);
    int(WINAPI *bitmap_from_scan0)(INT, INT, INT, INT, BYTE *, void **);
    GdipSaveToStreamFn save_to_stream;
    int(WINAPI *dispose)(void *);
};

struct ScreenCapturer {
    ScreenCaptureConfig config;
    DWORD owner_thread;
    volatile LONG cancelled;
    RECT virtual_screen;
    HDC screen_dc;
    HDC memory_dc;
    HBITMAP dib;
    HGDIOBJ previous_bitmap;
    void *pixels;
    ULONG_PTR gdiplus_token;
    CLSID jpeg_encoder;
    ScreenGdiplus gdiplus;
};

int screen_capturer_cancelled(ScreenCapturer *capturer);
void screen_capturer_free(ScreenCapturer *capturer);
RECT screen_virtual_rect(void);

#pragma once
// GDI+ flat functions, loaded by full path from the system folder while at least one user has
// GDI+ started. Types come from the toolchain's headers; nothing is linked against gdiplus.dll,
// so every name here must be one that XP's gdiplus.dll exports (the i686 tree checks the names).
#include <windows.h>
#include <objidl.h>
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#define QV_GDIPLUS_FUNCTIONS(X)                                                                                  \
    X(GdipCreateBitmapFromScan0) X(GdipCreateBitmapFromFile) X(GdipCreateBitmapFromHBITMAP)                      \
    X(GdipGetImageGraphicsContext) X(GdipCreateFromHDC) X(GdipDeleteGraphics) X(GdipDisposeImage)              \
    X(GdipGetImageWidth) X(GdipGetImageHeight) X(GdipImageGetFrameDimensionsCount)                             \
    X(GdipImageGetFrameDimensionsList) X(GdipImageGetFrameCount) X(GdipGetPropertyItemSize)                    \
    X(GdipGetPropertyItem) X(GdipImageRotateFlip) X(GdipSaveImageToFile) X(GdipSaveImageToStream)              \
    X(GdipDrawImageRect) X(GdipDrawImageI) X(GdipSetInterpolationMode) X(GdipSetSmoothingMode)                 \
    X(GdipSetTextRenderingHint) X(GdipSetCompositingMode) X(GdipGraphicsClear) X(GdipCreatePen1)              \
    X(GdipSetPenStartCap) X(GdipSetPenEndCap) X(GdipSetPenLineJoin) X(GdipSetPenDashStyle) X(GdipDeletePen)    \
    X(GdipDrawRectangle) X(GdipDrawEllipse) X(GdipDrawLines) X(GdipDrawLine) X(GdipFillRectangle)              \
    X(GdipGetGenericFontFamilySansSerif) X(GdipDeleteFontFamily) X(GdipCreateFont) X(GdipDeleteFont)           \
    X(GdipCreateSolidFill) X(GdipDeleteBrush) X(GdipCreateStringFormat) X(GdipDeleteStringFormat)              \
    X(GdipDrawString) X(GdipMeasureString) X(GdipTranslateWorldTransform) X(GdipScaleWorldTransform)           \
    X(GdipResetWorldTransform) X(GdipSetClipRect) X(GdipResetClip)

struct GdiplusApi {
#define QV_GDIPLUS_POINTER(name) decltype(&Gdiplus::DllExports::name) name;
    QV_GDIPLUS_FUNCTIONS(QV_GDIPLUS_POINTER)
#undef QV_GDIPLUS_POINTER
};

// Starts GDI+ (version 1): true with every function above resolved. Each successful start is
// paired with one gdiplus_stop; the library stays loaded until the last stop.
bool gdiplus_start(void);
void gdiplus_stop(void);
// The functions while GDI+ is started; null otherwise.
const GdiplusApi *gdiplus(void);
// The generic sans-serif family of this start of GDI+ (made on first use, gone at the last stop).
Gdiplus::GpFontFamily *gdiplus_sans_serif(void);

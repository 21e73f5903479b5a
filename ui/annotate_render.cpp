// Drawing the image and its strokes with GDI+, the same on the canvas and in the export.
#include <math.h>

#include "ui/annotate.h"

using namespace Gdiplus;

// Paints the picture first and the strokes over it in list order, so later strokes cover earlier
// ones. Box-like tools and text are drawn from the stroke's bounds, while the others join its
// points into a line, with two more segments for an arrow head. Text is wrapped inside its bounds,
// which is why annotate_fit_text_box measures the text and moves the stroke's last point to make
// the box tall enough. All coordinates are image pixels, so any zoom or offset has to come from
// the transform of the graphics object passed in.
static void draw_stroke(const GdiplusApi *g, GpGraphics *graphics, const AnnotationStroke &s)
{
    GpPen *pen = NULL;
    if (g->GdipCreatePen1(s.colour, s.width, UnitWorld, &pen) != Ok) return;
    g->GdipSetPenStartCap(pen, LineCapRound);
    g->GdipSetPenEndCap(pen, LineCapRound);
    g->GdipSetPenLineJoin(pen, LineJoinRound);
    AnnotateRect b = annotate_stroke_bounds(&s);
    switch (s.tool) {
    case ANNOTATE_RECTANGLE: g->GdipDrawRectangle(graphics, pen, b.x, b.y, b.width, b.height); break;
    case ANNOTATE_ELLIPSE: g->GdipDrawEllipse(graphics, pen, b.x, b.y, b.width, b.height); break;
    case ANNOTATE_TEXT: {
        GpFontFamily *family = gdiplus_sans_serif();
        GpFont *font = NULL;
        GpSolidFill *brush = NULL;
        GpStringFormat *format = NULL;
        if (family != NULL && g->GdipCreateFont(family, s.text_size, FontStyleRegular, UnitPixel, &font) == Ok &&
            g->GdipCreateSolidFill(s.colour, &brush) == Ok &&
            g->GdipCreateStringFormat(StringFormatFlagsLineLimit, 0, &format) == Ok) {
            // The line-limit flag lays out whole lines only, so a last line that does not fit the
            // box height is left out entirely.
            RectF layout(b.x, b.y, b.width, b.height);
            g->GdipDrawString(graphics, s.text.c_str(), (INT)s.text.size(), font, &layout, format, brush);
        }
        if (format != NULL) g->GdipDeleteStringFormat(format);
        if (brush != NULL) g->GdipDeleteBrush(brush);
        if (font != NULL) g->GdipDeleteFont(font);
        break;
    }
    default:
        if (s.points.size() >= 2) {
            // The cast relies on AnnotatePoint having the layout of GpPointF, two floats in the
            // order x, y.
            g->GdipDrawLines(graphics, pen, (const GpPointF *)s.points.data(), (INT)s.points.size());
            if (s.tool == ANNOTATE_ARROW) {
                const AnnotatePoint &first = s.points.front(), &tip = s.points.back();
                double a = atan2((double)tip.y - first.y, (double)tip.x - first.x);
                // The head is four pen widths long but at least 12: width 2 gives 12, width 5
                // gives 20. Each side turns 0.5 radians, about 29 degrees, from the shaft. An
                // arrow from (0,0) to (100,0) with width 5 gets sides ending near (82.4, 9.6) and
                // (82.4, -9.6).
                double length = 4.0 * s.width > 12.0 ? 4.0 * s.width : 12.0;
                g->GdipDrawLine(graphics, pen, tip.x, tip.y, (REAL)(tip.x - cos(a - 0.5) * length),
                                (REAL)(tip.y - sin(a - 0.5) * length));
                g->GdipDrawLine(graphics, pen, tip.x, tip.y, (REAL)(tip.x - cos(a + 0.5) * length),
                                (REAL)(tip.y - sin(a + 0.5) * length));
            }
        }
        break;
    }
    g->GdipDeletePen(pen);
}

void annotate_render_strokes(GpGraphics *graphics, const Pixels &pixels, const StrokeList &strokes)
{
    const GdiplusApi *g = gdiplus();
    if (g == NULL || graphics == NULL) return;
    GpBitmap *image = NULL;
    // GDI+ only reads from a bitmap it draws from
    if (g->GdipCreateBitmapFromScan0((INT)pixels.width, (INT)pixels.height, (INT)pixels.width * 4, PixelFormat32bppPARGB,
                                     (BYTE *)pixels.bytes.data(), &image) == Ok) {
        g->GdipSetInterpolationMode(graphics, InterpolationModeHighQualityBicubic);
        // The explicit size maps one image pixel to one unit; without it GDI+ would scale by the
        // bitmap's resolution.
        g->GdipDrawImageRect(graphics, image, 0, 0, (REAL)pixels.width, (REAL)pixels.height);
        // The bitmap refers to the memory of pixels.bytes without copying it, so it must be
        // disposed of while that buffer is still alive.
        g->GdipDisposeImage(image);
    }
    g->GdipSetSmoothingMode(graphics, SmoothingModeAntiAlias);
    g->GdipSetTextRenderingHint(graphics, TextRenderingHintAntiAliasGridFit);
    for (const AnnotationStroke &s : strokes)
        if (!s.points.empty()) draw_stroke(g, graphics, s);
}

void annotate_render(GpGraphics *graphics, const AnnotationEditor *editor)
{
    // Without pixels nothing is drawn, not even the strokes.
    if (editor->pixels) annotate_render_strokes(graphics, *editor->pixels, editor->strokes);
}

void annotate_fit_text_box(AnnotationEditor *editor, AnnotationStroke *stroke)
{
    const GdiplusApi *g = gdiplus();
    GpFontFamily *family = gdiplus_sans_serif();
    if (g == NULL || family == NULL || stroke->points.size() < 2) return;
    HWND window = editor->editor_window;
    HDC dc = GetDC(window);
    if (dc == NULL) return;
    GpGraphics *graphics = NULL;
    GpFont *font = NULL;
    if (g->GdipCreateFromHDC(dc, &graphics) == Ok &&
        g->GdipCreateFont(family, stroke->text_size, FontStyleRegular, UnitPixel, &font) == Ok) {
        AnnotateRect b = annotate_stroke_bounds(stroke);
        // The width is fixed, at least 20, and the height of 16384 leaves the text room to wrap
        // freely, so the measured height is what the wrapped text needs. With the box top at 30
        // and a measured height of 40, the last point's y becomes 74. If measuring fails, the
        // stroke stays as it was.
        RectF layout(0, 0, b.width < 20 ? 20 : b.width, 16384), measured(0, 0, 0, 0);
        if (g->GdipMeasureString(graphics, stroke->text.c_str(), (INT)stroke->text.size(), font, &layout, NULL, &measured,
                                 NULL, NULL) == Ok)
            stroke->points.back().y = b.y + measured.Height + 4;
    }
    if (font != NULL) g->GdipDeleteFont(font);
    // The graphics object was made from the device context, so it goes before the context is
    // released.
    if (graphics != NULL) g->GdipDeleteGraphics(graphics);
    ReleaseDC(window, dc);
}

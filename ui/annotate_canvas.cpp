// The canvas: the image scaled to fit with its strokes, painted through one back buffer, and the
// mouse turned into edits on image coordinates.
#include <math.h>
#include <windowsx.h>

#include <new>

#include "ui/annotate.h"

using namespace Gdiplus;

// Fits the image into the canvas window, draws the strokes and selection over it, and turns mouse
// input into edits of the stroke list. Painting stores scale and image_rect in the editor, and the
// mouse code reads them, so hit tests follow the last painted layout. A press opens an edit with
// annotate_begin_edit, moves change the selected stroke in place, and the release commits the edit
// as one undo step. Text takes another path: its prompt runs inside the press and commits there.
// Running out of memory at any of these steps gives the edit up and restores the snapshot.
static AnnotationEditor *editor_of(HWND window) { return (AnnotationEditor *)GetWindowLongPtrW(window, GWLP_USERDATA); }

static void paint(HWND window, AnnotationEditor *e)
{
    // BeginPaint and EndPaint run even when GDI+ or the buffer is unavailable; without them the
    // region would stay invalid and WM_PAINT would keep coming.
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    const GdiplusApi *g = gdiplus();
    RECT client;
    GetClientRect(window, &client);
    int cw = client.right > 1 ? client.right : 1, ch = client.bottom > 1 ? client.bottom : 1;
    GpBitmap *buffer = NULL;
    GpGraphics *graphics = NULL;
    if (g != NULL && e->pixels && g->GdipCreateBitmapFromScan0(cw, ch, 0, PixelFormat32bppPARGB, NULL, &buffer) == Ok &&
        g->GdipGetImageGraphicsContext(buffer, &graphics) == Ok) {
        g->GdipGraphicsClear(graphics, e->dark ? 0xFF1C1F24u : 0xFFDCDFE4u);
        float iw = (float)e->pixels->width, ih = (float)e->pixels->height;
        // The smaller ratio wins, so the whole image fits with 12 pixels free on the tighter axis.
        // A 2000 x 1000 image in a 1024 x 324 client gives 0.5 and 0.3: the scale is 0.3 and the
        // image becomes 600 x 300 at (212, 12). A client under 24 pixels would give a negative
        // scale; the floor of 0.001 keeps later divisions by it valid.
        float sx = ((float)client.right - 24) / iw, sy = ((float)client.bottom - 24) / ih;
        float scale = sx < sy ? sx : sy;
        e->scale = scale < 0.001f ? 0.001f : scale;
        e->image_rect = {((float)client.right - e->scale * iw) / 2, ((float)client.bottom - e->scale * ih) / 2,
                         e->scale * iw, e->scale * ih};
        // Both calls prepend, so a point is scaled first and moved second, the same mapping as the
        // selection frame below. The clip is set under this transform and is therefore in image
        // pixels: it cuts off strokes that run past the image.
        g->GdipTranslateWorldTransform(graphics, e->image_rect.x, e->image_rect.y, MatrixOrderPrepend);
        g->GdipScaleWorldTransform(graphics, e->scale, e->scale, MatrixOrderPrepend);
        g->GdipSetClipRect(graphics, 0, 0, iw, ih, CombineModeReplace);
        annotate_render(graphics, e);
        g->GdipResetWorldTransform(graphics);
        g->GdipResetClip(graphics);
        // Drawn after the transform is reset, in client pixels, so the frame stays one pixel wide
        // and the handles 8 x 8 at any zoom.
        if (e->selected >= 0 && (size_t)e->selected < e->strokes.size()) {
            AnnotateRect b = annotate_stroke_bounds(&e->strokes[e->selected]);
            AnnotateRect c = {b.x * e->scale + e->image_rect.x, b.y * e->scale + e->image_rect.y, b.width * e->scale,
                              b.height * e->scale};
            GpPen *pen = NULL;
            GpSolidFill *fill = NULL;
            g->GdipSetSmoothingMode(graphics, SmoothingModeNone);
            if (g->GdipCreatePen1(0xFF4285F4u, 1, UnitPixel, &pen) == Ok &&
                g->GdipCreateSolidFill(e->dark ? 0xFF282C32u : 0xFFFFFFFFu, &fill) == Ok) {
                g->GdipSetPenDashStyle(pen, DashStyleDash);
                g->GdipDrawRectangle(graphics, pen, c.x, c.y, c.width, c.height);
                g->GdipSetPenDashStyle(pen, DashStyleSolid);
                for (int h = 0; h < 4; ++h) {
                    AnnotatePoint p = annotate_handle_point(c, h);
                    g->GdipFillRectangle(graphics, fill, p.x - 4, p.y - 4, 8, 8);
                    g->GdipDrawRectangle(graphics, pen, p.x - 4, p.y - 4, 8, 8);
                }
            }
            if (fill != NULL) g->GdipDeleteBrush(fill);
            if (pen != NULL) g->GdipDeletePen(pen);
        }
        GpGraphics *screen = NULL;
        if (g->GdipCreateFromHDC(dc, &screen) == Ok) {
            g->GdipDrawImageI(screen, buffer, 0, 0);
            g->GdipDeleteGraphics(screen);
        }
    }
    // The graphics object draws on the buffer, so it goes first. Each is tested alone because the
    // bitmap can exist when creating its graphics failed.
    if (graphics != NULL) g->GdipDeleteGraphics(graphics);
    if (buffer != NULL) g->GdipDisposeImage(buffer);
    EndPaint(window, &ps);
}

// The handles of the current selection are tried before any stroke, so they can be grabbed even
// where another stroke covers them. A hit sets handle and keeps the selection; otherwise handle
// stays at the -1 from button_down, and the drag moves the stroke.
static void select_at(AnnotationEditor *e, AnnotatePoint at)
{
    // Dividing by the scale keeps the reach at 9 screen pixels: at scale 0.3 it is 30 image
    // pixels.
    float reach = 9.0f / e->scale;
    if (e->selected >= 0 && (size_t)e->selected < e->strokes.size()) {
        AnnotateRect b = annotate_stroke_bounds(&e->strokes[e->selected]);
        for (int h = 0; h < 4; ++h) {
            AnnotatePoint p = annotate_handle_point(b, h);
            if (hypotf(p.x - at.x, p.y - at.y) < reach) {
                e->handle = h;
                return;
            }
        }
    }
    e->selected = -1;
    float margin = 7.0f / e->scale;
    // Newest first, so the latest of several overlapping strokes is picked. The test uses the
    // bounds, not the outline, so a click in the empty middle of a rectangle selects it.
    for (int i = (int)e->strokes.size() - 1; i >= 0; --i) {
        AnnotateRect b = annotate_stroke_bounds(&e->strokes[i]);
        if (at.x >= b.x - margin && at.x <= b.x + b.width + margin && at.y >= b.y - margin &&
            at.y <= b.y + b.height + margin) {
            e->selected = i;
            return;
        }
    }
}

static void end_drag(HWND window, AnnotationEditor *e)
{
    e->dragging = 0;
    if (GetCapture() == window) ReleaseCapture();
}

// A new text from the box; the edit was begun at the button press.
static void add_text(HWND window, AnnotationEditor *e)
{
    // The capture must go before the prompt opens, or the canvas would keep taking the mouse while
    // the user works in the text box.
    end_drag(window, e);
    std::wstring text;
    if (!annotate_prompt_text(e, &text) || text.empty()) return;
    AnnotationStroke s;
    annotate_stroke_init(&s);
    // The box is as wide as the space to the right edge, held between 40 and 300. In an image 1000
    // wide, a press at x 200 gives 300, at 900 gives 100, and at 990 gives 40, which reaches past
    // the edge.
    float room = (float)e->pixels->width - e->drag_start.x;
    room = room < 300 ? room : 300;
    s.tool = ANNOTATE_TEXT;
    s.colour = e->colour;
    s.width = e->width;
    s.text_size = e->text_size;
    s.text.swap(text);
    s.points.push_back(e->drag_start);
    s.points.push_back({e->drag_start.x + (room > 40 ? room : 40), e->drag_start.y + 2 * e->text_size});
    annotate_fit_text_box(e, &s);
    e->strokes.push_back(std::move(s));
    e->selected = (int)e->strokes.size() - 1;
    annotate_commit_edit(e);
}

static void edit_text(HWND window, AnnotationEditor *e)
{
    end_drag(window, e);
    std::wstring text = e->strokes[e->selected].text;
    if (!annotate_prompt_text(e, &text) || text.empty()) return;
    // The index is checked again because the prompt ran since it was last used.
    if (e->selected < 0 || (size_t)e->selected >= e->strokes.size()) return;
    e->strokes[e->selected].text.swap(text);
    annotate_fit_text_box(e, &e->strokes[e->selected]);
    annotate_commit_edit(e);
}

static void button_down(HWND window, AnnotationEditor *e, LPARAM lparam, bool double_click)
{
    int x = GET_X_LPARAM(lparam), y = GET_Y_LPARAM(lparam);
    const AnnotateRect &r = e->image_rect;
    if (!e->pixels || (float)x < r.x || (float)x >= r.x + r.width || (float)y < r.y || (float)y >= r.y + r.height) return;
    SetFocus(window);
    POINT client = {x, y};
    e->drag_start = annotate_canvas_to_image(e, client);
    // The snapshot must be taken before any stroke changes, since refusal and undo go back to it.
    // If it fails, no drag starts.
    if (!annotate_begin_edit(e)) return;
    e->handle = -1;
    e->dragging = 1;
    SetCapture(window);
    if (e->tool == ANNOTATE_TEXT) {
        add_text(window, e);
    } else if (e->tool >= ANNOTATE_LINE && e->tool <= ANNOTATE_PEN) {
        AnnotationStroke s;
        annotate_stroke_init(&s);
        s.tool = (uint32_t)e->tool;
        s.colour = e->colour;
        s.width = e->width;
        s.text_size = e->text_size;
        // Two equal points, start and end: line and shape tools overwrite the last one as the
        // mouse moves, while the pen appends to them.
        s.points.push_back(e->drag_start);
        s.points.push_back(e->drag_start);
        e->strokes.push_back(std::move(s));
        e->selected = (int)e->strokes.size() - 1;
    } else {
        select_at(e, e->drag_start);
        if (double_click && e->selected >= 0 && e->strokes[e->selected].tool == ANNOTATE_TEXT) edit_text(window, e);
    }
    annotate_refresh_controls(e);
}

static void mouse_move(HWND window, AnnotationEditor *e, LPARAM lparam)
{
    if (!e->dragging || e->selected < 0 || (size_t)e->selected >= e->strokes.size()) return;
    POINT client = {GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
    AnnotatePoint p = annotate_canvas_to_image(e, client);
    AnnotationStroke &s = e->strokes[e->selected];
    if (e->tool == ANNOTATE_PEN) {
        const AnnotatePoint &last = s.points.back();
        if (hypotf(p.x - last.x, p.y - last.y) < 0.5f) return;
        // Checked before the point is added, so the list never passes the limit here. The return
        // matters too: the refusal puts the snapshot back, after which s no longer refers to a
        // valid stroke.
        if (annotate_strokes_bytes(e->strokes) + sizeof(AnnotatePoint) > ANNOTATE_STROKES_BYTES_MAX) {
            annotate_refuse_edit(e);
            annotate_refresh_controls(e);
            return;
        }
        s.points.push_back(p);
    } else if (e->tool >= ANNOTATE_LINE && e->tool <= ANNOTATE_ELLIPSE) {
        s.points.back() = p;
    } else if (e->tool == ANNOTATE_SELECT) {
        if (e->handle < 0) annotate_move_selected(e, p);
        else annotate_resize_selected(e, p);
    }
    InvalidateRect(window, NULL, FALSE);
}

static void button_up(HWND window, AnnotationEditor *e)
{
    if (!e->dragging) return;
    end_drag(window, e);
    if (e->tool >= ANNOTATE_LINE && e->tool <= ANNOTATE_PEN && e->selected >= 0 &&
        (size_t)e->selected < e->strokes.size()) {
        AnnotateRect b = annotate_stroke_bounds(&e->strokes[e->selected]);
        // A click without a drag leaves no stroke; both sides must be under 1, so bounds of 50 x 0
        // are kept. The commit that follows then finds the list unchanged.
        if (b.width < 1 && b.height < 1) {
            e->strokes.erase(e->strokes.begin() + e->selected);
            e->selected = -1;
        }
    }
    annotate_commit_edit(e);
    annotate_refresh_controls(e);
}

LRESULT CALLBACK annotate_canvas_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE)
        SetWindowLongPtrW(window, GWLP_USERDATA, (LONG_PTR)((CREATESTRUCTW *)lparam)->lpCreateParams);
    AnnotationEditor *e = editor_of(window);
    if (e == NULL) return DefWindowProcW(window, message, wparam, lparam);
    // A C++ exception must not leave a window procedure, because its caller is the system.
    try {
        switch (message) {
        case WM_ERASEBKGND: return 1;
        case WM_PAINT: paint(window, e); return 0;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK: button_down(window, e, lparam, message == WM_LBUTTONDBLCLK); return 0;
        case WM_MOUSEMOVE: mouse_move(window, e, lparam); return 0;
        case WM_LBUTTONUP: button_up(window, e); return 0;
        // The message loop uses IsDialogMessageW, which would otherwise take the arrow keys for
        // moving between controls.
        case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
        }
    } catch (const std::bad_alloc &) {
        // an edit that could not be held in memory: back to where it began
        annotate_refuse_edit(e);
        annotate_refresh_controls(e);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

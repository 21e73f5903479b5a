// The annotation editor: the export against a reference the test draws itself with GDI+'s own
// C++ classes, undo and redo by rendered pixels, the bound on undo memory and the refusal of an
// edit too large to keep, the canvas and editor window driven by their messages, the edit cache,
// and the loader's refusals.
#include <windows.h>
#include <math.h>
#include <string.h>

#include <thread>

#include "tests/ui/composer_fixture.h"
#include "ui/annotate.h"
#include "ui/composer_attach.h"

namespace {

// The class ID of GDI+'s built-in PNG encoder, passed to Save directly so that no test has to
// enumerate the installed encoders to find it.
const CLSID png_clsid = {0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

// An image with an opaque gradient and a half-transparent band, premultiplied.
SharedPixels test_pixels(uint32_t width, uint32_t height)
{
    std::shared_ptr<Pixels> p = std::make_shared<Pixels>();
    p->width = width;
    p->height = height;
    // The cast widens the product to size_t before the multiplications, here and in the index
    // below, so it is not computed in 32 bits.
    p->bytes.resize((size_t)width * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t *px = &p->bytes[((size_t)y * width + x) * 4];
            // The translucent band is ten rows starting at half height: for a height of 120, rows
            // 60 to 69 get alpha 128 and the rest 255. Without it a mistake in blending or
            // premultiplying would not show, since opaque pixels are the same either way.
            uint32_t a = (y >= height / 2 && y < height / 2 + 10) ? 128 : 255;
            uint32_t r = (x * 255) / width, g = (y * 255) / height, b = ((x + y) * 3) & 255;
            // Bytes are stored blue, green, red, alpha. Adding 127 before dividing by 255 rounds
            // to nearest: a blue of 200 under alpha 128 gives (25600 + 127) / 255 = 100, while
            // under alpha 255 the value comes out unchanged. No channel can exceed its alpha, as
            // premultiplied data requires.
            px[0] = (uint8_t)((b * a + 127) / 255);
            px[1] = (uint8_t)((g * a + 127) / 255);
            px[2] = (uint8_t)((r * a + 127) / 255);
            px[3] = (uint8_t)a;
        }
    return p;
}

// Builds a stroke by running the program's own initialiser first and then overwriting the six
// fields the tests care about, so any other field keeps its default. The init call must come
// before the assignments or it would reset them.
AnnotationStroke stroke(uint32_t tool, std::vector<AnnotatePoint> points, uint32_t colour, float width,
                        const wchar_t *text = L"", float text_size = 24)
{
    AnnotationStroke s;
    annotate_stroke_init(&s);
    s.tool = tool;
    s.points = points;
    s.colour = colour;
    s.width = width;
    s.text = text;
    s.text_size = text_size;
    return s;
}

// One stroke for each drawing tool, in an order the undo test relies on when it picks indices 0, 2
// and 4. The ellipse is given right to left, from x 100 to x 60, so its box has to be normalised;
// its colour is partly transparent; and the text is too long for one line of its box, which makes
// it wrap.
StrokeList every_tool()
{
    return {stroke(ANNOTATE_LINE, {{5, 5}, {150, 20}}, 0xFFE53935u, 4),
            stroke(ANNOTATE_ARROW, {{20, 100}, {120, 60}}, 0xFF1E88E5u, 3),
            stroke(ANNOTATE_RECTANGLE, {{30, 30}, {90, 80}}, 0xFF43A047u, 5),
            stroke(ANNOTATE_ELLIPSE, {{100, 40}, {60, 110}}, 0xC0FDD835u, 6),
            stroke(ANNOTATE_PEN, {{10, 60}, {14, 66}, {22, 70}, {35, 68}, {50, 90}}, 0xFF8E24AAu, 2.5f),
            stroke(ANNOTATE_TEXT, {{70, 85}, {158, 118}}, 0xFF000000u, 4, L"Look here, twice as long", 14)};
}

// The reference: the same drawing through GDI+'s C++ classes, saved with the same encoder.
void reference_png(const Pixels &p, const StrokeList &strokes, const std::wstring &path)
{
    using namespace Gdiplus;
    Bitmap out((INT)p.width, (INT)p.height, PixelFormat32bppPARGB);
    {
        // The inner block ends the Graphics before Save is called, so drawing is finished and the
        // bitmap is no longer in use when it is encoded.
        Graphics g(&out);
        // This bitmap wraps the caller's bytes without copying them, so the pixels must outlive
        // it. It is only read from, which is why casting away const is acceptable.
        Bitmap source((INT)p.width, (INT)p.height, (INT)p.width * 4, PixelFormat32bppPARGB, (BYTE *)p.bytes.data());
        // Interpolation has to be set before DrawImage, and smoothing and text hints before the
        // strokes. The comparison allows no differing pixel, so a changed mode here shows up as a
        // failed test.
        g.SetInterpolationMode(InterpolationModeHighQualityBicubic);
        g.DrawImage(&source, 0.0f, 0.0f, (REAL)p.width, (REAL)p.height);
        g.SetSmoothingMode(SmoothingModeAntiAlias);
        g.SetTextRenderingHint(TextRenderingHintAntiAliasGridFit);
        for (const AnnotationStroke &s : strokes) {
            Pen pen(Color(s.colour), s.width);
            pen.SetStartCap(LineCapRound);
            pen.SetEndCap(LineCapRound);
            pen.SetLineJoin(LineJoinRound);
            // The box is taken from the minimum and maximum over the points, because GDI+ wants a
            // positive width and height while a stroke may run in any direction. The ellipse from
            // (100,40) to (60,110) becomes left 60, top 40, width 40, height 70.
            float left = s.points[0].x, top = s.points[0].y, right = left, bottom = top;
            for (const AnnotatePoint &q : s.points) {
                left = fminf(left, q.x), right = fmaxf(right, q.x), top = fminf(top, q.y), bottom = fmaxf(bottom, q.y);
            }
            if (s.tool == ANNOTATE_RECTANGLE) {
                g.DrawRectangle(&pen, left, top, right - left, bottom - top);
            } else if (s.tool == ANNOTATE_ELLIPSE) {
                g.DrawEllipse(&pen, left, top, right - left, bottom - top);
            } else if (s.tool == ANNOTATE_TEXT) {
                // UnitPixel makes the text size a number of image pixels, independent of the
                // resolution of the bitmap or screen.
                Font font(FontFamily::GenericSansSerif(), s.text_size, FontStyleRegular, UnitPixel);
                SolidBrush brush(Color(s.colour));
                // LineLimit lays out whole lines only, so a line that does not fit the height of
                // the box is dropped instead of being cut through.
                StringFormat format(StringFormatFlagsLineLimit);
                RectF box(left, top, right - left, bottom - top);
                g.DrawString(s.text.c_str(), (INT)s.text.size(), &font, box, &format, &brush);
            } else {
                std::vector<PointF> line;
                for (const AnnotatePoint &q : s.points) line.push_back(PointF(q.x, q.y));
                g.DrawLines(&pen, line.data(), (INT)line.size());
                if (s.tool == ANNOTATE_ARROW) {
                    PointF tip = line.back(), first = line.front();
                    // The head is two lines running back from the tip, half a radian (about 29
                    // degrees) to each side of the shaft, with a length of four pen widths but at
                    // least 12. For the arrow from (20,100) to (120,60) with width 3, the angle is
                    // about -0.38 and the length 12, so the lines end near (112.4, 69.3) and
                    // (108.1, 58.6).
                    double a = atan2(tip.Y - first.Y, tip.X - first.X), l = fmax(12.0, 4.0 * s.width);
                    g.DrawLine(&pen, tip.X, tip.Y, (REAL)(tip.X - cos(a - 0.5) * l), (REAL)(tip.Y - sin(a - 0.5) * l));
                    g.DrawLine(&pen, tip.X, tip.Y, (REAL)(tip.X - cos(a + 0.5) * l), (REAL)(tip.Y - sin(a + 0.5) * l));
                }
            }
        }
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the caller then goes
    // on to read the reference file.
    ASSERT_EQ(out.Save(path.c_str(), &png_clsid, NULL), Ok);
}

// A PNG file's pixels as 32-bit ARGB, read back through GDI+.
std::vector<uint8_t> png_pixels(const std::wstring &path, UINT *width = nullptr, UINT *height = nullptr)
{
    using namespace Gdiplus;
    std::vector<uint8_t> out;
    // GDI+ keeps the file open for as long as this object lives. Being a local, it releases the
    // file on return, so the tests can delete the PNG afterwards.
    Bitmap bitmap(path.c_str());
    // A file that cannot be read gives an empty vector and leaves width and height as the caller
    // set them.
    if (bitmap.GetLastStatus() != Ok) return out;
    Rect all(0, 0, (INT)bitmap.GetWidth(), (INT)bitmap.GetHeight());
    BitmapData data;
    // The lock converts to straight, not premultiplied, alpha, whatever format the file was
    // decoded to. Both sides of a comparison go through this function and so are compared in the
    // same form.
    if (bitmap.LockBits(&all, ImageLockModeRead, PixelFormat32bppARGB, &data) != Ok) return out;
    for (UINT y = 0; y < data.Height; ++y) {
        // Rows are located by the stride but copied by width, so the result is tightly packed,
        // four bytes a pixel, and can be compared by index.
        const uint8_t *row = (const uint8_t *)data.Scan0 + (size_t)y * data.Stride;
        out.insert(out.end(), row, row + data.Width * 4);
    }
    if (width) *width = data.Width;
    if (height) *height = data.Height;
    bitmap.UnlockBits(&data);
    return out;
}

size_t differing_pixels(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    // Counts unequal pixels over the common length and then adds the surplus of the longer buffer
    // as differing: 400 bytes against 360 adds 10. Two empty buffers give 0, so a caller has to
    // check a size first if a failed read must not pass as a match.
    size_t n = 0;
    for (size_t i = 0; i + 3 < a.size() && i + 3 < b.size(); i += 4) n += memcmp(&a[i], &b[i], 4) != 0;
    return n + (a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) / 4;
}

// The strokes drawn over the pixels by the program's own renderer, as premultiplied bytes.
std::vector<uint8_t> rendered(const AnnotationEditor &e)
{
    const GdiplusApi *g = gdiplus();
    // The buffer starts fully transparent, and the GDI+ bitmap below draws straight into it. The
    // vector must therefore keep its size until the bitmap is disposed.
    std::vector<uint8_t> out((size_t)e.pixels->width * e.pixels->height * 4, 0);
    Gdiplus::GpBitmap *bitmap = nullptr;
    Gdiplus::GpGraphics *graphics = nullptr;
    // EXPECT is used because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(g->GdipCreateBitmapFromScan0((INT)e.pixels->width, (INT)e.pixels->height, (INT)e.pixels->width * 4,
                                           PixelFormat32bppPARGB, out.data(), &bitmap), Gdiplus::Ok);
    EXPECT_EQ(g->GdipGetImageGraphicsContext(bitmap, &graphics), Gdiplus::Ok);
    annotate_render(graphics, &e);
    // The graphics goes before the bitmap it draws on, and both go before the buffer is handed
    // back.
    g->GdipDeleteGraphics(graphics);
    g->GdipDisposeImage(bitmap);
    return out;
}

// Counted by the refusal hook below and set to zero in SetUp, so each test using the fixture can
// assert an exact number of refusals.
int refusals_seen;
void count_refusal(AnnotationEditor *) { ++refusals_seen; }

// GDI+ is started twice: once for the C++ classes the tests draw their references with, and once
// through gdiplus_start for the function table the program uses. The hooks are set through free
// functions, not on an editor, so TearDown clears them to keep one test's callback out of the
// next.
class Annotate : public ComposerWindow {
protected:
    void SetUp() override
    {
        ComposerWindow::SetUp();
        Gdiplus::GdiplusStartupInput input;
        ASSERT_EQ(Gdiplus::GdiplusStartup(&token_, &input, NULL), Gdiplus::Ok);
        ASSERT_TRUE(gdiplus_start());
        refusals_seen = 0;
        annotate_set_refusal_hook(count_refusal);
    }
    void TearDown() override
    {
        annotate_set_refusal_hook(nullptr);
        annotate_set_editor_hook(nullptr);
        composer_temp_remove_all();
        // Shutdown runs in the reverse order of SetUp. GDI+ objects must be gone by now, which
        // holds because the test bodies keep them in locals that end before TearDown.
        gdiplus_stop();
        Gdiplus::GdiplusShutdown(token_);
        ComposerWindow::TearDown();
    }
    // Adds a stroke as one edit, the way the canvas does.
    static int add(AnnotationEditor *e, AnnotationStroke s)
    {
        // The change has to sit between begin and commit, since commit compares and records
        // against the state begin saw. The tests rely on its three results: 1 for a recorded step,
        // 0 when nothing changed, -1 when the edit is refused.
        EXPECT_TRUE(annotate_begin_edit(e));
        e->strokes.push_back(s);
        return annotate_commit_edit(e);
    }
    ULONG_PTR token_ = 0;
};

}  // namespace

// Exports through the program, draws the same strokes with the reference code and demands
// identical pixels. It then follows the exported file's life: tracked as temporary, editable
// through the cache, and forgotten by both once deleted.
TEST_F(Annotate, ExportedPngEqualsTheReferenceDrawnWithTheSameCalls)
{
    SharedPixels pixels = test_pixels(160, 120);
    StrokeList strokes = every_tool();
    AttachmentSet *set = new AttachmentSet;
    ASSERT_EQ(annotate_export_png(pixels, strokes, set), 1);
    ASSERT_EQ(set->count, 1u);
    std::wstring exported = set->paths[0];
    EXPECT_TRUE(composer_temp_is_tracked(exported.c_str()));
    std::wstring reference = root_ + L"\\reference.png";
    reference_png(*pixels, strokes, reference);
    UINT w = 0, h = 0;
    std::vector<uint8_t> ours = png_pixels(exported, &w, &h), theirs = png_pixels(reference);
    EXPECT_EQ(w, 160u);
    EXPECT_EQ(h, 120u);
    // This has to stop the test before the comparison: 160 x 120 x 4 is 76800 bytes, and an empty
    // result on both sides would otherwise count as equal.
    ASSERT_EQ(ours.size(), 160u * 120u * 4u);
    EXPECT_EQ(differing_pixels(ours, theirs), 0u);
    // the strokes are really there: the plain image differs from both
    AttachmentSet *plain = new AttachmentSet;
    ASSERT_EQ(annotate_export_png(pixels, StrokeList(), plain), 1);
    EXPECT_GT(differing_pixels(png_pixels(plain->paths[0]), ours), 1500u);
    // the unflattened pixels and the strokes stay editable behind the new file until it goes
    SharedPixels cached_pixels;
    StrokeList cached;
    ASSERT_TRUE(annotate_cached(exported.c_str(), &cached_pixels, &cached));
    // Pointer equality shows that the cache shares the original pixel object and holds no copy of
    // it.
    EXPECT_EQ(cached_pixels.get(), pixels.get());
    EXPECT_EQ(cached.size(), strokes.size());
    composer_temp_delete(exported.c_str());
    EXPECT_FALSE(annotate_cached(exported.c_str(), &cached_pixels, &cached));
    EXPECT_EQ(GetFileAttributesW(exported.c_str()), INVALID_FILE_ATTRIBUTES);
    composer_attachments_clear(plain);
    delete plain;
    delete set;
}

// Keeps a rendering of each state and replays history against them. States 0 to 3 are the empty
// canvas and then the line, the rectangle and the pen stroke added in turn; state 4 is the result
// of deleting the rectangle.
TEST_F(Annotate, UndoAndRedoRestoreExactPixels)
{
    AnnotationEditor e;
    annotate_editor_init(&e, test_pixels(160, 120));
    std::vector<std::vector<uint8_t>> states = {rendered(e)};
    StrokeList all = every_tool();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(add(&e, all[i * 2]), 1);
        states.push_back(rendered(e));
    }
    e.selected = 1;
    annotate_delete_selected(&e);
    ASSERT_EQ(e.strokes.size(), 2u);
    states.push_back(rendered(e));
    ASSERT_EQ(e.undo.size(), 4u);
    // Neighbouring states must look different, or the equality checks below would pass even if
    // undo did nothing.
    for (size_t i = 1; i < states.size(); ++i) ASSERT_NE(differing_pixels(states[i], states[i - 1]), 0u) << i;
    for (int step = 3; step >= 0; --step) {
        annotate_undo_redo(&e, false);
        EXPECT_EQ(differing_pixels(rendered(e), states[step]), 0u) << "undo to state " << step;
        // Undo replaces the whole stroke list, so a kept selection index could point at another
        // stroke or past the end.
        EXPECT_EQ(e.selected, -1);
    }
    annotate_undo_redo(&e, false);  // nothing left: nothing happens
    EXPECT_EQ(e.strokes.size(), 0u);
    EXPECT_EQ(e.redo.size(), 4u);
    for (int step = 1; step <= 4; ++step) {
        annotate_undo_redo(&e, true);
        EXPECT_EQ(differing_pixels(rendered(e), states[step]), 0u) << "redo to state " << step;
    }
    // Two undos from state 4 leave two steps on each side. The new edit then drops the two redo
    // steps and makes three undo steps, the number checked again after the empty edit.
    annotate_undo_redo(&e, false);
    annotate_undo_redo(&e, false);
    ASSERT_EQ(e.redo.size(), 2u);
    ASSERT_EQ(add(&e, all[4]), 1);
    EXPECT_TRUE(e.redo.empty());
    // an edit that changes nothing adds no step
    ASSERT_TRUE(annotate_begin_edit(&e));
    EXPECT_EQ(annotate_commit_edit(&e), 0);
    EXPECT_EQ(e.undo.size(), 3u);
    // The running byte total must equal a fresh sum over both lists. A total that drifts would
    // make the memory bound trim too early or too late.
    uint64_t counted = 0;
    for (const StrokeList &l : e.undo) counted += annotate_strokes_bytes(l);
    for (const StrokeList &l : e.redo) counted += annotate_strokes_bytes(l);
    EXPECT_EQ(e.history_bytes, counted);
}

// Only the colour changes in the loop, so each kept state costs about the same and the number of
// surviving steps depends on the bound alone. The colour also carries the edit number, which lets
// the test tell exactly which states were kept.
TEST_F(Annotate, UndoMemoryStaysBoundedAndAnEditTooLargeIsRefused)
{
    AnnotationEditor e;
    annotate_editor_init(&e, test_pixels(64, 64));
    // each edit redraws one long pen stroke of about 1.6 MB: far more edits than the bound holds
    std::vector<AnnotatePoint> long_line(200000);
    // The points sweep the 64 x 64 image row by row and start again at the top: index 200 gives x
    // 8, y 3.
    for (size_t i = 0; i < long_line.size(); ++i) long_line[i] = {(float)(i % 64), (float)((i / 64) % 64)};
    ASSERT_EQ(add(&e, stroke(ANNOTATE_PEN, long_line, 0xFF000000u, 2)), 1);
    for (int edit = 1; edit <= 80; ++edit) {
        ASSERT_TRUE(annotate_begin_edit(&e));
        e.strokes[0].colour = 0xFF000000u + (uint32_t)edit;
        ASSERT_EQ(annotate_commit_edit(&e), 1) << edit;
        ASSERT_LE(e.history_bytes, ANNOTATE_HISTORY_BYTES_MAX) << edit;
    }
    uint64_t counted = 0;
    for (const StrokeList &l : e.undo) counted += annotate_strokes_bytes(l);
    EXPECT_EQ(e.history_bytes, counted);
    EXPECT_LT(e.undo.size(), 80u);  // the oldest went
    EXPECT_GT(e.undo.size(), 30u);
    // An undo entry holds the state before its edit, so after edit 80 the newest entry carries
    // colour number 79.
    EXPECT_EQ(e.undo.back()[0].colour, 0xFF000000u + 79u);  // the newest stayed
    // undoing everything that is kept ends at the oldest kept state, never below the bound
    size_t kept = e.undo.size();
    for (size_t i = 0; i < kept; ++i) {
        annotate_undo_redo(&e, false);
        ASSERT_LE(e.history_bytes, ANNOTATE_HISTORY_BYTES_MAX);
    }
    EXPECT_EQ(e.strokes.size(), 1u);
    // With 40 steps kept, for example, the entries are states 40 to 79, and undoing all 40 ends at
    // 80 - 40 = 40. The empty canvas from before the first stroke is no longer reachable.
    EXPECT_EQ(e.strokes[0].colour, 0xFF000000u + (uint32_t)(80 - kept));
    while (!e.redo.empty()) annotate_undo_redo(&e, true);
    EXPECT_EQ(e.strokes[0].colour, 0xFF000000u + 80u);
    // a stroke list past its own bound: the edit is refused whole and said so
    EXPECT_EQ(refusals_seen, 0);
    size_t steps = e.undo.size();
    StrokeList before = e.strokes;
    ASSERT_TRUE(annotate_begin_edit(&e));
    // These points alone take up practically the whole bound, so together with the long stroke
    // already in the list the total must go over it.
    std::vector<AnnotatePoint> huge((size_t)(ANNOTATE_STROKES_BYTES_MAX / sizeof(AnnotatePoint)));
    e.strokes.push_back(stroke(ANNOTATE_PEN, huge, 0xFF00FF00u, 2));
    // Selects the stroke that is about to be refused. Index 1 no longer exists once the list is
    // put back, so the selection has to be cleared with it.
    e.selected = 1;
    EXPECT_EQ(annotate_commit_edit(&e), -1);
    EXPECT_EQ(refusals_seen, 1);
    EXPECT_EQ(e.strokes.size(), before.size());
    EXPECT_EQ(e.strokes[0].colour, before[0].colour);
    EXPECT_EQ(e.selected, -1);
    EXPECT_EQ(e.undo.size(), steps);
    EXPECT_EQ(e.refusals, 1u);
    EXPECT_NE(std::wstring(annotate_refusal_text(1)).find(L"too large"), std::wstring::npos);
}

TEST(AnnotateModel, GeometryOfMovesAndResizes)
{
    AnnotationEditor e;
    annotate_editor_init(&e, test_pixels(1000, 500));
    e.strokes = {stroke(ANNOTATE_TEXT, {{100, 100}, {300, 150}}, 0xFF000000u, 4, L"t", 24),
                 stroke(ANNOTATE_LINE, {{10, 10}, {110, 10}}, 0xFF000000u, 4)};
    AnnotateRect b = annotate_stroke_bounds(&e.strokes[1]);
    EXPECT_EQ(b.width, 100);
    EXPECT_EQ(b.height, 0);
    // The text box is 50 high at size 24, and the size scales with the height. Dragging handle 2,
    // the bottom right, to y 200 makes it 100 high and gives 48; y 2000 would give 912 and is held
    // at 256; dragging handle 0, the top left, to y 148 leaves a height of 2, which would give
    // 0.96 and is raised to 8.
    struct Case {
        const char *what;
        int handle;
        AnnotatePoint to;
        float size;
    } cases[] = {
        {"twice the height", 2, {300, 200}, 48},
        {"capped at 256", 2, {300, 2000}, 256},
        {"at least 8", 0, {100, 148}, 8},
    };
    for (const Case &c : cases) {
        // Resize and move work from the snapshot, which a mouse drag would normally have taken, so
        // the test sets it by hand. The strokes are put back after each case so that the cases do
        // not build on each other.
        e.snapshot = e.strokes;
        e.selected = 0;
        e.handle = c.handle;
        annotate_resize_selected(&e, c.to);
        EXPECT_EQ(e.strokes[0].text_size, c.size) << c.what;
        e.strokes = e.snapshot;
    }
    // a move is recomputed from the snapshot: many small steps land where one big step does
    e.snapshot = e.strokes;
    e.selected = 1;
    e.drag_start = {20, 10};
    // The last step is 35 right and 50 down from the drag start, so the line lands at x 45, y 60.
    // Adding each offset to the already moved points would instead pile up 1 + 2 + ... + 50 = 1275
    // in y.
    for (int i = 1; i <= 50; ++i) annotate_move_selected(&e, {20.0f + i * 0.7f, 10.0f + i});
    EXPECT_FLOAT_EQ(e.strokes[1].points[0].x, 10 + 50 * 0.7f);
    EXPECT_FLOAT_EQ(e.strokes[1].points[1].y, 60);
    // a resized horizontal line (old height 0) keeps every point inside the new box
    e.snapshot = e.strokes;
    e.handle = 2;
    // The line now lies at y 60, and the handle is pulled above it to y 40. With an old height of
    // 0 a plain ratio of new to old height would divide by zero.
    annotate_resize_selected(&e, {200, 40});
    AnnotateRect r = annotate_stroke_bounds(&e.strokes[1]);
    EXPECT_GE(r.x, e.snapshot[1].points[0].x - 0.01f);
    EXPECT_LE(r.x + r.width, 200.01f);
    EXPECT_EQ(annotate_handle_point({1, 2, 10, 20}, 3).y, 22);
}

TEST(AnnotateFiles, ImageNamesOfferedForAnnotation)
{
    // The check ignores case and looks only at the last extension of the file name. A bare name
    // without a dot, a dot in a folder name and an empty extension must not count.
    struct Case {
        const wchar_t *path;
        bool image;
    } cases[] = {{L"C:\\a\\photo.JPG", true}, {L"b.jpeg", true}, {L"c.Png", true}, {L"d.bmp", true},
                 {L"e.gif", true},           {L"f.TIF", true},  {L"g.tiff", true}, {L"h.webp", false},
                 {L"i.png.txt", false},      {L"png", false},   {L"C:\\x.png\\readme", false},
                 {L"j.", false}};
    for (const Case &c : cases) EXPECT_EQ(annotate_is_image_file(c.path), c.image) << std::string(c.path, c.path + wcslen(c.path));
    EXPECT_STREQ(annotate_text(1, 0), L"Annotate");
    EXPECT_STREQ(annotate_text(9, 14), L"Done");
    EXPECT_STREQ(annotate_text(0, 18), L"标注");
}

TEST_F(Annotate, LoaderRefusesAnimationsAndOversizedImages)
{
    static const uint8_t two_frames[] = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00, 0xf0, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x21, 0xff, 0x0b, 0x4e, 0x45, 0x54, 0x53, 0x43, 0x41, 0x50, 0x45,
        0x32, 0x2e, 0x30, 0x03, 0x01, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00, 0x02,
        0x02, 0x84, 0x51, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00,
        0x02, 0x00, 0x80, 0x00, 0x00, 0xff, 0x00, 0x00, 0x00, 0x02, 0x02, 0x84, 0x51, 0x00, 0x3b};
    static const uint8_t one_frame[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x03, 0x00, 0x02, 0x00, 0xf0, 0x00, 0x00, 0x00, 0x80,
                                        0x00, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                                        0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x00, 0x02, 0x02, 0x84, 0x5f, 0x00, 0x3b};
    std::wstring animated = make_file(L"anim.gif", std::string((const char *)two_frames, sizeof(two_frames)));
    std::wstring still = make_file(L"still.gif", std::string((const char *)one_frame, sizeof(one_frame)));
    std::wstring text = make_file(L"not.png", "just text");
    // The first file shows that an animation is refused and the second that the content decides,
    // not the .png name. The still GIF below shows that the format itself is accepted.
    EXPECT_FALSE(annotate_load_image(animated.c_str()));
    EXPECT_FALSE(annotate_load_image(text.c_str()));
    SharedPixels p = annotate_load_image(still.c_str());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 3u);
    EXPECT_EQ(p->height, 2u);
    EXPECT_EQ(p->bytes[3], 255);  // opaque green, premultiplied as is
    EXPECT_EQ(p->bytes[1], 0x80);
    // one pixel past the side limit, and at it
    struct Size {
        INT w, h;
        bool ok;
    } sizes[] = {{16385, 1, false}, {16384, 1, true}, {1, 16385, false}};
    for (const Size &s : sizes) {
        std::wstring path = root_ + L"\\wide-" + std::to_wstring(s.w) + L"x" + std::to_wstring(s.h) + L".png";
        {
            Gdiplus::Bitmap b(s.w, s.h, PixelFormat24bppRGB);
            ASSERT_EQ(b.Save(path.c_str(), &png_clsid, NULL), Gdiplus::Ok);
        }
        EXPECT_EQ((bool)annotate_load_image(path.c_str()), s.ok) << s.w << "x" << s.h;
    }
    AttachmentSet *set = new AttachmentSet;
    // A refused file returns -1 and leaves the attachment set untouched, unlike a cancelled
    // editor, which returns 0.
    EXPECT_EQ(annotate_open_file(app_->main_window, animated.c_str(), 1, 0, set), -1);
    EXPECT_EQ(set->count, 0u);
    delete set;
}

// Wine's GDI+ reports no EXIF properties: the editor still turns a JPEG upright by the file's own
// orientation tag.
TEST_F(Annotate, LoaderTurnsAJpegUprightByItsExifTag)
{
    const CLSID jpeg_clsid = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
    std::wstring plain = root_ + L"\\plain.jpg";
    {
        Gdiplus::Bitmap b(4, 2, PixelFormat24bppRGB);
        ASSERT_EQ(b.Save(plain.c_str(), &jpeg_clsid, NULL), Gdiplus::Ok);
    }
    std::string jpeg;
    {
        FILE *f = _wfopen(plain.c_str(), L"rb");
        ASSERT_NE(f, nullptr);
        char chunk[4096];
        size_t got;
        while ((got = fread(chunk, 1, sizeof(chunk), f)) > 0) jpeg.append(chunk, got);
        fclose(f);
    }
    ASSERT_GT(jpeg.size(), 2u);
    // APP1 "Exif", big-endian TIFF header, one IFD entry: orientation (SHORT) = value
    auto with_orientation = [&](uint8_t value) {
        static const uint8_t app1[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0x00, 0x2A,
                                       0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00,
                                       0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        std::string segment((const char *)app1, sizeof(app1));
        // The TIFF header starts at offset 10 and its IFD at 18. After a two-byte count the entry
        // starts at 20, and its value field is 8 bytes in, at 28. A big-endian SHORT has its low
        // byte second, hence 29.
        segment[29] = (char)value;
        // The segment goes directly after the two-byte start-of-image marker, where readers look
        // for Exif data, and the rest of the JPEG follows unchanged.
        return jpeg.substr(0, 2) + segment + jpeg.substr(2);
    };
    struct Case {
        uint8_t orientation;
        uint32_t width, height;
    } cases[] = {{1, 4, 2}, {3, 4, 2}, {6, 2, 4}, {8, 2, 4}};
    for (const Case &c : cases) {
        std::wstring path = make_file((L"turned-" + std::to_wstring(c.orientation) + L".jpg").c_str(),
                                      with_orientation(c.orientation));
        SharedPixels p = annotate_load_image(path.c_str());
        ASSERT_TRUE(p) << (int)c.orientation;
        EXPECT_EQ(p->width, c.width) << (int)c.orientation;
        EXPECT_EQ(p->height, c.height) << (int)c.orientation;
    }
}

namespace {
// What the editor test does once the window is up, on the editor's own thread.
void (*editor_script)(AnnotationEditor *e);
AnnotationEditor *seen_editor;
void run_script(AnnotationEditor *e, int shown)
{
    if (shown && editor_script != nullptr) editor_script(e);
}

LPARAM at_image(const AnnotationEditor *e, float x, float y)
{
    // Maps image coordinates to canvas pixels: with the image at x 12 and a scale of 0.5, image x
    // 300 becomes 162. Rounding can shift a point by up to half a canvas pixel, or 0.5 / scale in
    // the image, which is why the script compares dragged sizes with a tolerance.
    int cx = (int)lroundf(e->image_rect.x + x * e->scale), cy = (int)lroundf(e->image_rect.y + y * e->scale);
    return MAKELPARAM(cx, cy);
}

void drag(AnnotationEditor *e, float x1, float y1, float x2, float y2)
{
    // The messages are sent, not posted, so each has been handled when the call returns and the
    // caller can check the editor at once. Equal start and end points make a click without
    // movement.
    SendMessageW(e->canvas_window, WM_LBUTTONDOWN, MK_LBUTTON, at_image(e, x1, y1));
    SendMessageW(e->canvas_window, WM_MOUSEMOVE, MK_LBUTTON, at_image(e, (x1 + x2) / 2, (y1 + y2) / 2));
    SendMessageW(e->canvas_window, WM_MOUSEMOVE, MK_LBUTTON, at_image(e, x2, y2));
    SendMessageW(e->canvas_window, WM_LBUTTONUP, 0, at_image(e, x2, y2));
}

void tool(AnnotationEditor *e, int t) { SendMessageW(e->editor_window, WM_COMMAND, (WPARAM)(100 + t), 0); }

// Answers the next text box with the text (on another thread, since the box runs its own loop).
std::thread answer_text_box(const wchar_t *text)
{
    // Polls for up to 10 seconds (200 times 50 ms). The text is sent, so it is in place before the
    // button command, which is posted so that this thread need not wait for the box to close. Only
    // the pointer is captured, so the string must outlive the thread.
    return std::thread([text]() {
        for (int i = 0; i < 200; ++i) {
            HWND box = FindWindowW(L"QuorvestiAnnotationText", NULL);
            if (box != NULL && IsWindowVisible(box)) {
                SendMessageW(GetDlgItem(box, 1000), WM_SETTEXT, 0, (LPARAM)text);
                PostMessageW(box, WM_COMMAND, 1, 0);
                return;
            }
            Sleep(50);
        }
    });
}

// Runs inside the editor's hook as one long session. Each part builds on the strokes and undo
// steps left by the one before, so the counts and indices depend on the order.
void script_edits(AnnotationEditor *e)
{
    seen_editor = e;
    // Forces any pending paint first, because the coordinate mapping needs a valid scale and image
    // position.
    UpdateWindow(e->canvas_window);
    ASSERT_GT(e->scale, 0.0f);
    MONITORINFO m = {sizeof(m)};
    GetMonitorInfoW(MonitorFromWindow(e->owner_window, MONITOR_DEFAULTTONEAREST), &m);
    RECT r;
    GetWindowRect(e->editor_window, &r);
    int work_w = m.rcWork.right - m.rcWork.left, work_h = m.rcWork.bottom - m.rcWork.top;
    // The window is 980 x 760 unless the work area less 24 is smaller: a work area 1024 wide gives
    // 980, one 800 wide gives 776.
    EXPECT_EQ(r.right - r.left, work_w - 24 < 980 ? work_w - 24 : 980);
    EXPECT_EQ(r.bottom - r.top, work_h - 24 < 760 ? work_h - 24 : 760);
    EXPECT_EQ(e->tool, ANNOTATE_SELECT);
    EXPECT_EQ(GetFocus(), e->canvas_window);
    // the select tool's first click selects nothing and adds no step
    drag(e, 500, 250, 500, 250);
    EXPECT_EQ(e->selected, -1);
    EXPECT_TRUE(e->undo.empty());
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(e->editor_window, 201)));
    // a click in the margin around the image does nothing
    tool(e, ANNOTATE_RECTANGLE);
    // The press lands 4 canvas pixels left of the image and the release 40 lower, so a rectangle
    // would appear if the margin accepted clicks.
    SendMessageW(e->canvas_window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM((int)e->image_rect.x - 4, (int)e->image_rect.y + 20));
    SendMessageW(e->canvas_window, WM_LBUTTONUP, 0, MAKELPARAM((int)e->image_rect.x - 4, (int)e->image_rect.y + 60));
    EXPECT_TRUE(e->strokes.empty());
    EXPECT_EQ(e->dragging, 0);
    // a rectangle click that does not move leaves nothing
    drag(e, 300, 200, 300, 200);
    EXPECT_TRUE(e->strokes.empty());
    EXPECT_TRUE(e->undo.empty());
    // a horizontal line stays; a rectangle follows
    tool(e, ANNOTATE_LINE);
    drag(e, 100, 100, 400, 100);
    ASSERT_EQ(e->strokes.size(), 1u);
    EXPECT_EQ(annotate_stroke_bounds(&e->strokes[0]).height, 0);
    tool(e, ANNOTATE_RECTANGLE);
    drag(e, 200, 150, 400, 300);
    ASSERT_EQ(e->strokes.size(), 2u);
    EXPECT_EQ(e->undo.size(), 2u);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(e->editor_window, 201)));
    // select the rectangle near its edge and drag its bottom-right handle
    tool(e, ANNOTATE_SELECT);
    AnnotateRect before = annotate_stroke_bounds(&e->strokes[1]);
    // Dividing by the scale makes this 3 canvas pixels above the edge at any zoom, close enough to
    // hit the outline.
    SendMessageW(e->canvas_window, WM_LBUTTONDOWN, MK_LBUTTON, at_image(e, before.x + before.width / 2, before.y - 3 / e->scale));
    SendMessageW(e->canvas_window, WM_LBUTTONUP, 0, at_image(e, before.x + before.width / 2, before.y - 3 / e->scale));
    ASSERT_EQ(e->selected, 1);
    drag(e, before.x + before.width + 5 / e->scale, before.y + before.height, before.x + before.width + 100,
         before.y + before.height + 50);
    AnnotateRect after = annotate_stroke_bounds(&e->strokes[1]);
    EXPECT_NEAR(after.width, before.width + 100, 3);
    EXPECT_NEAR(after.x, before.x, 0.01);
    // The line, the rectangle and the resize make three steps; selecting adds none.
    EXPECT_EQ(e->undo.size(), 3u);
    // delete, undo, redo through the buttons
    SendMessageW(e->editor_window, WM_COMMAND, 203, 0);
    EXPECT_EQ(e->strokes.size(), 1u);
    SendMessageW(e->editor_window, WM_COMMAND, 201, 0);
    EXPECT_EQ(e->strokes.size(), 2u);
    SendMessageW(e->editor_window, WM_COMMAND, 202, 0);
    EXPECT_EQ(e->strokes.size(), 1u);
    SendMessageW(e->editor_window, WM_COMMAND, 201, 0);
    ASSERT_EQ(e->strokes.size(), 2u);
    // text boxes: 10 pixels from the right edge 40 wide, at x 0 300 wide
    tool(e, ANNOTATE_TEXT);
    // The helper must be running before the click is sent, because that call does not return until
    // the text box has closed.
    std::thread first = answer_text_box(L"edge");
    SendMessageW(e->canvas_window, WM_LBUTTONDOWN, MK_LBUTTON, at_image(e, 990, 20));
    first.join();
    ASSERT_EQ(e->strokes.size(), 3u);
    EXPECT_NEAR(annotate_stroke_bounds(&e->strokes[2]).width, 40, 1);
    EXPECT_EQ(e->strokes[2].text, L"edge");
    EXPECT_EQ(e->selected, 2);
    std::thread second = answer_text_box(L"left");
    SendMessageW(e->canvas_window, WM_LBUTTONDOWN, MK_LBUTTON, at_image(e, 1.0f / e->scale, 400));
    second.join();
    ASSERT_EQ(e->strokes.size(), 4u);
    EXPECT_NEAR(annotate_stroke_bounds(&e->strokes[3]).width, 300, 1);
    EXPECT_GT(annotate_stroke_bounds(&e->strokes[3]).height, 0);
    // a text size of 48 chosen with a text selected enlarges it and its box follows
    float height24 = annotate_stroke_bounds(&e->strokes[3]).height;
    HWND sizes = GetDlgItem(e->editor_window, 211);
    // Setting the selection by message does not make a combo box notify its parent, so the change
    // notification is sent by hand afterwards.
    SendMessageW(sizes, CB_SETCURSEL, (WPARAM)SendMessageW(sizes, CB_FINDSTRINGEXACT, (WPARAM)-1, (LPARAM)L"48"), 0);
    SendMessageW(e->editor_window, WM_COMMAND, MAKEWPARAM(211, CBN_SELCHANGE), (LPARAM)sizes);
    EXPECT_EQ(e->strokes[3].text_size, 48);
    EXPECT_GT(annotate_stroke_bounds(&e->strokes[3]).height, height24 * 1.5f);
    // a pen stroke that would outgrow the bound is refused mid-drag; the strokes are as before
    size_t kept = e->strokes.size(), steps = e->undo.size();
    // Leaves space for the new pen stroke itself and only about three of its points. The filler is
    // put straight into the first line, outside any edit, so it adds no undo step.
    uint64_t room = ANNOTATE_STROKES_BYTES_MAX - annotate_strokes_bytes(e->strokes) - sizeof(AnnotationStroke);
    std::vector<AnnotatePoint> filler((size_t)(room / sizeof(AnnotatePoint)) - 3, AnnotatePoint{1, 1});
    e->strokes[0].points.insert(e->strokes[0].points.end(), filler.begin(), filler.end());
    tool(e, ANNOTATE_PEN);
    SendMessageW(e->canvas_window, WM_LBUTTONDOWN, MK_LBUTTON, at_image(e, 50, 50));
    // Each move is 10 image pixels on, giving the pen a new point, and the loop ends as soon as
    // the refusal stops the drag.
    for (int i = 1; i <= 12 && e->dragging; ++i)
        SendMessageW(e->canvas_window, WM_MOUSEMOVE, MK_LBUTTON, at_image(e, 50.0f + i * 10, 50));
    EXPECT_EQ(refusals_seen, 1);
    EXPECT_EQ(e->dragging, 0);
    EXPECT_EQ(e->strokes.size(), kept);
    EXPECT_EQ(e->undo.size(), steps);
    SendMessageW(e->canvas_window, WM_LBUTTONUP, 0, at_image(e, 170, 50));
    // Without this the filler points would be drawn into the exported image and kept in the cache.
    e->strokes[0].points.resize(2);  // back to the line as drawn
    SendMessageW(e->editor_window, WM_COMMAND, 204, 0);  // Done
}
}  // namespace

TEST_F(Annotate, EditorWindowTurnsMouseAndButtonsIntoEdits)
{
    SharedPixels pixels = test_pixels(1000, 500);
    editor_script = script_edits;
    annotate_set_editor_hook(run_script);
    AttachmentSet *set = new AttachmentSet;
    // The host starts enabled so that the check after the editor closes shows it was restored.
    EnableWindow(host_, TRUE);
    ASSERT_EQ(annotate_run_editor(host_, pixels, StrokeList(), 1, 0, set), 1);
    EXPECT_TRUE(IsWindowEnabled(host_));  // the owner is enabled again
    ASSERT_EQ(set->count, 1u);
    std::wstring exported = set->paths[0];
    // reopening the exported PNG shows the unannotated pixels with the strokes still editable
    SharedPixels cached_pixels;
    StrokeList cached;
    ASSERT_TRUE(annotate_cached(exported.c_str(), &cached_pixels, &cached));
    EXPECT_EQ(cached_pixels.get(), pixels.get());
    ASSERT_EQ(cached.size(), 4u);
    EXPECT_EQ(cached[3].text_size, 48);
    std::wstring reference = root_ + L"\\editor-reference.png";
    reference_png(*pixels, cached, reference);
    EXPECT_EQ(differing_pixels(png_pixels(exported), png_pixels(reference)), 0u);
    // Swapped in before the file is opened again: the cached strokes come back, but the undo
    // history does not.
    editor_script = [](AnnotationEditor *e) {
        EXPECT_EQ(e->strokes.size(), 4u);
        EXPECT_TRUE(e->undo.empty());
        SendMessageW(e->editor_window, WM_CLOSE, 0, 0);  // closing cancels
    };
    AttachmentSet *again = new AttachmentSet;
    EXPECT_EQ(annotate_open_file(host_, exported.c_str(), 1, 1, again), 0);
    EXPECT_EQ(again->count, 0u);
    // Clearing the set deletes the exported file, and its cache entry must go with it.
    composer_attachments_clear(set);
    EXPECT_FALSE(annotate_cached(exported.c_str(), &cached_pixels, &cached));
    delete again;
    delete set;
}

#pragma once
// The image annotation editor: the image and its strokes, the undo and redo stacks, the canvas,
// the modal editor window with its text box, and the export of the flattened image as a new PNG
// attachment of the composer.
#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "ui/gdiplus_api.h"

struct AttachmentSet;

// The image being annotated: width x height premultiplied ARGB pixels (PixelFormat32bppPARGB),
// rows top-down with a stride of width x 4. Never changed after loading.
struct Pixels {
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> bytes;
};
typedef std::shared_ptr<const Pixels> SharedPixels;

enum AnnotateTool {
    ANNOTATE_SELECT = 0,
    ANNOTATE_LINE = 1,
    ANNOTATE_ARROW = 2,
    ANNOTATE_RECTANGLE = 3,
    ANNOTATE_ELLIPSE = 4,
    ANNOTATE_PEN = 5,
    ANNOTATE_TEXT = 6,
};

struct AnnotatePoint {
    float x, y;
};

struct AnnotateRect {
    float x, y, width, height;
};

struct AnnotationStroke {
    uint32_t tool;
    std::vector<AnnotatePoint> points;
    uint32_t colour;
    float width;
    float text_size;
    std::wstring text;
};
typedef std::vector<AnnotationStroke> StrokeList;

// What the undo and redo stacks may hold together, and what one stroke list may take: an edit
// that would make the strokes larger is refused with a message and leaves them as they were.
// Counted as the content's bytes (annotate_strokes_bytes), not as the heap's bookkeeping.
static const uint64_t ANNOTATE_HISTORY_BYTES_MAX = 64ull << 20;
static const uint64_t ANNOTATE_STROKES_BYTES_MAX = 16ull << 20;

struct AnnotationEditor {
    SharedPixels pixels;
    StrokeList strokes;
    StrokeList snapshot;
    std::vector<StrokeList> undo;  // newest last; the oldest go first when the bound is reached
    std::vector<StrokeList> redo;
    HWND editor_window;
    HWND canvas_window;
    HWND owner_window;
    HFONT font;
    HBRUSH background_brush;
    uint32_t language;
    uint8_t dark;
    uint8_t done;
    uint8_t accepted;
    uint8_t dragging;
    uint8_t editing;  // between annotate_begin_edit and the commit or refusal
    int32_t tool;
    int32_t selected;
    int32_t handle;
    AnnotatePoint drag_start;
    uint32_t colour;
    float width;
    float text_size;
    float scale;
    AnnotateRect image_rect;
    int32_t canvas_top;
    uint32_t dpi;
    uint64_t history_bytes;  // content bytes of every list on the undo and redo stacks
    uint32_t refusals;       // edits refused for size since the editor opened
};

// The model.
void annotate_stroke_init(AnnotationStroke *stroke);
AnnotateRect annotate_stroke_bounds(const AnnotationStroke *stroke);
AnnotatePoint annotate_handle_point(AnnotateRect rect, int handle);
// The editor's starting state: no strokes copied yet, tool 0, the default colour and sizes.
void annotate_editor_init(AnnotationEditor *editor, SharedPixels pixels);
uint64_t annotate_strokes_bytes(const StrokeList &strokes);
// Takes the snapshot at the start of an edit; false (and a refusal) when it cannot be copied.
bool annotate_begin_edit(AnnotationEditor *editor);
// Closes an edit: 1 an undo step was added, 0 nothing changed, -1 refused for its size (the
// strokes are the snapshot again, the selection cleared and the refusal shown).
int annotate_commit_edit(AnnotationEditor *editor);
// Gives up an edit under way that cannot fit: the snapshot comes back, the drag ends, the
// refusal is shown.
void annotate_refuse_edit(AnnotationEditor *editor);
void annotate_undo_redo(AnnotationEditor *editor, bool redo);
void annotate_delete_selected(AnnotationEditor *editor);
AnnotatePoint annotate_canvas_to_image(const AnnotationEditor *editor, POINT client);
// The mouse steps of the canvas on image coordinates, apart from the window for tests.
void annotate_move_selected(AnnotationEditor *editor, AnnotatePoint point);
void annotate_resize_selected(AnnotationEditor *editor, AnnotatePoint point);
// Shown when an edit was refused for its size (owner: the editor window).
void annotate_show_refusal(AnnotationEditor *editor);
// Test seam: null shows the message box; otherwise called in its place.
void annotate_set_refusal_hook(void (*hook)(AnnotationEditor *editor));

// Rendering (GDI+ started by the caller).
void annotate_render(Gdiplus::GpGraphics *graphics, const AnnotationEditor *editor);
void annotate_render_strokes(Gdiplus::GpGraphics *graphics, const Pixels &pixels, const StrokeList &strokes);
void annotate_fit_text_box(AnnotationEditor *editor, AnnotationStroke *stroke);
LRESULT CALLBACK annotate_canvas_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The editor window and its entry points (producer results: 1 filled, 0 cancelled, -1 failed).
int annotate_open_file(HWND owner, const wchar_t *path, uint32_t language, int dark, AttachmentSet *out);
int annotate_capture_screenshot(HWND owner, uint32_t language, int dark, AttachmentSet *out);
int annotate_run_editor(HWND owner, SharedPixels pixels, const StrokeList &strokes, uint32_t language, int dark,
                        AttachmentSet *out);
int annotate_export_png(SharedPixels pixels, const StrokeList &strokes, AttachmentSet *out);
SharedPixels annotate_load_image(const wchar_t *path);
SharedPixels annotate_pixels_from_bitmap(Gdiplus::GpBitmap *bitmap);
bool annotate_is_image_file(const wchar_t *path);
void annotate_forget_cached(const wchar_t *path);
// The edit cache's entry of a path: true with its pixels and a copy of its strokes.
bool annotate_cached(const wchar_t *path, SharedPixels *pixels, StrokeList *strokes);
const wchar_t *annotate_text(uint32_t language, uint32_t id);
// The message of a refused edit, in the editor's language.
const wchar_t *annotate_refusal_text(uint32_t language);
LRESULT CALLBACK annotate_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void annotate_layout_toolbar(AnnotationEditor *editor);
void annotate_refresh_controls(AnnotationEditor *editor);
bool annotate_prompt_text(AnnotationEditor *editor, std::wstring *text);
LRESULT CALLBACK annotate_text_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// Test seam: called once the editor window is shown and again before it closes (shown 0).
void annotate_set_editor_hook(void (*hook)(AnnotationEditor *editor, int shown));

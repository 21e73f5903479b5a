// The annotation's strokes, their geometry, and the undo and redo stacks with their memory bound.
#include <math.h>
#include <string.h>

#include <new>

#include "app/diag_log.h"
#include "ui/annotate.h"
#include "ui/main_window.h"
#include "ui/message_box.h"

// When set, it is called in place of the message box in annotate_show_refusal; null brings the box
// back.
static void (*refusal_hook)(AnnotationEditor *editor);

void annotate_set_refusal_hook(void (*hook)(AnnotationEditor *editor)) { refusal_hook = hook; }

// Colour, width and text size match the defaults in annotate_editor_init, so change both together.
void annotate_stroke_init(AnnotationStroke *stroke)
{
    stroke->tool = ANNOTATE_LINE;
    stroke->points.clear();
    stroke->colour = 0xFFE53935u;
    stroke->width = 4.0f;
    stroke->text_size = 24.0f;
    stroke->text.clear();
}

// Covers the points only, not the line thickness or the extent of drawn text. Points (10,40) and
// (30,20) give x 10, y 20, width 20, height 20. One point gives a box of zero size, and no points
// give all zeros.
AnnotateRect annotate_stroke_bounds(const AnnotationStroke *stroke)
{
    AnnotateRect r = {0, 0, 0, 0};
    if (stroke->points.empty()) return r;
    float left = stroke->points[0].x, right = left, top = stroke->points[0].y, bottom = top;
    for (const AnnotatePoint &p : stroke->points) {
        left = p.x < left ? p.x : left;
        right = p.x > right ? p.x : right;
        top = p.y < top ? p.y : top;
        bottom = p.y > bottom ? p.y : bottom;
    }
    r.x = left;
    r.y = top;
    r.width = right - left;
    r.height = bottom - top;
    return r;
}

// Handles run clockwise from the top left as 0 to 3, so the opposite corner is (handle + 2) % 4,
// which annotate_resize_selected relies on. Any other number yields the top left.
AnnotatePoint annotate_handle_point(AnnotateRect rect, int handle)
{
    switch (handle) {
    case 1: return {rect.x + rect.width, rect.y};
    case 2: return {rect.x + rect.width, rect.y + rect.height};
    case 3: return {rect.x, rect.y + rect.height};
    default: return {rect.x, rect.y};
    }
}

// Overwrites the window, font and brush handles without releasing them, so it is not a way to
// reset an editor that is open. A null editor_window makes the edit functions skip refreshing
// controls, and -1 means no selection or handle.
void annotate_editor_init(AnnotationEditor *editor, SharedPixels pixels)
{
    editor->pixels = pixels;
    editor->strokes.clear();
    editor->snapshot.clear();
    editor->undo.clear();
    editor->redo.clear();
    editor->editor_window = editor->canvas_window = editor->owner_window = NULL;
    editor->font = NULL;
    editor->background_brush = NULL;
    editor->language = 1;
    editor->dark = editor->done = editor->accepted = editor->dragging = editor->editing = 0;
    editor->tool = ANNOTATE_SELECT;
    editor->selected = -1;
    editor->handle = -1;
    editor->drag_start = {0, 0};
    editor->colour = 0xFFE53935u;
    editor->width = 4.0f;
    editor->text_size = 24.0f;
    editor->scale = 1.0f;
    editor->image_rect = {0, 0, 0, 0};
    editor->canvas_top = 100;
    editor->dpi = 96;
    editor->history_bytes = 0;
    editor->refusals = 0;
}

// Counts elements in use, not reserved capacity, so equal lists give equal totals however they
// were built. The history counter depends on this: a state must subtract exactly what it added.
uint64_t annotate_strokes_bytes(const StrokeList &strokes)
{
    uint64_t total = 0;
    for (const AnnotationStroke &s : strokes)
        total += sizeof(AnnotationStroke) + (uint64_t)s.points.size() * sizeof(AnnotatePoint) +
                 (uint64_t)s.text.size() * sizeof(wchar_t);
    return total;
}

void annotate_show_refusal(AnnotationEditor *editor)
{
    editor->refusals++;
    // The logged figure is in KiB.
    diag_log_event(ui_window_app(), "annotation-edit-refused", (unsigned long)(annotate_strokes_bytes(editor->strokes) >> 10));
    if (refusal_hook != NULL) {
        refusal_hook(editor);
        return;
    }
    ui_message_box(editor->editor_window, annotate_refusal_text(editor->language), L"Quorvesti", MB_ICONWARNING);
}

// Every change to the strokes starts here and ends in annotate_commit_edit or
// annotate_refuse_edit. The snapshot is the state to return to, and also the fixed starting point
// for moving and resizing. On false the caller must not touch the strokes.
bool annotate_begin_edit(AnnotationEditor *editor)
{
    try {
        editor->snapshot = editor->strokes;
        editor->editing = 1;
        return true;
    } catch (const std::bad_alloc &) {
        // nothing changed yet: the edit simply does not start
        editor->snapshot.clear();
        // Lowered before ReleaseCapture, which sends WM_CAPTURECHANGED at once; by then the drag
        // is already over.
        editor->dragging = 0;
        if (editor->canvas_window != NULL && GetCapture() == editor->canvas_window) ReleaseCapture();
        annotate_show_refusal(editor);
        return false;
    }
}

// Swapping the snapshot back needs no memory, so the rollback works even when memory has run out.
// Without an open edit the strokes stay as they are. The selection is dropped because its index
// may not exist in the restored list.
void annotate_refuse_edit(AnnotationEditor *editor)
{
    if (editor->editing) editor->strokes.swap(editor->snapshot);
    editor->editing = 0;
    editor->snapshot.clear();
    editor->selected = -1;
    editor->handle = -1;
    if (editor->dragging) {
        editor->dragging = 0;
        if (editor->canvas_window != NULL && GetCapture() == editor->canvas_window) ReleaseCapture();
    }
    annotate_show_refusal(editor);
}

// Floats are compared exactly on purpose of finding untouched strokes: a click without movement
// leaves identical values and so makes no undo step.
static bool same_stroke(const AnnotationStroke &a, const AnnotationStroke &b)
{
    if (a.tool != b.tool || a.colour != b.colour || a.width != b.width || a.text_size != b.text_size ||
        a.text != b.text || a.points.size() != b.points.size())
        return false;
    for (size_t i = 0; i < a.points.size(); ++i)
        if (a.points[i].x != b.points[i].x || a.points[i].y != b.points[i].y) return false;
    return true;
}

static bool same_strokes(const StrokeList &a, const StrokeList &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!same_stroke(a[i], b[i])) return false;
    return true;
}

// Drops the oldest undo states, then the farthest redo states, until both stacks fit the bound.
static void trim_history(AnnotationEditor *editor)
{
    while (editor->history_bytes > ANNOTATE_HISTORY_BYTES_MAX && (!editor->undo.empty() || !editor->redo.empty())) {
        // The front of either stack is the state farthest from the current one. With three undo
        // states of 0.4 times the bound each, the total of 1.2 drops to 0.8 after one removal. A
        // single state larger than the bound is dropped too, leaving nothing to undo.
        std::vector<StrokeList> &stack = !editor->undo.empty() ? editor->undo : editor->redo;
        editor->history_bytes -= annotate_strokes_bytes(stack.front());
        stack.erase(stack.begin());
    }
}

// Returns 1 when an undo step was recorded, 0 when no edit was open or nothing changed, and -1
// when the edit was refused and the strokes rolled back.
int annotate_commit_edit(AnnotationEditor *editor)
{
    if (!editor->editing) return 0;
    if (same_strokes(editor->snapshot, editor->strokes)) {
        editor->editing = 0;
        return 0;
    }
    if (annotate_strokes_bytes(editor->strokes) > ANNOTATE_STROKES_BYTES_MAX) {
        annotate_refuse_edit(editor);
        return -1;
    }
    // Making the empty slot is the step that can run out of memory, so it comes while the snapshot
    // is still intact and can be restored.
    try {
        editor->undo.push_back(StrokeList());
    } catch (const std::bad_alloc &) {
        annotate_refuse_edit(editor);
        return -1;
    }
    // Measured before the swap, which leaves the snapshot empty.
    uint64_t size = annotate_strokes_bytes(editor->snapshot);
    editor->undo.back().swap(editor->snapshot);
    editor->editing = 0;
    editor->history_bytes += size;
    // The redo states followed from the strokes before this edit and no longer apply; their bytes
    // leave the counter before the lists are cleared.
    for (const StrokeList &list : editor->redo) editor->history_bytes -= annotate_strokes_bytes(list);
    editor->redo.clear();
    trim_history(editor);
    return 1;
}

// One step moves the current strokes onto the opposite stack and takes the newest state from the
// other, using swaps, so no strokes are copied.
void annotate_undo_redo(AnnotationEditor *editor, bool redo)
{
    std::vector<StrokeList> &from = redo ? editor->redo : editor->undo;
    std::vector<StrokeList> &to = redo ? editor->undo : editor->redo;
    if (from.empty()) return;
    try {
        to.push_back(StrokeList());
    } catch (const std::bad_alloc &) {
        return;  // the slot for the current state cannot be made: nothing moves
    }
    uint64_t current = annotate_strokes_bytes(editor->strokes), restored = annotate_strokes_bytes(from.back());
    to.back().swap(editor->strokes);
    editor->strokes.swap(from.back());
    from.pop_back();
    // The counter covers the two stacks but not the current strokes. With 1000 bytes of history,
    // 300 current and 200 restored, it becomes 1100, which can push it over the bound and cause a
    // trim.
    editor->history_bytes = editor->history_bytes + current - restored;
    trim_history(editor);
    editor->selected = -1;
    editor->handle = -1;
    if (editor->editor_window != NULL) annotate_refresh_controls(editor);
}

// The deletion becomes one undo step. The commit result can be ignored, because a refused commit
// has already restored the strokes and cleared the selection.
void annotate_delete_selected(AnnotationEditor *editor)
{
    if (editor->selected < 0 || (size_t)editor->selected >= editor->strokes.size()) return;
    if (!annotate_begin_edit(editor)) return;
    editor->strokes.erase(editor->strokes.begin() + editor->selected);
    editor->selected = -1;
    annotate_commit_edit(editor);
    if (editor->editor_window != NULL) annotate_refresh_controls(editor);
}

// Undoes the canvas placement: with the image at x 50 and scale 0.5, client x 150 becomes (150 -
// 50) / 0.5 = 200. Points outside the image are pulled to its edge, with the full width and height
// themselves allowed. Without pixels the result is 0,0.
AnnotatePoint annotate_canvas_to_image(const AnnotationEditor *editor, POINT client)
{
    float scale = editor->scale > 0 ? editor->scale : 1.0f;
    float w = editor->pixels ? (float)editor->pixels->width : 0, h = editor->pixels ? (float)editor->pixels->height : 0;
    float x = ((float)client.x - editor->image_rect.x) / scale, y = ((float)client.y - editor->image_rect.y) / scale;
    x = x < 0 ? 0 : (x > w ? w : x);
    y = y < 0 ? 0 : (y > h ? h : y);
    return {x, y};
}

// Move and resize read the snapshot and write the strokes at the same index, so it has to exist in
// both.
static bool selected_in_snapshot(const AnnotationEditor *editor)
{
    return editor->selected >= 0 && (size_t)editor->selected < editor->snapshot.size() &&
           (size_t)editor->selected < editor->strokes.size();
}

// Offsets the snapshot's points, not the current ones, so repeated mouse moves do not add up. A
// drag from (10,10) to (15,12) puts each point 5 right and 2 down from where the drag began.
void annotate_move_selected(AnnotationEditor *editor, AnnotatePoint point)
{
    if (!selected_in_snapshot(editor)) return;
    const AnnotationStroke &from = editor->snapshot[editor->selected];
    AnnotationStroke &to = editor->strokes[editor->selected];
    float dx = point.x - editor->drag_start.x, dy = point.y - editor->drag_start.y;
    to.points.resize(from.points.size());
    for (size_t i = 0; i < from.points.size(); ++i) to.points[i] = {from.points[i].x + dx, from.points[i].y + dy};
}

void annotate_resize_selected(AnnotationEditor *editor, AnnotatePoint point)
{
    if (!selected_in_snapshot(editor) || editor->handle < 0 || editor->handle > 3) return;
    const AnnotationStroke &from = editor->snapshot[editor->selected];
    AnnotationStroke &to = editor->strokes[editor->selected];
    AnnotateRect old = annotate_stroke_bounds(&from);
    // The corner opposite the dragged handle stays put. For a box at (10,10) sized 20 x 10,
    // dragging handle 2 to (50,40) gives 40 x 30, and a point at (20,15) lands on (30,25).
    AnnotatePoint anchor = annotate_handle_point(old, (editor->handle + 2) % 4);
    float left = point.x < anchor.x ? point.x : anchor.x, top = point.y < anchor.y ? point.y : anchor.y;
    float width = fabsf(point.x - anchor.x), height = fabsf(point.y - anchor.y);
    // A minimum of 2 keeps the box from collapsing to nothing when the handle meets the anchor.
    width = width < 2 ? 2 : width;
    height = height < 2 ? 2 : height;
    // Flat strokes have a zero side; dividing by at least 1 avoids a division by zero, and a
    // horizontal line stays horizontal.
    float old_w = old.width <= 1 ? 1 : old.width, old_h = old.height <= 1 ? 1 : old.height;
    to.points.resize(from.points.size());
    for (size_t i = 0; i < from.points.size(); ++i)
        to.points[i] = {(from.points[i].x - old.x) * width / old_w + left, (from.points[i].y - old.y) * height / old_h + top};
    if (from.tool == ANNOTATE_TEXT) {
        // Text follows the height alone: size 24 in a box growing from 30 to 60 becomes 48, kept
        // within 8 to 256.
        float size = from.text_size * height / (old.height < 1 ? 1 : old.height);
        to.text_size = size < 8 ? 8 : (size > 256 ? 256 : size);
    }
}

#pragma once
// What the editor's files share: its scaled sizes and colours, the owner-drawn buttons, and the
// export's bitmap memory taken when the editor opens.
#include <memory>

#include "ui/annotate.h"

int annotate_scale(const AnnotationEditor *e, int value);
COLORREF annotate_background(const AnnotationEditor *e);
COLORREF annotate_foreground(const AnnotationEditor *e);
void annotate_draw_button(const AnnotationEditor *e, const DRAWITEMSTRUCT *item, bool done_colour, bool selected,
                          bool colour_swatch, bool can_disable);

// The flattened image's pixels: width x height x 4 bytes.
struct ExportBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
};
bool annotate_reserve_export(const Pixels &pixels, ExportBuffer *buffer);
// Renders into the buffer, encodes the PNG and stages it: 1, or -1 with an empty batch.
int annotate_export_into(SharedPixels pixels, const StrokeList &strokes, ExportBuffer *buffer, AttachmentSet *out);

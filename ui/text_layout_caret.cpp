// Caret indexes never rest inside a surrogate pair or between CR and LF.
#include "ui/text_layout.h"

namespace {

bool caret_splits_pair(const ui_utf16 *text, uint32_t index)
{
    uint32_t before = (uint32_t)text[index - 1];
    uint32_t at = (uint32_t)text[index];
    if (before >= 0xD800 && before <= 0xDBFF && at >= 0xDC00 && at <= 0xDFFF) return true;
    return before == '\r' && at == '\n';
}

}  // namespace

uint32_t text_snap_caret(const ui_utf16 *text, uint32_t count, uint32_t index, int forward)
{
    if (index > count) return count;
    if (!text || index == 0 || index >= count) return index;
    if (!caret_splits_pair(text, index)) return index;
    return forward ? index + 1 : index - 1;
}

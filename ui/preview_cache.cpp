// The preview cache and the fitted drawing of a preview into its row.
#include <windows.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "ui/image_loader.h"
#include "ui/preview.h"
#include "ui/system_dll.h"
#include "ui/window_deps.h"

// Keeps decoded previews in a fixed array of slots and draws one of them scaled into a rectangle.
// A lookup matches record id and path together; a miss empties a slot, decodes the file into it at
// once and returns it, so a failed decode occupies a slot too and is answered from there until
// replaced. The returned pointer is into the array: a later miss can reuse the slot for another
// record, and releasing deletes the bitmap. One counter shared by the slots orders their use.
static PreviewSlot g_slots[UI_PREVIEW_SLOTS];
static uint32_t g_use_counter;

const PreviewSlot *ui_preview_slots(void) { return g_slots; }

static void clear_slot(PreviewSlot *slot)
{
    // The bitmap goes first, because the memset wipes the handle. The zeroed slot then counts as
    // free.
    if (slot->bitmap != NULL) DeleteObject(slot->bitmap);
    memset(slot, 0, sizeof(*slot));
}

static PreviewSlot *choose_slot(void)
{
    PreviewSlot *oldest = &g_slots[0];
    // A free slot wins at once; otherwise the smallest stamp is the least recent use. Stamps 7, 3,
    // 9, 4, 8, 5 give the second slot.
    for (int i = 0; i < UI_PREVIEW_SLOTS; ++i) {
        if (!g_slots[i].in_use) return &g_slots[i];
        if (g_slots[i].use_stamp < oldest->use_stamp) oldest = &g_slots[i];
    }
    return oldest;
}

static void mark_failed(const AppState *app, PreviewSlot *slot, int code)
{
    slot->failed = 1;
    slot->code = code;
    diag_log_event(app, "unsupported-platform-media", (unsigned long)code);
}

static void decode_into(const AppState *app, PreviewSlot *slot)
{
    DecodedImage image;
    int code = image_load_file(slot->path, UI_PREVIEW_BOX_WIDTH, UI_PREVIEW_BOX_HEIGHT, &image);
    if (code != IMAGE_OK) {
        mark_failed(app, slot, code);
        return;
    }
    BITMAPINFO info;
    memset(&info, 0, sizeof(info));
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = (LONG)image.width;
    // A negative height makes the DIB top-down, so the loader's rows can be copied in one block.
    info.bmiHeader.biHeight = -(LONG)image.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = NULL;
    HBITMAP bitmap = CreateDIBSection(NULL, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    if (bitmap == NULL || bits == NULL) {
        if (bitmap != NULL) DeleteObject(bitmap);
        mark_failed(app, slot, IMAGE_ERR_NO_MEMORY);
    } else {
        // Rows of 32-bit pixels need no padding: 640 by 480 is 1,228,800 bytes.
        memcpy(bits, image.pixels, (size_t)image.width * image.height * 4);
        slot->bitmap = bitmap;
        slot->width = image.width;
        slot->height = image.height;
    }
    // Both outcomes of the bitmap creation come here, since the slot keeps its own copy of the
    // pixels.
    image_free_pixels(&image);
}

PreviewSlot *ui_preview_cache_get(AppState *app, const HistoryRecord *record)
{
    for (int i = 0; i < UI_PREVIEW_SLOTS; ++i) {
        PreviewSlot *slot = &g_slots[i];
        if (slot->in_use && memcmp(slot->record_id, record->id, 16) == 0 &&
            wcsncmp(slot->path, record->local_path, 1024) == 0) {
            slot->use_stamp = ++g_use_counter;
            return slot;
        }
    }
    PreviewSlot *slot = choose_slot();
    clear_slot(slot);
    slot->in_use = 1;
    slot->use_stamp = ++g_use_counter;
    memcpy(slot->record_id, record->id, 16);
    lstrcpynW(slot->path, record->local_path, 1024);
    decode_into(app, slot);
    return slot;
}

int ui_preview_failed(const PreviewSlot *slot) { return slot == NULL || slot->failed; }

// A null slot counts as failed above, but not as too large.
int ui_preview_too_large(const PreviewSlot *slot)
{
    return slot != NULL && slot->failed && (slot->code == IMAGE_ERR_TOO_LARGE || slot->code == IMAGE_ERR_OVER_BUDGET);
}

void ui_draw_preview_image(HDC dc, const RECT *box, const PreviewSlot *slot)
{
    if (slot == NULL || slot->failed || slot->bitmap == NULL || slot->width == 0 || slot->height == 0) return;
    const int bw = (int)slot->width, bh = (int)slot->height;
    const int box_w = box->right - box->left, box_h = box->bottom - box->top;
    if (box_w <= 0 || box_h <= 0) return;
    int w, h;
    // Compares the aspect ratios by cross-multiplying in 64 bits. A 640 by 480 bitmap in a 320 by
    // 100 box gives 64000 < 153600, so the height limits it: 133 by 100. Small bitmaps are
    // enlarged the same way.
    if ((int64_t)box_h * bw < (int64_t)box_w * bh) {
        w = MulDiv(bw, box_h, bh);
        h = box_h;
    } else {
        w = box_w;
        h = MulDiv(bh, box_w, bw);
    }
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    const int x = box->left + (box_w - w) / 2, y = box->top + (box_h - h) / 2;
    HDC memory = CreateCompatibleDC(dc);
    if (memory == NULL) return;
    HGDIOBJ old = SelectObject(memory, slot->bitmap);
    UiAlphaBlendFn blend = ui_alpha_blend();
    if (blend != NULL) {
        BLENDFUNCTION f = {AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        blend(dc, x, y, w, h, memory, 0, 0, bw, bh, f);
    } else {
        SetStretchBltMode(dc, HALFTONE);
        StretchBlt(dc, x, y, w, h, memory, 0, 0, bw, bh, SRCCOPY);
    }
    // The slot keeps the bitmap, and DeleteObject cannot delete one that is still selected into a
    // DC.
    SelectObject(memory, old);
    DeleteDC(memory);
}

void ui_preview_release_all(void)
{
    for (int i = 0; i < UI_PREVIEW_SLOTS; ++i) clear_slot(&g_slots[i]);
    g_use_counter = 0;
}

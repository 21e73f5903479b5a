#pragma once
// Image previews of the conversation's transfer rows: six decoded bitmaps kept by record and
// path, least recently used replaced. UI thread only. The entries the window calls are in
// ui/window_deps.h.
#include <windows.h>
#include <stdint.h>

enum { UI_PREVIEW_SLOTS = 6, UI_PREVIEW_BOX_WIDTH = 640, UI_PREVIEW_BOX_HEIGHT = 480 };

struct PreviewSlot {
    uint32_t in_use;
    uint32_t failed;        // decoding or bitmap creation failed: a negative result kept
    uint8_t record_id[16];
    wchar_t path[1024];
    HBITMAP bitmap;         // top-down 32-bit DIB section, premultiplied B G R A
    uint32_t width, height;
    uint32_t use_stamp;
    int32_t code;           // the loader's result code (5 when the bitmap could not be made)
};

// The slots as they stand, for the tests.
const PreviewSlot *ui_preview_slots(void);

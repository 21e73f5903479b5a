#pragma once
// The sample data of the UI fixtures, shared by the fixtures and the checks of what they show.
#include <stdint.h>

enum {
    // the light rectangle of the preview bitmap (columns, stored rows), RGB 255, 246, 238
    SELFTEST_PREVIEW_BOX_LEFT = 41,
    SELFTEST_PREVIEW_BOX_RIGHT = 209,
    SELFTEST_PREVIEW_BOX_ROW_FIRST = 56,
    SELFTEST_PREVIEW_BOX_ROW_LAST = 184,
    SELFTEST_LONG_TEXT_BYTES = 1048576,
};

// The length of the long-text battery's message: SELFTEST_LONG_TEXT_BYTES unless a test program
// asked for a shorter one (64 bytes up to that), which the mode itself never does.
uint32_t selftest_long_text_bytes(void);
void selftest_set_long_text_bytes(uint32_t bytes);

// Sample text 1 to 4 (index 0 to 3) of the preview in a language (0 zh-CN .. 4 ru).
const wchar_t *selftest_preview_sample(uint32_t language, int index);
// Blue, green, red of the preview bitmap's variant 0 at a stored row and column.
void selftest_preview_pixel(int row, int x, uint8_t out[3]);

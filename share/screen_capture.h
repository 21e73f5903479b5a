#pragma once
// The sharing side's screen grabber: one StretchBlt of a screen rectangle into a fixed DIB
// section, encoded as a JPEG straight into the caller's reusable buffer. Every call but
// screen_capturer_cancel belongs to the thread that created the capturer.
#include <stdint.h>

struct ScreenCaptureConfig {
    int32_t source_x;
    int32_t source_y;
    uint32_t source_width;
    uint32_t source_height;
    uint32_t target_width;
    uint32_t target_height;
    uint32_t quality;
    uint32_t version;  // 1
};

enum {
    SCREEN_CAPTURE_OK = 0,
    SCREEN_CAPTURE_BAD_ARGUMENT = 1,
    SCREEN_CAPTURE_NO_ENCODER = 2,
    SCREEN_CAPTURE_NO_MEMORY = 3,
    SCREEN_CAPTURE_OUTSIDE_SCREEN = 4,
    SCREEN_CAPTURE_GDI_FAILED = 5,
    SCREEN_CAPTURE_ENCODE_FAILED = 6,
    SCREEN_CAPTURE_TOO_LARGE = 7,
    SCREEN_CAPTURE_WRONG_THREAD = 8,
    SCREEN_CAPTURE_CANCELLED = 9,
};

#define SCREEN_CAPTURE_BUFFER_MAX (8u * 1024u * 1024u)

struct ScreenCapturer;

int screen_capturer_create(const ScreenCaptureConfig *config, ScreenCapturer **out);
// On 0 the buffer holds a whole JPEG of *length bytes; on any other code nothing of it counts.
int screen_capture_jpeg(ScreenCapturer *capturer, unsigned char *buffer, uint32_t capacity, uint32_t *length);
// 1 for null, 8 from a foreign thread (the capturer stays), else 0 after releasing it.
int screen_capturer_destroy(ScreenCapturer *capturer);
// From any thread: every later capture returns 9.
void screen_capturer_cancel(ScreenCapturer *capturer);

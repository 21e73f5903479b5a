// The bounded stream's methods, the capturer's refusals, its owner thread and cancel, what counts
// as a frame whatever GDI+ reports (through an encoder of the test's own), and a real capture of
// a screen filled by four colour quadrants. The real capture writes its JPEG to the file named
// by QV_CAPTURE_JPEG for the shell side to decode; it needs a 1920x1080 screen.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "share/bounded_stream.h"
#include "share/screen_capture_internal.h"

namespace {

// Owns one reference and gives it back at the end of the scope, also when an ASSERT leaves the
// test early. It must not be copied, since both copies would release the same reference.
struct StreamRef {
    IStream *s;
    explicit StreamRef(IStream *stream) : s(stream) {}
    ~StreamRef()
    {
        if (s) s->Release();
    }
};

// IStream takes its offsets and sizes as 64-bit unions, which these two helpers build from plain
// numbers. This one is signed, as seeks may go backwards.
LARGE_INTEGER li(LONGLONG v)
{
    LARGE_INTEGER r;
    r.QuadPart = v;
    return r;
}
ULARGE_INTEGER uli(ULONGLONG v)
{
    ULARGE_INTEGER r;
    r.QuadPart = v;
    return r;
}

TEST(BoundedStream, WritesUpToTheCapacityAndRemembersOverflow)
{
    // The buffer is larger than the capacity of 10 given to the stream, and the 0xEE filling makes
    // a write past that capacity visible.
    unsigned char buffer[16];
    memset(buffer, 0xEE, sizeof(buffer));
    StreamRef r(bounded_stream_create(buffer, 10));
    ASSERT_NE(r.s, nullptr);
    ULONG n = 99;
    EXPECT_EQ(r.s->Write("abcd", 4, &n), S_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(r.s->Write("012345", 6, &n), S_OK);  // exactly the rest
    EXPECT_EQ(n, 6u);
    EXPECT_FALSE(bounded_stream_overflowed(r.s));
    // With 4 + 6 = 10 bytes in, no room is left. The refused write reports 0 bytes and leaves size
    // and contents as they were; the overflow flag is its only trace.
    EXPECT_EQ(r.s->Write("x", 1, &n), STG_E_MEDIUMFULL);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(bounded_stream_overflowed(r.s));
    EXPECT_EQ(bounded_stream_size(r.s), 10u);
    EXPECT_EQ(memcmp(buffer, "abcd012345", 10), 0);
    EXPECT_EQ(buffer[10], 0xEE);  // nothing past the capacity
    EXPECT_EQ(r.s->Write(NULL, 1, &n), STG_E_INVALIDPOINTER);
}

// Position, size and capacity are three separate things here: a seek moves the position up to the
// capacity without changing the size, while a write or SetSize changes the size.
TEST(BoundedStream, SeekReadSetSizeAndTheRest)
{
    unsigned char buffer[8];
    memset(buffer, 0xEE, sizeof(buffer));
    StreamRef r(bounded_stream_create(buffer, 8));
    ULARGE_INTEGER pos;
    ULONG n;
    // a write after a seek past the size zero-fills the gap
    ASSERT_EQ(r.s->Seek(li(2), STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 2u);
    ASSERT_EQ(r.s->Write("ab", 2, &n), S_OK);
    EXPECT_EQ(memcmp(buffer, "\0\0ab", 4), 0);
    EXPECT_EQ(bounded_stream_size(r.s), 4u);
    // reading from the start: all 4, then past the size gives S_FALSE and nothing
    char got[8];
    ASSERT_EQ(r.s->Seek(li(0), STREAM_SEEK_SET, NULL), S_OK);
    // With 4 bytes stored, reads of 3 return 3, then 1, then 0. A short read still delivers what
    // there is, and S_FALSE marks it as short.
    EXPECT_EQ(r.s->Read(got, 3, &n), S_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(r.s->Read(got, 3, &n), S_FALSE);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(r.s->Read(got, 3, &n), S_FALSE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(r.s->Read(NULL, 1, &n), STG_E_INVALIDPOINTER);
    // seeks: from the end, from here, to the capacity, past it, below 0, a bad origin
    ASSERT_EQ(r.s->Seek(li(-1), STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 3u);
    ASSERT_EQ(r.s->Seek(li(1), STREAM_SEEK_CUR, &pos), S_OK);
    EXPECT_EQ(pos.QuadPart, 4u);
    // The capacity itself is a valid position although the size is still 4; it is the first
    // position beyond it that counts as overflow.
    EXPECT_EQ(r.s->Seek(li(8), STREAM_SEEK_SET, &pos), S_OK);
    EXPECT_FALSE(bounded_stream_overflowed(r.s));
    EXPECT_EQ(r.s->Write("", 0, &n), S_OK);  // nothing to write at the capacity is fine
    // From position 8 this would lead to -1. Leaving the range at the lower end sets the flag just
    // as leaving it at the upper end does.
    EXPECT_EQ(r.s->Seek(li(-9), STREAM_SEEK_CUR, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_TRUE(bounded_stream_overflowed(r.s));
    // The flag does not go away once set, so each of the next two checks starts with a fresh
    // stream.
    StreamRef r2(bounded_stream_create(buffer, 8));
    EXPECT_EQ(r2.s->Seek(li(9), STREAM_SEEK_SET, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_TRUE(bounded_stream_overflowed(r2.s));
    StreamRef r3(bounded_stream_create(buffer, 8));
    // An unknown origin fails with the same code as a seek out of range but leaves the flag clear,
    // so the flag tells the two apart.
    EXPECT_EQ(r3.s->Seek(li(0), 7, &pos), STG_E_INVALIDFUNCTION);
    EXPECT_FALSE(bounded_stream_overflowed(r3.s));
    // SetSize: growing zero-fills, past the capacity fails with the flag
    memset(buffer, 0xEE, sizeof(buffer));
    EXPECT_EQ(r3.s->SetSize(uli(3)), S_OK);
    EXPECT_EQ(memcmp(buffer, "\0\0\0\xEE", 4), 0);
    EXPECT_EQ(bounded_stream_size(r3.s), 3u);
    // The low 32 bits of this size are 8, which is exactly the capacity. An implementation that
    // cut the size to 32 bits would accept it.
    EXPECT_EQ(r3.s->SetSize(uli(0x100000008ull)), STG_E_MEDIUMFULL);
    EXPECT_TRUE(bounded_stream_overflowed(r3.s));
    STATSTG stat;
    EXPECT_EQ(r3.s->Stat(&stat, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(stat.type, (DWORD)STGTY_STREAM);
    // The refused growth must not have changed the size of 3.
    EXPECT_EQ(stat.cbSize.QuadPart, 3u);
    EXPECT_EQ(stat.pwcsName, nullptr);
    EXPECT_EQ(r3.s->Stat(NULL, 0), E_POINTER);
    // The pointer starts out non-null to show that a failed Clone clears it.
    IStream *clone = (IStream *)1;
    EXPECT_EQ(r3.s->Clone(&clone), E_NOTIMPL);
    EXPECT_EQ(clone, nullptr);
    EXPECT_EQ(r3.s->CopyTo(NULL, uli(1), NULL, NULL), E_NOTIMPL);
    EXPECT_EQ(r3.s->Commit(0), S_OK);
    EXPECT_EQ(r3.s->Revert(), E_NOTIMPL);
    EXPECT_EQ(r3.s->LockRegion(uli(0), uli(1), 0), STG_E_INVALIDFUNCTION);
    EXPECT_EQ(r3.s->UnlockRegion(uli(0), uli(1), 0), STG_E_INVALIDFUNCTION);
}

// Counts references by hand, so no StreamRef is used. The stream starts with one, each successful
// QueryInterface adds one, and the Release after it has to return 1 again. The last Release
// returns 0, after which s must not be used.
TEST(BoundedStream, InterfacesAndReferences)
{
    unsigned char buffer[4];
    IStream *s = bounded_stream_create(buffer, 4);
    void *out = (void *)1;
    EXPECT_EQ(s->QueryInterface(IID_IStorage, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(s->QueryInterface(IID_IStream, NULL), E_POINTER);
    const IID *ids[] = {&IID_IUnknown, &IID_ISequentialStream, &IID_IStream};
    for (const IID *id : ids) {
        ASSERT_EQ(s->QueryInterface(*id, &out), S_OK);
        // All three interfaces have to be the same pointer; for IUnknown, COM relies on this to
        // compare objects.
        EXPECT_EQ(out, (void *)s);
        EXPECT_EQ(s->Release(), 1u);
    }
    EXPECT_EQ(s->AddRef(), 2u);
    EXPECT_EQ(s->Release(), 1u);
    EXPECT_EQ(s->Release(), 0u);
}

// The source rectangle starts at the origin and the version is 1; tests that need other values
// change the returned copy.
ScreenCaptureConfig config_of(uint32_t width, uint32_t height, uint32_t target_w, uint32_t target_h, uint32_t quality)
{
    ScreenCaptureConfig c = {0, 0, width, height, target_w, target_h, quality, 1};
    return c;
}

// Takes the size of the virtual screen, which spans all monitors, so that one more pixel in either
// direction lies outside it.
ScreenCaptureConfig whole_screen(uint32_t quality = 75)
{
    return config_of((uint32_t)GetSystemMetrics(SM_CXVIRTUALSCREEN), (uint32_t)GetSystemMetrics(SM_CYVIRTUALSCREEN),
                     640, 360, quality);
}

TEST(ScreenCapturer, RefusesBadConfigurations)
{
    struct Case {
        ScreenCaptureConfig config;
        int expected;
    };
    ScreenCaptureConfig base = whole_screen();
    // Each copy breaks one rule, so the expected code can be put down to that field. The two
    // 1080-line targets, 1921 and 1920 wide, lie on either side of the width limit.
    ScreenCaptureConfig wide = base, tall = base, shifted = base, version = base, big_target = base,
                        high_target = base, no_source = base, big_source = base;
    wide.source_width += 1;
    tall.source_height += 1;
    // One pixel left of the virtual screen, whose left edge can be negative when a monitor stands
    // left of the main one.
    shifted.source_x = GetSystemMetrics(SM_XVIRTUALSCREEN) - 1;
    version.version = 2;
    big_target.target_width = 1921;
    big_target.target_height = 1080;
    high_target.target_height = 1081;
    no_source.source_width = 0;
    // Also reaches outside the screen, but has to give the argument error: the fixed limits are
    // judged before the screen bounds.
    big_source.source_height = 16385;
    ScreenCaptureConfig q19 = base, q91 = base, q20 = base, q90 = base, largest = base;
    q19.quality = 19;
    q91.quality = 91;
    q20.quality = 20;
    q90.quality = 90;
    largest.target_width = 1920;
    largest.target_height = 1080;
    const Case cases[] = {
        {q19, SCREEN_CAPTURE_BAD_ARGUMENT},        {q91, SCREEN_CAPTURE_BAD_ARGUMENT},
        {q20, SCREEN_CAPTURE_OK},                  {q90, SCREEN_CAPTURE_OK},
        {version, SCREEN_CAPTURE_BAD_ARGUMENT},    {big_target, SCREEN_CAPTURE_BAD_ARGUMENT},
        {high_target, SCREEN_CAPTURE_BAD_ARGUMENT}, {no_source, SCREEN_CAPTURE_BAD_ARGUMENT},
        {big_source, SCREEN_CAPTURE_BAD_ARGUMENT},  {largest, SCREEN_CAPTURE_OK},
        {wide, SCREEN_CAPTURE_OUTSIDE_SCREEN},     {tall, SCREEN_CAPTURE_OUTSIDE_SCREEN},
        {shifted, SCREEN_CAPTURE_OUTSIDE_SCREEN},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        // The non-null start value shows that a failed create clears the pointer and does not just
        // leave it alone.
        ScreenCapturer *c = (ScreenCapturer *)1;
        EXPECT_EQ(screen_capturer_create(&cases[i].config, &c), cases[i].expected) << "case " << i;
        EXPECT_EQ(c == NULL, cases[i].expected != SCREEN_CAPTURE_OK) << "case " << i;
        if (c != NULL) {
            EXPECT_EQ(screen_capturer_destroy(c), 0);
        }
    }
    EXPECT_EQ(screen_capturer_create(NULL, NULL), SCREEN_CAPTURE_BAD_ARGUMENT);
    EXPECT_EQ(screen_capturer_destroy(NULL), SCREEN_CAPTURE_BAD_ARGUMENT);
    // Has no result to check; it is enough that the call returns.
    screen_capturer_cancel(NULL);
}

struct Capturer {
    ScreenCapturer *c = NULL;
    // A constructor can't use ASSERT, which returns from the function, so a failed create leaves c
    // null and each test asserts on it.
    Capturer(ScreenCaptureConfig config = whole_screen()) { EXPECT_EQ(screen_capturer_create(&config, &c), 0); }
    ~Capturer()
    {
        if (c) screen_capturer_destroy(c);
    }
};

// Carries the two results back to the owner thread. Both start at -1, a value the test does not
// expect, so a call that was not made would show.
struct ForeignCall {
    ScreenCapturer *c;
    int capture_code, destroy_code;
};
// The order is deliberate: a destroy that wrongly worked here would leave the cancel after it with
// a dead capturer. The length goes back as the exit code and has to turn from 5 into 0 although
// the capture was refused.
DWORD WINAPI foreign_thread(void *arg)
{
    ForeignCall *call = (ForeignCall *)arg;
    static unsigned char buffer[64];
    uint32_t length = 5;
    call->capture_code = screen_capture_jpeg(call->c, buffer, sizeof(buffer), &length);
    call->destroy_code = screen_capturer_destroy(call->c);
    screen_capturer_cancel(call->c);  // the one call any thread may make
    return length;
}

TEST(ScreenCapturer, OwnerThreadArgumentsAndCancel)
{
    Capturer k;
    ASSERT_NE(k.c, nullptr);
    std::vector<unsigned char> buffer(1 << 20);
    uint32_t length = 7;
    EXPECT_EQ(screen_capture_jpeg(k.c, buffer.data(), 0, &length), SCREEN_CAPTURE_BAD_ARGUMENT);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(screen_capture_jpeg(k.c, buffer.data(), SCREEN_CAPTURE_BUFFER_MAX + 1, &length),
              SCREEN_CAPTURE_BAD_ARGUMENT);
    EXPECT_EQ(screen_capture_jpeg(k.c, NULL, 10, &length), SCREEN_CAPTURE_BAD_ARGUMENT);
    EXPECT_EQ(screen_capture_jpeg(k.c, buffer.data(), 10, NULL), SCREEN_CAPTURE_BAD_ARGUMENT);
    // A good capture first, so that the failures further down come from the wrong thread and the
    // cancel and not from the capturer itself.
    ASSERT_EQ(screen_capture_jpeg(k.c, buffer.data(), (uint32_t)buffer.size(), &length), 0);
    EXPECT_GT(length, 0u);

    ForeignCall call = {k.c, -1, -1};
    HANDLE t = CreateThread(NULL, 0, foreign_thread, &call, 0, NULL);
    ASSERT_NE(t, nullptr);
    // The thread works on call, which lives on this stack, so it has to end before the results are
    // read or the test returns.
    WaitForSingleObject(t, INFINITE);
    DWORD foreign_length = 99;
    GetExitCodeThread(t, &foreign_length);
    CloseHandle(t);
    EXPECT_EQ(call.capture_code, SCREEN_CAPTURE_WRONG_THREAD);
    EXPECT_EQ(call.destroy_code, SCREEN_CAPTURE_WRONG_THREAD);
    EXPECT_EQ(foreign_length, 0u);
    // the foreign thread's cancel took: every later capture gives 9, the capturer still releases
    EXPECT_EQ(screen_capture_jpeg(k.c, buffer.data(), (uint32_t)buffer.size(), &length), SCREEN_CAPTURE_CANCELLED);
    // Asked twice because a cancel is lasting: the first refused capture must not use it up.
    EXPECT_EQ(screen_capture_jpeg(k.c, buffer.data(), (uint32_t)buffer.size(), &length), SCREEN_CAPTURE_CANCELLED);
}

// The test's own encoders in place of GdipSaveImageToStream: what GDI+ reports and what
// reached the stream are judged apart.
int g_fake_bytes;
int g_fake_status;
// Non-null makes fake_save cancel this capturer in the middle of the encoding.
ScreenCapturer *g_cancel_during;
// Stands in for the GDI+ function in a capturer's table. It also checks what it is given: one
// encoder parameter, holding the quality of 75 that whole_screen sets by default.
int WINAPI fake_save(void *, IStream *stream, const CLSID *, const GdipEncoderParameters *parameters)
{
    EXPECT_EQ(parameters->count, 1u);
    EXPECT_EQ(*(ULONG *)parameters->parameter[0].value, 75u);
    unsigned char chunk[100];
    memset(chunk, 0x5A, sizeof(chunk));
    // Writes pieces of 100 bytes and then the rest. With 1000 bytes and a capacity of 999, nine
    // pieces fit and the tenth finds room for 99 only, so the stream overflows while the status
    // still says Ok.
    for (int left = g_fake_bytes; left > 0; left -= 100) {
        ULONG n;
        stream->Write(chunk, left < 100 ? left : 100, &n);  // failures ignored, as a lax encoder does
    }
    // Comes after the writes, so the buffer already holds image bytes when the cancel is noticed.
    if (g_cancel_during) screen_capturer_cancel(g_cancel_during);
    return g_fake_status;
}

TEST(ScreenCapturer, AFrameCountsOnlyWhenOkWholeAndNonEmpty)
{
    struct Case {
        int bytes, status;
        uint32_t capacity;
        bool cancel;
        int expected;
        uint32_t length;
    };
    const Case cases[] = {
        {1000, 0, 4096, false, SCREEN_CAPTURE_OK, 1000},
        {1000, 0, 1000, false, SCREEN_CAPTURE_OK, 1000},            // exactly full
        {1000, 0, 999, false, SCREEN_CAPTURE_TOO_LARGE, 0},         // Ok reported, cut short
        {0, 0, 4096, false, SCREEN_CAPTURE_ENCODE_FAILED, 0},       // Ok with nothing
        {1000, 7, 4096, false, SCREEN_CAPTURE_ENCODE_FAILED, 0},    // bytes, but a failure status
        {1000, 0, 4096, true, SCREEN_CAPTURE_CANCELLED, 0},         // cancelled while encoding
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        // Each row needs its own capturer, because a cancelled one stays cancelled.
        Capturer k;
        ASSERT_NE(k.c, nullptr);
        // Replaces just the last step, so the screen is still really captured before the fake
        // encoder runs.
        k.c->gdiplus.save_to_stream = fake_save;
        g_fake_bytes = cases[i].bytes;
        g_fake_status = cases[i].status;
        g_cancel_during = cases[i].cancel ? k.c : NULL;
        // The filling is neither zero nor the encoder's 0x5A, so zeros found after a cancel can
        // come only from the capture clearing what was written.
        std::vector<unsigned char> buffer(4096, 0x11);
        uint32_t length = 123;
        EXPECT_EQ(screen_capture_jpeg(k.c, buffer.data(), cases[i].capacity, &length), cases[i].expected) << i;
        EXPECT_EQ(length, cases[i].length) << i;
        if (cases[i].cancel) {
            for (int b = 0; b < 1000; ++b) ASSERT_EQ(buffer[b], 0) << "cancelled bytes left in the buffer";
        }
    }
    // The capturer it pointed to was destroyed at the end of its loop pass.
    g_cancel_during = NULL;
}

// A window over the whole screen in four quadrants: red, green / blue, white.
LRESULT CALLBACK quadrant_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_PAINT) {
        PAINTSTRUCT ps;
        // BeginPaint also marks the window as painted; without it Windows would keep sending
        // WM_PAINT.
        HDC dc = BeginPaint(window, &ps);
        RECT all;
        GetClientRect(window, &all);
        int w = all.right / 2, h = all.bottom / 2;
        const COLORREF colours[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 255)};
        for (int q = 0; q < 4; ++q) {
            // Bit 0 of q chooses the column and bit 1 the row. On 1920x1080, q = 1 gives 960, 0,
            // 1920, 540. The right and bottom edges come from the client area and not from 2 * w
            // or 2 * h, so an odd size leaves no uncovered line.
            RECT r = {(q % 2) * w, (q / 2) * h, (q % 2) ? all.right : w, (q / 2) ? all.bottom : h};
            HBRUSH brush = CreateSolidBrush(colours[q]);
            FillRect(dc, &r, brush);
            DeleteObject(brush);
        }
        EndPaint(window, &ps);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Keeps the window answering messages on this thread for the given time; a plain Sleep would leave
// its paint messages waiting.
void pump(DWORD ms)
{
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        MSG m;
        while (PeekMessageW(&m, NULL, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        Sleep(20);
    }
}

TEST(ScreenCapturer, QuadrantScreenAsJpegAndOneByteShort)
{
    const char *out_path = getenv("QV_CAPTURE_JPEG");
    // Skips before a window is created, so an ordinary run neither covers the screen nor depends
    // on its size.
    if (out_path == NULL || out_path[0] == 0) GTEST_SKIP() << "QV_CAPTURE_JPEG not set (the shell side runs this)";
    ASSERT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920) << "the capture check needs a 1920x1080 screen";
    ASSERT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
    WNDCLASSW wc = {};
    wc.lpfnWndProc = quadrant_proc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = L"QvCaptureQuadrants";
    ASSERT_NE(RegisterClassW(&wc), 0);
    // A topmost popup has no frame and lies above other windows, so its client area is the whole
    // screen and the four colours meet in the middle.
    HWND window = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"quadrants", WS_POPUP | WS_VISIBLE, 0, 0, 1920,
                                  1080, NULL, NULL, wc.hInstance, NULL);
    ASSERT_NE(window, nullptr);
    UpdateWindow(window);
    // UpdateWindow has painted by now, but the picture needs time to reach the screen that is
    // captured.
    pump(1500);

    Capturer k(config_of(1920, 1080, 640, 360, 75));
    ASSERT_NE(k.c, nullptr);
    std::vector<unsigned char> buffer(SCREEN_CAPTURE_BUFFER_MAX);
    uint32_t length = 0;
    ASSERT_EQ(screen_capture_jpeg(k.c, buffer.data(), (uint32_t)buffer.size(), &length), 0);
    // Makes the index length - 2 valid before the ends are looked at.
    ASSERT_GT(length, 4u);
    // A JPEG starts with the marker FF D8 and ends with FF D9, so a stream cut short would fail at
    // its end.
    EXPECT_EQ(buffer[0], 0xFF);
    EXPECT_EQ(buffer[1], 0xD8);
    EXPECT_EQ(buffer[length - 2], 0xFF);
    EXPECT_EQ(buffer[length - 1], 0xD9);
    FILE *f = fopen(out_path, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(buffer.data(), 1, length, f), length);
    fclose(f);

    // the same screen again gives the same length; one byte less must be the overflow result,
    // whatever the encoder reports
    std::vector<unsigned char> again(length);
    uint32_t again_length = 0;
    ASSERT_EQ(screen_capture_jpeg(k.c, again.data(), length, &again_length), 0);
    ASSERT_EQ(again_length, length);
    EXPECT_EQ(memcmp(again.data(), buffer.data(), length), 0);
    uint32_t short_length = 77;
    // The image needs length bytes and gets one less. The 77 has to become 0, so a caller can't
    // take a cut image for a whole one.
    EXPECT_EQ(screen_capture_jpeg(k.c, again.data(), length - 1, &short_length), SCREEN_CAPTURE_TOO_LARGE);
    EXPECT_EQ(short_length, 0u);
    // The window stays up through all three captures, because the length comparison needs an
    // unchanged screen.
    DestroyWindow(window);
}

}  // namespace

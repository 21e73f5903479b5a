// Media messages of a realtime stream: every piece is parsed as a "QVRT" message, and screen
// pieces go through one reassembly and sound pieces through one sound queue, as the viewer's
// engine feeds them. The input is a run of pieces, each a big-endian u16 length and its bytes.
// A parsed header writes back to the same 64 bytes; a frame taken out is a checked JPEG of
// the announced size.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "share/rt_frame.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t id[16];
    memset(id, 9, sizeof(id));
    RtReassembly *reassembly = nullptr;
    FUZZ_CHECK(rt_reassembly_create(id, 1, RT_FRAME_MAX, 500, &reassembly) == 0);
    RtJitter *queue = rt_jitter_create(id, 4, RT_PCM_FRAME_BYTES, 80);
    FUZZ_CHECK(queue != nullptr);
    uint64_t now = 0;
    size_t at = 0;
    while (at + 2 <= size) {
        uint32_t want = ((uint32_t)data[at] << 8) | data[at + 1];
        at += 2;
        uint32_t length = (uint32_t)(size - at < want ? size - at : want);
        const uint8_t *piece = data + at;
        at += length;
        now += length % 7 * 40;   // time moves on by the piece, up to 240 ms
        RtFrameHeader header;
        const uint8_t *chunk = nullptr;
        int parsed = rt_frame_header_parse(piece, length, &header, &chunk);
        if (parsed == 0) {
            FUZZ_CHECK(chunk == piece + RT_HEADER_SIZE && length == RT_HEADER_SIZE + header.chunk);
            uint8_t again[RT_HEADER_SIZE];
            uint32_t written = 0;
            FUZZ_CHECK(rt_frame_header_write(&header, again, sizeof(again), &written) == 0);
            FUZZ_CHECK(written == RT_HEADER_SIZE && memcmp(again, piece, RT_HEADER_SIZE) == 0);
        } else {
            FUZZ_CHECK(chunk == nullptr);
        }
        if (parsed == 0 && header.media == 2) {
            int pushed = rt_jitter_push(queue, &header, chunk, header.chunk, now);
            FUZZ_CHECK(pushed == 0 || pushed == 4 || pushed == 5);
            uint8_t pcm[RT_PCM_FRAME_BYTES];
            RtFrameHeader out;
            uint32_t got = 0;
            int pulled = rt_jitter_pull(queue, now, &out, pcm, sizeof(pcm), &got);
            FUZZ_CHECK(pulled == 0 || pulled == 1);
            if (pulled == 0) FUZZ_CHECK(got == out.total && got <= RT_PCM_FRAME_BYTES);
            continue;
        }
        int code = rt_reassembly_push(reassembly, piece, length, now);
        if (parsed != 0) FUZZ_CHECK(code == parsed);
        if (code == 2) {
            RtFrameHeader out;
            const uint8_t *bytes = nullptr;
            uint32_t total = 0;
            FUZZ_CHECK(rt_reassembly_take(reassembly, &out, &bytes, &total) == 2);
            FUZZ_CHECK(total == out.total && rt_jpeg_is_valid(bytes, total, &out));
            rt_reassembly_reset(reassembly);
        }
    }
    rt_reassembly_destroy(reassembly);
    rt_jitter_destroy(queue);
    return 0;
}

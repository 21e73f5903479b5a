// Frame reassembly from transport message plaintexts. The input is a run of pieces, each a
// big-endian u16 (length - 1, taken modulo the piece limit) and up to that many bytes. Every
// frame taken out encodes again to exactly the bytes that were pushed for it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "net/wire_frame.h"
#include "tests/fuzz/fuzz_check.h"

static uint32_t be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    WireFrameAssembler assembler;
    wire_assembler_init(&assembler);
    std::vector<uint8_t> pushed;
    size_t at = 0;
    while (at + 2 <= size) {
        uint32_t want = (((uint32_t)data[at] << 8) | data[at + 1]) % WIRE_PIECE_MAX + 1;
        at += 2;
        uint32_t length = (uint32_t)(size - at < want ? size - at : want);
        if (length == 0) break;
        int state = wire_assembler_push(&assembler, data + at, length);
        pushed.insert(pushed.end(), data + at, data + at + length);
        at += length;
        // the expected state from the bytes pushed so far
        int expect = WIRE_ASSEMBLY_MORE;
        if (pushed.size() >= 8) {
            uint64_t n = be32(pushed.data()), m = be32(pushed.data() + 4);
            if (n == 0 || n > WIRE_JSON_MAX || m > WIRE_PAYLOAD_MAX || pushed.size() > 8 + n + m)
                expect = WIRE_ASSEMBLY_FAILED;
            else if (pushed.size() == 8 + n + m)
                expect = WIRE_ASSEMBLY_DONE;
        }
        FUZZ_CHECK(state == expect);
        if (state == WIRE_ASSEMBLY_FAILED) break;
        FUZZ_CHECK(assembler.collected == pushed.size());
        if (state == WIRE_ASSEMBLY_MORE) continue;
        WireFrame frame;
        if (wire_assembler_take(&assembler, &frame)) {
            FUZZ_CHECK(frame.json_length >= 1 && frame.json_length <= WIRE_JSON_MAX);
            FUZZ_CHECK(frame.payload_length <= WIRE_PAYLOAD_MAX);
            FUZZ_CHECK(strlen(frame.json) == frame.json_length);
            uint8_t *encoded = nullptr;
            uint32_t encoded_length = 0;
            FUZZ_CHECK(wire_encode_frame(frame.json, frame.payload, frame.payload_length, &encoded, &encoded_length));
            FUZZ_CHECK(encoded_length == pushed.size());
            FUZZ_CHECK(memcmp(encoded, pushed.data(), pushed.size()) == 0);
            free(encoded);
            wire_free_frame(&frame);
        } else {
            // only a NUL inside the JSON part refuses a complete frame
            uint32_t n = be32(pushed.data());
            FUZZ_CHECK(memchr(pushed.data() + 8, 0, n) != nullptr);
        }
        // the next frame starts in a fresh assembler, as a connection reads them
        wire_assembler_release(&assembler);
        wire_assembler_init(&assembler);
        pushed.clear();
    }
    wire_assembler_release(&assembler);
    return 0;
}

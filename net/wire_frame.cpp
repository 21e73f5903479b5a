#include "net/wire_frame.h"

#include <stdlib.h>
#include <string.h>

#include "secure/secure_context.h"

static void *system_alloc(size_t size) { return malloc(size); }
static void system_release(void *block) { free(block); }
static const WireMemoryCalls k_system_memory = {system_alloc, system_release};
static const WireMemoryCalls *volatile g_memory = &k_system_memory;

void wire_set_memory_calls(const WireMemoryCalls *calls) { g_memory = calls != nullptr ? calls : &k_system_memory; }

void *wire_alloc(size_t size) { return g_memory->alloc(size); }

void wire_release(void *block)
{
    if (block != nullptr) g_memory->release(block);
}

void wire_wipe_release(void *block, size_t length)
{
    if (block == nullptr) return;
    // the frame limits keep every buffer far below 4 GiB
    secure_wipe(nullptr, block, (uint32_t)length);
    g_memory->release(block);
}

static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static uint32_t get_be32(const uint8_t *p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

int wire_encode_frame(const char *json, const uint8_t *payload, uint32_t payload_length, uint8_t **out,
                      uint32_t *out_length)
{
    if (out == nullptr || out_length == nullptr) return 0;
    *out = nullptr;
    *out_length = 0;
    if (json == nullptr) return 0;
    size_t n = strlen(json);
    if (n == 0 || n > WIRE_JSON_MAX || payload_length > WIRE_PAYLOAD_MAX) return 0;
    if (payload_length > 0 && payload == nullptr) return 0;
    if ((uint64_t)n + payload_length > 0xFFFFFFF7u) return 0;
    uint32_t total = 8 + (uint32_t)n + payload_length;
    uint8_t *bytes = (uint8_t *)wire_alloc(total);
    if (bytes == nullptr) return 0;
    put_be32(bytes, (uint32_t)n);
    put_be32(bytes + 4, payload_length);
    memcpy(bytes + 8, json, n);
    if (payload_length) memcpy(bytes + 8 + n, payload, payload_length);
    *out = bytes;
    *out_length = total;
    return 1;
}

void wire_free_frame(WireFrame *frame)
{
    if (frame == nullptr) return;
    // the text was copied with its NUL
    if (frame->json != nullptr) wire_wipe_release(frame->json, (size_t)frame->json_length + 1);
    wire_wipe_release(frame->payload, frame->payload_length);
    memset(frame, 0, sizeof(*frame));
}

// The size the 8 length bytes announce, from what is collected and the next piece; 0 when they
// are out of range (the push then fails on them as before).
static int frame_size_of(const WireFrameAssembler *a, const uint8_t *piece, uint32_t length, uint32_t *size)
{
    uint8_t lengths[8];
    for (uint32_t i = 0; i < 8; ++i) {
        if (i < a->collected) lengths[i] = a->buffer[i];
        else if (i - a->collected < length) lengths[i] = piece[i - a->collected];
        else return 0;
    }
    uint32_t n = get_be32(lengths);
    uint32_t m = get_be32(lengths + 4);
    if (n == 0 || n > WIRE_JSON_MAX || m > WIRE_PAYLOAD_MAX) return 0;
    *size = 8 + n + m;
    return 1;
}

void wire_assembler_init(WireFrameAssembler *assembler)
{
    memset(assembler, 0, sizeof(*assembler));
    assembler->expected = 8;
}

void wire_assembler_release(WireFrameAssembler *assembler)
{
    // only the collected bytes were ever written
    wire_wipe_release(assembler->buffer, assembler->collected);
    wire_assembler_init(assembler);
}

int wire_assembler_push(WireFrameAssembler *a, const uint8_t *piece, uint32_t length)
{
    if (piece == nullptr || length == 0 || length > WIRE_PIECE_MAX) return WIRE_ASSEMBLY_FAILED;
    if (a->lengths_known && a->collected >= a->expected) return WIRE_ASSEMBLY_FAILED;
    uint64_t need = (uint64_t)a->collected + length;
    if (need > WIRE_FRAME_MAX) return WIRE_ASSEMBLY_FAILED;
    if (need > a->capacity) {
        uint32_t capacity = a->capacity ? a->capacity : 65536;
        while (capacity < need) capacity *= 2;
        // once the lengths are in, the whole frame's size at once: a large frame grown by
        // doubling was copied three times more
        uint32_t whole = 0;
        if (!a->lengths_known && need >= 8 && frame_size_of(a, piece, length, &whole) && whole > capacity)
            capacity = whole;
        if (capacity > WIRE_FRAME_MAX) capacity = WIRE_FRAME_MAX;
        // not realloc: it would free the old block with the frame's bytes still in it
        uint8_t *grown = (uint8_t *)wire_alloc(capacity);
        if (grown == nullptr) return WIRE_ASSEMBLY_FAILED;
        if (a->collected > 0) memcpy(grown, a->buffer, a->collected);
        wire_wipe_release(a->buffer, a->collected);
        a->buffer = grown;
        a->capacity = capacity;
    }
    memcpy(a->buffer + a->collected, piece, length);
    a->collected += length;
    if (!a->lengths_known && a->collected >= 8) {
        uint32_t n = get_be32(a->buffer);
        uint32_t m = get_be32(a->buffer + 4);
        if (n == 0 || n > WIRE_JSON_MAX || m > WIRE_PAYLOAD_MAX) return WIRE_ASSEMBLY_FAILED;
        a->expected = 8 + n + m;
        a->lengths_known = 1;
    }
    if (!a->lengths_known || a->collected < a->expected) return WIRE_ASSEMBLY_MORE;
    // a transport message may not carry bytes past the frame's end
    return a->collected == a->expected ? WIRE_ASSEMBLY_DONE : WIRE_ASSEMBLY_FAILED;
}

int wire_assembler_take(WireFrameAssembler *a, WireFrame *frame)
{
    memset(frame, 0, sizeof(*frame));
    if (!a->lengths_known || a->collected != a->expected) return 0;
    uint32_t n = get_be32(a->buffer);
    uint32_t m = get_be32(a->buffer + 4);
    // the readers stop at the first NUL: one inside would keep the rest from the syntax check
    if (memchr(a->buffer + 8, 0, n) != nullptr) return 0;
    frame->json = (char *)wire_alloc((size_t)n + 1);
    if (frame->json == nullptr) return 0;
    memcpy(frame->json, a->buffer + 8, n);
    frame->json[n] = '\0';
    frame->json_length = n;
    if (m > 0) {
        frame->payload = (uint8_t *)wire_alloc(m);
        if (frame->payload == nullptr) {
            wire_free_frame(frame);
            return 0;
        }
        memcpy(frame->payload, a->buffer + 8 + n, m);
        frame->payload_length = m;
    }
    return 1;
}

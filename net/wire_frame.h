#pragma once
#include <stddef.h>
#include <stdint.h>

// Application frames: u32 JSON length, u32 payload length (both big-endian), JSON, payload.
enum {
    WIRE_JSON_MAX = 65536,
    WIRE_PAYLOAD_MAX = 1048576,
    WIRE_FRAME_MAX = 8 + WIRE_JSON_MAX + WIRE_PAYLOAD_MAX,  // 1,114,120
    WIRE_PIECE_MAX = 61440,                                 // plaintext of one transport message
};

// One received frame; release with wire_free_frame.
struct WireFrame {
    char *json;
    uint32_t json_length;
    uint8_t *payload;
    uint32_t payload_length;
};

// The encoded frame is released with wire_wipe_release(bytes, length).
int wire_encode_frame(const char *json, const uint8_t *payload, uint32_t payload_length, uint8_t **out,
                      uint32_t *out_length);
// Wipes and frees both buffers and zero-fills the record; null fields are accepted.
void wire_free_frame(WireFrame *frame);

// Where the frame buffers come from and go back to, replaceable by a test. Frames are plaintext
// (a reminder grant's bearer token among them): each buffer is wiped before it goes back.
struct WireMemoryCalls {
    void *(*alloc)(size_t size);
    void (*release)(void *block);
};
// Null puts malloc and free back.
void wire_set_memory_calls(const WireMemoryCalls *calls);
void *wire_alloc(size_t size);
// Releases a block the caller has wiped already; null is accepted.
void wire_release(void *block);
// Wipes the first `length` bytes and releases the block; null is accepted.
void wire_wipe_release(void *block, size_t length);

// Reassembles one frame from the plaintexts of consecutive transport messages. No platform calls.
struct WireFrameAssembler {
    uint8_t *buffer;
    uint32_t capacity;
    uint32_t collected;
    uint32_t expected;   // 8 until the lengths are known
    int lengths_known;
};
enum { WIRE_ASSEMBLY_MORE = 0, WIRE_ASSEMBLY_DONE = 1, WIRE_ASSEMBLY_FAILED = -1 };

void wire_assembler_init(WireFrameAssembler *assembler);
// Adds one transport message's plaintext (1 to 61,440 bytes).
int wire_assembler_push(WireFrameAssembler *assembler, const uint8_t *piece, uint32_t length);
// Moves the completed frame out (after WIRE_ASSEMBLY_DONE); 1 ok. A JSON part holding a NUL
// byte is refused.
int wire_assembler_take(WireFrameAssembler *assembler, WireFrame *frame);
void wire_assembler_release(WireFrameAssembler *assembler);

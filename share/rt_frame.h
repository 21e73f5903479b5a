/*
 * Screen and sound share one header type, and the same check guards packing and parsing. A large
 * screen frame is cut into chunks, which the viewer pushes into an RtReassembly until it reports a
 * complete frame, then takes and resets. A sound frame always fits one message and passes through
 * an RtJitter on both sides: before encryption at the sender and before playback at the viewer.
 */
#pragma once
// Media messages of a realtime stream: the 64-byte "QVRT" header, the structural JPEG check,
// the viewer's reassembly of screen frames and the sound queue. No platform calls (the sound
// queue's try-lock is one seam, rt_trylock.h).
#include <stdint.h>

// Several values depend on each other: 60000 - 64 = 59936 for the largest chunk, and 960 samples *
// 2 channels * 2 bytes = 3840. Change them together.
enum {
    RT_HEADER_SIZE = 64,
    RT_MESSAGE_MAX = 60000,
    RT_CHUNK_MAX = 59936,
    RT_FRAME_MAX = 8 * 1024 * 1024,
    RT_SCREEN_MAX_WIDTH = 4096,
    RT_SCREEN_MAX_HEIGHT = 2160,
    RT_PCM_RATE = 48000,
    RT_PCM_CHANNELS = 2,
    RT_PCM_FRAME_BYTES = 3840,
    RT_PCM_FRAME_SAMPLES = 960,
    RT_PCM_MESSAGE_BYTES = RT_HEADER_SIZE + RT_PCM_FRAME_BYTES,
    RT_JITTER_SLOTS = 4,
};

// The form in memory, not the bytes sent: write and parse place each field at a fixed offset, so
// padding here does not matter.
struct RtFrameHeader {
    uint32_t size;   // 64
    uint8_t session_id[16];
    uint8_t stream_kind;
    uint8_t media;
    uint64_t sequence;
    uint64_t timestamp_us;
    uint32_t total;
    // Position of this chunk within the whole frame; 0 for sound.
    uint32_t offset;
    uint32_t chunk;
    uint16_t width;
    uint16_t height;
    uint32_t rate;
    uint16_t samples;
    uint8_t channels;
};

void rt_frame_header_init(RtFrameHeader *header);
int rt_frame_header_check(const RtFrameHeader *header);
int rt_frame_header_write(const RtFrameHeader *header, uint8_t *out, uint32_t capacity, uint32_t *written);
int rt_frame_pack(const RtFrameHeader *header, const uint8_t *chunk, uint32_t length, uint8_t *out, uint32_t capacity,
                  uint32_t *written);
int rt_frame_header_parse(const uint8_t *message, uint32_t length, RtFrameHeader *out, const uint8_t **chunk);
bool rt_jpeg_is_valid(const uint8_t *bytes, uint32_t length, const RtFrameHeader *header);
bool rt_id_nonzero(const uint8_t id[16]);

struct RtReassembly {
    uint8_t session_id[16];
    uint8_t stream_kind;
    uint32_t frame_limit;
    uint32_t age_limit_ms;
    uint8_t *buffer;
    uint32_t buffer_size;
    uint32_t received;
    RtFrameHeader header;
    uint64_t last_sequence;
    uint64_t last_timestamp;
    uint64_t frame_started;
    uint64_t last_push;
    uint8_t has_last_frame;
    uint8_t has_last_push;
    uint8_t complete;
};

int rt_reassembly_create(const uint8_t session_id[16], uint8_t stream_kind, uint32_t frame_limit,
                         uint32_t age_limit_ms, RtReassembly **out);
// The engine reads 1 as more chunks needed and 2 as frame complete; other codes end the stream.
int rt_reassembly_push(RtReassembly *r, const uint8_t *message, uint32_t length, uint64_t now);
// Returns 2 when it hands out a frame. The engine copies the bytes before it calls
// rt_reassembly_reset.
int rt_reassembly_take(RtReassembly *r, RtFrameHeader *out, const uint8_t **bytes, uint32_t *length);
void rt_reassembly_reset(RtReassembly *r);
void rt_reassembly_destroy(RtReassembly *r);

struct RtTryLock;

// A slot keeps only the header and a time, not the samples.
struct RtJitterSlot {
    RtFrameHeader header;
    uint64_t queued_at;
};

struct RtJitter {
    RtTryLock *lock;
    uint8_t lock_ready;
    uint8_t session_id[16];
    uint8_t stream_kind;
    uint32_t slot_count;
    uint32_t frame_limit;
    uint32_t latency_ms;
    uint32_t oldest;
    uint32_t queued;
    RtJitterSlot slots[RT_JITTER_SLOTS];
    uint8_t *frames;
    uint64_t last_time;
    uint64_t last_sequence;
    uint64_t last_timestamp;
    uint32_t last_rate;
    uint8_t last_channels;
    uint8_t closed;
    uint8_t has_last;
};

RtJitter *rt_jitter_create(const uint8_t session_id[16], uint8_t stream_kind, uint32_t frame_limit, uint32_t latency_ms);
// The engine treats 0 as queued and 2 as a lost frame that does not end the stream.
int rt_jitter_push(RtJitter *j, const RtFrameHeader *header, const uint8_t *frame, uint32_t length, uint64_t now);
int rt_jitter_pull(RtJitter *j, uint64_t now, RtFrameHeader *out, uint8_t *buffer, uint32_t capacity, uint32_t *length);
void rt_jitter_destroy(RtJitter *j);

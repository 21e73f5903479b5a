#pragma once
// One realtime stream's engine: the screen stream (type 1) or the sound stream (type 8) of the
// sharings on one control connection, with its own worker thread (one pass every 5 ms), its
// negotiation, its media connection and its frame buffers or sound queue.
#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

#include "share/rt_config.h"
#include "share/rt_frame.h"
#include "share/rt_link.h"
#include "share/rt_mutex.h"
#include "share/rt_state.h"

enum {
    RT_ENGINE_SCREEN = 1,
    RT_ENGINE_SOUND = 8,
    RT_CONTROL_QUEUE_MAX = 16,
    RT_SETUP_TIMEOUT_MS = 30000,
    RT_FRAME_AGE_MS = 250,
    RT_REASSEMBLY_AGE_MS = 500,
    RT_SOUND_LATENCY_MS = 80,
    RT_SEND_STALL_MS = 5000,
    RT_LINGER_MS = 250,
    RT_WORKER_STEP_MS = 5,
    RT_SEND_BUFFER_MAX = RT_MESSAGE_MAX + 18,
    RT_RECV_CHUNK = 65536,
};

struct RtFrameBuffer {
    uint8_t *bytes;   // null when there is no frame
    uint32_t length;
    uint16_t width;
    uint16_t height;
    uint64_t time;
    uint64_t sequence;
    uint64_t timestamp_us;
};

struct RtEngine {
    uint32_t type;
    uint32_t media;
    uint8_t stream_kind;
    uint8_t media_byte;
    RtJitter *sound_queue;
    uint8_t pcm[RT_PCM_FRAME_BYTES];
    uint32_t pcm_filled;
    uint64_t pcm_timestamp;
    uint64_t pcm_started;
    uint64_t pcm_last_submitted;
    uint64_t pcm_next_timestamp;
    uint8_t pcm_has_last;
    uint8_t frame_in_message;
    RtMutex lock;
    uint8_t lock_ready;
    HANDLE worker;
    uint8_t stop;
    uint8_t inviter;
    uint8_t connect_pending;
    uint8_t ready_received;
    uint8_t offer_sent;
    SecureContext *context;
    uint8_t private_key[32];
    uint8_t public_key[32];
    uint8_t peer_static_key[32];
    SecureKeyPairRef static_keys;
    RtSessionKey key;
    sockaddr_in local_address;
    sockaddr_in peer_address;
    RtState *state;
    RtOfferTable *offers;
    RtLink *link;
    RtReassembly *reassembly;
    SecureSession *handshake;
    SecureCipher *send_cipher;
    SOCKET listening;
    SOCKET media_socket;
    SOCKET lingering;
    uint64_t linger_deadline;
    uint8_t offer_to_send[RT_OFFER_SIZE];
    uint8_t control_queue[RT_CONTROL_QUEUE_MAX][RT_CONTROL_RECORD_SIZE];
    uint32_t control_head;
    uint32_t control_count;
    uint8_t *send_buffer;   // RT_SEND_BUFFER_MAX bytes
    uint32_t send_length;
    uint32_t bytes_sent;
    uint32_t frame_bytes_packed;
    RtFrameBuffer submitted, sending, received;
    uint64_t submission_counter;
    uint64_t frames_sent;
    uint64_t frames_received;
    uint64_t last_send_progress;
    uint8_t *receive_scratch;   // RT_RECV_CHUNK bytes
    // RT_MESSAGE_MAX bytes: the one media message being packed (sender) or handed to the
    // reassembly (viewer), so no chunk allocates; wiped after each use
    uint8_t *message_scratch;
};

RtEngine *rt_engine_create(const RtConfig *config, uint32_t type);
RtEngine *rt_screen_engine_create(const RtConfig *config);
RtEngine *rt_audio_engine_create(const RtConfig *config, uint32_t type);
void rt_engine_destroy(RtEngine *engine);
void rt_audio_engine_destroy(RtEngine *engine);
int rt_engine_invite(RtEngine *engine);
int rt_engine_accept(RtEngine *engine);
int rt_engine_on_control(RtEngine *engine, const uint8_t *record, uint32_t size);
void rt_engine_close(RtEngine *engine, uint32_t reason);
int rt_engine_next_control(RtEngine *engine, uint8_t out[RT_CONTROL_RECORD_SIZE]);
void rt_engine_status(RtEngine *engine, RtEngineStatus *out);
int rt_audio_invite(RtEngine *engine);
int rt_audio_accept(RtEngine *engine);
int rt_audio_on_control(RtEngine *engine, const uint8_t *record, uint32_t size);
int rt_audio_next_control(RtEngine *engine, uint8_t out[RT_CONTROL_RECORD_SIZE]);

// Media (Part of the media path).
int rt_engine_send_frame(RtEngine *engine, const uint8_t session_id[16], const uint8_t *jpeg, uint32_t length,
                         uint16_t width, uint16_t height);
uint32_t rt_engine_take_frame(RtEngine *engine, uint8_t *buffer, uint32_t capacity, uint16_t *width,
                              uint16_t *height, uint8_t session_id_out[16]);
int rt_engine_send_audio(RtEngine *engine, const uint8_t session_id[16], const uint8_t *pcm, uint32_t length,
                         uint64_t timestamp_us);
int rt_engine_receive_audio(RtEngine *engine, RtFrameHeader *out, uint8_t *buffer, uint32_t capacity,
                            uint32_t *length);

// Internal steps shared by the engine's files; all run with the engine lock held.
void rt_engine_poll(RtEngine *engine);
void rt_engine_fail(RtEngine *engine, uint32_t reason, bool with_stop);
void rt_engine_reset(RtEngine *engine);
void rt_engine_reset_stats(RtEngine *engine);
// False when 16 records are queued: the stream is then closed with reason 7 and reset.
bool rt_control_enqueue(RtEngine *engine, const uint8_t record[RT_CONTROL_RECORD_SIZE]);
void rt_control_build(const RtEngine *engine, uint32_t type, const uint8_t *session_id, uint8_t out[RT_CONTROL_RECORD_SIZE]);
bool rt_engine_send_video_step(RtEngine *engine, uint64_t now);
bool rt_engine_send_audio_step(RtEngine *engine, uint64_t now);
bool rt_engine_handle_frame(RtEngine *engine, const RtLinkFrame *frame, uint64_t now);
bool rt_engine_connect(RtEngine *engine, uint16_t port);
bool rt_engine_open_socket(RtEngine *engine);
bool rt_socket_configure(SOCKET s);
bool rt_engine_send_message(RtEngine *engine, const uint8_t *data, uint32_t length);
bool rt_engine_receive(RtEngine *engine, uint64_t now);
int rt_engine_random(void *engine, void *buffer, uint32_t length);
void rt_frame_buffer_clear(const RtEngine *engine, RtFrameBuffer *frame);
uint64_t rt_clock_ms(void);
bool rt_parse_ipv4(const char *text, sockaddr_in *out);

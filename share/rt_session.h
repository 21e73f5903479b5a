#pragma once
// The realtime side of one control connection: a screen engine and a sound engine bound into
// one sharing at a time. Everything else in the program reaches the realtime engine through
// these calls (plus the screen engine's frame calls).
#include <stdint.h>

#include "share/rt_config.h"
#include "share/rt_frame.h"

struct RtEngine;
struct RtSession;

RtSession *rt_session_create(const RtConfig *config, int sound_allowed);
void rt_session_destroy(RtSession *session);
int rt_session_invite(RtSession *session, int with_sound);
int rt_session_accept(RtSession *session, const uint8_t session_id[16]);
int rt_session_deliver_envelope(RtSession *session, const uint8_t *data, uint32_t size);
// 0, 224 (a bare record) or 256 (an envelope).
uint32_t rt_session_next_envelope(RtSession *session, uint8_t out[256]);
void rt_session_status(RtSession *session, RtEngineStatus *screen, RtEngineStatus *sound, int *with_sound);
void rt_session_stop(RtSession *session, uint32_t reason);
int rt_session_fail(RtSession *session, const uint8_t screen_session_id[16], uint32_t reason);
int rt_session_send_audio(RtSession *session, const uint8_t screen_id[16], const uint8_t sound_id[16],
                          const uint8_t *pcm, uint32_t length, uint64_t timestamp_us);
int rt_session_receive_audio(RtSession *session, const uint8_t screen_id[16], const uint8_t sound_id[16],
                             RtFrameHeader *header, uint8_t *buffer, uint32_t capacity, uint32_t *length);
RtEngine *rt_session_screen_engine(RtSession *session);

#pragma once
#include <stddef.h>
#include <stdint.h>

// Builders of the control messages that are not file transfer. Each writes a NUL-terminated
// JSON text and returns 1 only when the whole text fit (length above 0 and below the capacity).
// Ids are 16 bytes, written as lower-case UUID text. No platform calls.

// "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ" for a time up to 9999-12-31T23:59:59.999Z; 1 ok.
int wire_format_timestamp(uint64_t unix_ms, char out[25]);

int wire_build_hello(const uint8_t message_id[16], const char *device_id_text, const char *process_nonce_hex,
                     int store_open, char *buffer, size_t capacity);
// Texts above 4,095 UTF-16 units or 32,768 UTF-8 bytes go as the frame's payload: then
// *text_in_payload is set and the caller sends the text as payload.
int wire_build_chat(const uint8_t wire_id[16], const char *sender_id_text, const uint8_t record_id[16],
                    const char *utf8_text, uint64_t time_ms, char *buffer, size_t capacity, int *text_in_payload);
// The same, with force_payload set: the payload form for any text (one with a control character
// that a JSON string cannot carry goes only that way).
int wire_build_chat_form(const uint8_t wire_id[16], const char *sender_id_text, const uint8_t record_id[16],
                         const char *utf8_text, uint64_t time_ms, int force_payload, char *buffer, size_t capacity,
                         int *text_in_payload);
int wire_build_chat_ack(const uint8_t ack_id[16], const char *sender_id_text, const uint8_t correlation_id[16],
                        const uint8_t message_id[16], char *buffer, size_t capacity);
int wire_build_pong(uint64_t ping_id, char *buffer, size_t capacity);

extern const char k_wire_realtime_json[];  // the fixed REALTIME message; its payload is the record

enum { WIRE_CHAT_INLINE_UNITS = 4095, WIRE_CHAT_INLINE_BYTES = 32768 };

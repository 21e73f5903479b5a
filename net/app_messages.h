#pragma once
// The control messages built from the program's own state: its device id, process nonce and
// whether the history store is open.
#include <stddef.h>
#include <stdint.h>

struct AppState;

int session_build_hello(const AppState *app, const uint8_t message_id[16], char *buffer, size_t capacity);
// *text_in_payload (may be null) says that the caller sends the UTF-8 text as the payload.
int chat_build_message(const AppState *app, const uint8_t wire_id[16], const uint8_t record_id[16],
                       const char *utf8_text, uint64_t time_ms, char *buffer, size_t capacity,
                       int *text_in_payload);
int chat_build_message_now(const AppState *app, const uint8_t wire_id[16], const uint8_t record_id[16],
                           const char *utf8_text, char *buffer, size_t capacity, int *text_in_payload);
int chat_build_ack(const AppState *app, const uint8_t ack_id[16], const uint8_t correlation_id[16],
                   const uint8_t message_id[16], char *buffer, size_t capacity);

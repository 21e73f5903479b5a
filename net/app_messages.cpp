/*
 * Adds the program's own identity to the hello, chat and acknowledgement messages and leaves the
 * JSON to the wire builders. Each function empties a usable buffer first, so a null app gives 0
 * and an empty string; otherwise the wire builder's result is returned. The state is only read,
 * and no lock is taken here.
 */
#include "net/app_messages.h"

#include "app/app_state.h"
#include "app/clock.h"
#include "net/wire_messages.h"

int session_build_hello(const AppState *app, const uint8_t message_id[16], char *buffer, size_t capacity)
{
    if (buffer && capacity) buffer[0] = '\0';
    if (app == NULL) return 0;
    return wire_build_hello(message_id, app->device_id_text, app->process_nonce_hex, app->store != NULL, buffer,
                            capacity);
}

int chat_build_message(const AppState *app, const uint8_t wire_id[16], const uint8_t record_id[16],
                       const char *utf8_text, uint64_t time_ms, char *buffer, size_t capacity,
                       int *text_in_payload)
{
    int in_payload = 0;
    if (text_in_payload) *text_in_payload = 0;
    if (buffer && capacity) buffer[0] = '\0';
    if (app == NULL) return 0;
    int ok = wire_build_chat(wire_id, app->device_id_text, record_id, utf8_text, time_ms, buffer, capacity,
                             &in_payload);
    // The caller's flag is raised only for a message that was built; after a failure it stays 0.
    if (ok && text_in_payload) *text_in_payload = in_payload;
    return ok;
}

// Same as chat_build_message, stamped with the current Unix time in milliseconds.
int chat_build_message_now(const AppState *app, const uint8_t wire_id[16], const uint8_t record_id[16],
                           const char *utf8_text, char *buffer, size_t capacity, int *text_in_payload)
{
    return chat_build_message(app, wire_id, record_id, utf8_text, clock_unix_ms(), buffer, capacity,
                              text_in_payload);
}

int chat_build_ack(const AppState *app, const uint8_t ack_id[16], const uint8_t correlation_id[16],
                   const uint8_t message_id[16], char *buffer, size_t capacity)
{
    if (buffer && capacity) buffer[0] = '\0';
    if (app == NULL) return 0;
    return wire_build_chat_ack(ack_id, app->device_id_text, correlation_id, message_id, buffer, capacity);
}

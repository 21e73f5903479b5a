/*
 * Builds control messages as JSON text in the caller's buffer, with binary ids turned into UUID
 * text first. Each builder formats with snprintf and lets fits decide whether the result is whole;
 * a text that was cut is replaced by an empty string. Chat text is validated and then either
 * escaped into the JSON or left for the caller to send as payload. Sender, device id and nonce
 * strings are inserted unescaped, so they must hold no characters that JSON would need escaped.
 */
#include "net/wire_messages.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/hex_uuid.h"
#include "app/json_escape.h"
#include "app/utf8_validate.h"

const char k_wire_realtime_json[] = "{\"major\":2,\"type\":\"REALTIME\"}";

// snprintf returns the length it wanted to write, so n equal to the capacity already means the
// last character gave way to the NUL.
static int fits(int n, size_t capacity) { return n > 0 && (size_t)n < capacity; }

int wire_format_timestamp(uint64_t unix_ms, char out[25])
{
    if (unix_ms > 253402300799999ULL) return 0;
    uint64_t seconds = unix_ms / 1000;
    unsigned ms = (unsigned)(unix_ms % 1000);
    int64_t days = (int64_t)(seconds / 86400);
    unsigned rem = (unsigned)(seconds % 86400);
    // civil date from days since 1970
    int64_t z = days + 719468;
    // Years are counted from 1 March in eras of 400 years, 146097 days each, which puts the leap
    // day last. For 951782400000 ms, days is 11016 and z 730484, so era is 4, doe 146096, yoe 399
    // and y 1999. Then doy is 365, mp 11, d 29 and m 2.
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    unsigned d = (unsigned)(doy - (153 * mp + 2) / 5 + 1);
    unsigned m = (unsigned)(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year before, so the example's 1999 becomes
    // 2000 and the date 2000-02-29.
    if (m <= 2) y += 1;
    int n = snprintf(out, 25, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", (unsigned)y, m, d, rem / 3600, rem % 3600 / 60,
                     rem % 60, ms);
    return n == 24 ? 1 : 0;
}

// The device id goes out twice, as sender and as device_id. The last three capability fields are
// announced only when store_open is set.
int wire_build_hello(const uint8_t message_id[16], const char *device_id_text, const char *process_nonce_hex,
                     int store_open, char *buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0) return 0;
    char id[37];
    uuid_format_text(message_id, id);
    int n = snprintf(buffer, capacity,
                     "{\"major\":2,\"minor\":0,\"type\":\"HELLO\",\"id\":\"%s\",\"sender\":\"%s\",\"device_id\":\"%s\","
                     "\"process_nonce\":\"%s\",\"purpose\":\"control\",\"screen_share_v1\":1,\"screen_audio_v1\":1%s}",
                     id, device_id_text, device_id_text, process_nonce_hex,
                     store_open ? ",\"durable_ack_v1\":1,\"notify_v1\":1,\"long_text_v1\":1" : "");
    if (fits(n, capacity)) return 1;
    buffer[0] = '\0';
    return 0;
}

int wire_build_chat(const uint8_t wire_id[16], const char *sender_id_text, const uint8_t record_id[16],
                    const char *utf8_text, uint64_t time_ms, char *buffer, size_t capacity, int *text_in_payload)
{
    return wire_build_chat_form(wire_id, sender_id_text, record_id, utf8_text, time_ms, 0, buffer, capacity,
                                text_in_payload);
}

int wire_build_chat_form(const uint8_t wire_id[16], const char *sender_id_text, const uint8_t record_id[16],
                         const char *utf8_text, uint64_t time_ms, int force_payload, char *buffer, size_t capacity,
                         int *text_in_payload)
{
    if (buffer == nullptr || capacity == 0 || utf8_text == nullptr || text_in_payload == nullptr) return 0;
    buffer[0] = '\0';
    *text_in_payload = 0;
    char stamp[25];
    if (!wire_format_timestamp(time_ms, stamp)) return 0;
    size_t bytes = strlen(utf8_text);
    uint32_t units = 0;
    // Validation comes before the choice of form, so force_payload doesn't let invalid UTF-8 or a
    // blank text through.
    if (!text_validate_utf8(utf8_text, bytes, &units)) return 0;
    char id[37], message_id[37];
    uuid_format_text(wire_id, id);
    uuid_format_text(record_id, message_id);
    int n;
    if (force_payload || units > WIRE_CHAT_INLINE_UNITS || bytes > WIRE_CHAT_INLINE_BYTES) {
        n = snprintf(buffer, capacity,
                     "{\"major\":2,\"minor\":0,\"type\":\"CHAT\",\"id\":\"%s\",\"sender\":\"%s\",\"message_id\":\"%s\","
                     "\"timestamp\":\"%s\",\"text_payload_v1\":1}",
                     id, sender_id_text, message_id, stamp);
        if (!fits(n, capacity)) {
            buffer[0] = '\0';
            return 0;
        }
        *text_in_payload = 1;
        return 1;
    }
    // An inline text has at most 4,095 units, so even six output bytes for each would take 24,570
    // and a NUL, within this block.
    char *escaped = (char *)malloc(24576);
    if (escaped == nullptr) return 0;
    // When escaping fails, the caller gets 0 and an empty buffer, and can build the message again
    // with force_payload.
    int ok = json_escape_string(utf8_text, escaped, 24576);
    if (ok) {
        n = snprintf(buffer, capacity,
                     "{\"major\":2,\"minor\":0,\"type\":\"CHAT\",\"id\":\"%s\",\"sender\":\"%s\",\"message_id\":\"%s\","
                     "\"timestamp\":\"%s\",\"text\":\"%s\"}",
                     id, sender_id_text, message_id, stamp, escaped);
        ok = fits(n, capacity);
    }
    free(escaped);
    if (!ok) buffer[0] = '\0';
    return ok;
}

// The three ids share one type, so swapped arguments would compile unnoticed: ack_id is written as
// id, the other two under their own names.
int wire_build_chat_ack(const uint8_t ack_id[16], const char *sender_id_text, const uint8_t correlation_id[16],
                        const uint8_t message_id[16], char *buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0) return 0;
    char id[37], correlation[37], message[37];
    uuid_format_text(ack_id, id);
    uuid_format_text(correlation_id, correlation);
    uuid_format_text(message_id, message);
    int n = snprintf(buffer, capacity,
                     "{\"major\":2,\"minor\":0,\"type\":\"CHAT_ACK\",\"id\":\"%s\",\"sender\":\"%s\","
                     "\"correlation_id\":\"%s\",\"message_id\":\"%s\"}",
                     id, sender_id_text, correlation, message);
    if (fits(n, capacity)) return 1;
    buffer[0] = '\0';
    return 0;
}

// The id is a bare JSON number, as wire_json_get_u64 expects. With 20 digits the text has 56
// characters, so 57 bytes hold any id.
int wire_build_pong(uint64_t ping_id, char *buffer, size_t capacity)
{
    if (buffer == nullptr || capacity == 0) return 0;
    int n = snprintf(buffer, capacity, "{\"major\":2,\"type\":\"PONG\",\"ping_id\":%" PRIu64 "}", ping_id);
    if (fits(n, capacity)) return 1;
    buffer[0] = '\0';
    return 0;
}

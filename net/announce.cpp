/*
 * Converts between the JSON text of a discovery datagram and its fields. The parser checks one
 * field after another and leaves at the first that is missing or wrong, so a result of 0 can leave
 * the output partly filled. The formatter writes the same keys and fixed values the parser insists
 * on, plus a capabilities number it does not read, so a change to either side must be matched in
 * the other.
 */
#include "net/announce.h"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "app/hex_uuid.h"
#include "app/json_escape.h"
#include "app/utf8_validate.h"
#include "app/utf_lenient.h"
#include "net/wire_json.h"

const char k_discovery_group[] = "239.255.53.17";

int discovery_parse_announce(const char *text, size_t length, AnnounceInfo *out)
{
    if (text == nullptr || out == nullptr || length == 0 || length > DISCOVERY_DATAGRAM_MAX) return 0;
    // The byte after the datagram is read too, so the caller's buffer must hold length + 1 bytes
    // with a terminator there. A NUL inside would hide the remaining text from the string
    // functions.
    if (memchr(text, '\0', length) != nullptr || text[length] != '\0') return 0;
    memset(out, 0, sizeof(*out));

    char magic[32], device[40], channel[40], name[512];
    uint64_t major = 0, minor = 0, port = 0;
    if (!wire_json_get_string(text, "magic", magic, sizeof(magic)) || strcmp(magic, "QUORVESTI_DISCOVERY") != 0)
        return 0;
    if (!wire_json_get_u64(text, "wire_major", &major) || major != 2) return 0;
    if (!wire_json_get_u64(text, "wire_minor", &minor) || minor != 0) return 0;
    if (!wire_json_get_string(text, "device_id", device, sizeof(device)) || !uuid_parse_text(device, out->device_id))
        return 0;
    if (!wire_json_get_string(text, "display_name", name, sizeof(name))) return 0;
    uint32_t units = 0;
    // At most 127 units, so that the terminator still fits in the 128 of display_name.
    if (!utf8_check_strict(name, strlen(name), &units, nullptr) || units > 127) return 0;
    if (utf8_to_utf16_lenient(name, out->display_name, 128) == 0) return 0;
    if (!wire_json_get_u64(text, "tcp_port", &port) || port < 1 || port > 65535) return 0;
    out->tcp_port = (uint16_t)port;
    if (!wire_json_get_string(text, "secure_channel", channel, sizeof(channel)) ||
        strcmp(channel, "quorguard-v1") != 0)
        return 0;
    // Decoding is only a check on the two hex fields: raw is never read, and the output keeps
    // their text.
    uint8_t raw[32];
    if (!wire_json_get_string(text, "public_key_fingerprint", out->key_fingerprint, sizeof(out->key_fingerprint)) ||
        !hex_decode_lower(out->key_fingerprint, raw, 32))
        return 0;
    if (!wire_json_get_string(text, "process_nonce", out->process_nonce, sizeof(out->process_nonce)) ||
        !hex_decode_lower(out->process_nonce, raw, 32))
        return 0;
    if (!wire_json_get_u64(text, "sequence", &out->sequence)) return 0;
    if (!wire_json_get_string(text, "platform", out->platform, sizeof(out->platform))) return 0;
    return 1;
}

int discovery_format_announce(const char *device_id_text, const char *utf8_name, uint16_t tcp_port,
                              const char *fingerprint_hex, const char *nonce_hex, uint64_t sequence, char *buffer,
                              size_t capacity)
{
    if (buffer == nullptr || capacity == 0) return 0;
    buffer[0] = '\0';
    char escaped[768];
    if (utf8_name == nullptr || strlen(utf8_name) >= 512 || !json_escape_string(utf8_name, escaped, sizeof(escaped)))
        return 0;
    int n = snprintf(buffer, capacity,
                     "{\"magic\":\"QUORVESTI_DISCOVERY\",\"wire_major\":%u,\"wire_minor\":%u,\"device_id\":\"%s\","
                     "\"display_name\":\"%s\",\"tcp_port\":%u,\"secure_channel\":\"quorguard-v1\","
                     "\"public_key_fingerprint\":\"%s\",\"process_nonce\":\"%s\",\"capabilities\":%u,"
                     "\"sequence\":%" PRIu64 ",\"platform\":\"windows\"}",
                     2u, 0u, device_id_text, escaped, (unsigned)tcp_port, fingerprint_hex, nonce_hex, 15u, sequence);
    // snprintf returns the length the full text needs, so n equal to capacity already means that
    // the last character was cut.
    if (n <= 0 || (size_t)n >= capacity || n > DISCOVERY_DATAGRAM_MAX) {
        buffer[0] = '\0';
        return 0;
    }
    return 1;
}

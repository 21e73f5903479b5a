// Builders of the transfer messages from their fixed patterns.
#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include "app/hex_uuid.h"
#include "app/json_escape.h"
#include "transfer/transfer_codec.h"

namespace {

// snprintf returns the length the whole text would have had, without its NUL, and a negative value
// on an encoding error. A result equal to the capacity therefore already lost its last character:
// with 512 bytes, 511 fits and 512 does not. Zero counts as a failure too.
int fits(int written, size_t capacity) { return written > 0 && (size_t)written < capacity ? 1 : 0; }

// The shared failure exit of the builders. It empties the buffer, so text that snprintf cut short
// cannot be sent as a message, and returns the 0 that the builder passes on.
int refuse(char *out, size_t capacity)
{
    // The null and zero checks matter to transfer_tail_data_authorization, which comes here before
    // it has tested out itself.
    if (out != nullptr && capacity > 0) out[0] = '\0';
    return 0;
}

}  // namespace

// Guards each hash, token, nonce and session id before it is put between quotes, which is why none
// of them needs JSON escaping. Null and upper-case digits are refused.
int transfer_is_hex64(const char *text)
{
    if (text == nullptr) return 0;
    for (int i = 0; i < 64; ++i) {
        char c = text[i];
        // A NUL fails this test as well, so a short string ends the loop at its terminator and
        // nothing behind it is read.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    // Reached only after 64 digits, so this index is at most the terminator's; a 65th character
    // makes the text too long.
    return text[64] == '\0';
}

// type and tail go in unescaped, so both must already be valid JSON text. The tail sits directly
// before the closing brace and must bring its own leading comma, as the transfer_tail builders do;
// a null tail leaves just the common keys.
int transfer_format_message(char *out, size_t capacity, const char *type, const uint8_t message_id[16],
                            const uint8_t sender_id[16], const uint8_t transfer_id[16], const char *tail)
{
    if (out == nullptr || capacity == 0 || type == nullptr) return 0;
    // A UUID in text form has 36 characters, plus the NUL.
    char id[37], sender[37], transfer[37];
    uuid_format_text(message_id, id);
    uuid_format_text(sender_id, sender);
    uuid_format_text(transfer_id, transfer);
    int n = snprintf(out, capacity,
                     "{\"major\":2,\"minor\":0,\"type\":\"%s\",\"id\":\"%s\",\"sender\":\"%s\",\"transfer_id\":\"%s\"%s}",
                     type, id, sender, transfer, tail ? tail : "");
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

int transfer_format_offer(char *out, size_t capacity, const uint8_t offer_id[16], const uint8_t sender_id[16],
                          const uint8_t transfer_id[16], const char *display_name_json, uint32_t entry_count,
                          uint32_t top_level_count, uint64_t total_bytes)
{
    if (out == nullptr || capacity == 0 || display_name_json == nullptr) return 0;
    char id[37], sender[37], transfer[37];
    uuid_format_text(offer_id, id);
    uuid_format_text(sender_id, sender);
    uuid_format_text(transfer_id, transfer);
    // The counts are bare numbers but total_bytes is a quoted string: a JSON reader that keeps
    // numbers as doubles would lose digits above 2^53. The other 64-bit values in these messages
    // are quoted too.
    int n = snprintf(out, capacity,
                     "{\"major\":2,\"minor\":0,\"type\":\"TRANSFER_OFFER\",\"id\":\"%s\",\"sender\":\"%s\","
                     "\"transfer_id\":\"%s\",\"display_name\":\"%s\",\"entry_count\":%" PRIu32
                     ",\"top_level_count\":%" PRIu32 ",\"total_bytes\":\"%" PRIu64 "\"}",
                     id, sender, transfer, display_name_json, entry_count, top_level_count, total_bytes);
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

// Chooses the decision part first, then sets it into the common pattern. token_hex is looked at
// only for decision 1 and may be null for the others.
int transfer_format_response(char *out, size_t capacity, const uint8_t message_id[16], const uint8_t sender_id[16],
                             const uint8_t correlation_id[16], const uint8_t transfer_id[16], int decision,
                             const char *token_hex)
{
    if (out == nullptr || capacity == 0) return 0;
    char id[37], sender[37], correlation[37], transfer[37], tail[128];
    uuid_format_text(message_id, id);
    uuid_format_text(sender_id, sender);
    uuid_format_text(correlation_id, correlation);
    uuid_format_text(transfer_id, transfer);
    if (decision == 1) {
        if (!transfer_is_hex64(token_hex)) return refuse(out, capacity);
        // The longest of the three tails: 39 fixed characters and 64 digits make 103, within the
        // 128 bytes, so these snprintf results need no check. A longer key or reason must keep to
        // that size.
        snprintf(tail, sizeof(tail), "\"decision\":\"accept\",\"transfer_token\":\"%s\"", token_hex);
    } else if (decision == 2) {
        snprintf(tail, sizeof(tail), "\"decision\":\"reject\",\"reason\":\"rejected\"");
    } else if (decision == 3) {
        snprintf(tail, sizeof(tail), "\"decision\":\"reject\",\"reason\":\"already_received\"");
    } else {
        return refuse(out, capacity);
    }
    // The comma before the tail is part of this pattern, unlike in transfer_format_message, so the
    // tails above start without one.
    int n = snprintf(out, capacity,
                     "{\"major\":2,\"minor\":0,\"type\":\"TRANSFER_RESPONSE\",\"id\":\"%s\",\"sender\":\"%s\","
                     "\"correlation_id\":\"%s\",\"transfer_id\":\"%s\",%s}",
                     id, sender, correlation, transfer, tail);
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

int transfer_format_data_hello(char *out, size_t capacity, const uint8_t message_id[16], const uint8_t device_id[16],
                               const char *process_nonce_hex)
{
    // A refusal here returns before out is touched, so its old content stays; only later failures
    // empty it. Callers must go by the result, not by the buffer.
    if (out == nullptr || capacity == 0 || !transfer_is_hex64(process_nonce_hex)) return 0;
    char id[37], device[37];
    uuid_format_text(message_id, id);
    uuid_format_text(device_id, device);
    // The one device text fills both sender and device_id, which keeps them byte-equal as
    // transfer_read_data_hello demands.
    int n = snprintf(out, capacity,
                     "{\"major\":2,\"minor\":0,\"type\":\"HELLO\",\"id\":\"%s\",\"sender\":\"%s\",\"device_id\":\"%s\","
                     "\"process_nonce\":\"%s\",\"purpose\":\"data\"}",
                     id, device, device, process_nonce_hex);
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

int transfer_tail_manifest_entry(char *out, size_t capacity, uint32_t index, const OutgoingEntry *entry,
                                 const char *modified_utc)
{
    if (out == nullptr || capacity == 0 || entry == nullptr || modified_utc == nullptr) return 0;
    // the validator keeps quotes and backslashes out; escaping still keeps any path from
    // breaking the text
    char path[2 * TRANSFER_PATH_BYTES + 1];
    if (!json_escape_string(entry->manifest_path, path, sizeof(path))) return refuse(out, capacity);
    // Only the length is tested, and the text is inserted unescaped; the caller must supply the
    // form time_format_iso8601 writes.
    if (strlen(modified_utc) != TRANSFER_TIMESTAMP_LENGTH) return refuse(out, capacity);
    int n;
    // A directory is always written with size 0 and without a sha256 key, whatever the entry holds
    // in those fields.
    if (entry->is_directory) {
        n = snprintf(out, capacity,
                     ",\"index\":%" PRIu32 ",\"kind\":\"directory\",\"path\":\"%s\",\"size\":\"0\",\"modified_utc\":\"%s\"",
                     index, path, modified_utc);
    } else {
        // The hash must be filled in before a file's entry can be built.
        if (!transfer_is_hex64(entry->sha256)) return refuse(out, capacity);
        n = snprintf(out, capacity,
                     ",\"index\":%" PRIu32 ",\"kind\":\"file\",\"path\":\"%s\",\"size\":\"%" PRIu64
                     "\",\"modified_utc\":\"%s\",\"sha256\":\"%s\"",
                     index, path, entry->size, modified_utc, entry->sha256);
    }
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

int transfer_tail_manifest_end(char *out, size_t capacity, uint32_t entry_count, const char *digest_hex)
{
    if (out == nullptr || capacity == 0 || !transfer_is_hex64(digest_hex)) return 0;
    int n = snprintf(out, capacity, ",\"entry_count\":%" PRIu32 ",\"manifest_sha256\":\"%s\"", entry_count,
                     digest_hex);
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

// is_directory is not consulted: the 64-digit hash alone decides whether an entry can have a
// marker.
int transfer_tail_file_marker(char *out, size_t capacity, uint32_t index, const OutgoingEntry *entry)
{
    if (out == nullptr || capacity == 0 || entry == nullptr || !transfer_is_hex64(entry->sha256)) return 0;
    // Room for every path byte to become a two-character escape: 1,024 bytes give 2,048 characters
    // and a NUL.
    char path[2 * TRANSFER_PATH_BYTES + 1];
    if (!json_escape_string(entry->manifest_path, path, sizeof(path))) return refuse(out, capacity);
    int n = snprintf(out, capacity, ",\"index\":%" PRIu32 ",\"path\":\"%s\",\"size\":\"%" PRIu64 "\",\"sha256\":\"%s\"",
                     index, path, entry->size, entry->sha256);
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

// Index 3, offset 262144 and length 100 give ,"index":3,"offset":"262144","length":100. The range
// of length is not checked here; transfer_read_file_chunk refuses 0 and anything above 1,048,576.
int transfer_tail_file_chunk(char *out, size_t capacity, uint32_t index, uint64_t offset, uint32_t length)
{
    if (out == nullptr || capacity == 0) return 0;
    int n = snprintf(out, capacity, ",\"index\":%" PRIu32 ",\"offset\":\"%" PRIu64 "\",\"length\":%" PRIu32, index,
                     offset, length);
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

int transfer_tail_progress(char *out, size_t capacity, uint64_t acknowledged)
{
    if (out == nullptr || capacity == 0) return 0;
    // At most 44 characters, with a 20-digit count, so 45 bytes are enough.
    int n = snprintf(out, capacity, ",\"acknowledged_bytes\":\"%" PRIu64 "\"", acknowledged);
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

int transfer_tail_complete(char *out, size_t capacity, const char *status, uint64_t acknowledged)
{
    if (out == nullptr || capacity == 0 || status == nullptr) return 0;
    // Bounds the escaped status separately from out: one that cannot be escaped into 64 bytes is
    // refused however large out is.
    char escaped[64];
    if (!json_escape_string(status, escaped, sizeof(escaped))) return refuse(out, capacity);
    int n = snprintf(out, capacity, ",\"status\":\"%s\",\"acknowledged_bytes\":\"%" PRIu64 "\"", escaped,
                     acknowledged);
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

int transfer_tail_data_authorization(char *out, size_t capacity, const uint8_t recipient[16],
                                     const char *control_session_hex, const char *token_hex)
{
    // Unlike the other builders, a bad argument here also empties out, since the whole check ends
    // in refuse.
    if (out == nullptr || capacity == 0 || !transfer_is_hex64(control_session_hex) || !transfer_is_hex64(token_hex))
        return refuse(out, capacity);
    char route[37];
    uuid_format_text(recipient, route);
    int n = snprintf(out, capacity, ",\"recipient\":\"%s\",\"control_session_id\":\"%s\",\"transfer_token\":\"%s\"",
                     route, control_session_hex, token_hex);
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

int transfer_tail_cancel(char *out, size_t capacity)
{
    if (out == nullptr || capacity == 0) return 0;
    // Fixed text of 21 characters, so it needs a capacity of at least 22; transfer_cancel passes
    // 64.
    int n = snprintf(out, capacity, ",\"reason\":\"cancelled\"");
    return fits(n, capacity) ? 1 : refuse(out, capacity);
}

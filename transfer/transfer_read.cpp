// Strict readers of the transfer messages and the sender's feedback check.
#include <string.h>

#include "app/hex_uuid.h"
#include "app/utf8_validate.h"
#include "net/wire_json.h"
#include "secure/secure_compare.h"
#include "transfer/transfer_codec.h"

namespace {

bool get_uuid(const char *json, const char *key, uint8_t out[16])
{
    char text[40];
    return wire_json_get_string(json, key, text, sizeof(text)) && uuid_parse_text(text, out);
}

// The 65 bytes hold 64 digits and the terminator.
bool get_hex64(const char *json, const char *key, char out[65])
{
    return wire_json_get_string(json, key, out, 65) && transfer_is_hex64(out);
}

bool get_u32(const char *json, const char *key, uint32_t *out)
{
    uint64_t v = 0;
    // The range is tested before narrowing; otherwise 4294967297 would pass as 1.
    if (!wire_json_get_u64(json, key, &v) || v > 0xFFFFFFFFu) return false;
    *out = (uint32_t)v;
    return true;
}

bool type_is(const char *json, const char *expected)
{
    char type[32];
    return wire_json_get_type(json, type, sizeof(type)) && strcmp(type, expected) == 0;
}

}  // namespace

// Checks the type, the major number and both ids, which most readers below rely on. The ids must
// parse even when the caller passes null for them, and the outputs are written only after every
// check, so a failure leaves them untouched.
int transfer_read_common(const char *json, const char *expected_type, uint8_t out_sender[16],
                         uint8_t out_transfer_id[16])
{
    if (json == nullptr || expected_type == nullptr) return 0;
    uint64_t major = 0;
    if (!type_is(json, expected_type) || !wire_json_get_u64(json, "major", &major) || major != 2) return 0;
    uint8_t sender[16], transfer[16];
    if (!get_uuid(json, "sender", sender) || !get_uuid(json, "transfer_id", transfer)) return 0;
    if (out_sender) memcpy(out_sender, sender, 16);
    if (out_transfer_id) memcpy(out_transfer_id, transfer, 16);
    return 1;
}

int transfer_read_offer(const char *json, TransferOfferInfo *out)
{
    if (out == nullptr) return 0;
    // Clearing comes before the checks, so a refused offer can leave some fields filled; the
    // contents count only when the result is 1.
    memset(out, 0, sizeof(*out));
    if (!transfer_read_common(json, "TRANSFER_OFFER", nullptr, nullptr)) return 0;
    if (!get_uuid(json, "id", out->offer_id)) return 0;
    if (!wire_json_get_string(json, "display_name", out->display_name, sizeof(out->display_name))) return 0;
    uint32_t units = 0;
    int visible = 0;
    size_t name_length = strlen(out->display_name);
    // An empty display name is accepted and skips the UTF-8 check. A non-empty one is limited
    // twice: in bytes by the buffer and in units here.
    if (name_length != 0 &&
        (!utf8_check_strict(out->display_name, name_length, &units, &visible) || units > TRANSFER_DISPLAY_NAME_UNITS))
        return 0;
    if (!get_u32(json, "entry_count", &out->entry_count) || out->entry_count < 1 ||
        out->entry_count > TRANSFER_ENTRY_MAX)
        return 0;
    // Top-level items are counted among the entries, so three entries with four top-level items
    // are refused.
    if (!get_u32(json, "top_level_count", &out->top_level_count) || out->top_level_count < 1 ||
        out->top_level_count > TRANSFER_OFFER_TOP_LEVEL_MAX || out->top_level_count > out->entry_count)
        return 0;
    return wire_json_get_u64_string(json, "total_bytes", &out->total_bytes) ? 1 : 0;
}

int transfer_read_manifest_entry(const char *json, TransferManifestEntryInfo *out)
{
    if (out == nullptr) return 0;
    memset(out, 0, sizeof(*out));
    if (!transfer_read_common(json, "MANIFEST_ENTRY", nullptr, nullptr)) return 0;
    // The index counts from zero, so TRANSFER_ENTRY_MAX itself is already out of range.
    if (!get_u32(json, "index", &out->index) || out->index >= TRANSFER_ENTRY_MAX) return 0;
    char kind[16];
    if (!wire_json_get_string(json, "kind", kind, sizeof(kind))) return 0;
    // For a file, is_directory keeps the zero from the memset; any other kind is refused.
    if (strcmp(kind, "directory") == 0) {
        out->is_directory = 1;
    } else if (strcmp(kind, "file") != 0) {
        return 0;
    }
    // One call both validates the path and fills local_form: path keeps the sender's slashes,
    // while local_form gets the UTF-16 form with backslashes.
    if (!wire_json_get_string(json, "path", out->path, sizeof(out->path)) ||
        !path_validate_relative(out->path, out->local_form, TRANSFER_PATH_UNITS))
        return 0;
    if (!wire_json_get_u64_string(json, "size", &out->size)) return 0;
    // A directory has to declare size 0, so the sizes of a manifest add up to file bytes alone.
    if (out->is_directory && out->size != 0) return 0;
    char modified[65];
    if (!wire_json_get_string(json, "modified_utc", modified, sizeof(modified)) ||
        !time_parse_iso8601(modified, &out->modified))
        return 0;
    // A directory's digest stays empty, and a sha256 field sent with one is not looked at.
    if (!out->is_directory && !get_hex64(json, "sha256", out->sha256)) return 0;
    return 1;
}

// The entry count can already be stored when the digest then fails, so both outputs count only on
// 1. The number is not compared with the entries received; that is left to the caller.
int transfer_read_manifest_end(const char *json, uint32_t *out_entry_count, char out_digest[65])
{
    if (out_entry_count == nullptr || out_digest == nullptr) return 0;
    out_digest[0] = '\0';
    if (!transfer_read_common(json, "MANIFEST_END", nullptr, nullptr)) return 0;
    return get_u32(json, "entry_count", out_entry_count) && get_hex64(json, "manifest_sha256", out_digest) ? 1 : 0;
}

// Unlike its neighbours this reader does not test the type, the major number or the sender, and it
// hands back the decision as plain text for the caller to interpret.
int transfer_read_response(const char *json, TransferResponseInfo *out)
{
    if (out == nullptr || json == nullptr) return 0;
    memset(out, 0, sizeof(*out));
    if (!get_uuid(json, "transfer_id", out->transfer_id) || !get_uuid(json, "correlation_id", out->correlation_id) ||
        !wire_json_get_string(json, "decision", out->decision, sizeof(out->decision)))
        return 0;
    // the token is read only for an accept; a missing or bad one is the caller's refusal
    if (!wire_json_get_string(json, "transfer_token", out->token, sizeof(out->token))) out->token[0] = '\0';
    return 1;
}

int transfer_read_data_hello(const char *json, TransferDataHelloInfo *out)
{
    if (out == nullptr || json == nullptr) return 0;
    memset(out, 0, sizeof(*out));
    if (!type_is(json, "HELLO")) return 0;
    char sender[40], device[40], nonce[65], purpose[16];
    // The two ids are compared as text before parsing, so the same UUID spelled in two ways does
    // not match.
    if (!wire_json_get_string(json, "sender", sender, sizeof(sender)) ||
        !wire_json_get_string(json, "device_id", device, sizeof(device)) || strcmp(sender, device) != 0 ||
        !uuid_parse_text(device, out->device_id))
        return 0;
    if (!wire_json_get_string(json, "process_nonce", nonce, sizeof(nonce)) ||
        !wire_json_get_string(json, "purpose", purpose, sizeof(purpose)) || strcmp(purpose, "data") != 0)
        return 0;
    // The digits are checked first, then 64 of them decode into the 32 nonce bytes.
    return transfer_is_hex64(nonce) && hex_decode_lower(nonce, out->process_nonce, 32) ? 1 : 0;
}

int transfer_read_authorization(const char *json, TransferAuthorizationInfo *out)
{
    if (out == nullptr) return 0;
    memset(out, 0, sizeof(*out));
    if (!transfer_read_common(json, "DATA_HELLO", nullptr, nullptr)) return 0;
    // The session id is any string that fits in 64 bytes, whereas the token must be 64 hex digits.
    // Neither is compared with a known value here.
    return get_uuid(json, "recipient", out->recipient) &&
                   wire_json_get_string(json, "control_session_id", out->control_session_id, 65) &&
                   get_hex64(json, "transfer_token", out->token)
               ? 1
               : 0;
}

int transfer_read_file_marker(const char *json, TransferMarkerInfo *out)
{
    if (out == nullptr || json == nullptr) return 0;
    memset(out, 0, sizeof(*out));
    char type[32];
    // The message's own type is accepted if it is one of the two markers, then passed on as the
    // expected type. The result does not say which marker it was.
    if (!wire_json_get_type(json, type, sizeof(type)) ||
        (strcmp(type, "FILE_BEGIN") != 0 && strcmp(type, "FILE_END") != 0) ||
        !transfer_read_common(json, type, nullptr, nullptr))
        return 0;
    // These fields are read but not matched against the manifest entry; the caller has to do that.
    return get_u32(json, "index", &out->index) && wire_json_get_string(json, "path", out->path, sizeof(out->path)) &&
                   wire_json_get_u64_string(json, "size", &out->size) &&
                   wire_json_get_string(json, "sha256", out->sha256, sizeof(out->sha256))
               ? 1
               : 0;
}

int transfer_read_file_chunk(const char *json, uint32_t payload_length, TransferChunkInfo *out)
{
    if (out == nullptr) return 0;
    memset(out, 0, sizeof(*out));
    if (!transfer_read_common(json, "FILE_CHUNK", nullptr, nullptr)) return 0;
    // The declared length must equal the bytes that came with the frame: 1000 declared with 999
    // delivered is refused. The offset is only read, so continuity is for the caller to check.
    return get_u32(json, "index", &out->index) && wire_json_get_u64_string(json, "offset", &out->offset) &&
                   get_u32(json, "length", &out->length) && out->length >= 1 &&
                   out->length <= TRANSFER_CHUNK_READ_MAX && out->length == payload_length
               ? 1
               : 0;
}

int transfer_read_cancel(const char *json)
{
    // The reason must be present and fit, but its text is dropped.
    char reason[1025];
    return transfer_read_common(json, "CANCEL", nullptr, nullptr) &&
                   wire_json_get_string(json, "reason", reason, sizeof(reason))
               ? 1
               : 0;
}

// acknowledged carries the previous count in and the new one out. Both outputs change only after
// every check has passed, so refused feedback leaves the caller's progress as it was.
int transfer_check_feedback(const TransferFeedbackCheck *check, const char *json, uint32_t payload_length,
                            uint64_t *acknowledged, int *committed)
{
    if (check == nullptr || json == nullptr || acknowledged == nullptr || committed == nullptr) return 0;
    if (payload_length != 0) return 0;
    char type[32];
    if (!wire_json_get_type(json, type, sizeof(type))) return 0;
    bool complete = strcmp(type, "TRANSFER_COMPLETE") == 0;
    if (!complete && strcmp(type, "TRANSFER_PROGRESS") != 0) return 0;
    uint8_t sender[16], transfer[16];
    if (!transfer_read_common(json, type, sender, transfer)) return 0;
    // Feedback counts only from the expected peer and for this very transfer.
    if (memcmp(sender, check->peer_route_id, 16) != 0 || memcmp(transfer, check->transfer_id, 16) != 0) return 0;
    uint64_t value = 0;
    if (!wire_json_get_u64_string(json, "acknowledged_bytes", &value)) return 0;
    // The count may repeat or grow but not fall or pass what was sent. With 100 acknowledged and
    // 300 sent, 100 and 250 pass while 90 and 301 fail.
    if (value < *acknowledged || value > check->bytes_sent || value > check->total_bytes) return 0;
    if (complete) {
        char status[32];
        // A completion must also be allowed at this stage, cover the whole total and carry the
        // committed status.
        if (!check->completion_allowed || value != check->total_bytes ||
            !wire_json_get_string(json, "status", status, sizeof(status)) || strcmp(status, "receiver_committed") != 0)
            return 0;
        *committed = 1;
    }
    *acknowledged = value;
    return 1;
}

int transfer_check_entry_digest(const OutgoingEntry *entry, uint64_t bytes_read, const char *digest_hex)
{
    if (entry == nullptr || digest_hex == nullptr) return 0;
    // The length test comes before the comparison, which reads 65 bytes so that the terminators
    // are compared too.
    return bytes_read == entry->size && strlen(digest_hex) == 64 && secure_equal(digest_hex, entry->sha256, 65) ? 1 : 0;
}

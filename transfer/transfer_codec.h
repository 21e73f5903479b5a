#pragma once
// Transfer messages, manifest entries and snapshots: fixed patterns out, strict readers in.
// No platform calls: the same sources build on the host for the sanitizers.
#include <stddef.h>
#include <stdint.h>

#include <mbedtls/sha256.h>

#if defined(_WIN32)
typedef wchar_t TransferChar16;
#else
typedef char16_t TransferChar16;
#endif

enum {
    TRANSFER_ENTRY_MAX = 4096,
    TRANSFER_TOP_LEVEL_MAX = 64,
    TRANSFER_OFFER_TOP_LEVEL_MAX = 1024,
    TRANSFER_PATH_UNITS = 1024,
    TRANSFER_PATH_BYTES = 1025,     // manifest path field, NUL included
    TRANSFER_CHUNK_BYTES = 262144,
    TRANSFER_CHUNK_READ_MAX = 1048576,
    TRANSFER_CONTROL_TEXT_MAX = 4096,   // offer, entries, end: at most 4,095 bytes
    TRANSFER_DATA_TEXT_MAX = 3072,      // DATA_HELLO, markers, chunks
    TRANSFER_FEEDBACK_TEXT_MAX = 768,   // responses, progress, complete
    TRANSFER_SHORT_TEXT_MAX = 512,      // CANCEL, data HELLO
    TRANSFER_DISPLAY_NAME_CAPACITY = 16384,
    TRANSFER_DISPLAY_NAME_UNITS = 4095,
    TRANSFER_TIMESTAMP_LENGTH = 24,
    TRANSFER_SNAPSHOT_HEADER = 131096,
    TRANSFER_ENTRY_BYTES = 3184,
    TRANSFER_SNAPSHOT_MAGIC = 0x31504D58u,  // "XMP1"
};

// One manifest entry of the sending side; stored byte for byte in a snapshot.
struct OutgoingEntry {
    TransferChar16 local_path[1024];
    char manifest_path[1025];
    uint8_t zero1[7];
    uint64_t size;
    uint64_t last_write;       // FILETIME ticks, UTC
    char sha256[65];
    uint8_t zero2[3];
    uint32_t is_directory;
    uint32_t volume_serial;
    uint32_t file_index_high;
    uint32_t file_index_low;
    uint32_t zero3;
};
static_assert(sizeof(OutgoingEntry) == 3184, "outgoing entry layout");
static_assert(offsetof(OutgoingEntry, manifest_path) == 2048, "outgoing entry layout");
static_assert(offsetof(OutgoingEntry, size) == 3080, "outgoing entry layout");
static_assert(offsetof(OutgoingEntry, sha256) == 3096, "outgoing entry layout");
static_assert(offsetof(OutgoingEntry, is_directory) == 3164, "outgoing entry layout");
static_assert(offsetof(OutgoingEntry, file_index_low) == 3176, "outgoing entry layout");

// Relative manifest paths: on success the UTF-16 form with "\" separators, NUL-terminated
// within `capacity` units. 1 accepted, 0 refused.
int path_validate_relative(const char *utf8_path, TransferChar16 *out, size_t capacity);

// Exactly "YYYY-MM-DDTHH:MM:SS.mmmZ", read digit by digit, with a real calendar date from
// 1601 to 9999. The result is FILETIME ticks (100 ns since 1601, UTC). 1 ok.
int time_parse_iso8601(const char *text, uint64_t *out_filetime);
// The same form from FILETIME ticks; 0 when the time cannot be written in 24 characters.
int time_format_iso8601(uint64_t filetime, char out[25]);

// 1 when the text is exactly 64 lower-case hex digits.
int transfer_is_hex64(const char *text);

// The general pattern; the sender text comes from the 16-byte device id. 1 when the text
// length is above 0 and below the capacity.
int transfer_format_message(char *out, size_t capacity, const char *type, const uint8_t message_id[16],
                            const uint8_t sender_id[16], const uint8_t transfer_id[16], const char *tail);
// display_name is already JSON-escaped.
int transfer_format_offer(char *out, size_t capacity, const uint8_t offer_id[16], const uint8_t sender_id[16],
                          const uint8_t transfer_id[16], const char *display_name_json, uint32_t entry_count,
                          uint32_t top_level_count, uint64_t total_bytes);
// decision 1 accept (token 64 hex), 2 rejected, 3 already received.
int transfer_format_response(char *out, size_t capacity, const uint8_t message_id[16], const uint8_t sender_id[16],
                             const uint8_t correlation_id[16], const uint8_t transfer_id[16], int decision,
                             const char *token_hex);
int transfer_format_data_hello(char *out, size_t capacity, const uint8_t message_id[16], const uint8_t device_id[16],
                               const char *process_nonce_hex);

// Message tails; paths are JSON-escaped here. 1 when they fit.
int transfer_tail_manifest_entry(char *out, size_t capacity, uint32_t index, const OutgoingEntry *entry,
                                 const char *modified_utc);
int transfer_tail_manifest_end(char *out, size_t capacity, uint32_t entry_count, const char *digest_hex);
int transfer_tail_file_marker(char *out, size_t capacity, uint32_t index, const OutgoingEntry *entry);
int transfer_tail_file_chunk(char *out, size_t capacity, uint32_t index, uint64_t offset, uint32_t length);
int transfer_tail_progress(char *out, size_t capacity, uint64_t acknowledged);
int transfer_tail_complete(char *out, size_t capacity, const char *status, uint64_t acknowledged);
int transfer_tail_data_authorization(char *out, size_t capacity, const uint8_t recipient[16],
                                     const char *control_session_hex, const char *token_hex);
int transfer_tail_cancel(char *out, size_t capacity);

// Strict readers. Each checks what its message alone can show; comparisons with the other
// side's state are the caller's.
// The common keys: type equal, major the number 2, sender and transfer_id UUIDs.
int transfer_read_common(const char *json, const char *expected_type, uint8_t out_sender[16],
                         uint8_t out_transfer_id[16]);

struct TransferOfferInfo {
    uint8_t offer_id[16];
    char display_name[16384];
    uint32_t entry_count;
    uint32_t top_level_count;
    uint64_t total_bytes;
};
int transfer_read_offer(const char *json, TransferOfferInfo *out);

struct TransferManifestEntryInfo {
    uint32_t index;
    uint32_t is_directory;
    char path[1025];
    TransferChar16 local_form[1024];
    uint64_t size;
    uint64_t modified;       // FILETIME ticks
    char sha256[65];         // empty for a directory
};
int transfer_read_manifest_entry(const char *json, TransferManifestEntryInfo *out);

int transfer_read_manifest_end(const char *json, uint32_t *out_entry_count, char out_digest[65]);

struct TransferResponseInfo {
    uint8_t transfer_id[16];
    uint8_t correlation_id[16];
    char decision[16];
    char token[65];          // checked by the caller for an accept
};
// transfer_id, correlation_id and decision present and well formed.
int transfer_read_response(const char *json, TransferResponseInfo *out);

struct TransferDataHelloInfo {
    uint8_t device_id[16];
    uint8_t process_nonce[32];
};
// type HELLO, sender and device_id byte-equal UUIDs, a 64-digit nonce, purpose "data".
int transfer_read_data_hello(const char *json, TransferDataHelloInfo *out);

struct TransferAuthorizationInfo {
    uint8_t recipient[16];
    char control_session_id[65];
    char token[65];
};
int transfer_read_authorization(const char *json, TransferAuthorizationInfo *out);

struct TransferMarkerInfo {
    uint32_t index;
    char path[1025];
    uint64_t size;
    char sha256[65];
};
int transfer_read_file_marker(const char *json, TransferMarkerInfo *out);

struct TransferChunkInfo {
    uint32_t index;
    uint64_t offset;
    uint32_t length;
};
// length 1 to 1,048,576 and equal to the payload length.
int transfer_read_file_chunk(const char *json, uint32_t payload_length, TransferChunkInfo *out);

int transfer_read_cancel(const char *json);

// The sender's check of one feedback frame (TRANSFER_PROGRESS or TRANSFER_COMPLETE).
struct TransferFeedbackCheck {
    uint8_t peer_route_id[16];
    uint8_t transfer_id[16];
    uint64_t total_bytes;
    uint64_t bytes_sent;
    int completion_allowed;
};
int transfer_check_feedback(const TransferFeedbackCheck *check, const char *json, uint32_t payload_length,
                            uint64_t *acknowledged, int *committed);

// Bytes read and digest against the entry.
int transfer_check_entry_digest(const OutgoingEntry *entry, uint64_t bytes_read, const char *digest_hex);

// Snapshots: header and entries, little-endian as laid out in memory.
struct TransferSnapshotHeader {
    uint32_t top_level_count;
    uint32_t entry_count;
    uint64_t total_bytes;
};
// Writes the whole plaintext into `out` (131,096 + 3,184 x count bytes).
size_t transfer_snapshot_size(uint32_t entry_count);
int transfer_snapshot_encode(const TransferSnapshotHeader *header, const TransferChar16 (*paths)[1024],
                             const OutgoingEntry *entries, uint8_t *out, size_t capacity);
// Checks magic, counts, exact length and the top-level paths; copies paths and entries out.
int transfer_snapshot_decode(const uint8_t *data, size_t length, uint32_t expected_top_level,
                             TransferSnapshotHeader *header, TransferChar16 (*paths)[1024], OutgoingEntry *entries);

// SHA-256 in pieces, as lower-case hex.
struct TransferHash {
    mbedtls_sha256_context context;
};
void transfer_hash_begin(TransferHash *hash);
void transfer_hash_add(TransferHash *hash, const void *bytes, size_t length);
void transfer_hash_end(TransferHash *hash, char out_hex[65]);
void transfer_hash_wipe(TransferHash *hash);

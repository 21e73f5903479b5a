// The transfer messages' strict readers, the path and the timestamp rules. The first byte picks
// what the rest is: 0 a timestamp, 1 a manifest path, any other a message's JSON text. Accepted
// timestamps format back to the same text, paths convert back to the same UTF-8, and an accepted
// offer or manifest entry written again by the builders reads back to the same fields.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "app/hex_uuid.h"
#include "app/json_escape.h"
#include "app/utf_lenient.h"
#include "net/wire_json.h"
#include "transfer/transfer_codec.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// The exact text comparison means that each instant may have only one accepted spelling: a second
// form of the same time would parse to the same ticks, format to the first form and fail here. The
// 25 bytes hold 24 characters and the terminator.
void check_timestamp(const char *text)
{
    uint64_t ticks = 0;
    if (!time_parse_iso8601(text, &ticks)) return;
    char again[25];
    FUZZ_CHECK(time_format_iso8601(ticks, again) == 1);
    FUZZ_CHECK(strcmp(again, text) == 0);
}

// The validator hands back backslashes where the text had slashes, so they are turned round before
// the conversion to UTF-8. A backslash in the input must therefore be refused: an accepted "a\b"
// would come back as "a/b" and fail the comparison.
void check_path(const char *text)
{
    static TransferChar16 local[TRANSFER_PATH_UNITS];
    if (!path_validate_relative(text, local, TRANSFER_PATH_UNITS)) return;
    uint16_t units[TRANSFER_PATH_UNITS];
    size_t n = 0;
    for (; n < TRANSFER_PATH_UNITS && local[n] != 0; ++n) {
        FUZZ_CHECK(local[n] >= 0x20 && local[n] != '/');
        units[n] = local[n] == '\\' ? '/' : (uint16_t)local[n];
    }
    // The loop also stops at the end of an array without a terminator; this check catches that,
    // and keeps the write to units[n] in bounds.
    FUZZ_CHECK(n < TRANSFER_PATH_UNITS);
    units[n] = 0;
    // One UTF-16 unit needs at most three UTF-8 bytes and a surrogate pair four, so four per unit
    // always leaves room for the terminator.
    char back[4 * TRANSFER_PATH_UNITS];
    FUZZ_CHECK(utf16_to_utf8_lenient(units, back, sizeof(back)) != 0);
    FUZZ_CHECK(strcmp(back, text) == 0);
}

bool message_id(const char *json, uint8_t out[16])
{
    char text[40];
    return wire_json_get_string(json, "id", text, sizeof(text)) && uuid_parse_text(text, out);
}

// The final comparison covers whole structures, with any padding and the bytes after string
// terminators. Both are static and keep data from earlier inputs, so the reader has to set every
// byte the same way each time.
void check_offer(const char *json)
{
    static TransferOfferInfo offer, back;
    if (!transfer_read_offer(json, &offer)) return;
    uint8_t sender[16], transfer[16];
    FUZZ_CHECK(transfer_read_common(json, "TRANSFER_OFFER", sender, transfer));
    static char escaped[6 * sizeof(offer.display_name)];
    FUZZ_CHECK(json_escape_string(offer.display_name, escaped, sizeof(escaped)));
    static char again[sizeof(escaped) + 512];
    FUZZ_CHECK(transfer_format_offer(again, sizeof(again), offer.offer_id, sender, transfer, escaped, offer.entry_count,
                                     offer.top_level_count, offer.total_bytes));
    FUZZ_CHECK(transfer_read_offer(again, &back));
    FUZZ_CHECK(memcmp(&offer, &back, sizeof(offer)) == 0);
}

void check_manifest_entry(const char *json)
{
    static TransferManifestEntryInfo entry, back;
    if (!transfer_read_manifest_entry(json, &entry)) return;
    FUZZ_CHECK(entry.is_directory || transfer_is_hex64(entry.sha256));
    uint8_t id[16], sender[16], transfer[16];
    FUZZ_CHECK(transfer_read_common(json, "MANIFEST_ENTRY", sender, transfer));
    // A missing or unparsable id becomes zeros, so the rebuilt message never carries unset bytes.
    if (!message_id(json, id)) memset(id, 0, 16);
    static OutgoingEntry out;
    // The entry is static, so fields not filled below would otherwise keep values from an earlier
    // input.
    memset(&out, 0, sizeof(out));
    memcpy(out.manifest_path, entry.path, sizeof(out.manifest_path));
    out.size = entry.size;
    out.is_directory = entry.is_directory;
    memcpy(out.sha256, entry.sha256, sizeof(out.sha256));
    char modified[25];
    FUZZ_CHECK(time_format_iso8601(entry.modified, modified));
    static char tail[2 * TRANSFER_CONTROL_TEXT_MAX];
    FUZZ_CHECK(transfer_tail_manifest_entry(tail, sizeof(tail), entry.index, &out, modified));
    static char again[3 * TRANSFER_CONTROL_TEXT_MAX];
    FUZZ_CHECK(transfer_format_message(again, sizeof(again), "MANIFEST_ENTRY", id, sender, transfer, tail));
    FUZZ_CHECK(transfer_read_manifest_entry(again, &back));
    FUZZ_CHECK(memcmp(&entry, &back, sizeof(entry)) == 0);
}

// Every reader gets the same text whatever its type. The payload length is the input's first byte,
// and as 0 and 1 select other checks, it runs from 2 to 255 here.
void check_other_readers(const char *json, uint32_t payload_length)
{
    uint32_t count = 0;
    char digest[65];
    if (transfer_read_manifest_end(json, &count, digest)) FUZZ_CHECK(transfer_is_hex64(digest));
    TransferResponseInfo response;
    if (transfer_read_response(json, &response)) {
        FUZZ_CHECK(memchr(response.decision, 0, sizeof(response.decision)) != nullptr);
        FUZZ_CHECK(memchr(response.token, 0, sizeof(response.token)) != nullptr);
    }
    TransferDataHelloInfo hello;
    // The result is ignored; the call only has to get through any text without a fault.
    transfer_read_data_hello(json, &hello);
    TransferAuthorizationInfo authorization;
    if (transfer_read_authorization(json, &authorization)) FUZZ_CHECK(transfer_is_hex64(authorization.token));
    static TransferMarkerInfo marker;
    if (transfer_read_file_marker(json, &marker)) FUZZ_CHECK(memchr(marker.path, 0, sizeof(marker.path)) != nullptr);
    TransferChunkInfo chunk;
    if (transfer_read_file_chunk(json, payload_length, &chunk))
        FUZZ_CHECK(chunk.length == payload_length && chunk.length >= 1 && chunk.length <= TRANSFER_CHUNK_READ_MAX);
    transfer_read_cancel(json);

    // feedback against the sender's state named in the message itself, with room to accept
    TransferFeedbackCheck check;
    memset(&check, 0, sizeof(check));
    char type[32];
    // The ids are taken from the message under test, so random input need not guess them to match
    // the expected sender and transfer.
    if (wire_json_get_type(json, type, sizeof(type)) &&
        transfer_read_common(json, type, check.peer_route_id, check.transfer_id)) {
        // Of 1,048,576 bytes 524,288 count as sent, so an acknowledgement of 524,288 may pass and
        // one of 524,289 must not.
        check.total_bytes = 1u << 20;
        check.bytes_sent = 1u << 19;
        check.completion_allowed = 1;
        uint64_t acknowledged = 0;
        int committed = 0;
        if (transfer_check_feedback(&check, json, 0, &acknowledged, &committed)) {
            FUZZ_CHECK(acknowledged <= check.bytes_sent);
            // a completion needs every byte, and no more were sent than half
            FUZZ_CHECK(!committed);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 2 * TRANSFER_CONTROL_TEXT_MAX) return 0;
    // The copy adds the terminator the readers rely on. A zero byte inside the input ends the text
    // early, and an input of one byte gives an empty text.
    std::string text((const char *)data + 1, size - 1);
    const char *s = text.c_str();
    switch (data[0]) {
    case 0: check_timestamp(s); break;
    case 1: check_path(s); break;
    default:
        check_offer(s);
        check_manifest_entry(s);
        check_other_readers(s, data[0]);
        break;
    }
    return 0;
}

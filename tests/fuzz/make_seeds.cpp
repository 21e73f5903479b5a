// Writes the fuzz targets' starting corpora from the program's own writers:
//   fuzz-seeds DIR   ->  DIR/<target>/seed-NN
// Each seed is a valid message or file of the reader's (with the target's leading bytes), so a
// run starts past the outer checks. Nothing here is checked in as bytes.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/hex_uuid.h"
#include "app/settings.h"
#include "net/announce.h"
#include "net/wire_frame.h"
#include "net/wire_messages.h"
#include "secure/identity_format.h"
#include "store/history_codec.h"
#include "secure/secure_keys.h"
#include "secure/trust_format.h"
#include "share/rt_frame.h"
#include "share/rt_state.h"
#include "transfer/transfer_codec.h"
#include "tests/fuzz/fuzz_secure_fixture.h"
#include "selftest/image_samples.h"

namespace {

// Set by main before the first put. put prefixes it to the directory it makes and to the name of
// the file it writes.
std::string g_root;
// Raised by need and not lowered again. main returns it, so one refused writer fails the run, yet
// the other seeds are still written and later refusals are reported too.
int g_failed = 0;

typedef std::vector<uint8_t> Bytes;

// mkdir makes one level, so the parent has to exist: main makes the root before put makes a
// target's directory under it. EEXIST is accepted so that a second run can write into the same
// tree.
void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "fuzz-seeds: cannot make %s\n", path.c_str());
        exit(1);
    }
}

// Writes one seed file and ends the process if that fails. The number lives in static state and
// goes back to 0 whenever the target differs from the previous call, so a target's seeds must be
// put in one unbroken run. Coming back to an earlier target would start at seed-00 again and
// overwrite its files.
void put(const char *target, const Bytes &bytes)
{
    static std::string last;
    static int n = 0;
    if (last != target) {
        last = target;
        n = 0;
        make_dir(g_root + "/" + target);
    }
    char name[32];
    snprintf(name, sizeof(name), "/seed-%02d", n++);
    std::string path = g_root + "/" + target + name;
    FILE *f = fopen(path.c_str(), "wb");
    // The tests run left to right, so a null file is not written to. fclose counts as well,
    // because buffered bytes may reach the disk only then and a full disk can show up there.
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || fclose(f) != 0) {
        fprintf(stderr, "fuzz-seeds: cannot write %s\n", path.c_str());
        exit(1);
    }
}

// Copies the text without its terminator. A lead of 0 is a real byte that targets use, so the sign
// marks "no lead byte": the default -1 adds nothing, while 200 adds 0xC8.
Bytes text_bytes(const char *text, int lead = -1)
{
    Bytes b;
    if (lead >= 0) b.push_back((uint8_t)lead);
    b.insert(b.end(), text, text + strlen(text));
    return b;
}

// A writer that returned 0 leaves a seed missing: the corpus must be whole.
void need(int ok, const char *what)
{
    // Takes nonzero as success. Calls that report 0 or SECURE_OK on success are therefore compared
    // at the call site before the result is handed over.
    if (!ok) {
        fprintf(stderr, "fuzz-seeds: writer refused %s\n", what);
        g_failed = 1;
    }
}

// The ids are constants and differ from one another, so the messages built from them keep the same
// id fields from run to run.
const uint8_t k_id1[16] = {0x6b, 0x1f, 0x2c, 0x3d, 0x4e, 0x5f, 0x40, 0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9};
const uint8_t k_id2[16] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x46, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0x0f};
const uint8_t k_id3[16] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x40, 0x11, 0x92, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
// 64 hex digits, 65 bytes with the terminator. It fills each field that wants such a string,
// whether the writer treats it as a key, a digest or a token.
const char k_hex64[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The order of the result matters. frame_plaintexts gives its payload to element 1, the chat
// message, and main builds its fuzz_frame seeds from the first three elements. New texts belong at
// the end.
std::vector<std::string> wire_texts()
{
    std::vector<std::string> out;
    char buf[8192];
    // 36 characters of UUID text and the terminator.
    char device[37];
    uuid_format_text(k_id1, device);
    int payload = 0;
    need(wire_build_hello(k_id2, device, k_hex64, 1, buf, sizeof(buf)), "hello");
    out.push_back(buf);
    // The text mixes three-byte and four-byte UTF-8 with quotes and a line break, which JSON can
    // carry only in escaped form, so the seed covers both kinds of content.
    need(wire_build_chat(k_id2, device, k_id3, "hello \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80 \"quoted\"\n", 1700000000123ull,
                         buf, sizeof(buf), &payload), "chat");
    out.push_back(buf);
    need(wire_build_chat_ack(k_id3, device, k_id2, k_id1, buf, sizeof(buf)), "chat ack");
    out.push_back(buf);
    need(wire_build_pong(42, buf, sizeof(buf)), "pong");
    out.push_back(buf);
    // A ready constant and not a writer's result, so there is nothing for need to check.
    out.push_back(k_wire_realtime_json);
    need(discovery_format_announce(device, "QV-DEMO-1", 41000, k_hex64, k_hex64, 7, buf, sizeof(buf)), "announce");
    out.push_back(buf);
    return out;
}

std::vector<std::string> announces()
{
    std::vector<std::string> out;
    // One byte more than the largest datagram, for the terminator.
    char buf[DISCOVERY_DATAGRAM_MAX + 1];
    char device[37];
    uuid_format_text(k_id1, device);
    need(discovery_format_announce(device, "QV-DEMO-1", 41000, k_hex64, k_hex64, 7, buf, sizeof(buf)), "announce");
    out.push_back(buf);
    // The far ends of the fields: port 1, the largest 64-bit number (2^64 - 1), and a name with a
    // backslash, quotes and characters outside ASCII.
    need(discovery_format_announce(device, "\xe5\xb7\xa5\xe4\xbd\x9c\xe7\xab\x99 \\ \"x\" \xf0\x9f\x92\xbb", 1, k_hex64,
                                   k_hex64, 18446744073709551615ull, buf, sizeof(buf)), "announce");
    out.push_back(buf);
    return out;
}

// Builds one outgoing entry from a manifest path. The local path is the same with backslashes, so
// "photos/a.jpg" becomes photos\a.jpg there, while manifest_path keeps the slash.
OutgoingEntry entry(const char *path, uint64_t size, int directory)
{
    OutgoingEntry e;
    // The copy loop below writes no terminator and a directory gets no digest, so both rely on
    // these zeros: the path ends at the first untouched unit and a directory's sha256 is the empty
    // string.
    memset(&e, 0, sizeof(e));
    for (int i = 0; path[i] && i < 1023; ++i) e.local_path[i] = (TransferChar16)(path[i] == '/' ? '\\' : path[i]);
    snprintf(e.manifest_path, sizeof(e.manifest_path), "%s", path);
    e.size = size;
    e.is_directory = (uint32_t)directory;
    e.last_write = 133000000000000000ull;
    // 65 bytes, so the terminator is copied along with the 64 digits.
    if (!directory) memcpy(e.sha256, k_hex64, 65);
    e.volume_serial = 0x1234;
    e.file_index_low = 77;
    return e;
}

// Most messages take two steps: a transfer_tail_ writer puts the fields of one message type into
// tail, then transfer_format_message wraps that tail with the type name and the three ids. Both
// buffers are reused, so each finished text is copied into out before the next one is built.
std::vector<std::string> transfer_texts()
{
    std::vector<std::string> out;
    char tail[TRANSFER_CONTROL_TEXT_MAX], buf[TRANSFER_CONTROL_TEXT_MAX];
    need(transfer_format_offer(buf, sizeof(buf), k_id3, k_id1, k_id2, "photos \\\"2024\\\"", 5, 2, 123456), "offer");
    out.push_back(buf);
    OutgoingEntry file = entry("photos/\xe6\x97\xa5\xe6\x9c\xac/a b.jpg", 4096, 0);
    OutgoingEntry dir = entry("photos/empty", 0, 1);
    need(transfer_tail_manifest_entry(tail, sizeof(tail), 1, &file, "2024-02-29T23:59:59.999Z"), "entry");
    need(transfer_format_message(buf, sizeof(buf), "MANIFEST_ENTRY", k_id3, k_id1, k_id2, tail), "entry");
    out.push_back(buf);
    need(transfer_tail_manifest_entry(tail, sizeof(tail), 0, &dir, "1601-01-01T00:00:00.000Z"), "entry");
    need(transfer_format_message(buf, sizeof(buf), "MANIFEST_ENTRY", k_id3, k_id1, k_id2, tail), "entry");
    out.push_back(buf);
    // The count of 2 matches the two manifest entries above, one file and one directory.
    need(transfer_tail_manifest_end(tail, sizeof(tail), 2, k_hex64), "end");
    need(transfer_format_message(buf, sizeof(buf), "MANIFEST_END", k_id3, k_id1, k_id2, tail), "end");
    out.push_back(buf);
    need(transfer_format_response(buf, sizeof(buf), k_id3, k_id1, k_id2, k_id2, 1, k_hex64), "response");
    out.push_back(buf);
    // The same message with the other decision value and no 64-digit string, so both shapes of a
    // response are in the corpus.
    need(transfer_format_response(buf, sizeof(buf), k_id3, k_id1, k_id2, k_id2, 2, nullptr), "response");
    out.push_back(buf);
    need(transfer_format_data_hello(buf, sizeof(buf), k_id3, k_id1, k_hex64), "data hello");
    out.push_back(buf);
    need(transfer_tail_data_authorization(tail, sizeof(tail), k_id2, k_hex64, k_hex64), "authorization");
    need(transfer_format_message(buf, sizeof(buf), "DATA_HELLO", k_id3, k_id1, k_id2, tail), "authorization");
    out.push_back(buf);
    need(transfer_tail_file_marker(tail, sizeof(tail), 1, &file), "marker");
    need(transfer_format_message(buf, sizeof(buf), "FILE_BEGIN", k_id3, k_id1, k_id2, tail), "marker");
    out.push_back(buf);
    // FILE_END carries the tail built for FILE_BEGIN. A tail writer placed between the two calls
    // would change this message.
    need(transfer_format_message(buf, sizeof(buf), "FILE_END", k_id3, k_id1, k_id2, tail), "marker");
    out.push_back(buf);
    need(transfer_tail_progress(tail, sizeof(tail), 4096), "progress");
    need(transfer_format_message(buf, sizeof(buf), "TRANSFER_PROGRESS", k_id3, k_id1, k_id2, tail), "progress");
    out.push_back(buf);
    need(transfer_tail_complete(tail, sizeof(tail), "receiver_committed", 4096), "complete");
    need(transfer_format_message(buf, sizeof(buf), "TRANSFER_COMPLETE", k_id3, k_id1, k_id2, tail), "complete");
    out.push_back(buf);
    need(transfer_tail_cancel(tail, sizeof(tail)), "cancel");
    need(transfer_format_message(buf, sizeof(buf), "CANCEL", k_id3, k_id1, k_id2, tail), "cancel");
    out.push_back(buf);
    return out;
}

// Writes the units low byte first whatever the host's order, after the target's leading bytes. The
// closing zero is left out. A character above U+FFFF goes out as its two surrogates: U+1F600 is
// D83D DE00, so the bytes are 3D D8 00 DE.
void utf16_seed(const char *target, const Bytes &lead, const char16_t *text)
{
    Bytes b = lead;
    for (size_t i = 0; text[i]; ++i) {
        b.push_back((uint8_t)text[i]);
        b.push_back((uint8_t)(text[i] >> 8));
    }
    put(target, b);
}

// Encoded frames (the wire texts, one with a payload) cut into plaintexts of at most `cut` bytes,
// each as the secure-receiver target reads it: a big-endian u16 length and the bytes.
Bytes frame_plaintexts(const std::vector<std::string> &wire, uint32_t cut, std::vector<Bytes> *pieces)
{
    Bytes b;
    for (size_t w = 0; w < wire.size(); ++w) {
        uint8_t payload[300];
        for (size_t i = 0; i < sizeof(payload); ++i) payload[i] = (uint8_t)(i * 13);
        uint8_t *frame = nullptr;
        uint32_t length = 0;
        // Only the second text gets the 300 payload bytes; the others pass length 0. The encoder
        // allocates the frame and this loop frees it.
        need(wire_encode_frame(wire[w].c_str(), payload, w == 1 ? (uint32_t)sizeof(payload) : 0, &frame, &length),
             "frame");
        if (frame == nullptr) continue;
        // Each frame is cut on its own, so a piece does not span two frames. With cut 50, a frame
        // of 130 bytes gives pieces of 50, 50 and 30.
        for (uint32_t at = 0; at < length; at += cut) {
            uint32_t piece = length - at < cut ? length - at : cut;
            // Two bytes hold the length, so cut must not exceed 65,535. The callers use 61,440 and
            // 50.
            b.push_back((uint8_t)(piece >> 8));
            b.push_back((uint8_t)piece);
            b.insert(b.end(), frame + at, frame + at + piece);
            // The same bytes without the length prefix, for the caller that seals them.
            if (pieces != nullptr) pieces->emplace_back(frame + at, frame + at + piece);
        }
        free(frame);
    }
    return b;
}

// The secure targets: the real peer's handshake bytes, and frames in transport messages sealed
// with the session keys of that same fixed handshake.
void secure_seeds(const std::vector<std::string> &wire)
{
    std::vector<Bytes> handshakes, receivers;   // put() numbers one target's seeds in a row
    // Both kinds give handshake seeds. The receiver seeds come from the control kind alone, inside
    // the condition further down.
    for (uint32_t kind = SECURE_KIND_CONTROL; kind <= SECURE_KIND_DATA; ++kind) {
        fuzz_secure::Reference *ref = new fuzz_secure::Reference;
        need(fuzz_secure::reference_make(ref, kind), "handshake");
        for (int side = 0; side < 2; ++side) {
            // whole buffers, then one byte at a time for the responder
            uint8_t lead = (uint8_t)(side | ((kind - 1) << 1));
            const std::vector<uint8_t> &real = side ? ref->responder_wire : ref->initiator_wire;
            // Bit 0 of the lead byte is the side, bit 1 is kind - 1, and the bits from 2 up choose
            // how the bytes are fed. The shift binds tighter than the or, so side 1 with kind 2
            // gives 1 | 2 | 28 = 31.
            Bytes b(1, (uint8_t)(lead | 7 << 2));
            b.insert(b.end(), real.begin(), real.end());
            handshakes.push_back(b);
            if (side == 0) {
                // The vector above already holds its own copy, so changing b makes a second seed.
                // Without the 7 << 2 the upper bits are 0, which is the byte-at-a-time feeding.
                b[0] = lead;
                handshakes.push_back(b);
            }
        }
        if (kind == SECURE_KIND_CONTROL) {
            std::vector<Bytes> pieces;
            // The texts built in the 8,192-byte buffer are far shorter than this cut even with the
            // payload, so their frames stay whole. The cut of 50 used later spreads them over
            // several messages.
            Bytes plain = frame_plaintexts(wire, 61440, &pieces);
            // The lead values come to 28, 31 and 8: the low two bits are the mode and the rest the
            // feeding, in front of the same pieces each time.
            const uint8_t modes[] = {0 | 7 << 2, 3 | 7 << 2, 0 | 2 << 2};
            for (uint8_t mode : modes) {
                Bytes b(1, mode);
                b.insert(b.end(), plain.begin(), plain.end());
                receivers.push_back(b);
            }
            Bytes cut = frame_plaintexts(wire, 50, nullptr);
            cut.insert(cut.begin(), (uint8_t)(3 | 5 << 2));
            receivers.push_back(cut);
            // past both ciphers' rekey point: 4,096 empty messages, then the frames
            Bytes rekey(1 + 2 * 4100, 0);
            // The zero fill is itself the input: two zero bytes are a length of 0, so 8,200 of
            // them make 4,100 empty messages, four more than the 4,096 named above. Byte 0 is the
            // lead.
            rekey[0] = 0 | 7 << 2;
            rekey.insert(rekey.end(), plain.begin(), plain.end());
            receivers.push_back(rekey);
            Bytes tampered = {1 | 7 << 2, 0x01, 0x10, 0x40};
            tampered.insert(tampered.end(), plain.begin(), plain.end());
            receivers.push_back(tampered);
            // the same frames as ciphertext on the wire
            SecureCipher *send = fuzz_secure::cipher_from(ref->initiator.context, &ref->initiator_send);
            // If no cipher comes back, need records it and the loop stops at its first piece. The
            // seed is then just its lead byte and the run ends in failure.
            need(send != nullptr, "cipher");
            Bytes raw(1, (uint8_t)(2 | 7 << 2));
            static uint8_t sealed[SECURE_MAX_TRANSPORT];
            for (const Bytes &p : pieces) {
                uint32_t written = 0;
                if (send == nullptr) break;
                need(secure_send_message(send, p.data(), (uint32_t)p.size(), sealed, sizeof(sealed), &written,
                                         nullptr) == SECURE_OK, "sealed message");
                // Appended as sealed, without the u16 length used in the plaintext seeds. The
                // messages follow one another in the order in which this one cipher sealed them.
                raw.insert(raw.end(), sealed, sealed + written);
            }
            secure_cipher_free(send);
            receivers.push_back(raw);
        }
        // Deleting the Reference comes last, since the contexts to destroy are reached through it.
        // The cipher made from the initiator's context has been freed by then.
        secure_context_destroy(ref->initiator.context);
        secure_context_destroy(ref->responder.context);
        delete ref;
    }
    for (const Bytes &b : handshakes) put("fuzz_handshake", b);
    for (const Bytes &b : receivers) put("fuzz_secure_receiver", b);
}

// A record image at HistoryRecord's Windows offsets: peer, id, kind, outgoing, time, text, path,
// total bytes and transfer status.
Bytes history_image(const uint8_t *id, uint32_t kind, const char16_t *text, const char16_t *path, uint32_t status)
{
    // Fields not set below stay zero, and so does the rest of the text and path areas, which ends
    // both strings.
    Bytes b(HISTORY_RECORD_BYTES, 0);
    memcpy(b.data(), k_id1, 16);
    memcpy(b.data() + 16, id, 16);
    auto u32 = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[at + i] = (uint8_t)(v >> (8 * i));
    };
    u32(32, kind);
    u32(36, 1);
    // One 64-bit time in two halves, low half first: 0x18c8e5a3f10.
    u32(48, 0x8e5a3f10u);
    u32(52, 0x18c);
    for (size_t i = 0; text[i] && i < HISTORY_INLINE_TEXT_UNITS; ++i) {
        b[56 + 2 * i] = (uint8_t)text[i];
        b[57 + 2 * i] = (uint8_t)(text[i] >> 8);
    }
    // Stops one unit short of the area, so a path that is too long is cut and still ends in a
    // zero. A null path leaves the area empty.
    for (size_t i = 0; path != nullptr && path[i] && i < HISTORY_PATH_UNITS - 1; ++i) {
        b[8248 + 2 * i] = (uint8_t)path[i];
        b[8249 + 2 * i] = (uint8_t)(path[i] >> 8);
    }
    if (kind == HISTORY_KIND_TRANSFER) {
        u32(10296, 123456);
        u32(10312, status);
    }
    return b;
}

void history_seeds()
{
    // the target's short form: the image bytes the decoder reads, then the trailer
    auto with_lead = [](uint8_t lead, const uint8_t *p, uint32_t n) {
        Bytes b(1, lead);
        // Offset and length of the 84 image bytes kept. With text at 56 and path at 8248, the pair
        // at 8246 is the last unit of the text area and the pair at 10294 the last unit of the
        // path area. The strings themselves are left out, which keeps the seeds small.
        const uint32_t pieces[][2] = {{0, 56}, {8246, 2}, {10294, 2}, {10296, 24}};
        for (const auto &piece : pieces) b.insert(b.end(), p + piece[0], p + piece[0] + piece[1]);
        // The trailer is what lies beyond the record image, so n must be at least
        // HISTORY_RECORD_BYTES. For a bare image, such as the note, the range is empty.
        b.insert(b.end(), p + HISTORY_RECORD_BYTES, p + n);
        return b;
    };
    Bytes text = history_image(k_id2, HISTORY_KIND_TEXT, u"hello \u4f60\u597d", nullptr, 0);
    uint32_t length = 0;
    uint8_t *p = history_payload_build_text(text.data(), "hello", 5, &length);
    need(p != nullptr, "history text");
    if (p != nullptr) put("fuzz_history", with_lead(1, p, length));
    // The builder's buffer belongs to the caller. It has to be freed here because p is assigned
    // again below; free accepts null, so a refused build needs no branch.
    free(p);
    // 4,202 UTF-16 units: one Chinese character, a space and 4,200 letters. The text area from 56
    // to 8248 has room for 4,096, so the payload must grow a trailer, which the check after the
    // build confirms.
    std::string long_text = "\xE4\xB8\xAD " + std::string(4200, 'x');
    p = history_payload_build_text(text.data(), long_text.data(), long_text.size(), &length);
    need(p != nullptr && length > HISTORY_RECORD_BYTES, "history long text");
    if (p != nullptr) put("fuzz_history", with_lead(1, p, length));
    free(p);
    Bytes note = history_image(k_id3, HISTORY_KIND_NOTE, u"The safety code changed.", nullptr, 0);
    put("fuzz_history", with_lead(2, note.data(), (uint32_t)note.size()));
    Bytes transfer = history_image(k_id3, HISTORY_KIND_TRANSFER, u"photos", u"C:\\Users\\qv\\photos", 7);
    const char batch[] = "sealed snapshot bytes stand here";
    p = history_payload_build_batch(transfer.data(), 2, batch, (uint32_t)sizeof(batch), &length);
    need(p != nullptr, "history batch");
    if (p != nullptr) {
        put("fuzz_history", with_lead(3, p, length));
        // The same payload under lead 11 instead of 3, so the two seeds differ in bit 3 of one
        // byte. The last history seed sets bit 2 (lead 7) on the image without a trailer.
        put("fuzz_history", with_lead(3 | 8, p, length));
    }
    free(p);
    put("fuzz_history", with_lead(3 | 4, transfer.data(), (uint32_t)transfer.size()));
}

}  // namespace

// Declared outside the unnamed namespace because the definition is in another source file; inside
// it, this would name a different function, local to this file. The caller destroys the state and
// the table it gets back.
void fuzz_rt_offer_fixture(RtState **state, RtOfferTable **table, uint8_t offer[128], uint8_t remote_key[32]);

// A screen frame cut into "QVRT" messages and a run of sound frames, each a piece of a
// big-endian u16 length and its bytes, for the session id the target uses.
void rt_media_piece(Bytes &out, RtFrameHeader h, const uint8_t *chunk)
{
    // h.chunk must be set before the call, since it sizes this buffer and tells the packer how
    // many bytes to read from chunk.
    Bytes m(RT_HEADER_SIZE + h.chunk);
    uint32_t written = 0;
    need(rt_frame_pack(&h, chunk, h.chunk, m.data(), (uint32_t)m.size(), &written) == 0, "media message");
    // The length covers header and chunk together and has two bytes, so a whole message must stay
    // within 65,535.
    out.push_back((uint8_t)(written >> 8));
    out.push_back((uint8_t)written);
    out.insert(out.end(), m.begin(), m.begin() + written);
}

void rt_media_seeds()
{
    Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 'J', 'F', 0xFF, 0xC0, 0x00, 17, 8, 0x01, 0x68, 0x02, 0x80, 3,
                  1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1, 0xFF, 0xDA, 0x00, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0};
    // The filler runs from 0 to 254, so it holds no 0xFF, which a JPEG reader would take for the
    // start of a marker. The end marker follows it.
    for (int i = 0; i < 400; ++i) jpeg.push_back((uint8_t)(i * 5 % 255));
    jpeg.push_back(0xFF);
    jpeg.push_back(0xD9);
    // The JPEG is 443 bytes. The first seed sends it in one message; the second cuts it at offsets
    // 0, 150 and 300 into 150, 150 and 143 bytes.
    for (uint32_t cut : {(uint32_t)jpeg.size(), 150u}) {
        Bytes b;
        // Two pictures 100 ms apart. All pieces of one picture share its sequence, timestamp and
        // total; only offset and chunk change.
        for (uint64_t sequence = 1; sequence <= 2; ++sequence) {
            for (uint32_t at = 0; at < jpeg.size(); at += cut) {
                RtFrameHeader h;
                rt_frame_header_init(&h);
                memset(h.session_id, 9, 16);
                h.stream_kind = 1;
                h.media = 1;
                h.sequence = sequence;
                h.timestamp_us = sequence * 100000;
                h.total = (uint32_t)jpeg.size();
                h.offset = at;
                h.chunk = (uint32_t)jpeg.size() - at < cut ? (uint32_t)jpeg.size() - at : cut;
                h.width = 640;
                h.height = 360;
                rt_media_piece(b, h, jpeg.data() + at);
            }
        }
        put("fuzz_rt_media", b);
    }
    Bytes sound;
    uint8_t pcm[RT_PCM_FRAME_BYTES];
    for (uint64_t sequence = 1; sequence <= 3; ++sequence) {
        // Adding the sequence shifts the pattern, so the three sound frames have different
        // contents.
        for (uint32_t i = 0; i < sizeof(pcm); ++i) pcm[i] = (uint8_t)(i + sequence);
        RtFrameHeader h;
        rt_frame_header_init(&h);
        memset(h.session_id, 9, 16);
        h.stream_kind = 4;
        h.media = 2;
        h.sequence = sequence;
        h.timestamp_us = sequence * 20000;
        // A sound frame travels whole in one message, so total and chunk are equal and the offset
        // stays as the init call left it.
        h.total = h.chunk = RT_PCM_FRAME_BYTES;
        h.rate = RT_PCM_RATE;
        h.samples = RT_PCM_FRAME_SAMPLES;
        h.channels = 2;
        rt_media_piece(sound, h, pcm);
    }
    put("fuzz_rt_media", sound);
}

// A 16 x 8 grey JPEG with EXIF orientation 6 (big-endian TIFF header) before its JFIF segment.
static const uint8_t k_jpeg_exif6[] = {
    0xff, 0xd8, 0xff, 0xe1, 0x00, 0x22, 0x45, 0x78, 0x69, 0x66, 0x00, 0x00, 0x4d, 0x4d, 0x00, 0x2a,
    0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x12, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01,
    0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x03, 0x02, 0x02,
    0x03, 0x02, 0x02, 0x03, 0x03, 0x03, 0x03, 0x04, 0x03, 0x03, 0x04, 0x05, 0x08, 0x05, 0x05, 0x04,
    0x04, 0x05, 0x0a, 0x07, 0x07, 0x06, 0x08, 0x0c, 0x0a, 0x0c, 0x0c, 0x0b, 0x0a, 0x0b, 0x0b, 0x0d,
    0x0e, 0x12, 0x10, 0x0d, 0x0e, 0x11, 0x0e, 0x0b, 0x0b, 0x10, 0x16, 0x10, 0x11, 0x13, 0x14, 0x15,
    0x15, 0x15, 0x0c, 0x0f, 0x17, 0x18, 0x16, 0x14, 0x18, 0x12, 0x14, 0x15, 0x14, 0xff, 0xc0, 0x00,
    0x0b, 0x08, 0x00, 0x08, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00, 0x15, 0x00, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0xff, 0xc4, 0x00, 0x17, 0x10, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x19, 0x65, 0xa3, 0xff, 0xda, 0x00, 0x08, 0x01, 0x01,
    0x00, 0x00, 0x3f, 0x00, 0x8a, 0xc2, 0x46, 0x61, 0x58, 0x48, 0xcc, 0xff, 0xd9};

// Image seeds: the box (two bytes) and the self-test's images, a JPEG with EXIF, and a BMP and
// a PNG written here.
static void image_seeds()
{
    auto seed = [](uint8_t box_w, uint8_t box_h, const uint8_t *bytes, size_t n) {
        Bytes b = {box_w, box_h};
        b.insert(b.end(), bytes, bytes + n);
        put("fuzz_image", b);
    };
    seed(30, 40, k_sample_png_grey_alpha, sizeof(k_sample_png_grey_alpha));
    seed(30, 40, k_sample_gif_two_colours, sizeof(k_sample_gif_two_colours));
    // Bytes that are no image, so that the refusing path has a seed too.
    seed(30, 40, k_sample_not_an_image, sizeof(k_sample_not_an_image));
    seed(4, 6, k_jpeg_exif6, sizeof(k_jpeg_exif6));
    // a 5 x 3 BMP of 32 bits per pixel with a varying alpha, fitted into 2 x 2
    Bytes bmp(54 + 5 * 3 * 4, 0);
    auto le32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) bmp[at + i] = (uint8_t)(v >> (8 * i)); };
    bmp[0] = 'B';
    bmp[1] = 'M';
    le32(2, (uint32_t)bmp.size());
    le32(10, 54);
    le32(14, 40);
    le32(18, 5);
    le32(22, 3);
    // Planes and bits per pixel are 16-bit fields; their high bytes stay zero from the fill, as
    // does the compression field, which means uncompressed.
    bmp[26] = 1;
    bmp[28] = 32;
    for (size_t i = 54; i < bmp.size(); ++i) bmp[i] = (uint8_t)(i * 37);
    seed(4, 5, bmp.data(), bmp.size());
}

// Exit codes: 2 for wrong usage, 1 when a directory or file cannot be written, and otherwise
// g_failed, which is 1 if some writer refused.
int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz-seeds DIR\n");
        return 2;
    }
    g_root = argv[1];
    make_dir(g_root);

    std::vector<std::string> wire = wire_texts();
    std::vector<std::string> transfer = transfer_texts();
    for (const std::string &s : wire) put("fuzz_json_syntax", text_bytes(s.c_str()));
    for (const std::string &s : transfer) put("fuzz_json_syntax", text_bytes(s.c_str()));
    // the lead byte picks the key: "type", "device_id", "sequence", "text", "id"
    const int keys[] = {0, 2, 4, 6, 8};
    // The reader takes the lead modulo its ten keys, so a value below 10 is the index itself. The
    // numbers must follow the order of k_keys in fuzz_wire_json.cpp. Six texts with five keys make
    // 30 seeds.
    for (const std::string &s : wire)
        for (int key : keys) put("fuzz_wire_json", text_bytes(s.c_str(), key));
    for (const std::string &s : announces()) put("fuzz_announce", text_bytes(s.c_str()));
    secure_seeds(wire);
    history_seeds();

    // That target reads its whole input as text, so there is no lead byte. The fourth string is
    // only blanks: well-formed for the strict check, yet refused by text_validate_utf8 for having
    // nothing visible. The third counts four UTF-16 units, two of them for the emoji.
    const char *utf8[] = {"hello", "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c", "\xf0\x9f\x98\x80 x",
                          " \t\xe3\x80\x80\xc2\xa0", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xed\x95\x9c"};
    for (const char *s : utf8) put("fuzz_utf8", text_bytes(s));

    // frames cut into pieces: each piece a big-endian (length - 1) and its bytes
    for (size_t w = 0; w < 3 && w < wire.size(); ++w) {
        uint8_t payload[300];
        for (size_t i = 0; i < sizeof(payload); ++i) payload[i] = (uint8_t)(i * 7);
        uint8_t *frame = nullptr;
        uint32_t length = 0;
        need(wire_encode_frame(wire[w].c_str(), payload, w == 0 ? 0 : (uint32_t)sizeof(payload), &frame, &length), "frame");
        if (frame == nullptr) continue;
        Bytes b;
        uint32_t cut = w == 0 ? length : 5 + 40 * (uint32_t)w;  // whole, or a few pieces
        for (uint32_t at = 0; at < length; at += cut) {
            uint32_t piece = length - at < cut ? length - at : cut;
            // Stored as length - 1, unlike the secure-receiver pieces: 256 bytes are written as 00
            // FF. An empty piece cannot be expressed, and none arises here because at is below
            // length.
            b.push_back((uint8_t)((piece - 1) >> 8));
            b.push_back((uint8_t)(piece - 1));
            b.insert(b.end(), frame + at, frame + at + piece);
        }
        free(frame);
        put("fuzz_frame", b);
    }

    // The lead byte goes with the kind of input: 0 for times, 1 for manifest paths, 2 for whole
    // messages.
    put("fuzz_transfer", text_bytes("2024-02-29T23:59:59.999Z", 0));
    put("fuzz_transfer", text_bytes("1601-01-01T00:00:00.000Z", 0));
    put("fuzz_transfer", text_bytes("photos/\xe6\x97\xa5\xe6\x9c\xac/a b.jpg", 1));
    put("fuzz_transfer", text_bytes("\xf0\x9f\x98\x80/x.txt", 1));
    for (const std::string &s : transfer) put("fuzz_transfer", text_bytes(s.c_str(), 2));
    {
        char tail[256], buf[TRANSFER_DATA_TEXT_MAX];
        // The 200 here and the lead byte below are the same number and must change together. As a
        // lead it has to fit in one byte.
        need(transfer_tail_file_chunk(tail, sizeof(tail), 1, 262144, 200), "chunk");
        need(transfer_format_message(buf, sizeof(buf), "FILE_CHUNK", k_id3, k_id1, k_id2, tail), "chunk");
        put("fuzz_transfer", text_bytes(buf, 200));  // the lead byte is the payload length
    }

    {
        // The numbers must agree with the data below: two top-level paths, three entries, and
        // 8,192 as the sum of the two 4,096-byte files.
        TransferSnapshotHeader header = {2, 3, 8192};
        // Static storage starts as zeros. The copy loop writes no terminator, and the loop that
        // later measures each path stops at that zero.
        static TransferChar16 paths[TRANSFER_TOP_LEVEL_MAX][1024];
        const char16_t *tops[] = {u"C:\\data\\photos", u"C:\\data\\\u65e5\u672c.txt"};
        for (int t = 0; t < 2; ++t)
            for (int i = 0; tops[t][i]; ++i) paths[t][i] = (TransferChar16)tops[t][i];
        OutgoingEntry entries[3] = {entry("photos", 0, 1), entry("photos/a.jpg", 4096, 0),
                                    entry("\xe6\x97\xa5\xe6\x9c\xac.txt", 4096, 0)};
        Bytes plain(transfer_snapshot_size(3));
        need(transfer_snapshot_encode(&header, paths, entries, plain.data(), plain.size()), "snapshot");
        // the target's short form: count, entry section length, head, then each used path
        uint32_t entry_bytes = (uint32_t)(plain.size() - TRANSFER_SNAPSHOT_HEADER);
        // The lengths in this seed are little-endian, unlike those of the frame seeds. Of the
        // entry section only its length is stored, in two bytes, so it must stay below 65,536.
        Bytes b = {2, (uint8_t)entry_bytes, (uint8_t)(entry_bytes >> 8)};
        b.insert(b.end(), plain.begin(), plain.begin() + 24);
        for (int t = 0; t < 2; ++t) {
            size_t units = 0;
            while (paths[t][units] != 0) ++units;
            b.push_back((uint8_t)units);
            b.push_back((uint8_t)(units >> 8));
            // The encoded paths sit in fixed slots of 1,024 units, 2,048 bytes, after the 24-byte
            // head: the second starts at 2072. Copying from the encoded form keeps the encoder's
            // byte order.
            const uint8_t *slot = plain.data() + 24 + (size_t)t * 2048;
            b.insert(b.end(), slot, slot + 2 * units);
        }
        put("fuzz_snapshot", b);
    }

    {
        SettingsRecord record;
        settings_fill_defaults(&record, 0x0409);
        // The seed is the record's memory as it stands, exactly sizeof(record) bytes.
        put("fuzz_settings", Bytes((uint8_t *)&record, (uint8_t *)&record + sizeof(record)));
        settings_fill_defaults(&record, 0x0804);
        record.dark_theme = 1;
        record.start_with_windows = 1;
        put("fuzz_settings", Bytes((uint8_t *)&record, (uint8_t *)&record + sizeof(record)));
    }

    {
        // an empty store, and one peer first seen, verified, then seen with another key
        uint8_t key[32], other[32], fp[32], fp_other[32];
        memset(key, 0xA1, 32);
        memset(other, 0xB2, 32);
        need(secure_fingerprint(key, fp, nullptr) == SECURE_OK, "fingerprint");
        need(secure_fingerprint(other, fp_other, nullptr) == SECURE_OK, "fingerprint");
        TrustEvent events[3];
        const uint32_t types[3] = {TRUST_EVENT_FIRST_CONTACT, TRUST_EVENT_VERIFIED, TRUST_EVENT_CONFLICT};
        for (int i = 0; i < 3; ++i) {
            trust_event_init(&events[i]);
            events[i].sequence = (uint64_t)i + 1;
            events[i].time = 1000 * ((uint64_t)i + 1);
            memcpy(events[i].device_id, k_id1, 16);
            events[i].type = types[i];
            // The first contact has no earlier fingerprint, so its field stays as the init call
            // left it. The three events read: none to fp, fp to fp, fp to fp_other.
            if (i > 0) memcpy(events[i].old_fingerprint, fp, 32);
            memcpy(events[i].new_fingerprint, i == 2 ? fp_other : fp, 32);
        }
        TrustPeer peer;
        trust_peer_init(&peer);
        memcpy(peer.device_id, k_id1, 16);
        memcpy(peer.key, key, 32);
        memcpy(peer.fingerprint, fp, 32);
        // These values must match the events: times 1000 to 3000 and sequences 1 to 3. The peer
        // keeps its first key and the verified state although the last event is a conflict.
        peer.first_seen = 1000;
        peer.last_seen = 3000;
        peer.state = TRUST_STATE_VERIFIED;
        peer.event_count = 3;
        peer.first_event = 1;
        peer.last_event = 3;
        uint8_t *file = nullptr;
        uint32_t length = 0;
        // Each of the two stores is written under lead 0 and lead 1, which makes four seeds. The
        // builder allocates the file anew each time, so it is freed before the next build.
        for (int lead = 0; lead < 2; ++lead) {
            need(trust_file_build(&peer, 0, events, 0, 1, &file, &length, nullptr) == SECURE_OK, "trust");
            Bytes b(1, (uint8_t)lead);
            b.insert(b.end(), file, file + length);
            free(file);
            put("fuzz_trust", b);
            need(trust_file_build(&peer, 1, events, 3, 4, &file, &length, nullptr) == SECURE_OK, "trust");
            Bytes c(1, (uint8_t)lead);
            c.insert(c.end(), file, file + length);
            free(file);
            put("fuzz_trust", c);
        }
    }

    {
        uint8_t pub[32], priv[32];
        memset(pub, 0x5C, 32);
        memset(priv, 0x3A, 32);
        Bytes b(IDENTITY_HEADER_SIZE + IDENTITY_RECORD_SIZE);
        // The length given to the header is the number of bytes after it, here one record. The
        // second seed below passes 230 for the same reason, with a constant fill in place of
        // sealed bytes.
        identity_build_header(k_id1, pub, IDENTITY_RECORD_SIZE, b.data());
        identity_build_record(k_id1, pub, priv, b.data() + IDENTITY_HEADER_SIZE);
        put("fuzz_identity", b);
        // as on Windows: a sealed part longer than the record
        Bytes s(IDENTITY_HEADER_SIZE + 230, 0x77);
        identity_build_header(k_id1, pub, 230, s.data());
        put("fuzz_identity", s);
    }

    const char16_t *texts[] = {u"see https://example.org/a_(b)?q=1#x, then www.example.com.",
                               u"http://[::1]:8080/path \u65e5\u672c https://\u4f8b\u3048.jp/\U0001F600)",
                               u"mail user@www.example.org or https://user@host/ x",
                               u"line one\r\nline two\rthree\n\ttabbed  words here"};
    for (const char16_t *t : texts) utf16_seed("fuzz_link_detect", Bytes(), t);
    const uint8_t widths[][3] = {{80, 0, 0}, {30, 0, 0}, {1, 0, 0}, {0, 2, 0}};
    // The leads and the texts are paired by index, four of each, so a new text reaches this target
    // only with a new row in widths and a higher bound.
    for (size_t i = 0; i < 4; ++i)
        utf16_seed("fuzz_text_layout", Bytes(widths[i], widths[i] + 3), texts[i]);

    rt_media_seeds();
    image_seeds();
    {
        RtState *state = nullptr;
        RtOfferTable *table = nullptr;
        uint8_t offer[128], remote_key[32];
        fuzz_rt_offer_fixture(&state, &table, offer, remote_key);
        need(table != nullptr, "offer");
        put("fuzz_rt_offer", Bytes(offer, offer + 128));
        Bytes foreign(offer, offer + 128);
        // One flipped bit is the whole difference from the seed before, so the rest of the offer
        // still matches the fixture.
        foreign[100] ^= 1;   // another token
        put("fuzz_rt_offer", foreign);
        // The table goes before the state that was created with it.
        rt_offers_destroy(table);
        rt_state_destroy(state);
    }
    return g_failed;
}

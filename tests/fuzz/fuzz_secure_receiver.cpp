// The secure receiver after a real handshake with fixed keys, and the frames read out of it.
// The first byte picks the mode (low two bits) and how the wire is cut into pushes (next three):
//   0 sealed: the rest is plaintexts, each a big-endian u16 length (modulo 61,441) and its bytes,
//     sealed with the real send cipher; each comes out of the receiver as it went in, the rekey
//     points included (4,096 empty messages are 8 KiB of input).
//   1 tampered: as 0, then the first two bytes after the mode byte give a wire offset and the
//     third a mask XORed there; everything before that message comes out intact, that message
//     and every later one fail, and nothing comes out after the failure.
//   2 raw: the rest is the wire itself (seeds: real transport messages): lengths, decryption
//     failures and, for the seeds, the plaintexts behind them.
//   3 frames: as 0, read back through the connection's receive path (one transport message at a
//     time into the frame assembler); every frame it hands out is the next bytes of the
//     plaintext stream, and its JSON goes to the strict readers.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "net/channel_core.h"
#include "net/json_syntax.h"
#include "net/wire_json.h"
#include "secure/secure_receiver.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_secure_fixture.h"

namespace {

using fuzz_secure::Reference;

Reference *g_ref = nullptr;
uint8_t g_plain[SECURE_MAX_PLAINTEXT];
uint8_t g_sealed[SECURE_MAX_TRANSPORT];
const uint32_t k_cuts[8] = {1, 2, 3, 7, 18, 100, 4096, 1u << 30};

struct Sealed {
    std::vector<uint8_t> wire;
    std::vector<size_t> ends;               // wire offset after each message
    std::vector<std::vector<uint8_t>> plains;
};

// Plaintexts from the input, sealed with a fresh copy of the initiator's send cipher.
bool seal_input(const uint8_t *data, size_t size, Sealed *out)
{
    SecureCipher *send = fuzz_secure::cipher_from(g_ref->initiator.context, &g_ref->initiator_send);
    FUZZ_CHECK(send != nullptr);
    size_t at = 0;
    bool ok = true;
    while (at + 2 <= size) {
        uint32_t want = (((uint32_t)data[at] << 8) | data[at + 1]) % (SECURE_MAX_PLAINTEXT + 1);
        at += 2;
        uint32_t length = (uint32_t)(size - at < want ? size - at : want);
        uint32_t written = 0;
        if (secure_send_message(send, data + at, length, g_sealed, sizeof(g_sealed), &written, nullptr) != SECURE_OK) {
            ok = false;   // only the cipher's lifetime limits refuse, far beyond any input
            break;
        }
        FUZZ_CHECK(written == length + 18);
        out->wire.insert(out->wire.end(), g_sealed, g_sealed + written);
        out->ends.push_back(out->wire.size());
        out->plains.emplace_back(data + at, data + at + length);
        at += length;
    }
    secure_cipher_free(send);
    return ok;
}

// Pushes the wire `cut` bytes at a time and takes every message out; the plaintexts go to
// `got`. Returns the wire offset at which the receiver failed, or the wire's size; *failed says
// whether it did.
size_t receive_all(const std::vector<uint8_t> &wire, uint32_t cut, std::vector<std::vector<uint8_t>> *got,
                   bool *failed)
{
    *failed = false;
    SecureCipher *cipher = fuzz_secure::cipher_from(g_ref->responder.context, &g_ref->responder_receive);
    FUZZ_CHECK(cipher != nullptr);
    SecureReceiver *receiver = nullptr;
    FUZZ_CHECK(secure_receiver_create(cipher, &receiver, nullptr) == SECURE_OK);
    size_t at = 0, failed_at = wire.size();
    while (at < wire.size()) {
        uint32_t chunk = (uint32_t)(wire.size() - at < cut ? wire.size() - at : cut), used = 0;
        SecureError error;
        int code = secure_receiver_push(receiver, wire.data() + at, chunk, &used, &error);
        FUZZ_CHECK(used <= chunk);
        at += used;
        if (code != SECURE_OK) {
            FUZZ_CHECK(!secure_receiver_ready(receiver));
            *failed = true;
            failed_at = at;
            break;
        }
        if (!secure_receiver_ready(receiver)) {
            FUZZ_CHECK(used == chunk);
            continue;
        }
        uint32_t length = 0;
        code = secure_receiver_next(receiver, g_plain, sizeof(g_plain), &length, &error);
        if (code != SECURE_OK) {
            FUZZ_CHECK(length == 0);
            *failed = true;
            failed_at = at;
            break;
        }
        got->emplace_back(g_plain, g_plain + length);
    }
    if (*failed) {
        // a failed receiver takes nothing more and hands nothing out
        uint32_t used = 7, length = 7;
        uint8_t byte = 0;
        FUZZ_CHECK(secure_receiver_push(receiver, &byte, 1, &used, nullptr) != SECURE_OK && used == 0);
        FUZZ_CHECK(secure_receiver_next(receiver, g_plain, sizeof(g_plain), &length, nullptr) != SECURE_OK && length == 0);
    }
    secure_receiver_destroy(receiver);
    secure_cipher_free(cipher);
    return failed_at;
}

struct MemoryStream {
    const std::vector<uint8_t> *wire;
    size_t at;
};

int memory_recv(void *user, uint8_t *buffer, uint32_t count)
{
    MemoryStream *m = (MemoryStream *)user;
    size_t left = m->wire->size() - m->at;
    if (left == 0) return 0;
    uint32_t n = (uint32_t)(left < count ? left : count);
    memcpy(buffer, m->wire->data() + m->at, n);
    m->at += n;
    return (int)n;
}
int memory_send(void *, const uint8_t *, uint32_t count) { return (int)count; }
uint64_t memory_now(void *) { return 1; }

void read_frames(const Sealed &sealed)
{
    std::vector<uint8_t> stream;
    for (const std::vector<uint8_t> &p : sealed.plains) stream.insert(stream.end(), p.begin(), p.end());
    ChannelKeys keys;
    memset(&keys, 0, sizeof(keys));
    keys.receive_cipher = fuzz_secure::cipher_from(g_ref->responder.context, &g_ref->responder_receive);
    FUZZ_CHECK(keys.receive_cipher != nullptr);
    FUZZ_CHECK(secure_receiver_create(keys.receive_cipher, &keys.receiver, nullptr) == SECURE_OK);
    MemoryStream memory = {&sealed.wire, 0};
    ChannelStream channel = {&memory, memory_recv, memory_send, memory_now};
    size_t taken = 0;
    for (;;) {
        WireFrame frame;
        if (!channel_core_receive_frame(&channel, &keys, &frame)) {
            FUZZ_CHECK(frame.json == nullptr && frame.payload == nullptr);
            break;
        }
        uint8_t *encoded = nullptr;
        uint32_t encoded_length = 0;
        FUZZ_CHECK(wire_encode_frame(frame.json, frame.payload, frame.payload_length, &encoded, &encoded_length));
        FUZZ_CHECK(taken + encoded_length <= stream.size());
        FUZZ_CHECK(memcmp(encoded, stream.data() + taken, encoded_length) == 0);
        taken += encoded_length;
        free(encoded);
        // what a session does next with it
        char type[64];
        int syntax = json_syntax_is_object(frame.json, frame.json_length);
        if (wire_json_get_type(frame.json, type, sizeof(type))) FUZZ_CHECK(syntax);
        wire_free_frame(&frame);
    }
    channel_keys_release(&keys);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_ref = new Reference;
    if (!fuzz_secure::reference_make(g_ref, SECURE_KIND_CONTROL)) {
        fprintf(stderr, "fuzz_secure_receiver: the fixed handshake failed\n");
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint32_t mode = data[0] & 3, cut = k_cuts[(data[0] >> 2) & 7];
    ++data;
    --size;
    std::vector<std::vector<uint8_t>> got;
    if (mode == 2) {
        std::vector<uint8_t> wire(data, data + size);
        bool failed = false;
        size_t failed_at = receive_all(wire, cut, &got, &failed);
        // every plaintext handed out came from a whole message of its length plus 18
        size_t total = 0;
        for (const std::vector<uint8_t> &p : got) total += p.size() + 18;
        FUZZ_CHECK(total <= failed_at);
        return 0;
    }
    size_t offset = 0;
    uint8_t mask = 0;
    if (mode == 1) {
        if (size < 3) return 0;
        offset = ((size_t)data[0] << 8) | data[1];
        mask = data[2];
        data += 3;
        size -= 3;
    }
    Sealed sealed;
    if (!seal_input(data, size, &sealed)) return 0;
    if (mode == 3) {
        read_frames(sealed);
        return 0;
    }
    size_t bad = sealed.plains.size();   // the first message the tamper reaches
    if (mode == 1 && mask != 0 && !sealed.wire.empty()) {
        offset %= sealed.wire.size();
        sealed.wire[offset] ^= mask;
        bad = 0;
        while (sealed.ends[bad] <= offset) ++bad;
    }
    bool failed = false;
    receive_all(sealed.wire, cut, &got, &failed);
    // a changed message fails or, its length grown, waits for bytes that never come
    FUZZ_CHECK(got.size() == bad);
    for (size_t i = 0; i < got.size(); ++i) FUZZ_CHECK(got[i] == sealed.plains[i]);
    if (bad == sealed.plains.size()) FUZZ_CHECK(!failed);
    return 0;
}

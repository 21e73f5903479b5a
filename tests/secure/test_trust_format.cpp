// The trust file's layout and its load checks: digest, sizes, and the replay of the event log
// against the peer records (a forged sequence is refused even with a correct digest).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <functional>
#include <vector>

#include "secure/noise_hash.h"
#include "secure/secure_keys.h"
#include "secure/trust_format.h"
#include "tests/secure/secure_test_util.h"

namespace {

// Builds trust files from peer and event records and checks which ones the parser accepts.
// sample() gives a consistent Content, build() turns it into bytes and parse() reads them back.
// The builder does not check that records agree, so a test can forge a Content and still get a
// correct digest, which takes the parser past its digest check to the record checks. redigest()
// does the same for bytes changed after building. The error's detail number tells which check
// refused the file.
struct Content {
    std::vector<TrustPeer> peers;
    std::vector<TrustEvent> events;
    // The sequence number the next event would get. A valid file has the event count plus 1 here,
    // so an empty log needs 1 and not this default.
    uint64_t next = 0;
};

std::vector<uint8_t> fill(uint8_t v, size_t n) { return std::vector<uint8_t>(n, v); }

// Returns void because ASSERT_EQ needs that. A failure leaves this helper only; the caller goes
// on.
void fingerprint_of(const std::vector<uint8_t> &key, uint8_t out[32]) { ASSERT_EQ(secure_fingerprint(key.data(), out, nullptr), 0); }

// A null fingerprint leaves the field as trust_event_init set it, as a first contact has no old
// key. The device ID is the id byte repeated 16 times.
TrustEvent event(uint64_t seq, uint64_t time, uint8_t id, uint32_t type, const uint8_t *old_fp, const uint8_t *new_fp)
{
    TrustEvent e;
    trust_event_init(&e);
    e.sequence = seq;
    e.time = time;
    memset(e.device_id, id, 16);
    e.type = type;
    if (old_fp) memcpy(e.old_fingerprint, old_fp, 32);
    if (new_fp) memcpy(e.new_fingerprint, new_fp, 32);
    return e;
}

// Peer 0x01 pinned key A, verified, saw key X, then had A replaced by B; peer 0x02 pinned key C.
Content sample()
{
    uint8_t a[32], b[32], c[32], x[32];
    fingerprint_of(fill(0xA1, 32), a);
    fingerprint_of(fill(0xB2, 32), b);
    fingerprint_of(fill(0xC3, 32), c);
    fingerprint_of(fill(0xEE, 32), x);
    Content s;
    // Sequence numbers run through the whole log without gaps, across both peers. Times may
    // repeat, as in events 2 and 3, but not go back.
    s.events.push_back(event(1, 1000, 0x01, TRUST_EVENT_FIRST_CONTACT, nullptr, a));
    s.events.push_back(event(2, 2000, 0x01, TRUST_EVENT_VERIFIED, a, a));
    s.events.push_back(event(3, 2000, 0x02, TRUST_EVENT_FIRST_CONTACT, nullptr, c));
    // A conflict names the pinned key as old and the key that turned up as new. It does not change
    // the pin, so the replacement after it still starts from a.
    s.events.push_back(event(4, 3000, 0x01, TRUST_EVENT_CONFLICT, a, x));
    s.events.push_back(event(5, 4000, 0x01, TRUST_EVENT_REPLACED, a, b));
    TrustPeer p1, p2;
    trust_peer_init(&p1);
    memset(p1.device_id, 0x01, 16);
    memset(p1.key, 0xB2, 32);
    memcpy(p1.fingerprint, b, 32);
    p1.first_seen = 1000;
    p1.last_seen = 4000;
    // Seen, not verified: the verification in event 2 was for key A, and the replacement by B ends
    // it.
    p1.state = TRUST_STATE_SEEN;
    // Events 1, 2, 4 and 5 belong to this peer; event 3 is the other peer's.
    p1.event_count = 4;
    p1.first_event = 1;
    p1.last_event = 5;
    trust_peer_init(&p2);
    memset(p2.device_id, 0x02, 16);
    memset(p2.key, 0xC3, 32);
    memcpy(p2.fingerprint, c, 32);
    p2.first_seen = p2.last_seen = 2000;
    p2.state = TRUST_STATE_SEEN;
    p2.event_count = 1;
    p2.first_event = p2.last_event = 3;
    // Peers have to be in device ID order; the parser refuses them swapped.
    s.peers = {p1, p2};
    s.next = s.events.size() + 1;
    return s;
}

std::vector<uint8_t> build(const Content &c)
{
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    EXPECT_EQ(trust_file_build(c.peers.data(), (uint32_t)c.peers.size(), c.events.data(), (uint32_t)c.events.size(),
                               c.next, &bytes, &length, nullptr),
              0);
    std::vector<uint8_t> out(bytes, bytes + length);
    // The builder hands over a malloc'd buffer, so it is freed here once copied.
    free(bytes);
    return out;
}

// Returns the parser's code and fills out only on success, so a failed parse leaves the caller's
// Content as it was.
int parse(const std::vector<uint8_t> &file, SecureError *e, Content *out = nullptr)
{
    TrustPeer *peers = nullptr;
    TrustEvent *events = nullptr;
    uint32_t pc = 0, ec = 0;
    uint64_t next = 0;
    int code = trust_file_parse(file.data(), (uint32_t)file.size(), &peers, &pc, &events, &ec, &next, e);
    if (out != nullptr && code == 0) {
        out->peers.assign(peers, peers + pc);
        out->events.assign(events, events + ec);
        out->next = next;
    }
    // A refused file must hand out no arrays. The free calls below are then no-ops.
    if (code != 0) {
        EXPECT_EQ(peers, nullptr);
        EXPECT_EQ(events, nullptr);
    }
    free(peers);
    free(events);
    return code;
}

// Puts a correct digest over changed bytes.
void redigest(std::vector<uint8_t> &file)
{
    // The digest lies at bytes 64 to 95 and covers the label, the 64 bytes before it and
    // everything from 96 on, leaving itself out. Call this after the last change to the bytes. The
    // file must have at least 96 bytes, or file.size() - 96 wraps around.
    NoiseHashState st;
    ASSERT_EQ(noise_hashstate_init(&st, NOISE_HASH_BLAKE2s), 0);
    noise_hashstate_update(&st, TRUST_DIGEST_LABEL, 23);
    noise_hashstate_update(&st, file.data(), 64);
    noise_hashstate_update(&st, file.data() + 96, file.size() - 96);
    ASSERT_EQ(noise_hashstate_finalize(&st, file.data() + 64), 0);
}

}  // namespace

TEST(TrustFormat, RoundTripAndEmptyFile)
{
    Content s = sample();
    std::vector<uint8_t> file = build(s);
    // A 96-byte header, 128 bytes per peer and 112 per event: 96 + 256 + 560 = 912.
    EXPECT_EQ(file.size(), 96u + 2 * 128 + 5 * 112);
    EXPECT_EQ(std::string((const char *)file.data(), 8), "QVTRV1\r\n");
    SecureError e;
    Content back;
    ASSERT_EQ(parse(file, &e, &back), 0);
    ASSERT_EQ(back.peers.size(), 2u);
    ASSERT_EQ(back.events.size(), 5u);
    // memcmp compares the structs whole, so reserved fields must survive the round trip too.
    EXPECT_EQ(memcmp(back.peers.data(), s.peers.data(), 2 * sizeof(TrustPeer)), 0);
    EXPECT_EQ(memcmp(back.events.data(), s.events.data(), 5 * sizeof(TrustEvent)), 0);
    EXPECT_EQ(back.next, 6u);

    Content empty;
    empty.next = 1;
    std::vector<uint8_t> header = build(empty);
    EXPECT_EQ(header.size(), 96u);
    EXPECT_EQ(parse(header, &e), 0);
}

TEST(TrustFormat, AnyFlippedByteOrTruncationIsRefused)
{
    std::vector<uint8_t> file = build(sample());
    for (size_t i = 0; i < file.size(); ++i) {
        std::vector<uint8_t> bad = file;
        // Flips one bit in each byte, moving from bit 0 to bit 7 and round again.
        bad[i] ^= (uint8_t)(1u << (i % 8));
        SecureError e;
        ASSERT_EQ(parse(bad, &e), SECURE_E_TRUST_INVALID) << "byte " << i;
        EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_TRUST_LOAD);
        EXPECT_EQ(e.system_error, 13u);
        // Changes below 64 may be caught by an earlier header check, so the detail is left open
        // there. From 64 on, the digest mismatch is reported before any record is looked at.
        if (i >= 64) {
            EXPECT_EQ(e.detail, 3u) << "byte " << i;   // covered by the digest only
        }
    }
    for (size_t n = 0; n < file.size(); ++n) {
        std::vector<uint8_t> cut(file.begin(), file.begin() + n);
        SecureError e;
        ASSERT_EQ(parse(cut, &e), SECURE_E_TRUST_INVALID) << n;
        // A cut file is refused for its header or size, before the digest is compared.
        EXPECT_TRUE(e.detail == 1 || e.detail == 2) << n << ": " << e.detail;
    }
}

TEST(TrustFormat, ForgedContentWithACorrectDigest)
{
    uint8_t other[32];
    fingerprint_of(fill(0x77, 32), other);
    // Each forge function breaks a fresh sample. Detail 4 is a peer record wrong by itself, such
    // as last seen 1999 before first seen 2000; 5 is an event record, such as sequence 4 where 3
    // is due; 6 is a log whose replay does not fit the pins or the peer records; 7 is a
    // fingerprint that does not belong to its key.
    struct {
        const char *what;
        std::function<void(Content &)> forge;
        uint32_t detail;
    } cases[] = {
        {"peers out of order", [](Content &c) { std::swap(c.peers[0], c.peers[1]); }, 4},
        {"a peer twice", [](Content &c) { c.peers[1] = c.peers[0]; }, 4},
        {"first seen 0", [](Content &c) { c.peers[1].first_seen = 0; }, 4},
        {"last seen before first", [](Content &c) { c.peers[1].last_seen = 1999; }, 4},
        {"state 3", [](Content &c) { c.peers[1].state = 3; }, 4},
        {"no event count", [](Content &c) { c.peers[1].event_count = 0; }, 4},
        {"a zero key", [](Content &c) { memset(c.peers[1].key, 0, 32); }, 4},
        {"fingerprint of another key", [&](Content &c) { memcpy(c.peers[1].fingerprint, other, 32); }, 7},
        {"sequence skipped", [](Content &c) { c.events[2].sequence = 4; }, 5},
        {"time going back", [](Content &c) { c.events[3].time = 1500; }, 5},
        {"time 0", [](Content &c) { c.events[0].time = 0; }, 5},
        {"type 5", [](Content &c) { c.events[3].type = 5; }, 5},
        {"reserved word set", [](Content &c) { c.events[3].reserved = 1; }, 5},
        {"event of an unknown device", [](Content &c) { memset(c.events[3].device_id, 0x09, 16); }, 5},
        {"verification of another key", [&](Content &c) { memcpy(c.events[1].new_fingerprint, other, 32); }, 6},
        {"conflict that names the pinned key", [](Content &c) { memcpy(c.events[3].new_fingerprint, c.events[3].old_fingerprint, 32); }, 6},
        {"conflict from a key not pinned", [&](Content &c) { memcpy(c.events[3].old_fingerprint, other, 32); }, 6},
        {"second first contact", [](Content &c) { c.events[1].type = TRUST_EVENT_FIRST_CONTACT; memset(c.events[1].old_fingerprint, 0, 32); }, 6},
        {"history starting with a conflict", [](Content &c) { c.events[2].type = TRUST_EVENT_CONFLICT; }, 6},
        {"replacement by the same key", [](Content &c) { memcpy(c.events[4].new_fingerprint, c.events[4].old_fingerprint, 32); }, 6},
        {"state claims verified after a replacement", [](Content &c) { c.peers[0].state = TRUST_STATE_VERIFIED; }, 6},
        {"event count off", [](Content &c) { c.peers[0].event_count = 5; }, 6},
        {"last event off", [](Content &c) { c.peers[0].last_event = 4; }, 6},
        {"the replaced key's record kept", [](Content &c) {
             // Key A gets its own correct fingerprint, so check 7 has nothing to refuse. Only the
             // replay, which ends with B pinned, shows the record is stale.
             memset(c.peers[0].key, 0xA1, 32);
             secure_fingerprint(c.peers[0].key, c.peers[0].fingerprint, nullptr);
         }, 6},
        {"the replacement dropped from the log", [](Content &c) {
             // The counts and next are adjusted to the shorter log, so the numbers agree. The
             // replay now ends with A pinned while the peer record holds B.
             c.events.pop_back();
             c.peers[0].event_count = 3;
             c.peers[0].last_event = 4;
             c.next = c.events.size() + 1;
         }, 6},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        Content s = sample();
        c.forge(s);
        SecureError e;
        EXPECT_EQ(parse(build(s), &e), SECURE_E_TRUST_INVALID);
        EXPECT_EQ(e.detail, c.detail);
    }
    // padding that is not zero, under a correct digest
    std::vector<uint8_t> file = build(sample());
    // Offsets are the header, then the record, then the byte in it. They probe bytes 120 and 127
    // of a peer and 104 and 111 of an event; the last event's byte 111 is the file's final byte,
    // 911. 40 and 63 lie in the header.
    struct {
        size_t offset;
        uint32_t detail;
    } pads[] = {{96 + 120, 4}, {96 + 128 + 127, 4}, {96 + 256 + 104, 5}, {96 + 256 + 4 * 112 + 111, 5}, {40, 1}, {63, 1}};
    for (auto &p : pads) {
        SCOPED_TRACE(p.offset);
        std::vector<uint8_t> bad = file;
        bad[p.offset] = 1;
        // Without a new digest, the changes in the records would stop at detail 3 and never reach
        // the padding check.
        redigest(bad);
        SecureError e;
        EXPECT_EQ(parse(bad, &e), SECURE_E_TRUST_INVALID);
        EXPECT_EQ(e.detail, p.detail);
    }
    // the next sequence must be events + 1
    Content s = sample();
    // The sample has 5 events, so 6 would be right.
    s.next = 7;
    SecureError e;
    EXPECT_EQ(parse(build(s), &e), SECURE_E_TRUST_INVALID);
    EXPECT_EQ(e.detail, 2u);
}

TEST(TrustFormat, BuildRefusesPastCapacity)
{
    std::vector<TrustPeer> peers(TRUST_MAX_PEERS + 1);
    std::vector<TrustEvent> events(TRUST_MAX_EVENTS + 1);
    uint8_t *bytes = nullptr;
    uint32_t length = 0;
    SecureError e;
    // No events are passed, so the peer count alone is over its limit; the second call turns this
    // round.
    EXPECT_EQ(trust_file_build(peers.data(), TRUST_MAX_PEERS + 1, events.data(), 0, 1, &bytes, &length, &e),
              SECURE_E_TRUST_CAPACITY);
    EXPECT_EQ(e.detail, 8u);
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_TRUST_SAVE);
    EXPECT_EQ(trust_file_build(peers.data(), 0, events.data(), TRUST_MAX_EVENTS + 1, 1, &bytes, &length, &e),
              SECURE_E_TRUST_CAPACITY);
    EXPECT_EQ(e.detail, 9u);
    // Neither refusal allocated anything for the caller, so there is nothing to free.
    EXPECT_EQ(bytes, nullptr);
    // the largest file is far under 1 MiB and loads
    EXPECT_LT(96u + 128u * TRUST_MAX_PEERS + 112u * TRUST_MAX_EVENTS, (unsigned)TRUST_FILE_MAX);
}

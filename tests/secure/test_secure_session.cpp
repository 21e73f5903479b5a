// Preambles, prologue, the Noise XX handshake of SecureSession and the peer verifier.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "secure/noise_errors.h"
#include "secure/noise_handshake.h"
#include "secure/secure_verifier.h"
#include "tests/secure/secure_test_util.h"

namespace {

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. If the call fails,
// the test is marked as failed but the caller still gets a 16-byte vector.
std::vector<uint8_t> preamble(uint32_t role, uint32_t kind)
{
    std::vector<uint8_t> p(16);
    uint32_t n = 0;
    EXPECT_EQ(secure_preamble_get(role, kind, p.data(), 16, &n, nullptr), 0);
    return p;
}

// A mismatch is reported at a line in this helper, so callers that loop over cases need their
// SCOPED_TRACE to show which row failed.
void expect_error(const SecureError &e, uint32_t code, uint32_t stage, uint32_t detail)
{
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.stage, stage);
    EXPECT_EQ(e.detail, detail);
}

}  // namespace

TEST(Preamble, LayoutAndArgumentChecks)
{
    std::vector<uint8_t> p = preamble(SECURE_ROLE_RESPONDER, SECURE_KIND_DATA);
    // Eight magic bytes come first, then the length byte 0x10 (16), the major version 2 and two
    // bytes of 1. Kind 2 and role 2 follow, and the last two bytes are zero.
    EXPECT_EQ(to_hex(p), "51554f5256455332" "10020101" "0202" "0000");
    uint8_t out[16];
    // Starts at 7 so that the zero checked below must have been written by the refused call.
    uint32_t n = 7;
    SecureError e;
    memset(out, 0xEE, sizeof(out));
    EXPECT_EQ(secure_preamble_get(3, 1, out, 16, &n, &e), SECURE_E_ARGUMENT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(out[0], 0);   // the buffer is zeroed first
    EXPECT_EQ(secure_preamble_get(1, 0, out, 16, &n, &e), SECURE_E_ARGUMENT);
    // Role and kind are valid here and only the room is short, by one byte. That gives the buffer
    // code with detail 1 instead of the argument code.
    EXPECT_EQ(secure_preamble_get(1, 1, out, 15, &n, &e), SECURE_E_BUFFER);
    expect_error(e, SECURE_E_BUFFER, SECURE_STAGE_PREAMBLE, 1);
}

TEST(Preamble, PeerChecksAndPrologue)
{
    std::vector<uint8_t> good = preamble(SECURE_ROLE_RESPONDER, SECURE_KIND_CONTROL);
    // 54 is the 22-byte label plus two preambles of 16 bytes each.
    uint8_t prologue[54];
    uint32_t n = 0;
    ASSERT_EQ(secure_prologue_build(SECURE_ROLE_INITIATOR, SECURE_KIND_CONTROL, good.data(), 16, prologue, 54, &n,
                                    nullptr),
              0);
    EXPECT_EQ(n, 54u);
    std::vector<uint8_t> mine = preamble(SECURE_ROLE_INITIATOR, SECURE_KIND_CONTROL);
    EXPECT_EQ(std::string((const char *)prologue, 22), "Quorvesti/Quorguard/v1");
    // The order follows the roles and not who is building: the initiator's preamble is at offset
    // 22 and the responder's at 38. Putting one's own first would give the two ends different
    // prologues, and the handshake would fail to authenticate.
    EXPECT_EQ(memcmp(prologue + 22, mine.data(), 16), 0);   // the initiator's first
    EXPECT_EQ(memcmp(prologue + 38, good.data(), 16), 0);
    // the responder builds the same prologue
    uint8_t theirs[54];
    ASSERT_EQ(secure_prologue_build(SECURE_ROLE_RESPONDER, SECURE_KIND_CONTROL, mine.data(), 16, theirs, 54, &n,
                                    nullptr),
              0);
    EXPECT_EQ(memcmp(prologue, theirs, 54), 0);

    // Each row spoils one property of a good preamble, and the detail number names the check that
    // caught it. Index -1 leaves the bytes alone and changes only the count passed in.
    struct {
        const char *what;
        int index;
        uint8_t value;
        uint32_t count, detail;
    } cases[] = {
        {"15 bytes", -1, 0, 15, 1},
        {"17 bytes", -1, 0, 17, 2},
        {"a TLS client", 0, 0x16, 16, 3},
        {"a JSON array", 0, '[', 16, 4},
        {"a JSON object", 0, '{', 16, 4},
        {"another magic", 7, '3', 16, 5},
        {"length byte", 8, 17, 16, 6},
        {"major 3", 9, 3, 16, 7},
        {"byte 10", 10, 2, 16, 8},
        {"byte 11", 11, 0, 16, 9},
        {"kind 3", 12, 3, 16, 10},
        {"kind 2 at a control side", 12, 2, 16, 10},
        {"the same role", 13, 1, 16, 11},
        {"role 0", 13, 0, 16, 11},
        {"byte 14", 14, 1, 16, 12},
        {"byte 15", 15, 1, 16, 12},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> p = good;
        // The 17-byte row needs a real seventeenth byte to point at. The other rows pass their own
        // count, so they don't see the extra zero.
        p.resize(17, 0);
        if (c.index >= 0) p[c.index] = c.value;
        // The TLS row needs a second changed byte: it then starts 16 03, like the TLS record used
        // in the session test below.
        if (c.detail == 3) p[1] = 0x03;
        SecureError e;
        // Refilled for each row, because the previous refusal has already cleared the first byte.
        memset(prologue, 0xEE, sizeof(prologue));
        EXPECT_EQ(secure_prologue_build(SECURE_ROLE_INITIATOR, SECURE_KIND_CONTROL, p.data(), c.count, prologue, 54, &n,
                                        &e),
                  SECURE_E_PROTOCOL);
        expect_error(e, SECURE_E_PROTOCOL, SECURE_STAGE_PREAMBLE, c.detail);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(prologue[0], 0);
    }
    SecureError e;
    // The preamble is good and the output is one byte short, so this is a buffer error and not a
    // protocol error.
    EXPECT_EQ(secure_prologue_build(SECURE_ROLE_INITIATOR, SECURE_KIND_CONTROL, good.data(), 16, prologue, 53, &n, &e),
              SECURE_E_BUFFER);
    expect_error(e, SECURE_E_BUFFER, SECURE_STAGE_PREAMBLE, 1);
    EXPECT_EQ(secure_prologue_build(0, SECURE_KIND_CONTROL, good.data(), 16, prologue, 54, &n, &e), SECURE_E_ARGUMENT);
}

TEST(Session, RefusesPeersThatAreNotOurs)
{
    ContextHolder holder;
    KeyPair keys = make_keypair(holder.context);
    // The explicit length is needed because the data contains zero bytes. Without it the string
    // would stop at the first one and hold only 4 bytes.
    std::string tls("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\x8a\x4e\x01\x77\x20", 16);
    std::string json = "{\"type\":\"HELLO\"}";
    std::vector<uint8_t> same_role = preamble(SECURE_ROLE_RESPONDER, SECURE_KIND_CONTROL);
    std::vector<uint8_t> data_kind = preamble(SECURE_ROLE_INITIATOR, SECURE_KIND_DATA);
    struct {
        const char *what;
        std::vector<uint8_t> bytes;
        uint32_t detail;
    } cases[] = {
        {"a TLS client", std::vector<uint8_t>(tls.begin(), tls.end()), 3},
        {"a JSON sender", std::vector<uint8_t>(json.begin(), json.begin() + 16), 4},
        {"an HTTP client", from_hex("474554202f20485454502f312e310d0a"), 5},
        {"the same role at both ends", same_role, 11},
        {"a data connection at a control listener", data_kind, 10},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A refused session stays failed, so each case needs a new one.
        SecureSessionParams p = session_params(SECURE_ROLE_RESPONDER, SECURE_KIND_CONTROL, keys);
        SecureSession *s = nullptr;
        ASSERT_EQ(secure_session_create(holder.context, &p, 0, &s, nullptr), 0);
        uint32_t taken = 0;
        SecureError e;
        EXPECT_EQ(feed(s, c.bytes, 1, &taken, &e, 1), SECURE_E_PROTOCOL);
        expect_error(e, SECURE_E_PROTOCOL, SECURE_STAGE_PREAMBLE, c.detail);
        // The refused bytes still count as taken, so a caller cannot read an untouched count as a
        // sign that the peer was accepted.
        EXPECT_EQ(taken, 16u);
        uint32_t flags = 0;
        // The poll repeats the stored protocol error instead of reporting a session that waits for
        // more input.
        EXPECT_EQ(secure_session_poll(s, 1, &flags, nullptr), SECURE_E_PROTOCOL);
        EXPECT_EQ(flags, (uint32_t)SECURE_POLL_FAILED);
        // A refused peer leaves no Noise handshake state behind in the session.
        EXPECT_EQ(s->handshake, nullptr);
        secure_session_destroy(s);
    }
}

TEST(Session, HandshakeAgreesAtEveryCut)
{
    ContextHolder holder;
    for (size_t step : {(size_t)0, (size_t)1, (size_t)7}) {
        SCOPED_TRACE(step);
        // Step 7 also switches to the data kind, so both kinds are taken through a full handshake.
        SessionPair pair(holder.context, step == 7 ? SECURE_KIND_DATA : SECURE_KIND_CONTROL);
        ASSERT_TRUE(pair.run(step));
        ASSERT_TRUE(pair.split());
        // Equal hashes mean that both ends saw the same prologue and messages. The two checks
        // after it show that each end learned the other's real static key, which XX sends inside
        // the handshake.
        EXPECT_EQ(memcmp(pair.i_hash, pair.r_hash, 32), 0);
        EXPECT_EQ(memcmp(pair.i_remote, pair.responder_keys.public_key, 32), 0);
        EXPECT_EQ(memcmp(pair.r_remote, pair.initiator_keys.public_key, 32), 0);
        // a second split is a state error
        SecureCipher *a = nullptr, *b = nullptr;
        uint8_t k[32], h[32];
        SecureError e;
        // The first split used up the handshake. The same call made too early gives the same code,
        // so the code alone does not tell the two situations apart.
        EXPECT_EQ(secure_session_split(pair.initiator, &a, &b, k, h, &e), SECURE_E_STATE);
        EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_SPLIT);
    }
}

TEST(Session, WireOrderAndTrailingBytes)
{
    ContextHolder holder;
    SessionPair pair(holder.context);
    // the initiator sends only its preamble until the responder's preamble is in
    std::vector<uint8_t> first = drain_output(pair.initiator, 1);
    // The prologue contains both preambles and has to be fixed before the first Noise message is
    // written. The initiator therefore cannot send that message yet.
    EXPECT_EQ(first.size(), 16u);
    uint32_t flags = 0;
    ASSERT_EQ(secure_session_poll(pair.initiator, 1, &flags, nullptr), 0);
    EXPECT_EQ(flags, (uint32_t)SECURE_POLL_WANT_INPUT);
    // 15 bytes of the peer's preamble: still waiting
    std::vector<uint8_t> from_responder = drain_output(pair.responder, 1);
    ASSERT_EQ(from_responder.size(), 16u);
    uint32_t taken = 0;
    ASSERT_EQ(secure_session_receive(pair.initiator, from_responder.data(), 15, &taken, 1, nullptr), 0);
    EXPECT_EQ(taken, 15u);
    EXPECT_EQ(drain_output(pair.initiator, 1).size(), 0u);
    // The sixteenth byte completes the preamble, and this one call both builds the prologue and
    // queues message 0.
    ASSERT_EQ(secure_session_receive(pair.initiator, from_responder.data() + 15, 1, &taken, 1, nullptr), 0);
    std::vector<uint8_t> message0 = drain_output(pair.initiator, 1);
    // A two-byte length, high byte first, then the 32-byte ephemeral key. No key is agreed yet, so
    // this message carries no MAC.
    ASSERT_EQ(message0.size(), 2u + 32u);
    EXPECT_EQ(message0[0], 0);
    EXPECT_EQ(message0[1], 32);

    // the responder answers with 2 + 96 bytes, the initiator with 2 + 64
    first.insert(first.end(), message0.begin(), message0.end());
    ASSERT_EQ(feed(pair.responder, first, 1, &taken), 0);
    std::vector<uint8_t> message1 = drain_output(pair.responder, 1);
    // The 96 bytes are a 32-byte ephemeral key, the encrypted static key of 32 + 16 bytes and a
    // 16-byte MAC over the empty payload.
    ASSERT_EQ(message1.size(), 2u + 96u);
    ASSERT_EQ(feed(pair.initiator, message1, 1, &taken), 0);
    std::vector<uint8_t> message2 = drain_output(pair.initiator, 1);
    // No ephemeral key this time: 48 bytes of encrypted static key and 16 bytes of MAC.
    ASSERT_EQ(message2.size(), 2u + 64u);
    ASSERT_EQ(secure_session_poll(pair.initiator, 1, &flags, nullptr), 0);
    // The initiator sends last, so it is ready without waiting for an answer.
    EXPECT_EQ(flags, (uint32_t)SECURE_POLL_READY);

    // bytes behind the last handshake message stay with the caller
    message2.push_back(0xAB);
    message2.push_back(0xCD);
    ASSERT_EQ(secure_session_receive(pair.responder, message2.data(), (uint32_t)message2.size(), &taken, 1, nullptr), 0);
    // 66 is 2 + 64, so 0xAB and 0xCD are not consumed. The caller has to carry on from offset 66,
    // or it would lose the first bytes that follow the handshake.
    EXPECT_EQ(taken, 66u);
    ASSERT_EQ(secure_session_poll(pair.responder, 1, &flags, nullptr), 0);
    EXPECT_EQ(flags, (uint32_t)SECURE_POLL_READY);
    ASSERT_TRUE(pair.split());
    EXPECT_EQ(memcmp(pair.i_hash, pair.r_hash, 32), 0);
}

TEST(Session, CreationAndCallChecks)
{
    ContextHolder holder;
    KeyPair keys = make_keypair(holder.context);
    struct {
        const char *what;
        // The lambdas capture nothing, so they convert to plain function pointers. In the size row
        // p is a reference, and sizeof gives the size of the struct and not of a pointer.
        void (*change)(SecureSessionParams &);
    } cases[] = {
        {"size", [](SecureSessionParams &p) { p.size = sizeof(p) - 1; }},
        {"version", [](SecureSessionParams &p) { p.version = 2; }},
        {"role", [](SecureSessionParams &p) { p.role = 3; }},
        {"kind", [](SecureSessionParams &p) { p.kind = 0; }},
        {"timeout", [](SecureSessionParams &p) { p.handshake_timeout_ms = 0; }},
        {"key size", [](SecureSessionParams &p) { p.static_keys.size = 4; }},
        {"private key", [](SecureSessionParams &p) { p.static_keys.private_key = nullptr; }},
        {"key length", [](SecureSessionParams &p) { p.static_keys.public_key_length = 31; }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from valid parameters each time, so a refusal can only come from the one field
        // that the row changes.
        SecureSessionParams p = session_params(SECURE_ROLE_INITIATOR, SECURE_KIND_CONTROL, keys);
        c.change(p);
        SecureSession *s = nullptr;
        SecureError e;
        EXPECT_EQ(secure_session_create(holder.context, &p, 0, &s, &e), SECURE_E_ARGUMENT);
        EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_SESSION);
        EXPECT_EQ(s, nullptr);
    }

    SessionPair pair(holder.context);
    SecureError e;
    // a split before the handshake is ready leaves the session usable
    SecureCipher *a = nullptr, *b = nullptr;
    uint8_t k[32], h[32];
    // Only the call is refused. The session keeps its state, as the 16 pending bytes fetched below
    // show.
    EXPECT_EQ(secure_session_split(pair.initiator, &a, &b, k, h, &e), SECURE_E_STATE);
    expect_error(e, SECURE_E_STATE, SECURE_STAGE_SPLIT, 0);
    // reporting more bytes sent than pending fails the session
    const uint8_t *bytes = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(secure_session_output(pair.initiator, 1, &bytes, &count, nullptr), 0);
    ASSERT_EQ(count, 16u);
    // Only 16 bytes are pending. A wrong count means that caller and session disagree about the
    // stream, so unlike the early split this ends the session. The detail keeps the reported 17.
    EXPECT_EQ(secure_session_sent(pair.initiator, 17, 1, &e), SECURE_E_ARGUMENT);
    expect_error(e, SECURE_E_ARGUMENT, SECURE_STAGE_HANDSHAKE_OUT, 17);
    uint32_t flags = 0;
    EXPECT_EQ(secure_session_poll(pair.initiator, 1, &flags, &e), SECURE_E_ARGUMENT);
    EXPECT_EQ(flags, (uint32_t)SECURE_POLL_FAILED);
    // Once failed, output returns the stored code and offers no bytes, although the preamble was
    // never reported as sent.
    EXPECT_EQ(secure_session_output(pair.initiator, 1, &bytes, &count, &e), SECURE_E_ARGUMENT);
    EXPECT_EQ(count, 0u);
    // Uses the responder because the initiator has already failed with the same code, which would
    // hide whether the null flags pointer was noticed.
    EXPECT_EQ(secure_session_poll(pair.responder, 1, nullptr, &e), SECURE_E_ARGUMENT);
}

TEST(Session, DeadlineAndSaturation)
{
    ContextHolder holder;
    KeyPair keys = make_keypair(holder.context);
    SecureSessionParams p = session_params(SECURE_ROLE_RESPONDER, SECURE_KIND_CONTROL, keys, 1000);
    SecureSession *s = nullptr;
    ASSERT_EQ(secure_session_create(holder.context, &p, 5000, &s, nullptr), 0);
    uint32_t flags = 0;
    SecureError e;
    // The deadline is 5000 + 1000 = 6000. At 5999 the session still lives and at 6000 it is over,
    // so the deadline itself counts as late.
    EXPECT_EQ(secure_session_poll(s, 5999, &flags, &e), 0);
    EXPECT_EQ(secure_session_poll(s, 6000, &flags, &e), SECURE_E_TIMEOUT);
    expect_error(e, SECURE_E_TIMEOUT, SECURE_STAGE_HANDSHAKE_IN, 0);
    EXPECT_EQ(flags, (uint32_t)SECURE_POLL_FAILED);
    uint32_t taken = 0;
    std::vector<uint8_t> peer = preamble(SECURE_ROLE_INITIATOR, SECURE_KIND_CONTROL);
    // The time passed is 1, long before the deadline, and the preamble is valid. The timeout is
    // remembered and not worked out again from the clock.
    EXPECT_EQ(secure_session_receive(s, peer.data(), 16, &taken, 1, &e), SECURE_E_TIMEOUT);   // stays failed
    EXPECT_EQ(taken, 0u);
    secure_session_destroy(s);

    // a timeout near 2^64 holds the deadline at the top instead of wrapping
    s = nullptr;
    // 100 plus this timeout is 90 above the largest value and would wrap to 89. That lies before
    // the start time, so the first poll would time out.
    p.handshake_timeout_ms = UINT64_MAX - 10;
    ASSERT_EQ(secure_session_create(holder.context, &p, 100, &s, nullptr), 0);
    EXPECT_EQ(s->deadline, UINT64_MAX);
    EXPECT_EQ(secure_session_poll(s, UINT64_MAX - 1, &flags, &e), 0);
    secure_session_destroy(s);
}

TEST(Session, RefusesBadHandshakeLengthsAndPayloads)
{
    ContextHolder holder;
    KeyPair keys = make_keypair(holder.context), peer_keys = make_keypair(holder.context);
    std::vector<uint8_t> initiator_preamble = preamble(SECURE_ROLE_INITIATOR, SECURE_KIND_CONTROL);
    // 0 goes out as 00 00 and 257 as 01 01. No body follows, so the session has to refuse on the
    // two length bytes alone instead of waiting for the rest.
    for (uint32_t length : {0u, 257u}) {
        SCOPED_TRACE(length);
        SecureSessionParams p = session_params(SECURE_ROLE_RESPONDER, SECURE_KIND_CONTROL, keys);
        SecureSession *s = nullptr;
        ASSERT_EQ(secure_session_create(holder.context, &p, 0, &s, nullptr), 0);
        std::vector<uint8_t> wire = initiator_preamble;
        wire.push_back((uint8_t)(length >> 8));
        wire.push_back((uint8_t)length);
        uint32_t taken = 0;
        SecureError e;
        EXPECT_EQ(feed(s, wire, 1, &taken, &e), SECURE_E_TOO_LARGE);
        expect_error(e, SECURE_E_TOO_LARGE, SECURE_STAGE_HANDSHAKE_IN, length);
        secure_session_destroy(s);
    }

    // a peer that puts a payload into its first message, with a correct prologue
    SecureSessionParams p = session_params(SECURE_ROLE_RESPONDER, SECURE_KIND_CONTROL, keys);
    SecureSession *s = nullptr;
    ASSERT_EQ(secure_session_create(holder.context, &p, 0, &s, nullptr), 0);
    // Taken from the live session because the prologue below must contain the exact preamble that
    // this responder sent.
    std::vector<uint8_t> responder_preamble = drain_output(s, 0);
    uint8_t prologue[54];
    uint32_t n = 0;
    ASSERT_EQ(secure_prologue_build(SECURE_ROLE_INITIATOR, SECURE_KIND_CONTROL, responder_preamble.data(), 16, prologue,
                                    54, &n, nullptr),
              0);
    NoiseHandshakeState *raw = nullptr;
    // A bare Noise state plays the initiator. It uses the same protocol name and a matching
    // prologue, so the payload is the only thing the responder can object to.
    ASSERT_EQ(noise_handshakestate_new_by_name(&raw, NOISE_XX_PROTOCOL_NAME, NOISE_ROLE_INITIATOR), 0);
    // Keys and prologue have to be in place before the start call, since the prologue is hashed
    // into the handshake at that point.
    noise_dhstate_set_keypair(noise_handshakestate_get_local_keypair_dh(raw), peer_keys.private_key, 32,
                              peer_keys.public_key, 32);
    noise_handshakestate_set_prologue(raw, prologue, 54);
    noise_handshakestate_start(raw);
    uint8_t message[256];
    size_t ml = 0;
    const uint8_t payload[3] = {'h', 'i', '!'};
    ASSERT_EQ(noise_handshakestate_write_message(raw, payload, 3, message, sizeof(message), &ml), 0);
    std::vector<uint8_t> wire = initiator_preamble;
    wire.push_back(0);
    // The message is the 32-byte key plus 3 payload bytes in clear, 35 in total, so one length
    // byte is enough and the high byte is 0.
    wire.push_back((uint8_t)ml);
    wire.insert(wire.end(), message, message + ml);
    uint32_t taken = 0;
    SecureError e;
    EXPECT_EQ(feed(s, wire, 1, &taken, &e), SECURE_E_PROTOCOL);
    // The length 35 is acceptable and the message parses. The refusal comes from the payload that
    // was found, and the detail gives its size, 3.
    expect_error(e, SECURE_E_PROTOCOL, SECURE_STAGE_HANDSHAKE_IN, 3);
    noise_handshakestate_free(raw);
    secure_session_destroy(s);
}

TEST(Session, EveryFlippedBitFailsTheHandshake)
{
    ContextHolder holder;
    // message m (0 to 2), flip byte b of its body; the first message has no MAC, so a change to
    // it shows when the responder's answer fails at the initiator
    for (int m = 0; m < 3; ++m) {
        size_t body = m == 0 ? 32 : m == 1 ? 96 : 64;
        // Each byte of message 0 is tried, but only each fifth byte of the other two. That makes
        // 32, 20 and 13 handshakes, each with a fresh pair.
        for (size_t b = 0; b < body; b += (m == 0 ? 1 : 5)) {
            SCOPED_TRACE(testing::Message() << "message " << m << " byte " << b);
            SessionPair pair(holder.context);
            std::vector<uint8_t> i_out = drain_output(pair.initiator, 1);
            std::vector<uint8_t> r_out = drain_output(pair.responder, 1);
            uint32_t taken = 0;
            ASSERT_EQ(feed(pair.initiator, r_out, 1, &taken), 0);
            std::vector<uint8_t> more = drain_output(pair.initiator, 1);
            i_out.insert(i_out.end(), more.begin(), more.end());
            // Skips the 16-byte preamble and the 2-byte length. The flipped bit moves with b: byte
            // 10 gets bit 2. Byte 31 gets bit 7, which X25519 ignores, but the raw key bytes are
            // hashed as well, so that change still shows.
            if (m == 0) i_out[16 + 2 + b] ^= (uint8_t)(1u << (b % 8));
            // Has to succeed even when message 0 was changed, because the responder has nothing to
            // check it against yet.
            ASSERT_EQ(feed(pair.responder, i_out, 1, &taken), 0);
            std::vector<uint8_t> answer = drain_output(pair.responder, 1);
            ASSERT_EQ(answer.size(), 98u);
            if (m == 1) answer[2 + b] ^= (uint8_t)(1u << (b % 8));
            SecureError e;
            int code = feed(pair.initiator, answer, 1, &taken, &e);
            // Changes to message 0 and to message 1 both surface here, when the initiator reads
            // the answer. Only the run for message 2 goes on.
            if (m < 2) {
                EXPECT_EQ(code, SECURE_E_AUTH);
                EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_HANDSHAKE_IN);
                uint32_t flags = 0;
                secure_session_poll(pair.initiator, 1, &flags, nullptr);
                EXPECT_EQ(flags, (uint32_t)SECURE_POLL_FAILED);
                EXPECT_EQ(pair.initiator->handshake, nullptr);   // no key material kept
                continue;
            }
            ASSERT_EQ(code, 0);
            std::vector<uint8_t> last = drain_output(pair.initiator, 1);
            ASSERT_EQ(last.size(), 66u);
            // Reached only with m equal to 2. The initiator has finished by now, so the responder
            // is the one that must notice.
            last[2 + b] ^= (uint8_t)(1u << (b % 8));
            EXPECT_EQ(feed(pair.responder, last, 1, &taken, &e), SECURE_E_AUTH);
            EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_HANDSHAKE_IN);
        }
    }
}

TEST(Session, FailingRandomSourceFailsTheHandshake)
{
    ContextHolder holder;
    SessionPair pair(holder.context);
    std::vector<uint8_t> i_out = drain_output(pair.initiator, 1);
    std::vector<uint8_t> r_out = drain_output(pair.responder, 1);
    // Set after the pair exists and both preambles are drained, so the static keys are already
    // made and the next draw is the one that fails.
    holder.provider.fail_after = 0;   // the ephemeral key of the first message cannot be made
    uint32_t taken = 0;
    SecureError e;
    EXPECT_EQ(feed(pair.initiator, r_out, 1, &taken, &e), SECURE_E_RANDOM);
    // The error comes back from a call that feeds input, but the stage is the outgoing one: taking
    // in the peer's preamble makes the session write its first message in the same call.
    expect_error(e, SECURE_E_RANDOM, SECURE_STAGE_HANDSHAKE_OUT, NOISE_ERROR_SYSTEM);
    const uint8_t *bytes = nullptr;
    uint32_t count = 0;
    // The failure stays with the session, and no half-built message is offered for sending.
    EXPECT_EQ(secure_session_output(pair.initiator, 1, &bytes, &count, nullptr), SECURE_E_RANDOM);
    EXPECT_EQ(count, 0u);
}

TEST(Verifier, KeyThenPeerChecks)
{
    ContextHolder holder;
    KeyPair peer = make_keypair(holder.context), other = make_keypair(holder.context);
    uint8_t fingerprint[32], id[16], nonce[32];
    ASSERT_EQ(secure_fingerprint(peer.public_key, fingerprint, nullptr), 0);
    memset(id, 0x21, sizeof(id));
    memset(nonce, 0x43, sizeof(nonce));

    PeerVerifier *v = nullptr;
    SecureError e;
    ASSERT_EQ(secure_verifier_create(holder.context, id, fingerprint, nonce, 1, &v, nullptr), 0);
    // The early call is refused without spoiling the verifier: the key check that follows still
    // succeeds.
    EXPECT_EQ(secure_verifier_check_peer(v, id, nonce, 1, &e), SECURE_E_STATE);   // the key comes first
    EXPECT_EQ(secure_verifier_passed(v), 0);
    ASSERT_EQ(secure_verifier_check_key(v, peer.public_key, &e), 0);
    // A matching key alone is not a pass. The flag turns to 1 only after the peer's claims match
    // as well.
    EXPECT_EQ(secure_verifier_passed(v), 0);
    // The key can be checked once. The repeat is refused, but the first result stands and the peer
    // check can still go ahead.
    EXPECT_EQ(secure_verifier_check_key(v, peer.public_key, &e), SECURE_E_STATE);
    ASSERT_EQ(secure_verifier_check_peer(v, id, nonce, 1, &e), 0);
    EXPECT_EQ(secure_verifier_passed(v), 1);
    EXPECT_EQ(memcmp(v->remote_static, peer.public_key, 32), 0);
    secure_verifier_destroy(v);

    // a key whose fingerprint is not the announced one, then each differing claim
    v = nullptr;
    ASSERT_EQ(secure_verifier_create(holder.context, id, fingerprint, nonce, 1, &v, nullptr), 0);
    EXPECT_EQ(secure_verifier_check_key(v, other.public_key, &e), SECURE_E_VERIFY);
    expect_error(e, SECURE_E_VERIFY, SECURE_STAGE_VERIFY, 1);
    // The claims are correct, yet the answer is a state error: after a wrong key the verifier does
    // not go on to the peer check.
    EXPECT_EQ(secure_verifier_check_peer(v, id, nonce, 1, &e), SECURE_E_STATE);
    EXPECT_EQ(secure_verifier_passed(v), 0);
    secure_verifier_destroy(v);

    uint8_t other_id[16], other_nonce[32];
    memcpy(other_id, id, 16);
    // Only the lowest bit of the last byte differs, here and in the nonce below, so a comparison
    // that stopped short of the full length would let it through.
    other_id[15] ^= 1;
    memcpy(other_nonce, nonce, 32);
    other_nonce[31] ^= 1;
    struct {
        const uint8_t *id, *nonce;
        uint32_t kind, detail;
    } claims[] = {{other_id, nonce, 1, 2}, {id, other_nonce, 1, 3}, {id, nonce, 2, 4}};
    for (auto &c : claims) {
        SCOPED_TRACE(c.detail);
        v = nullptr;
        // Each claim gets a new verifier with a key that passes, so the differing claim is the
        // only reason left to refuse. Details 2, 3 and 4 stand for the id, the nonce and the kind,
        // after 1 for the key.
        ASSERT_EQ(secure_verifier_create(holder.context, id, fingerprint, nonce, 1, &v, nullptr), 0);
        ASSERT_EQ(secure_verifier_check_key(v, peer.public_key, nullptr), 0);
        EXPECT_EQ(secure_verifier_check_peer(v, c.id, c.nonce, c.kind, &e), SECURE_E_VERIFY);
        expect_error(e, SECURE_E_VERIFY, SECURE_STAGE_VERIFY, c.detail);
        EXPECT_EQ(secure_verifier_passed(v), 0);
        secure_verifier_destroy(v);
    }
    v = nullptr;
    // An expected kind of 3 is refused at creation, before any peer data is compared.
    EXPECT_EQ(secure_verifier_create(holder.context, id, fingerprint, nonce, 3, &v, &e), SECURE_E_ARGUMENT);
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_VERIFY);
}

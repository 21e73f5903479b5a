// Transport messages: sizes, rekey points, lifetime limits and receive reassembly.
#include <gtest/gtest.h>

#include <string.h>

#include <random>
#include <vector>

#include "secure/noise_cipherstate.h"
#include "secure/noise_errors.h"
#include "tests/secure/secure_test_util.h"

namespace {

// Exercises transport messages between the two ends of a session. seal() encrypts a plaintext into
// a message with a length in front, and open() pushes that message into receiver_ and takes the
// plaintext back. Sender and receiver count messages and bytes separately and carry no counter on
// the wire, so messages have to be opened in the order they were sealed. A failed cipher or
// receiver stays failed, which is why several tests build their own SessionPair or receiver
// instead of using the fixture's.
class Channel : public testing::Test {
protected:
    void SetUp() override
    {
        // The order matters: run() comes before split(), and the receiver is created last because
        // it works on the pair's r_receive cipher.
        pair_ = new SessionPair(holder_.context);
        ASSERT_TRUE(pair_->run());
        ASSERT_TRUE(pair_->split());
        ASSERT_EQ(secure_receiver_create(pair_->r_receive, &receiver_, nullptr), 0);
    }
    void TearDown() override
    {
        // The receiver was created over a cipher of pair_, so it goes before the pair does.
        secure_receiver_destroy(receiver_);
        delete pair_;
    }
    // Each call moves the sending cipher on by one message, so a sealed message that is never
    // opened leaves the two sides out of step. Without a cipher argument it uses the fixture's
    // i_send.
    std::vector<uint8_t> seal(const std::vector<uint8_t> &plain, SecureCipher *cipher = nullptr)
    {
        // A message is 18 bytes longer than its plaintext: 2 for the length and 16 for the tag.
        std::vector<uint8_t> out(plain.size() + 18);
        uint32_t written = 0;
        EXPECT_EQ(secure_send_message(cipher ? cipher : pair_->i_send, plain.data(), (uint32_t)plain.size(), out.data(),
                                      (uint32_t)out.size(), &written, nullptr),
                  0);
        out.resize(written);
        return out;
    }
    // Pushes one whole message and takes it; returns the code of the decryption.
    int open(const std::vector<uint8_t> &wire, std::vector<uint8_t> *plain, SecureError *error = nullptr)
    {
        uint32_t consumed = 0;
        int code = secure_receiver_push(receiver_, wire.data(), (uint32_t)wire.size(), &consumed, error);
        if (code != 0) return code;
        // A full take is expected because receiver_ holds nothing when open() is called; with a
        // message still waiting, the push would consume 0.
        EXPECT_EQ(consumed, wire.size());
        // Room for the largest plaintext, so the result of the next call is never about the
        // buffer's size.
        plain->assign(SECURE_MAX_PLAINTEXT, 0);
        uint32_t n = 0;
        code = secure_receiver_next(receiver_, plain->data(), (uint32_t)plain->size(), &n, error);
        plain->resize(n);
        return code;
    }
    // The bytes depend only on n and seed, so a test can rebuild the expected plaintext instead of
    // keeping it. pattern(3, 1) gives 131, 138, 145; larger values wrap at 256.
    static std::vector<uint8_t> pattern(size_t n, uint32_t seed)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(seed * 131 + i * 7);
        return v;
    }
    ContextHolder holder_;
    SessionPair *pair_ = nullptr;
    SecureReceiver *receiver_ = nullptr;
};

}  // namespace

TEST_F(Channel, SizesAndBufferChecks)
{
    std::vector<uint8_t> plain;
    std::vector<uint8_t> empty = seal({});
    // No plaintext still costs the 2 length bytes and the 16-byte tag. The length field counts the
    // tag but not itself, hence 0 and 16.
    ASSERT_EQ(empty.size(), 18u);
    EXPECT_EQ(empty[0], 0);
    EXPECT_EQ(empty[1], 16);
    ASSERT_EQ(open(empty, &plain), 0);
    EXPECT_EQ(plain.size(), 0u);

    std::vector<uint8_t> biggest = seal(pattern(SECURE_MAX_PLAINTEXT, 1));
    // 61440 bytes of plaintext plus the tag make 61456, the value in the length field (0xF0 0x10,
    // high byte first); the field's own 2 bytes make 61458.
    ASSERT_EQ(biggest.size(), 61458u);
    EXPECT_EQ((biggest[0] << 8) | biggest[1], 61456);
    ASSERT_EQ(open(biggest, &plain), 0);
    EXPECT_EQ(plain, pattern(SECURE_MAX_PLAINTEXT, 1));

    std::vector<uint8_t> out(SECURE_MAX_TRANSPORT + 10);
    uint32_t written = 0;
    SecureError e;
    std::vector<uint8_t> too_big(SECURE_MAX_PLAINTEXT + 1);
    // One byte over the limit; detail reports the refused size, 61441.
    EXPECT_EQ(secure_send_message(pair_->i_send, too_big.data(), (uint32_t)too_big.size(), out.data(),
                                  (uint32_t)out.size(), &written, &e),
              SECURE_E_TOO_LARGE);
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_SEND);
    EXPECT_EQ(e.detail, (uint32_t)SECURE_MAX_PLAINTEXT + 1);
    // 100 bytes of plaintext need 118 bytes of output, so 117 is one short. detail gives the size
    // needed.
    EXPECT_EQ(secure_send_message(pair_->i_send, too_big.data(), 100, out.data(), 117, &written, &e), SECURE_E_BUFFER);
    EXPECT_EQ(e.detail, 118u);
    EXPECT_EQ(written, 0u);
    // A null plaintext is refused when its length is not 0. None of these three refusals uses up a
    // nonce: the message sealed next on the same cipher still opens.
    EXPECT_EQ(secure_send_message(pair_->i_send, nullptr, 5, out.data(), 100, &written, &e), SECURE_E_ARGUMENT);

    // a buffer one byte too small keeps the message, which a larger buffer then takes
    std::vector<uint8_t> wire = seal(pattern(300, 2));
    uint32_t consumed = 0;
    ASSERT_EQ(secure_receiver_push(receiver_, wire.data(), (uint32_t)wire.size(), &consumed, nullptr), 0);
    std::vector<uint8_t> small(299);
    uint32_t n = 0;
    EXPECT_EQ(secure_receiver_next(receiver_, small.data(), 299, &n, &e), SECURE_E_BUFFER);
    EXPECT_EQ(e.detail, 300u);
    EXPECT_EQ(secure_receiver_ready(receiver_), 1);
    // pushing while a message waits takes nothing
    ASSERT_EQ(secure_receiver_push(receiver_, wire.data(), 5, &consumed, nullptr), 0);
    EXPECT_EQ(consumed, 0u);
    std::vector<uint8_t> enough(300);
    ASSERT_EQ(secure_receiver_next(receiver_, enough.data(), 300, &n, nullptr), 0);
    EXPECT_EQ(enough, pattern(300, 2));
    // The message has been taken, so nothing waits, and asking again is a state error.
    EXPECT_EQ(secure_receiver_next(receiver_, enough.data(), 300, &n, &e), SECURE_E_STATE);
}

TEST_F(Channel, BadLengthsFailTheReceiver)
{
    // A valid length runs from 16, a tag alone, to 61456, the largest plaintext with its tag. 15
    // and 61457 lie just outside; 0 and 65535 are the ends of the 16-bit field.
    struct {
        uint16_t length;
        int code;
    } cases[] = {{15, SECURE_E_PROTOCOL}, {0, SECURE_E_PROTOCOL}, {61457, SECURE_E_TOO_LARGE}, {65535, SECURE_E_TOO_LARGE}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.length);
        SecureReceiver *r = nullptr;
        // A refused length sticks to the receiver, so each case needs a new one.
        ASSERT_EQ(secure_receiver_create(pair_->r_receive, &r, nullptr), 0);
        // The length goes high byte first, so 61457 becomes 0xF0 0x11. The third byte stands for
        // the start of a message body.
        uint8_t header[3] = {(uint8_t)(c.length >> 8), (uint8_t)c.length, 0x55};
        uint32_t consumed = 0;
        SecureError e;
        EXPECT_EQ(secure_receiver_push(r, header, 3, &consumed, &e), c.code);
        EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_RECEIVE);
        EXPECT_EQ(e.detail, c.length);
        EXPECT_EQ(consumed, 2u);   // nothing of the message itself is buffered
        // The stored code comes back and the remaining byte is not taken.
        EXPECT_EQ(secure_receiver_push(r, header + 2, 1, &consumed, &e), c.code);
        EXPECT_EQ(consumed, 0u);
        secure_receiver_destroy(r);
    }
}

TEST_F(Channel, FlippedBitFailsReceiverAndCipher)
{
    std::vector<uint8_t> plain;
    std::vector<uint8_t> first = seal(pattern(100, 3));
    ASSERT_EQ(open(first, &plain), 0);
    // any one bit of a message: the length, the ciphertext or the tag
    std::vector<uint8_t> wire = seal(pattern(40, 4));
    // The message has 58 bytes, 464 bits. 13 shares no factor with 8, so the steps reach each bit
    // position within a byte. The first bit tried is 26, which is byte 3, mask 0x04.
    for (size_t bit = 0; bit < wire.size() * 8; bit += 13) {
        SCOPED_TRACE(bit);
        if (bit < 16) continue;   // a changed length is a different framing, tested below
        // One authentication failure ends the cipher for good, so each flipped bit gets a session
        // of its own.
        SessionPair pair(holder_.context);
        ASSERT_TRUE(pair.run());
        ASSERT_TRUE(pair.split());
        std::vector<uint8_t> m = seal(pattern(40, 4), pair.i_send);
        m[bit / 8] ^= (uint8_t)(1u << (bit % 8));
        SecureReceiver *r = nullptr;
        ASSERT_EQ(secure_receiver_create(pair.r_receive, &r, nullptr), 0);
        uint32_t consumed = 0, n = 0;
        // The push succeeds despite the flipped bit: it only frames by length, and the tag is
        // checked in secure_receiver_next.
        ASSERT_EQ(secure_receiver_push(r, m.data(), (uint32_t)m.size(), &consumed, nullptr), 0);
        // Filled with 0x77 so that the zeros expected below prove the buffer was cleared, not just
        // left alone.
        std::vector<uint8_t> out(100, 0x77);
        SecureError e;
        EXPECT_EQ(secure_receiver_next(r, out.data(), (uint32_t)out.size(), &n, &e), SECURE_E_AUTH);
        EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_RECEIVE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(std::vector<uint8_t>(100, 0), out);   // no plaintext reaches the caller
        EXPECT_EQ(pair.r_receive->failed, 1u);
        // every later call returns the stored error
        std::vector<uint8_t> good = seal(pattern(10, 5), pair.i_send);
        EXPECT_EQ(secure_receiver_push(r, good.data(), (uint32_t)good.size(), &consumed, &e), SECURE_E_AUTH);
        EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_RECEIVE);
        EXPECT_EQ(secure_receiver_next(r, out.data(), (uint32_t)out.size(), &n, &e), SECURE_E_AUTH);
        secure_receiver_destroy(r);
    }
    // a length field that still frames a message (the AD changes): authentication fails
    std::vector<uint8_t> shorter = seal(pattern(40, 6));
    shorter[1] ^= 0x01;   // 56 -> 57: one byte more than the ciphertext
    shorter.push_back(0);
    SecureError e;
    EXPECT_EQ(open(shorter, &plain, &e), SECURE_E_AUTH);
}

TEST_F(Channel, ReassemblyAtEveryCut)
{
    std::vector<std::vector<uint8_t>> plains;
    std::vector<uint8_t> stream;
    // Covers an empty message, sizes around 16, the largest plaintext, and a short message after
    // it to show the receiver starts over cleanly.
    size_t sizes[] = {0, 1, 15, 16, 17, 255, 4096, 61440, 3};
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        plains.push_back(pattern(sizes[i], (uint32_t)i));
        std::vector<uint8_t> m = seal(plains.back());
        stream.insert(stream.end(), m.begin(), m.end());
    }
    // one byte at a time, then random cuts, against a fresh pair each time
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        SessionPair pair(holder_.context);
        ASSERT_TRUE(pair.run());
        ASSERT_TRUE(pair.split());
        std::vector<uint8_t> wire;
        for (auto &p : plains) {
            std::vector<uint8_t> m = seal(p, pair.i_send);
            wire.insert(wire.end(), m.begin(), m.end());
        }
        SecureReceiver *r = nullptr;
        ASSERT_EQ(secure_receiver_create(pair.r_receive, &r, nullptr), 0);
        // A fixed seed per mode makes a failing run repeat with the same cuts.
        std::mt19937 rng(1234 + mode);
        std::vector<std::vector<uint8_t>> got;
        std::vector<uint8_t> out(SECURE_MAX_PLAINTEXT);
        size_t pos = 0;
        while (pos < wire.size()) {
            // Mode 0 feeds single bytes, modes 1 and 2 cuts of 1 to 300, and mode 3 cuts of up to
            // 70000, more than the largest message of 61458 bytes. A cut is at least 1, so the
            // loop moves on.
            size_t cut = mode == 0 ? 1 : 1 + rng() % (mode == 3 ? 70000 : 300);
            cut = std::min(cut, wire.size() - pos);
            size_t offset = 0;
            // A push stops at the end of a message, so one cut may need several. If the first cut
            // were 50 bytes, the pushes would take 18 (the empty message), 19 (the 1-byte one) and
            // then 13 bytes of the third.
            while (offset < cut) {
                uint32_t consumed = 0;
                ASSERT_EQ(secure_receiver_push(r, wire.data() + pos + offset, (uint32_t)(cut - offset), &consumed, nullptr), 0);
                offset += consumed;
                // A finished message has to be taken before the next push, which would otherwise
                // consume nothing.
                if (secure_receiver_ready(r)) {
                    uint32_t n = 0;
                    ASSERT_EQ(secure_receiver_next(r, out.data(), (uint32_t)out.size(), &n, nullptr), 0);
                    got.emplace_back(out.begin(), out.begin() + n);
                } else {
                    // With no message ready, the push must have taken the rest of the cut. This
                    // also keeps a push that consumes nothing from looping forever.
                    ASSERT_EQ(offset, cut);
                }
            }
            pos += cut;
        }
        EXPECT_EQ(got, plains);
        secure_receiver_destroy(r);
    }
    // two messages in one push: the first push takes exactly the first message
    std::vector<uint8_t> a = seal(pattern(20, 7)), b = seal(pattern(30, 8));
    std::vector<uint8_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    uint32_t consumed = 0;
    ASSERT_EQ(secure_receiver_push(receiver_, both.data(), (uint32_t)both.size(), &consumed, nullptr), 0);
    // 38 of the 86 bytes: 20 of plaintext and 18 of overhead. Nothing is decrypted here; only the
    // framing is checked.
    EXPECT_EQ(consumed, a.size());
}

TEST_F(Channel, RekeyAtMessageAndByteMarks)
{
    // the 4,096th message goes under the first key, the 4,097th under a rekeyed one on both sides
    std::vector<uint8_t> plain;
    // Copied by value before the first message, so it keeps the first key while the live state
    // rekeys.
    NoiseCipherState before = *pair_->r_receive->state;   // a copy of the receiving key
    // Plaintexts of 0 to 49 bytes add up to about 100 KB, far below the byte mark, so the message
    // count alone causes the rekey.
    for (uint32_t i = 1; i <= 4097; ++i) {
        std::vector<uint8_t> m = seal(pattern(i % 50, i));
        if (i == 4097) {
            // the old key no longer opens the message: the sender rekeyed
            std::vector<uint8_t> copy(m.begin() + 2, m.end());
            size_t n = 0;
            // Nonces start at 0, so the 4,097th message uses 4096. With the right nonce set, the
            // key is the only thing left that can make decryption fail.
            before.nonce = 4096;
            // The 2 length bytes are the associated data; the ciphertext and tag follow them.
            EXPECT_EQ(noise_cipherstate_decrypt_with_ad(&before, m.data(), 2, copy.data(), copy.size(), &n),
                      NOISE_ERROR_MAC_FAILURE);
            // The rekey comes before the message that needs it, so that message is already counted
            // under the new key: 1, not 0.
            EXPECT_EQ(pair_->i_send->messages_since_rekey, 1u);
        }
        ASSERT_EQ(open(m, &plain), 0) << i;
        ASSERT_EQ(plain, pattern(i % 50, i));
    }
    EXPECT_EQ(pair_->r_receive->messages_since_rekey, 1u);
    // The total runs on across rekeys; only the since_rekey counters start again.
    EXPECT_EQ(pair_->r_receive->messages_total, 4097u);
    EXPECT_EQ(pair_->r_receive->state->nonce, 4097u);   // rekeying keeps the nonce

    // 64 MiB - 100 bytes under the current key: a 200-byte message rekeys first
    pair_->i_send->bytes_since_rekey = pair_->r_receive->bytes_since_rekey = SECURE_REKEY_BYTES - 100;
    std::vector<uint8_t> m = seal(pattern(200, 9));
    // 200 and not SECURE_REKEY_BYTES + 100: the counter was reset first, then the message added.
    // It counts plaintext, without the 18 bytes of overhead.
    EXPECT_EQ(pair_->i_send->bytes_since_rekey, 200u);
    ASSERT_EQ(open(m, &plain), 0);
    EXPECT_EQ(pair_->r_receive->bytes_since_rekey, 200u);
    // exactly at 64 MiB, even an empty message rekeys
    pair_->i_send->bytes_since_rekey = pair_->r_receive->bytes_since_rekey = SECURE_REKEY_BYTES;
    // Reaching the mark is enough to rekey. Afterwards the empty message counts as one message and
    // no bytes.
    ASSERT_EQ(open(seal({}), &plain), 0);
    EXPECT_EQ(pair_->i_send->bytes_since_rekey, 0u);
    EXPECT_EQ(pair_->i_send->messages_since_rekey, 1u);

    // a receiver that did not count the same way can no longer decrypt
    pair_->i_send->messages_since_rekey = SECURE_REKEY_MESSAGES;
    SecureError e;
    EXPECT_EQ(open(seal(pattern(5, 1)), &plain, &e), SECURE_E_AUTH);
}

TEST_F(Channel, LifetimeLimits)
{
    std::vector<uint8_t> out(100);
    uint32_t written = 0;
    SecureError e;
    std::vector<uint8_t> plain;
    // messages: 2^32 - 1 in total still pass, then the cipher fails for good
    pair_->i_send->messages_total = pair_->r_receive->messages_total = SECURE_LIFETIME_MESSAGES - 1;
    // This message brings both totals exactly to the limit, which is still allowed. It also leaves
    // 10 bytes in plain for the sends below.
    ASSERT_EQ(open(seal(pattern(10, 1)), &plain), 0);
    EXPECT_EQ(secure_send_message(pair_->i_send, plain.data(), 10, out.data(), 100, &written, &e), SECURE_E_LIMIT);
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_SEND);
    EXPECT_EQ(pair_->i_send->failed, 1u);
    // The call that meets the limit reports it and marks the cipher failed; later calls get a
    // state error. A receiver differs: it repeats its stored code.
    EXPECT_EQ(secure_send_message(pair_->i_send, plain.data(), 10, out.data(), 100, &written, &e), SECURE_E_STATE);

    // bytes: a message that would pass 2^40 in total is refused on the receiving side as well
    SessionPair pair(holder_.context);
    ASSERT_TRUE(pair.run());
    ASSERT_TRUE(pair.split());
    // Only the receiving total is raised, so the 11-byte send passes and the refusal comes from
    // the receiver, which has 10 bytes left.
    pair.i_receive->bytes_total = SECURE_LIFETIME_BYTES - 10;
    std::vector<uint8_t> m(100);
    // The temporary vector lives until the end of the full statement, so its data() stays valid
    // during the call.
    ASSERT_EQ(secure_send_message(pair.r_send, pattern(11, 2).data(), 11, m.data(), 100, &written, nullptr), 0);
    SecureReceiver *r = nullptr;
    ASSERT_EQ(secure_receiver_create(pair.i_receive, &r, nullptr), 0);
    uint32_t consumed = 0, n = 0;
    // Framing does not look at the lifetime limits; they are applied when the message is
    // decrypted.
    ASSERT_EQ(secure_receiver_push(r, m.data(), written, &consumed, nullptr), 0);
    EXPECT_EQ(secure_receiver_next(r, out.data(), 100, &n, &e), SECURE_E_LIMIT);
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_RECEIVE);
    EXPECT_EQ(pair.i_receive->failed, 1u);
    secure_receiver_destroy(r);
    pair.r_send->bytes_total = SECURE_LIFETIME_BYTES - 10;
    // 10 bytes fill the total exactly and pass; a single byte more is refused.
    EXPECT_EQ(secure_send_message(pair.r_send, pattern(10, 2).data(), 10, m.data(), 100, &written, &e), SECURE_OK);
    EXPECT_EQ(secure_send_message(pair.r_send, pattern(1, 2).data(), 1, m.data(), 100, &written, &e), SECURE_E_LIMIT);
}

// Safety codes and separate-contact UUIDs: fixed inputs and outputs (from an independent
// BLAKE2s), symmetry between the two ends, and a different code when any input differs.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "secure/identity_codes.h"
#include "tests/secure/secure_test_util.h"

namespace {

std::vector<uint8_t> run(uint8_t start, size_t n)
{
    std::vector<uint8_t> v(n);
    // Counts up from start, so run(0x20, 32) is 0x20 to 0x3f. In the first case the five inputs
    // cover separate ranges from 0x00 to 0x7f, so no two of them share a byte and a mix-up cannot
    // go unseen.
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)(start + i);
    return v;
}

std::string safety(const std::vector<uint8_t> &own_id, const std::vector<uint8_t> &own_key,
                   const std::vector<uint8_t> &peer_id, const std::vector<uint8_t> &peer_key,
                   const std::vector<uint8_t> &context)
{
    char out[60];
    // Filled with a non-zero letter so that the check of out[59] proves the call wrote the
    // terminator. Twelve groups of 4 digits and 11 dashes make 59 characters, and the terminator
    // makes 60.
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(identity_safety_code(own_id.data(), own_key.data(), peer_id.data(), peer_key.data(), context.data(), out,
                                   nullptr),
              0);
    EXPECT_EQ(out[59], 0);
    return out;
}

}  // namespace

TEST(SafetyCode, FixedInputsAndOutputs)
{
    // Pins the length of the label, so a change that makes it longer or shorter fails here by name
    // and not just as a wrong code.
    EXPECT_EQ(strlen(IDENTITY_SAFETY_CODE_LABEL), 24u);
    std::vector<uint8_t> zero(32, 0), ones(32, 0xff);
    struct {
        std::vector<uint8_t> own_id, own_key, peer_id, peer_key, context;
        const char *code;
    } cases[] = {
        {run(0x00, 16), run(0x20, 32), run(0x10, 16), run(0x40, 32), run(0x60, 32),
         "9A07-BAF8-A15D-3A01-77DD-9025-C633-456E-DCB5-794B-ECC5-68AA"},
        // the same two identities seen from the other end
        {run(0x10, 16), run(0x40, 32), run(0x00, 16), run(0x20, 32), run(0x60, 32),
         "9A07-BAF8-A15D-3A01-77DD-9025-C633-456E-DCB5-794B-ECC5-68AA"},
        // equal device ids: the keys decide the order
        {run(0x05, 16), run(0x90, 32), run(0x05, 16), run(0x80, 32), zero,
         "F9C5-536D-4273-0943-3E15-BED2-D10E-BE12-23CC-B7FE-4473-C5A7"},
        {run(0x05, 16), run(0x80, 32), run(0x05, 16), run(0x80, 32), ones,
         "5A97-18FF-520F-1B7F-8297-CC2C-862C-29EB-3767-7D28-EF14-EA3C"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.code);
        std::string code = safety(c.own_id, c.own_key, c.peer_id, c.peer_key, c.context);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(code.size(), 59u);
        // Both people read the code from their own side and compare, so swapping own and peer must
        // give the same text, also when the ids or even the keys are equal.
        EXPECT_EQ(safety(c.peer_id, c.peer_key, c.own_id, c.own_key, c.context), code);
    }
}

// Flips the lowest bit in the first and the last byte of each of the five inputs. With the
// original that makes 11 codes, which must all differ.
TEST(SafetyCode, EveryInputChangesTheCode)
{
    std::vector<uint8_t> inputs[5] = {run(0x00, 16), run(0x20, 32), run(0x10, 16), run(0x40, 32), run(0x60, 32)};
    std::set<std::string> codes;
    // The unchanged code goes in first, so a flip that has no effect is caught as a duplicate.
    codes.insert(safety(inputs[0], inputs[1], inputs[2], inputs[3], inputs[4]));
    for (int which = 0; which < 5; ++which) {
        // The last byte is 15 for the ids and 31 for the keys and the context; reaching it shows
        // that the whole input is used.
        for (size_t byte : {(size_t)0, inputs[which].size() - 1}) {
            std::vector<uint8_t> changed[5];
            for (int i = 0; i < 5; ++i) changed[i] = inputs[i];
            changed[which][byte] ^= 0x01;
            std::string code = safety(changed[0], changed[1], changed[2], changed[3], changed[4]);
            // The second value of insert is false when the set already holds the code.
            EXPECT_TRUE(codes.insert(code).second) << "input " << which << " byte " << byte;
        }
    }
    char out[60];
    SecureError e;
    // A missing context is an error of its own and is not treated as an empty or zero one.
    EXPECT_EQ(identity_safety_code(inputs[0].data(), inputs[1].data(), inputs[2].data(), inputs[3].data(), nullptr, out, &e),
              SECURE_E_ARGUMENT);
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_HASHING);
}

TEST(ContactUuid, FixedVersion8Ids)
{
    EXPECT_EQ(strlen(IDENTITY_CONTACT_UUID_LABEL), 34u);
    struct {
        std::vector<uint8_t> id, key;
        const char *uuid;
    } cases[] = {
        {run(0x00, 16), run(0x20, 32), "5fd4eca86a888e79b773872cb35cd11d"},
        {run(0x10, 16), run(0x40, 32), "b18b82590ca48afd8871dc0a904ebddc"},
    };
    for (auto &c : cases) {
        uint8_t out[16];
        ASSERT_EQ(identity_contact_uuid(c.id.data(), c.key.data(), out, nullptr), 0);
        EXPECT_EQ(to_hex(out, 16), c.uuid);
    }
    // any id and key: version 8 and the RFC 4122 variant
    for (int i = 0; i < 64; ++i) {
        // Starts wrap modulo 256: for i = 63 the key begins at 442 - 256 = 186.
        std::vector<uint8_t> id = run((uint8_t)(i * 3), 16), key = run((uint8_t)(i * 7 + 1), 32);
        uint8_t out[16], again[16];
        ASSERT_EQ(identity_contact_uuid(id.data(), key.data(), out, nullptr), 0);
        // Computed twice because the UUID must depend on the id and key alone, with nothing random
        // in it.
        ASSERT_EQ(identity_contact_uuid(id.data(), key.data(), again, nullptr), 0);
        EXPECT_EQ(memcmp(out, again, 16), 0);
        // The version is the high half of byte 6 and the variant the top two bits of byte 8. In
        // the first fixed id these bytes are 8e and b7, which give 8 and 2.
        EXPECT_EQ(out[6] >> 4, 8);
        EXPECT_EQ(out[8] >> 6, 2);
    }
    uint8_t out[16];
    // The temporary vector lives until the end of the whole statement, so its pointer is valid
    // during the call and the null id is the only thing wrong.
    EXPECT_EQ(identity_contact_uuid(nullptr, run(0, 32).data(), out, nullptr), SECURE_E_ARGUMENT);
}

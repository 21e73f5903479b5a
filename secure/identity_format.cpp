/*
 * Writes and checks the two fixed byte layouts of the identity file, the plain header and the
 * private record that gets sealed. The id and public key stand in both, so the record check can
 * tie the sealed part to the header in front of it. Numbers are stored little-endian byte by byte,
 * independent of the machine. An offset or size changed in a builder must change in its check and
 * in the loader, which reads the fields by offset.
 */
#include "secure/identity_format.h"

#include <string.h>

#include "secure/secure_compare.h"

// "Quorvesti/identity-v2/dpapi-salt", without a terminator
const uint8_t IDENTITY_SEAL_ENTROPY[32] = {'Q', 'u', 'o', 'r', 'v', 'e', 's', 't', 'i', '/', 'i',
                                           'd', 'e', 'n', 't', 'i', 't', 'y', '-', 'v', '2', '/',
                                           'd', 'p', 'a', 'p', 'i', '-', 's', 'a', 'l', 't'};
const wchar_t IDENTITY_SEAL_DESCRIPTION[] = L"Quorvesti identity-v2";

namespace {

const uint8_t k_file_magic[8] = {'Q', 'V', 'I', 'D', 'V', '2', '\r', '\n'};
const uint8_t k_record_magic[8] = {'Q', 'V', 'P', 'R', 'V', '2', '\r', '\n'};

void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24); }

}  // namespace

void identity_keys_init(IdentityKeys *keys)
{
    memset(keys, 0, sizeof(*keys));
    keys->size = sizeof(IdentityKeys);
    keys->version = 1;
}

void identity_build_header(const uint8_t device_id[16], const uint8_t public_key[32], uint32_t sealed_length,
                           uint8_t out[IDENTITY_HEADER_SIZE])
{
    memset(out, 0, IDENTITY_HEADER_SIZE);
    memcpy(out, k_file_magic, 8);
    put16(out + 8, 2);
    put16(out + 10, IDENTITY_HEADER_SIZE);
    // Total and sealed length are both stored so that the check can compare them. A sealed part of
    // 300 bytes gives 372, stored as 74 01 00 00.
    put32(out + 12, IDENTITY_HEADER_SIZE + sealed_length);
    put32(out + 16, sealed_length);
    put32(out + 20, 1);
    memcpy(out + 24, device_id, 16);
    memcpy(out + 40, public_key, 32);
}

void identity_build_record(const uint8_t device_id[16], const uint8_t public_key[32], const uint8_t private_key[32],
                           uint8_t out[IDENTITY_RECORD_SIZE])
{
    // The fields fill the record without gaps, 12 + 16 + 32 + 32 = 92 bytes, so no byte of out is
    // left unset.
    memcpy(out, k_record_magic, 8);
    put16(out + 8, 2);
    put16(out + 10, IDENTITY_RECORD_SIZE);
    memcpy(out + 12, device_id, 16);
    memcpy(out + 28, public_key, 32);
    memcpy(out + 60, private_key, 32);
}

uint32_t identity_check_header(const uint8_t *file, uint32_t length, uint32_t *sealed_length)
{
    *sealed_length = 0;
    // The length is tested first because the reads below reach into the 72 header bytes.
    if (length < IDENTITY_HEADER_SIZE || length > IDENTITY_FILE_MAX) return 2;
    if (memcmp(file, k_file_magic, 8) != 0 || get16(file + 8) != 2 || get16(file + 10) != IDENTITY_HEADER_SIZE ||
        get32(file + 12) != length || get32(file + 20) != 1)
        return 1;
    uint32_t n = get32(file + 16);
    // n is bounded before it is added, so the sum cannot wrap. The output length stays 0 on each
    // refusal.
    if (n == 0 || n > IDENTITY_SEALED_MAX || length != IDENTITY_HEADER_SIZE + n) return 2;
    *sealed_length = n;
    return 0;
}

uint32_t identity_check_record(const uint8_t *record, uint32_t length, const uint8_t *header)
{
    // The length test must stay first, as it keeps the comparisons inside the buffer.
    if (length != IDENTITY_RECORD_SIZE || memcmp(record, k_record_magic, 8) != 0 || get16(record + 8) != 2 ||
        get16(record + 10) != IDENTITY_RECORD_SIZE)
        return 3;
    // both fields are compared whole before either decides
    int id_same = secure_equal(record + 12, header + 24, 16);
    int key_same = secure_equal(record + 28, header + 40, 32);
    // The result does not tell which of the two fields differed.
    return id_same && key_same ? 0 : 4;
}

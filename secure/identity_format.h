#pragma once
// The layout of "identity-v2.bin": a 72-byte header and the sealed 92-byte private record.
// Building and checking the bytes carries no platform calls.
#include <stdint.h>

#include "app/identity_keys.h"

enum {
    IDENTITY_HEADER_SIZE = 72,
    IDENTITY_RECORD_SIZE = 92,
    IDENTITY_FILE_MAX = 4096,
    IDENTITY_SEALED_MAX = 4024,
};

// The fixed data protection entropy of this file format; every build that reads the same files
// must use the same 32 bytes.
extern const uint8_t IDENTITY_SEAL_ENTROPY[32];
// The description stored with the sealed part.
extern const wchar_t IDENTITY_SEAL_DESCRIPTION[];

void identity_build_header(const uint8_t device_id[16], const uint8_t public_key[32], uint32_t sealed_length,
                           uint8_t out[IDENTITY_HEADER_SIZE]);
void identity_build_record(const uint8_t device_id[16], const uint8_t public_key[32], const uint8_t private_key[32],
                           uint8_t out[IDENTITY_RECORD_SIZE]);
// Header of a whole file of `length` bytes: 0 ok, else the detail of the refusal (1 header, 2 sizes).
uint32_t identity_check_header(const uint8_t *file, uint32_t length, uint32_t *sealed_length);
// Unsealed record against the header: 0 ok, 3 malformed, 4 another id or key than the header's.
uint32_t identity_check_record(const uint8_t *record, uint32_t length, const uint8_t *header);

void identity_keys_init(IdentityKeys *keys);

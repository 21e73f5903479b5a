#pragma once
// Values derived from identities: the safety code two users read to each other, and the UUID of
// a separate contact for a device whose key changed. No platform calls.
#include <stdint.h>

#include "secure/secure_error.h"

// The fixed labels of both formats; other editions must use the same bytes.
extern const char IDENTITY_SAFETY_CODE_LABEL[25];    // 24 characters and the terminating zero
extern const char IDENTITY_CONTACT_UUID_LABEL[35];   // 34 characters and the terminating zero

// 59 characters, 12 groups of 4 upper-case hex digits joined by '-', and a terminating zero; the
// same at both ends of one connection (context: its handshake hash).
int identity_safety_code(const uint8_t own_device_id[16], const uint8_t own_public_key[32],
                         const uint8_t peer_device_id[16], const uint8_t peer_public_key[32],
                         const uint8_t context[32], char out[60], SecureError *error);
// A version-8 UUID with the RFC 4122 variant, the same for the same id and key on every device.
int identity_contact_uuid(const uint8_t device_id[16], const uint8_t public_key[32], uint8_t out[16],
                          SecureError *error);

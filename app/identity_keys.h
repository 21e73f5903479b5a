#pragma once
#include <stdint.h>

// The local identity: device id and static X25519 key pair. Wiped on every failure and at release.
struct IdentityKeys {
    uint32_t size;      // 88
    uint32_t version;   // 1
    uint8_t device_id[16];
    uint8_t private_key[32];
    uint8_t public_key[32];
};
static_assert(sizeof(IdentityKeys) == 88, "identity keys layout");

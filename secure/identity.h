#pragma once
// The device identity in "identity-v2.bin": loaded, or created once (race-safely), with the private
// key sealed by the user's data protection key and the file and folder restricted to the user and
// LocalSystem. A damaged or foreign file is refused and never replaced.
#include <stdint.h>

#include "app/identity_keys.h"
#include "secure/secure_context.h"

enum { IDENTITY_LOADED = 1, IDENTITY_CREATED = 2 };

struct IdentityOpenResult {
    uint32_t size;        // 16
    uint32_t version;     // 1
    uint32_t status;      // IDENTITY_LOADED or IDENTITY_CREATED
    uint32_t requested;   // 1 when the caller supplied the device id
};

// Opens "identity-v2.bin" in the folder (created when missing), or creates the identity; a
// requested device id (fixtures) must match the file's.
int identity_open_or_create(const SecureContext *context, const wchar_t *folder, const uint8_t *requested_id,
                            IdentityKeys *keys, IdentityOpenResult *result, SecureError *error);
int identity_file_create(const SecureContext *context, const wchar_t *path, const uint8_t *requested_id,
                         IdentityKeys *keys, IdentityOpenResult *result, SecureError *error);
int identity_file_load(const SecureContext *context, const wchar_t *path, const uint8_t *requested_id,
                       IdentityKeys *keys, IdentityOpenResult *result, SecureError *error);
// Wipes all 88 bytes through the context.
void identity_keys_wipe(const SecureContext *context, IdentityKeys *keys);

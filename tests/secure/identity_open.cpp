// Opens or creates the identity in a folder and prints its device id and status; two of these
// started at once show that racing creators end with one identity.
#include <windows.h>
#include <stdio.h>

#include "secure/identity.h"
#include "secure/os_random.h"

namespace {
int provider_random(void *, void *buffer, uint32_t length) { return os_random_default(nullptr, buffer, length); }
void provider_wipe(void *, void *buffer, uint32_t length) { SecureZeroMemory(buffer, length); }
}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) return 2;
    SecureContextConfig config = {sizeof(config), 1, nullptr, provider_random, provider_wipe};
    SecureContext *context = nullptr;
    if (secure_context_create(&config, &context, nullptr) != 0) return 3;
    IdentityKeys keys;
    IdentityOpenResult result;
    SecureError error;
    int code = identity_open_or_create(context, argv[1], nullptr, &keys, &result, &error);
    if (code != 0) {
        printf("error=%u stage=%u system=%u detail=%u\n", error.code, error.stage, error.system_error, error.detail);
        return 1;
    }
    printf("id=");
    for (int i = 0; i < 16; ++i) printf("%02x", keys.device_id[i]);
    printf(" status=%u\n", result.status);
    identity_keys_wipe(context, &keys);
    secure_context_destroy(context);
    return 0;
}

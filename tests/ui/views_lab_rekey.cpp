// Gives a data folder a new identity under the same device id, as a reinstalled or restored
// device would have: the key pair changes, the device id stays. For the views lab's key change.
//   views-lab-rekey FOLDER      exit 0 when "identity-v2.bin" was replaced
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "app/app_state.h"
#include "secure/identity.h"
#include "secure/secure_context.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) return 2;
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, &g_app, app_provider_random, app_provider_wipe};
    SecureContext *context = NULL;
    SecureError error;
    if (secure_context_create(&config, &context, &error) != SECURE_OK) return 1;
    wchar_t path[MAX_PATH];
    if (_snwprintf(path, MAX_PATH, L"%ls\\identity-v2.bin", argv[1]) < 0) return 1;
    path[MAX_PATH - 1] = 0;
    IdentityKeys old_keys, new_keys;
    IdentityOpenResult result;
    if (identity_file_load(context, path, NULL, &old_keys, &result, &error) != SECURE_OK) {
        printf("no identity to replace\n");
        return 1;
    }
    if (!DeleteFileW(path)) return 1;
    int rc = identity_file_create(context, path, old_keys.device_id, &new_keys, &result, &error);
    int changed = rc == SECURE_OK && memcmp(old_keys.public_key, new_keys.public_key, 32) != 0 &&
                  memcmp(old_keys.device_id, new_keys.device_id, 16) == 0;
    printf("%s\n", changed ? "identity replaced" : "identity not replaced");
    identity_keys_wipe(context, &old_keys);
    identity_keys_wipe(context, &new_keys);
    secure_context_destroy(context);
    return changed ? 0 : 1;
}

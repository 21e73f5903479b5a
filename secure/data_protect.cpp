/*
 * Seals and unseals byte blocks with the Windows data protection calls, reached through a
 * replaceable table. Both directions clear their outputs first, then return either a block the
 * caller must release with data_protect_free or 0 with an error code. The entropy given at sealing
 * is needed again to unseal.
 */
#include "secure/data_protect.h"

#include <wincrypt.h>

namespace {

const DataProtectCalls k_system_calls = {CryptProtectData, CryptUnprotectData};
const DataProtectCalls *volatile g_calls = &k_system_calls;

}  // namespace

void data_protect_set_calls(const DataProtectCalls *calls)
{
    g_calls = calls != nullptr ? calls : &k_system_calls;
}

int data_protect_seal(const void *data, uint32_t length, const uint8_t *entropy, uint32_t entropy_length,
                      const wchar_t *description, uint8_t **out, uint32_t *out_length, DWORD *system_error)
{
    *out = nullptr;
    *out_length = 0;
    *system_error = 0;
    DATA_BLOB in = {(DWORD)length, (BYTE *)data};
    DATA_BLOB salt = {(DWORD)entropy_length, (BYTE *)entropy};
    DATA_BLOB sealed = {0, nullptr};
    if (!g_calls->protect(&in, description, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed)) {
        *system_error = GetLastError();
        return 0;
    }
    *out = sealed.pbData;
    *out_length = sealed.cbData;
    return 1;
}

int data_protect_unseal(const void *blob, uint32_t length, const uint8_t *entropy, uint32_t entropy_length,
                        uint8_t **out, uint32_t *out_length, DWORD *system_error)
{
    *out = nullptr;
    *out_length = 0;
    *system_error = 0;
    DATA_BLOB in = {(DWORD)length, (BYTE *)blob};
    DATA_BLOB salt = {(DWORD)entropy_length, (BYTE *)entropy};
    DATA_BLOB plain = {0, nullptr};
    LPWSTR description = nullptr;
    BOOL ok = g_calls->unprotect(&in, &description, &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain);
    // The error is read before LocalFree, which could overwrite the thread's last error.
    DWORD error = ok ? 0 : GetLastError();
    if (description != nullptr) LocalFree(description);
    // A failure that left no error code is reported as ERROR_INVALID_DATA, so a caller never sees
    // 0 as the reason.
    if (!ok) {
        *system_error = error != 0 ? error : ERROR_INVALID_DATA;
        return 0;
    }
    *out = plain.pbData;
    *out_length = plain.cbData;
    return 1;
}

// The system allocates these blocks with LocalAlloc, so free or delete would be the wrong release.
void data_protect_free(void *blob)
{
    if (blob != nullptr) LocalFree(blob);
}

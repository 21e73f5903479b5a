#pragma once
// The user's data protection key (CryptProtectData / CryptUnprotectData, no UI) behind one thin
// seam, so tests can stand in for what Wine cannot show (another user's key). Windows only.
#include <windows.h>
#include <wincrypt.h>
#include <stdint.h>

struct DataProtectCalls {
    BOOL(WINAPI *protect)(DATA_BLOB *, LPCWSTR, DATA_BLOB *, PVOID, CRYPTPROTECT_PROMPTSTRUCT *, DWORD, DATA_BLOB *);
    BOOL(WINAPI *unprotect)(DATA_BLOB *, LPWSTR *, DATA_BLOB *, PVOID, CRYPTPROTECT_PROMPTSTRUCT *, DWORD, DATA_BLOB *);
};
// Null puts the system's calls back.
void data_protect_set_calls(const DataProtectCalls *calls);

// Seals with the given description and entropy, CRYPTPROTECT_UI_FORBIDDEN. 1 ok with a LocalAlloc'd
// blob (free it with data_protect_free); 0 with the system error.
int data_protect_seal(const void *data, uint32_t length, const uint8_t *entropy, uint32_t entropy_length,
                      const wchar_t *description, uint8_t **out, uint32_t *out_length, DWORD *system_error);
// Unseals with the same entropy; the description output is released at once.
int data_protect_unseal(const void *blob, uint32_t length, const uint8_t *entropy, uint32_t entropy_length,
                        uint8_t **out, uint32_t *out_length, DWORD *system_error);
void data_protect_free(void *blob);

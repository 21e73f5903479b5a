#pragma once
// The CryptoAPI random source and its seam. Windows only.
#include <windows.h>
#include <wincrypt.h>
#include <stdint.h>

struct OsRandomCalls {
    BOOL(WINAPI *acquire)(HCRYPTPROV *, LPCWSTR, LPCWSTR, DWORD, DWORD);
    BOOL(WINAPI *generate)(HCRYPTPROV, DWORD, BYTE *);
    BOOL(WINAPI *release)(HCRYPTPROV, DWORD);
};
// Null puts the system's calls back (tests make the source fail through this).
void os_random_set_calls(const OsRandomCalls *calls);

enum { OS_RANDOM_OK = 0, OS_RANDOM_ACQUIRE_FAILED = 1, OS_RANDOM_GENERATE_FAILED = 2 };
// Acquires a verify-only context (PROV_RSA_FULL, silent), fills the buffer with CryptGenRandom and
// releases the context. On a failed fill the buffer is zeroed; on a failed acquisition it is left
// untouched. Returns OS_RANDOM_*, with the system error of the failing call.
int os_random_cryptoapi_fill(void *buffer, uint32_t length, DWORD *system_error);
// The default source's callback over the same calls.
int os_random_cryptoapi(void *user, void *buffer, uint32_t length);

#include "secure/os_random_win32.h"

#include "app/system_dll.h"
#include "secure/os_random.h"

#include <string.h>

namespace {

const OsRandomCalls k_system_calls = {CryptAcquireContextW, CryptGenRandom, CryptReleaseContext};
const OsRandomCalls *volatile g_calls = &k_system_calls;
volatile LONG g_provider_kept;

// CryptReleaseContext unloads the provider's DLL with its last context, so every draw loaded
// and relocated it again (about 45 ms of CPU per draw under Wine, one per message id). One
// reference held for the process keeps it mapped; each draw still acquires its own context.
void keep_provider_loaded()
{
    if (InterlockedCompareExchange(&g_provider_kept, 1, 0) != 0) return;
    system_dll_load(L"rsaenh.dll");   // a failure leaves only the reloading, as before
}

}  // namespace

void os_random_set_calls(const OsRandomCalls *calls)
{
    g_calls = calls != nullptr ? calls : &k_system_calls;
}

int os_random_cryptoapi_fill(void *buffer, uint32_t length, DWORD *system_error)
{
    const OsRandomCalls *calls = g_calls;
    if (system_error != nullptr) *system_error = 0;
    keep_provider_loaded();
    HCRYPTPROV provider = 0;
    if (!calls->acquire(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        if (system_error != nullptr) *system_error = GetLastError();
        return OS_RANDOM_ACQUIRE_FAILED;
    }
    int result = OS_RANDOM_OK;
    if (!calls->generate(provider, (DWORD)length, (BYTE *)buffer)) {
        if (system_error != nullptr) *system_error = GetLastError();
        volatile BYTE *p = (volatile BYTE *)buffer;
        for (uint32_t i = 0; i < length; ++i) p[i] = 0;
        result = OS_RANDOM_GENERATE_FAILED;
    }
    calls->release(provider, 0);
    return result;
}

int os_random_cryptoapi(void *, void *buffer, uint32_t length)
{
    if (length == 0) return 1;
    if (buffer == nullptr) return 0;
    return os_random_cryptoapi_fill(buffer, length, nullptr) == OS_RANDOM_OK ? 1 : 0;
}

int os_random_default(void *user, void *buffer, uint32_t length)
{
    return os_random_cryptoapi(user, buffer, length);
}

/*
 * Gives tests a zeroed app state that is freed with its holder, a random source that fails on
 * demand, and the text of the diagnostics log. Call install() before setting the failure fields,
 * because it resets them; until they are set, calls go through to CryptoAPI.
 */
#pragma once
// A private, zero-filled AppState on the heap (it is far too large for a stack).
#include <stdlib.h>
#include <string.h>

#include <string>

#include "app/app_state.h"
#include "secure/os_random_win32.h"
#include "temp_dir.h"

struct HeapApp {
    HeapApp() : app((AppState *)calloc(1, sizeof(AppState))) {}
    ~HeapApp() { free(app); }
    // A copy would free the same block twice.
    HeapApp(const HeapApp &) = delete;
    HeapApp &operator=(const HeapApp &) = delete;
    AppState *app;
};

// The CryptoAPI calls with a switch to make them fail, for the random-source seam.
struct FakeRandomCalls {
    static int acquire_fails;
    static int generate_calls;
    static int generate_fail_at;   // -1: never
    static BOOL WINAPI acquire(HCRYPTPROV *p, LPCWSTR c, LPCWSTR n, DWORD t, DWORD f)
    {
        if (acquire_fails) {
            SetLastError(NTE_KEYSET_NOT_DEF);
            return FALSE;
        }
        return CryptAcquireContextW(p, c, n, t, f);
    }
    static BOOL WINAPI generate(HCRYPTPROV p, DWORD n, BYTE *b)
    {
        int call = generate_calls++;
        // Failure persists once reached: with generate_fail_at at 2, calls 0 and 1 succeed and
        // later ones fail.
        if (generate_fail_at >= 0 && call >= generate_fail_at) {
            // The pattern makes it visible if a caller uses the buffer despite the failure.
            memset(b, 0x5A, n);
            SetLastError(NTE_FAIL);
            return FALSE;
        }
        return CryptGenRandom(p, n, b);
    }
    static void install()
    {
        static const OsRandomCalls calls = {acquire, generate, CryptReleaseContext};
        acquire_fails = 0;
        generate_calls = 0;
        generate_fail_at = -1;
        os_random_set_calls(&calls);
    }
};
inline int FakeRandomCalls::acquire_fails = 0;
inline int FakeRandomCalls::generate_calls = 0;
inline int FakeRandomCalls::generate_fail_at = -1;

inline std::string diag_text(const AppState *app)
{
    std::wstring path = std::wstring(app->data_folder) + L"\\diagnostics-xp.log";
    return read_file(path);
}

#pragma once
// The platform's random source behind the default SecureRandomSource: CryptGenRandom on Windows
// (os_random_win32.cpp), the kernel's getrandom on the host build (os_random_host.cpp).
#include <stdint.h>

// Fills the whole buffer; non-zero on success. The user pointer is unused.
int os_random_default(void *user, void *buffer, uint32_t length);

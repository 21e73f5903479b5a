#pragma once
// Whole-length comparisons that do not stop at the first difference. No platform calls.
#include <stddef.h>
#include <stdint.h>

// 1 when equal.
inline int secure_equal(const void *a, const void *b, size_t length)
{
    const volatile uint8_t *x = (const volatile uint8_t *)a;
    const volatile uint8_t *y = (const volatile uint8_t *)b;
    uint8_t diff = 0;
    for (size_t i = 0; i < length; ++i) diff |= (uint8_t)(x[i] ^ y[i]);
    return diff == 0 ? 1 : 0;
}

// 1 when every byte is zero.
inline int secure_is_zero(const void *a, size_t length)
{
    const volatile uint8_t *x = (const volatile uint8_t *)a;
    uint8_t any = 0;
    for (size_t i = 0; i < length; ++i) any |= x[i];
    return any == 0 ? 1 : 0;
}

#pragma once
#include <stdint.h>

struct AppState;

// A random version-4 UUID (RFC 4122 variant) from the application's secure-channel context.
// 1 ok; 0 when the context is missing or its random source fails (the output is then zero).
int uuid_generate_v4(AppState *app, uint8_t out[16]);

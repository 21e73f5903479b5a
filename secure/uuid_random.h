#pragma once
#include <stdint.h>

struct AppState;

// A random version-4 UUID (RFC 4122 variant) from the application's secure-channel context.
// 1 ok; 0 when the context is missing or its random source fails (the output is then zero).
int uuid_generate_v4(AppState *app, uint8_t out[16]);

// Message ids drawn UUID_POOL_IDS at a time: one draw from the random source per pool in place
// of one per id (a draw acquires a CryptoAPI context, several milliseconds under Wine, which
// cost a data connection one draw per chunk). Every id is used once, in order; the unused rest
// is wiped with the pool. One thread at a time.
enum { UUID_POOL_IDS = 64 };
struct UuidPool {
    uint8_t bytes[UUID_POOL_IDS * 16];
    uint32_t next;   // ids taken from bytes; UUID_POOL_IDS when a new draw is due
};
void uuid_pool_init(UuidPool *pool);
// As uuid_generate_v4; a failed draw leaves the pool empty, so the next call draws again.
int uuid_pool_next(AppState *app, UuidPool *pool, uint8_t out[16]);
void uuid_pool_release(UuidPool *pool);

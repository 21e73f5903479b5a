/*
 * Draws random ids from the application's crypto context, either singly or through a pool that
 * hands out slices of one larger draw. A pool goes through init, next and release in that order,
 * because its counter alone tells spent bytes from fresh ones.
 */
#include "secure/uuid_random.h"

#include <string.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "secure/secure_context.h"

int uuid_generate_v4(AppState *app, uint8_t out[16])
{
    if (out == NULL) return 0;
    if (app == NULL || app->secure_context == NULL) {
        memset(out, 0, 16);
        return 0;
    }
    if (secure_random(app->secure_context, out, 16, NULL) != SECURE_OK) return 0;
    uuid_set_v4_bits(out);
    return 1;
}

namespace {

void wipe_pool(UuidPool *pool)
{
    volatile uint8_t *p = (volatile uint8_t *)pool->bytes;
    for (size_t i = 0; i < sizeof(pool->bytes); ++i) p[i] = 0;
    pool->next = UUID_POOL_IDS;
}

}  // namespace

// Needed before the first draw: a zero-filled pool has next at 0, so its zeros would be handed out
// as ids.
void uuid_pool_init(UuidPool *pool)
{
    if (pool != NULL) wipe_pool(pool);
}

int uuid_pool_next(AppState *app, UuidPool *pool, uint8_t out[16])
{
    if (out == NULL) return 0;
    memset(out, 0, 16);
    if (pool == NULL || app == NULL || app->secure_context == NULL) return 0;
    if (pool->next >= UUID_POOL_IDS) {
        if (secure_random(app->secure_context, pool->bytes, sizeof(pool->bytes), NULL) != SECURE_OK) {
            wipe_pool(pool);
            return 0;
        }
        pool->next = 0;
    }
    // With next at 3, the id is bytes 48 to 63.
    uint8_t *id = pool->bytes + (size_t)pool->next * 16;
    memcpy(out, id, 16);
    volatile uint8_t *used = id;
    for (int i = 0; i < 16; ++i) used[i] = 0;
    pool->next += 1;
    uuid_set_v4_bits(out);
    return 1;
}

void uuid_pool_release(UuidPool *pool)
{
    if (pool != NULL) wipe_pool(pool);
}

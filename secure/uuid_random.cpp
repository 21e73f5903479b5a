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

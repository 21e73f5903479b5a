// The sealed per-peer reminder state in the store's metadata table, and storing a grant.
#include "net/notify.h"

#include <stdlib.h>
#include <string.h>

#include "app/clock.h"
#include "app/hex_uuid.h"
#include "secure/data_protect.h"

namespace {

// The fixed optional entropy of every sealed reminder state.
const uint8_t k_entropy[] = "Quorvesti notify-state-v1 seal";
const wchar_t k_description[] = L"Quorvesti notification grants";
// A longer sealed value is refused before any attempt to unseal it; one of exactly 65,536 bytes
// still goes through.
const uint32_t k_sealed_max = 65536;
volatile LONG g_clock_offset = 0;

// The prefix takes 16 characters and the UUID text 36, so with the NUL 53 of the 64 bytes are
// used. try_row in the worker builds the same name by itself, so the two must change together.
void metadata_name(const uint8_t peer[16], char out[64])
{
    char text[37];
    notify_uuid_text(peer, text);
    strcpy(out, "notify-state-v1-");
    strcat(out, text);
}

int is_zero(const uint8_t *bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i]) return 0;
    }
    return 1;
}

}  // namespace

uint64_t notify_now(void)
{
    // The compare-exchange of 0 with 0 is an atomic read that leaves the offset as it is. The sum
    // is signed so that a large negative offset gives 0 below instead of a huge time.
    int64_t now = (int64_t)(clock_unix_ms() / 1000) + (int64_t)InterlockedCompareExchange(&g_clock_offset, 0, 0);
    return now > 0 ? (uint64_t)now : 0;
}

void notify_set_clock_offset(int64_t seconds) { InterlockedExchange(&g_clock_offset, (LONG)seconds); }

void notify_uuid_text(const uint8_t id[16], char out[37]) { uuid_format_text(id, out); }

// Returns 1 with a value, 2 when the store answers 4, which the callers take as nothing stored,
// and 0 for every other result. The callers release the value with free, not with
// data_protect_free.
int notify_state_read_sealed(QH_STORE_s *store, const uint8_t peer[16], uint8_t **out, uint32_t *out_length)
{
    *out = NULL;
    *out_length = 0;
    if (store == NULL) return 0;
    char name[64];
    metadata_name(peer, name);
    int rc = store_metadata_get(store, name, out, out_length);
    if (rc == 1) return 1;
    return rc == 4 ? 2 : 0;
}

// A null value stands for a peer with nothing stored and gives an empty state with success. On
// failure `out` is an empty state as well, not a half-filled one.
int notify_state_unseal(const uint8_t *sealed, uint32_t length, NotifyState *out)
{
    notify_state_empty(out);
    if (sealed == NULL) return 1;
    if (length > k_sealed_max) return 0;
    uint8_t *plain = NULL;
    uint32_t plain_length = 0;
    DWORD error = 0;
    if (!data_protect_unseal(sealed, length, k_entropy, sizeof(k_entropy) - 1, &plain, &plain_length, &error))
        return 0;
    // The plain text is the raw struct, so changing the size of NotifyState makes values stored
    // before unreadable. A change of layout at the same size is caught only by the version.
    int ok = plain_length == sizeof(NotifyState);
    if (ok) {
        memcpy(out, plain, sizeof(NotifyState));
        ok = out->version == 1;
    }
    SecureZeroMemory(plain, plain_length);
    data_protect_free(plain);
    if (!ok) {
        SecureZeroMemory(out, sizeof(*out));
        notify_state_empty(out);
    }
    return ok;
}

int notify_state_seal(const NotifyState *state, uint8_t **out, uint32_t *out_length)
{
    DWORD error = 0;
    return data_protect_seal(state, sizeof(*state), k_entropy, sizeof(k_entropy) - 1, k_description, out, out_length,
                             &error);
}

// An absent state is a success with an empty `out`; 0 means that reading or unsealing failed.
// Callers save only after a success, so a state that could not be read is not overwritten.
int notify_state_load(QH_STORE_s *store, const uint8_t peer[16], NotifyState *out)
{
    notify_state_empty(out);
    uint8_t *sealed = NULL;
    uint32_t length = 0;
    int rc = notify_state_read_sealed(store, peer, &sealed, &length);
    if (rc == 0) return 0;
    int ok = notify_state_unseal(rc == 1 ? sealed : NULL, length, out);
    free(sealed);
    return ok;
}

int notify_state_save(QH_STORE_s *store, const uint8_t peer[16], const NotifyState *state)
{
    if (store == NULL) return 0;
    uint8_t *sealed = NULL;
    uint32_t length = 0;
    if (!notify_state_seal(state, &sealed, &length)) return 0;
    char name[64];
    metadata_name(peer, name);
    int ok = store_metadata_put(store, name, sealed, length) == 1;
    data_protect_free(sealed);
    return ok;
}

// Load, change and save are separate steps, so the caller has to keep other writers out meanwhile;
// notify_session_route holds app->lock across the call.
int notify_apply_route(QH_STORE_s *store, const uint8_t peer[16], const uint8_t pinned_key[32], const char *json,
                       size_t length, uint64_t now)
{
    if (store == NULL || peer == NULL || pinned_key == NULL || is_zero(peer, 16) || is_zero(pinned_key, 32)) return 0;
    NotifyGrant grant;
    int read = notify_read_route(json, length, now, &grant);
    if (read == NOTIFY_ROUTE_MALFORMED) return 0;
    NotifyState *state = (NotifyState *)calloc(1, sizeof(NotifyState));
    if (state == NULL) return 0;
    int ok = notify_state_load(store, peer, state);
    if (ok) {
        // A grant and its reminder slots belong to one pinned key. Under a new key both are
        // dropped; under the same key the slots stay, so a renewed grant does not restart the
        // attempts already counted.
        if (memcmp(state->recipient_key, pinned_key, 32) != 0) {
            notify_state_empty(state);
            memcpy(state->recipient_key, pinned_key, 32);
        }
        // a bad date clears what was stored: the peer's newest word is a grant this clock cannot use
        state->grant = grant;   // zero for a null grant and for a bad date
        ok = notify_state_save(store, peer, state);
    }
    SecureZeroMemory(state, sizeof(*state));
    free(state);
    SecureZeroMemory(&grant, sizeof(grant));
    return ok;
}

#pragma once
// Reminder grants: the NOTIFY_ROUTE reader, grant validity, the per-peer state record and its
// schedule, and the small JSON readers the reminder reply shares. No platform calls.
#include <stddef.h>
#include <stdint.h>

#include "net/wire_json.h"

enum {
    NOTIFY_ROUTE_MAX_BYTES = 1024,
    NOTIFY_ROUTE_TOKENS = 40,
    NOTIFY_REPLY_TOKENS = 16,
    NOTIFY_JSON_MAX_BYTES = 4096,
    NOTIFY_SLOTS = 128,
    NOTIFY_ATTEMPTS_MAX = 4,
    NOTIFY_STATE_BYTES = 5256,
};
static const uint64_t NOTIFY_GRANT_LIFETIME_S = 2678400;   // 31 days
static const uint64_t NOTIFY_ITEM_WINDOW_S = 86400;

#pragma pack(push, 1)
struct NotifyGrant {
    char route[37];
    char bearer[44];
    uint8_t padding[7];
    uint64_t expires;
};
struct NotifySlot {
    uint8_t item_id[16];
    uint32_t attempt;
    uint32_t done;
    uint64_t first_reminded;
    uint64_t next_attempt;
};
struct NotifyState {
    uint32_t version;
    uint8_t recipient_key[32];
    uint32_t reserved;
    NotifyGrant grant;
    NotifySlot slots[NOTIFY_SLOTS];
};
#pragma pack(pop)
static_assert(sizeof(NotifyGrant) == 96, "NotifyGrant is 96 bytes");
static_assert(sizeof(NotifySlot) == 40, "a reminder slot is 40 bytes");
static_assert(sizeof(NotifyState) == NOTIFY_STATE_BYTES, "NotifyState is 5,256 bytes");

// What a NOTIFY_ROUTE is: malformed ends the session; a grant whose dates fail on this clock is
// only ignored (a receiver with a wrong clock would otherwise drop every connection).
enum NotifyRouteRead {
    NOTIFY_ROUTE_MALFORMED = 0,
    NOTIFY_ROUTE_VALID = 1,
    NOTIFY_ROUTE_BAD_DATE = 2,
};
// Reads one NOTIFY_ROUTE; the grant is zero unless the result is valid (a null grant reads as
// valid and all zero).
int notify_read_route(const char *json, size_t length, uint64_t now, NotifyGrant *out);
// 1 only for a valid message (NOTIFY_ROUTE_VALID).
int notify_parse_route(const char *json, size_t length, uint64_t now, NotifyGrant *out);
// Route, bearer and expiry valid now.
int notify_grant_is_valid(const NotifyGrant *grant, uint64_t now);
int notify_grant_form_is_valid(const NotifyGrant *grant);
int notify_grant_is_zero(const NotifyGrant *grant);

// Grant JSON: the text must be one object of 1 to 4,096 bytes with unique keys without backslash.
int notify_json_tokenize(const char *text, size_t length, jsmntok_t *tokens, int token_count);
int notify_json_find_key(const char *text, const jsmntok_t *tokens, int count, int object, const char *name);
int notify_json_key_is(const char *text, const jsmntok_t *token, const char *name);
int notify_json_copy_string(const char *text, const jsmntok_t *token, char *buffer, size_t capacity);

// State record.
void notify_state_empty(NotifyState *state);
// Frees every used slot whose item is not among the pending record ids.
void notify_state_free_missing(NotifyState *state, const uint8_t (*pending_ids)[16], uint32_t pending_count);
// The slot of the item, or a fresh one claimed for it at `now`; -1 when all 128 are taken.
int notify_state_claim_slot(NotifyState *state, const uint8_t item_id[16], uint64_t now);
int notify_state_find_slot(const NotifyState *state, const uint8_t item_id[16]);
// For a claimed slot: 1 due now, 0 nothing due, -1 a broken slot (attempt above 4).
int notify_slot_due(const NotifySlot *slot, uint64_t now);
// Advances the slot's schedule after a reminder is handed out.
void notify_slot_advance(NotifySlot *slot, uint64_t now);

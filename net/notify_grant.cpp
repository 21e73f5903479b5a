/*
 * Reads reminder grants out of peer messages and keeps the schedule of reminders per queued item.
 * Text goes through notify_json_tokenize first; the other JSON helpers rely on its tokens, their
 * parent links and the unique, backslash-free keys it ensures. notify_read_route fills a local
 * grant and hands it out once form and date both pass. For the schedule, a slot is claimed for an
 * item, tested for being due and then advanced. The code keeps no changing state and takes no
 * lock: the caller owns the record and supplies the time.
 */
#include "net/notify_grant.h"

#include <string.h>

#include "net/json_syntax.h"

namespace {

// Seconds to wait after a reminder, indexed by the attempt count before it is raised.
const uint64_t k_backoff_s[NOTIFY_ATTEMPTS_MAX] = {60, 300, 900, 3600};

// jsmn does not decode escapes, so a text with a backslash could mean the same as another and
// still differ in its bytes.
int token_has_backslash(const char *text, const jsmntok_t *token)
{
    return memchr(text + token->start, '\\', (size_t)(token->end - token->start)) != NULL;
}

// Compares the written form, not the value: for "2" both 2.0 and 20 are refused.
int primitive_is(const char *text, const jsmntok_t *token, const char *literal)
{
    size_t n = strlen(literal);
    return token->type == JSMN_PRIMITIVE && (size_t)(token->end - token->start) == n &&
           memcmp(text + token->start, literal, n) == 0;
}

// Number of keys directly in an object token.
int key_count(const jsmntok_t *tokens, int count, int object)
{
    // A value's parent is its key, not the object, so {"a":{"b":1}} gives 1 for the outer object.
    int keys = 0;
    for (int i = object + 1; i < count; ++i) {
        if (tokens[i].parent == object) ++keys;
    }
    return keys;
}

// At most 12 digits keep the value below 10^12, far from overflow. A sign, point or exponent fails
// the digit test, and out is written only on success.
int read_expires(const char *text, const jsmntok_t *token, uint64_t *out)
{
    int n = token->end - token->start;
    if (token->type != JSMN_PRIMITIVE || n < 1 || n > 12) return 0;
    uint64_t value = 0;
    for (int i = 0; i < n; ++i) {
        char c = text[token->start + i];
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (uint64_t)(c - '0');
    }
    *out = value;
    return 1;
}

int is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

int is_bearer_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The first test keeps the unsigned subtraction from wrapping. At now = 1000, an expiry of 1000 is
// over, 2679400 is the last one accepted and 2679401 is too far ahead.
int date_is_valid(uint64_t expires, uint64_t now) { return now < expires && expires - now <= NOTIFY_GRANT_LIFETIME_S; }

}  // namespace

// Returns the token count, or 0 for a refused text, including one that needs more tokens than the
// array holds, for which jsmn_parse returns a negative number.
int notify_json_tokenize(const char *text, size_t length, jsmntok_t *tokens, int token_count)
{
    if (text == NULL || tokens == NULL || length < 1 || length > NOTIFY_JSON_MAX_BYTES) return 0;
    if (memchr(text, 0, length) != NULL || !json_syntax_is_object(text, length)) return 0;
    jsmn_parser parser;
    jsmn_init(&parser);
    int count = jsmn_parse(&parser, text, length, tokens, (unsigned int)token_count);
    // The first token must be an object spanning the whole text, so each later token has a parent
    // and the parent index in the loop is valid.
    if (count < 1 || tokens[0].type != JSMN_OBJECT || tokens[0].start != 0 || (size_t)tokens[0].end != length)
        return 0;
    for (int i = 1; i < count; ++i) {
        if (tokens[tokens[i].parent].type != JSMN_OBJECT) continue;
        // a direct child of an object is a key
        if (tokens[i].type != JSMN_STRING || token_has_backslash(text, &tokens[i])) return 0;
        // Looks for the same name earlier in the same object; the name may return in a nested one.
        // Without this, notify_json_find_key would quietly take the first of two.
        for (int j = 1; j < i; ++j) {
            if (tokens[j].parent != tokens[i].parent || tokens[j].type != JSMN_STRING) continue;
            int n = tokens[i].end - tokens[i].start;
            if (tokens[j].end - tokens[j].start == n && memcmp(text + tokens[j].start, text + tokens[i].start, (size_t)n) == 0)
                return 0;
        }
    }
    return count;
}

// Serves for string values too, as with the message type. An escaped spelling does not match.
int notify_json_key_is(const char *text, const jsmntok_t *token, const char *name)
{
    size_t n = strlen(name);
    return token->type == JSMN_STRING && (size_t)(token->end - token->start) == n &&
           memcmp(text + token->start, name, n) == 0;
}

// Returns the index of the value, not of the key, or -1. jsmn stores tokens in text order, so the
// value follows its key directly, and the parent test confirms that it belongs to it.
int notify_json_find_key(const char *text, const jsmntok_t *tokens, int count, int object, const char *name)
{
    for (int i = object + 1; i + 1 < count; ++i) {
        if (tokens[i].parent != object || !notify_json_key_is(text, &tokens[i], name)) continue;
        return tokens[i + 1].parent == i ? i + 1 : -1;
    }
    return -1;
}

// The tokenizer checks only keys for backslashes, so values are checked here. The capacity must
// include the ending zero: a route of 36 characters just fits its 37 bytes.
int notify_json_copy_string(const char *text, const jsmntok_t *token, char *buffer, size_t capacity)
{
    if (token->type != JSMN_STRING || token_has_backslash(text, token)) return 0;
    size_t n = (size_t)(token->end - token->start);
    if (n + 1 > capacity) return 0;
    memcpy(buffer, text + token->start, n);
    buffer[n] = 0;
    return 1;
}

// Looks at the padding as well, so a grant must be zeroed before its fields are filled.
int notify_grant_is_zero(const NotifyGrant *grant)
{
    const uint8_t *bytes = (const uint8_t *)grant;
    for (size_t i = 0; i < sizeof(*grant); ++i) {
        if (bytes[i]) return 0;
    }
    return 1;
}

// Both strings must end in a zero within their arrays, because strlen measures them. The route has
// lower-case hex with dashes at 8, 13, 18 and 23, and at least one digit other than 0.
int notify_grant_form_is_valid(const NotifyGrant *grant)
{
    if (grant == NULL || strlen(grant->route) != 36 || strlen(grant->bearer) != 43) return 0;
    int nonzero = 0;
    for (int i = 0; i < 36; ++i) {
        char c = grant->route[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return 0;
        } else {
            if (!is_lower_hex(c)) return 0;
            if (c != '0') nonzero = 1;
        }
    }
    if (!nonzero) return 0;
    for (int i = 0; i < 43; ++i) {
        if (!is_bearer_char(grant->bearer[i])) return 0;
    }
    return 1;
}

int notify_grant_is_valid(const NotifyGrant *grant, uint64_t now)
{
    return notify_grant_form_is_valid(grant) && date_is_valid(grant->expires, now);
}

int notify_read_route(const char *json, size_t length, uint64_t now, NotifyGrant *out)
{
    if (out == NULL) return NOTIFY_ROUTE_MALFORMED;
    // Cleared before the first check on the message, so the returns below leave an empty grant.
    memset(out, 0, sizeof(*out));
    if (json == NULL || length > NOTIFY_ROUTE_MAX_BYTES) return NOTIFY_ROUTE_MALFORMED;
    jsmntok_t tokens[NOTIFY_ROUTE_TOKENS];
    int count = notify_json_tokenize(json, length, tokens, NOTIFY_ROUTE_TOKENS);
    // Exactly three keys here, and all three names found below, together leave no room for an
    // unknown key.
    if (count == 0 || key_count(tokens, count, 0) != 3) return NOTIFY_ROUTE_MALFORMED;
    int type = notify_json_find_key(json, tokens, count, 0, "type");
    int major = notify_json_find_key(json, tokens, count, 0, "major");
    int grant = notify_json_find_key(json, tokens, count, 0, "grant");
    if (type < 0 || major < 0 || grant < 0) return NOTIFY_ROUTE_MALFORMED;
    if (!notify_json_key_is(json, &tokens[type], "NOTIFY_ROUTE") || !primitive_is(json, &tokens[major], "2"))
        return NOTIFY_ROUTE_MALFORMED;
    // A null grant is a valid message, and out is still all zero from the start.
    if (primitive_is(json, &tokens[grant], "null")) return NOTIFY_ROUTE_VALID;
    if (tokens[grant].type != JSMN_OBJECT || key_count(tokens, count, grant) != 3) return NOTIFY_ROUTE_MALFORMED;
    int route = notify_json_find_key(json, tokens, count, grant, "route");
    int bearer = notify_json_find_key(json, tokens, count, grant, "bearer");
    int expires = notify_json_find_key(json, tokens, count, grant, "expires");
    NotifyGrant read;
    memset(&read, 0, sizeof(read));
    // The order matters: a missing key gives -1, which must be caught before it is used as an
    // index, and the form check needs both strings copied.
    if (route < 0 || bearer < 0 || expires < 0 || !read_expires(json, &tokens[expires], &read.expires) ||
        !notify_json_copy_string(json, &tokens[route], read.route, sizeof(read.route)) ||
        !notify_json_copy_string(json, &tokens[bearer], read.bearer, sizeof(read.bearer)) ||
        !notify_grant_form_is_valid(&read)) {
        memset(&read, 0, sizeof(read));
        return NOTIFY_ROUTE_MALFORMED;
    }
    // Tested last, so a bad date is reported only for a grant that is otherwise well formed.
    if (!date_is_valid(read.expires, now)) {
        memset(&read, 0, sizeof(read));
        return NOTIFY_ROUTE_BAD_DATE;
    }
    *out = read;
    memset(&read, 0, sizeof(read));
    return NOTIFY_ROUTE_VALID;
}

int notify_parse_route(const char *json, size_t length, uint64_t now, NotifyGrant *out)
{
    return notify_read_route(json, length, now, out) == NOTIFY_ROUTE_VALID;
}

void notify_state_empty(NotifyState *state)
{
    memset(state, 0, sizeof(*state));
    state->version = 1;
}

// An all-zero item id marks a free slot. With a pending count of 0 every used slot is freed.
void notify_state_free_missing(NotifyState *state, const uint8_t (*pending_ids)[16], uint32_t pending_count)
{
    static const uint8_t zero[16] = {0};
    for (int i = 0; i < NOTIFY_SLOTS; ++i) {
        NotifySlot *slot = &state->slots[i];
        if (memcmp(slot->item_id, zero, 16) == 0) continue;
        int found = 0;
        for (uint32_t j = 0; j < pending_count && !found; ++j) found = memcmp(pending_ids[j], slot->item_id, 16) == 0;
        if (!found) memset(slot, 0, sizeof(*slot));
    }
}

int notify_state_find_slot(const NotifyState *state, const uint8_t item_id[16])
{
    for (int i = 0; i < NOTIFY_SLOTS; ++i) {
        if (memcmp(state->slots[i].item_id, item_id, 16) == 0) return i;
    }
    return -1;
}

// An item that already has a slot gets it back unchanged, so its first_reminded time, and with it
// the time window, does not start again.
int notify_state_claim_slot(NotifyState *state, const uint8_t item_id[16], uint64_t now)
{
    static const uint8_t zero[16] = {0};
    // The zero id would match a free slot and be taken for a claimed one.
    if (memcmp(item_id, zero, 16) == 0) return -1;
    int index = notify_state_find_slot(state, item_id);
    if (index >= 0) return index;
    index = notify_state_find_slot(state, zero);
    if (index < 0) return -1;
    memset(&state->slots[index], 0, sizeof(NotifySlot));
    memcpy(state->slots[index].item_id, item_id, 16);
    // next_attempt stays 0 from the clearing, so a fresh slot is due at once.
    state->slots[index].first_reminded = now;
    return index;
}

int notify_slot_due(const NotifySlot *slot, uint64_t now)
{
    if (slot->attempt > NOTIFY_ATTEMPTS_MAX) return -1;
    if (slot->done || slot->attempt == NOTIFY_ATTEMPTS_MAX) return 0;
    if (now < slot->next_attempt) return 0;
    // The first test covers a clock set back, where the subtraction would wrap. The limit itself
    // still counts: first reminded at 1000, a slot can be due at 87400 but not at 87401.
    if (now > slot->first_reminded && now - slot->first_reminded > NOTIFY_ITEM_WINDOW_S) return 0;
    return 1;
}

// Called at each due time from 1000, it gives reminders at 1000, 1060, 1360 and 2260; the attempt
// count is then 4 and notify_slot_due returns 0.
void notify_slot_advance(NotifySlot *slot, uint64_t now)
{
    // Also keeps the index within the table of delays.
    if (slot->attempt >= NOTIFY_ATTEMPTS_MAX) return;
    slot->next_attempt = now + k_backoff_s[slot->attempt];
    slot->attempt += 1;
}

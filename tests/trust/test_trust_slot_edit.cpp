// The pure steps of the trust decisions: the view rules and the slot rewrites (host and Wine).
#include <gtest/gtest.h>

#include <string.h>
#include <wchar.h>

#include <string>

#include "net/trust_slot_edit.h"
#include "secure/identity_codes.h"

namespace {

// Checks the rules for what a trust view shows and the rewrites of a peer slot on plain structs,
// with no store, socket or live session behind them. For the view, ViewWorld holds one slot and
// the input that refers to it, a table row fills in the stored, live and conflicting keys, and the
// composed view is compared with a code computed separately by code_of(). The rewrite tests start
// from conflicting_slot(), whose filled fields make it visible what a rewrite keeps and what it
// clears. The last test covers widening the code text into a caller's buffer.
struct ViewWorld {
    PeerRecord slot;
    TrustViewInput in;
    uint8_t own_id[16], own_key[32];
    ViewWorld()
    {
        memset(&slot, 0, sizeof(slot));
        memset(&in, 0, sizeof(in));
        memset(own_id, 0x0A, 16);
        memset(own_key, 0x0B, 32);
        slot.in_use = 1;
        memset(slot.device_id, 0x0D, 16);
        // The input points at members of this same object, so a copied ViewWorld would still refer
        // to the slot and keys of the first one.
        in.slot = &slot;
        in.own_device_id = own_id;
        in.own_public_key = own_key;
        // By default the route equals the slot's own id, as for an ordinary contact; the route
        // test changes just this field.
        memset(in.route_id, 0x0D, 16);
    }
    std::string code_of(uint8_t key_fill, uint8_t hash_fill)
    {
        uint8_t key[32], hash[32];
        memset(key, key_fill, 32);
        memset(hash, hash_fill, 32);
        char code[60];
        // Reads route_id at the time of the call, so a test that changes the route gets the code
        // for the new one.
        EXPECT_EQ(identity_safety_code(own_id, own_key, in.route_id, key, hash, code, nullptr), 0);
        return code;
    }
};

// Zero can stand for no key and no code because the fills used for real keys and hashes in the
// table are not zero.
enum { NONE = 0 };

struct ViewCase {
    const char *name;
    uint32_t stored, state;          // trust entry (key 0xA1)
    uint32_t live;                   // live session key 0xA1 or 0xB2, hash 0x51
    uint8_t session_key;
    uint32_t conflict;               // conflicting key 0xB2, hash 0x62
    // expected
    uint32_t key_shown;
    uint8_t key;                     // fill of the key shown
    // Set when the stored state is 2, no conflict is pending and a live session, if there is one,
    // uses the stored key.
    uint32_t verified;
    uint8_t code_key, code_hash;     // NONE: no code
};

// The key shown is the conflicting one if there is a conflict, else the stored one, else the live
// one. A code needs the handshake hash that belongs to the shown key. With A1 stored and a session
// on B2, A1 is shown, but the hash belongs to B2, so there is no code and verified drops to 0.
const ViewCase k_view_cases[] = {
    {"nothing known", 0, 0, 0, 0, 0, 0, NONE, 0, NONE, NONE},
    {"stored, offline", 1, 1, 0, 0, 0, 1, 0xA1, 0, NONE, NONE},
    {"verified, offline", 1, 2, 0, 0, 0, 1, 0xA1, 1, NONE, NONE},
    {"verified, live with the pinned key", 1, 2, 1, 0xA1, 0, 1, 0xA1, 1, 0xA1, 0x51},
    {"seen, live with the pinned key", 1, 1, 1, 0xA1, 0, 1, 0xA1, 0, 0xA1, 0x51},
    {"verified, live with another key", 1, 2, 1, 0xB2, 0, 1, 0xA1, 0, NONE, NONE},
    {"no entry, live session", 0, 0, 1, 0xB2, 0, 1, 0xB2, 0, 0xB2, 0x51},
    {"verified, conflict", 1, 2, 0, 0, 1, 1, 0xB2, 0, 0xB2, 0x62},
    {"conflict wins over a live session", 1, 2, 1, 0xA1, 1, 1, 0xB2, 0, 0xB2, 0x62},
};

TEST(TrustViewRules, ShownKeyVerifiedFlagAndCodeFollowTheSlotState)
{
    for (const ViewCase &c : k_view_cases) {
        // Each row gets a fresh world, so keys set for one row cannot carry over into the next.
        ViewWorld w;
        w.in.stored = c.stored;
        w.in.stored_state = c.state;
        if (c.stored) memset(w.in.stored_key, 0xA1, 32);
        w.in.session_live = c.live;
        if (c.live) {
            memset(w.in.session_key, c.session_key, 32);
            memset(w.in.session_hash, 0x51, 32);
        }
        if (c.conflict) {
            w.slot.key_conflict = 1;
            memset(w.slot.conflicting_key, 0xB2, 32);
            memset(w.slot.conflicting_key_hash, 0x62, 32);
        }
        PeerTrustView view;
        // The view starts full of 0xEE, so a field that the compose step leaves unwritten fails
        // the checks for zero below.
        memset(&view, 0xEE, sizeof(view));
        trust_view_compose(&w.in, &view);
        SCOPED_TRACE(c.name);
        EXPECT_EQ(view.stored_identity, c.stored);
        EXPECT_EQ(view.key_conflict, c.conflict);
        EXPECT_EQ(view.key_shown, c.key_shown);
        EXPECT_EQ(view.verified, c.verified);
        uint8_t expected_key[32];
        memset(expected_key, c.key_shown ? c.key : 0, 32);
        EXPECT_EQ(memcmp(view.key, expected_key, 32), 0);
        uint8_t expected_stored[32];
        // The stored key is reported separately from the shown one: in the conflict rows this is
        // still A1 while the view shows B2.
        memset(expected_stored, c.stored ? 0xA1 : 0, 32);
        EXPECT_EQ(memcmp(view.stored_key, expected_stored, 32), 0);
        if (c.code_key == NONE) {
            EXPECT_EQ(view.safety_code_shown, 0u);
            char zero[60] = {0};
            // The whole buffer must be zero, not just its first character, so no part of a code is
            // left behind.
            EXPECT_EQ(memcmp(view.safety_code, zero, 60), 0);
        } else {
            EXPECT_EQ(view.safety_code_shown, 1u);
            EXPECT_EQ(std::string(view.safety_code), w.code_of(c.code_key, c.code_hash));
            // 59 characters and the terminator fill the 60 of the buffer exactly.
            EXPECT_EQ(strlen(view.safety_code), 59u);
        }
    }
}

TEST(TrustViewRules, CodeUsesTheRouteDeviceId)
{
    ViewWorld w;
    // A conflict alone is enough for a code, with no trust entry and no live session, because the
    // slot keeps the hash next to the conflicting key.
    w.slot.key_conflict = 1;
    memset(w.slot.conflicting_key, 0xB2, 32);
    memset(w.slot.conflicting_key_hash, 0x62, 32);
    PeerTrustView by_slot_id;
    trust_view_compose(&w.in, &by_slot_id);
    memset(w.in.route_id, 0x7E, 16);   // a separate contact routes to the real device's id
    PeerTrustView by_route;
    trust_view_compose(&w.in, &by_route);
    EXPECT_EQ(std::string(by_route.safety_code), w.code_of(0xB2, 0x62));
    // The slot's own id stays 0x0D in both calls, so the difference can come only from the route.
    EXPECT_NE(std::string(by_route.safety_code), std::string(by_slot_id.safety_code));
}

// A slot in conflict with its address, keys, counters and session all filled in, so that a field a
// rewrite should clear cannot pass by having been zero from the start.
PeerRecord conflicting_slot()
{
    PeerRecord p;
    memset(&p, 0, sizeof(p));
    p.in_use = 1;
    memset(p.device_id, 0x0D, 16);
    wcscpy(p.display_name, L"Reception PC");
    strcpy(p.ipv4, "192.0.2.7");
    p.tcp_port = 45821;
    // Fills 64 characters; the terminator is the zero left by the memset above.
    memset(p.key_fingerprint, 'b', 64);
    memset(p.process_nonce, 'c', 64);
    strcpy(p.platform, "windows-xp");
    p.announce_sequence = 77;
    p.last_seen_tick = 12345;
    p.endpoint_generation = 5;
    p.connector_generation = 5;
    memset(p.pinned_key, 0xA1, 32);
    memset(p.pinned_key_hash, 0x41, 32);
    memset(p.conflicting_key, 0xB2, 32);
    memset(p.conflicting_key_hash, 0x62, 32);
    p.key_known = 1;
    p.key_conflict = 1;
    p.online = 1;
    p.unread_count = 3;
    // Serves only as a non-null mark for the checks that a rewrite drops the session; it does not
    // point at a session and must not be dereferenced.
    p.current_session = (ControlSession *)&p;   // any non-null pointer
    return p;
}

bool all_zero(const uint8_t *b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (b[i]) return false;
    }
    return true;
}

TEST(TrustSlotRewrite, ContactCopiesTheAnnouncedDeviceAndDropsKeysAndSession)
{
    PeerRecord conflicting = conflicting_slot();
    uint8_t contact[16];
    memset(contact, 0xC5, 16);
    // A free slot ignores its leftovers: generation 9 and unread 4 become 1 and 0. A slot in use
    // goes from 9 to 10 and keeps its 4 unread. At INT32_MAX the count starts again at 1, so it
    // does not overflow or become zero.
    struct Case {
        const char *name;
        uint32_t previous_in_use;
        int32_t previous_generation;
        uint32_t previous_unread;
        int32_t generation;
        uint32_t unread;
    } cases[] = {
        {"free slot", 0, 9, 4, 1, 0},
        {"earlier contact", 1, 9, 4, 10, 4},
        {"earlier contact at generation 0", 1, 0, 0, 1, 0},
        {"earlier contact at the generation limit", 1, INT32_MAX, 1, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PeerRecord previous;
        // The previous slot is filled with 0x3C, so a field wrongly taken from it would differ
        // from the expected values.
        memset(&previous, 0x3C, sizeof(previous));
        previous.in_use = c.previous_in_use;
        previous.endpoint_generation = c.previous_generation;
        previous.unread_count = c.previous_unread;
        PeerRecord made;
        trust_slot_make_contact(&conflicting, &previous, contact, &made);
        EXPECT_EQ(made.in_use, 1u);
        EXPECT_EQ(memcmp(made.device_id, contact, 16), 0);
        EXPECT_EQ(made.current_session, nullptr);
        EXPECT_EQ(made.key_conflict, 0u);
        EXPECT_EQ(made.key_known, 0u);
        EXPECT_EQ(made.unread_count, c.unread);
        EXPECT_EQ(made.endpoint_generation, c.generation);
        EXPECT_EQ(made.connector_generation, 0);
        // The source slot holds A1 and B2 with their hashes, so zeros here mean that neither pair
        // was copied into the contact.
        EXPECT_TRUE(all_zero(made.pinned_key, 32) && all_zero(made.pinned_key_hash, 32));
        EXPECT_TRUE(all_zero(made.conflicting_key, 32) && all_zero(made.conflicting_key_hash, 32));
        EXPECT_STREQ(made.display_name, L"Reception PC");
        EXPECT_STREQ(made.ipv4, "192.0.2.7");
        EXPECT_EQ(made.tcp_port, 45821);
        // The fingerprint is copied as announced and not computed again from a key.
        EXPECT_EQ(std::string(made.key_fingerprint), std::string(64, 'b'));
        EXPECT_EQ(std::string(made.process_nonce), std::string(64, 'c'));
        EXPECT_STREQ(made.platform, "windows-xp");
        EXPECT_EQ(made.announce_sequence, 77u);
        EXPECT_EQ(made.online, 1u);
    }
}

TEST(TrustSlotRewrite, ResetLeavesAnOfflineEntryOfThePinnedIdentity)
{
    PeerRecord slot = conflicting_slot();
    uint8_t fingerprint[32];
    // The bytes run from F0 to FF twice, so the text expected below shows both the byte order and
    // the lower-case hex.
    for (int i = 0; i < 32; ++i) fingerprint[i] = (uint8_t)(0xF0 + (i & 15));
    trust_slot_reset_to_pinned(&slot, fingerprint);
    EXPECT_EQ(slot.in_use, 1u);
    EXPECT_EQ(slot.device_id[0], 0x0D);
    EXPECT_EQ(slot.tcp_port, 0);
    EXPECT_STREQ(slot.ipv4, "");
    EXPECT_STREQ(slot.process_nonce, "");
    EXPECT_EQ(slot.announce_sequence, 0u);
    EXPECT_EQ(slot.current_session, nullptr);
    EXPECT_EQ(slot.online, 0u);
    EXPECT_EQ(slot.connector_generation, 0);
    EXPECT_EQ(slot.key_conflict, 0u);
    EXPECT_EQ(slot.key_known, 0u);
    // The generation goes up from 5 to 6 instead of being cleared like the connector's, so the
    // slot does not fall back to a number it has already used.
    EXPECT_EQ(slot.endpoint_generation, 6);
    EXPECT_EQ(std::string(slot.key_fingerprint),
              "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"
              "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    EXPECT_TRUE(all_zero(slot.pinned_key, 32) && all_zero(slot.pinned_key_hash, 32));
    EXPECT_TRUE(all_zero(slot.conflicting_key, 32) && all_zero(slot.conflicting_key_hash, 32));
    // The name and the 3 unread messages belong to the conversation, which stays with this slot.
    EXPECT_STREQ(slot.display_name, L"Reception PC");
    EXPECT_EQ(slot.unread_count, 3u);
}

TEST(TrustSlotRewrite, ReplacementPinsTheConflictingKeyWithItsHash)
{
    PeerRecord slot = conflicting_slot();
    // Key and hash move as a pair: A1 with 0x41 gives way to B2 with 0x62. A hash left from the
    // old key would not match the new one when a code is made.
    trust_slot_pin_conflicting(&slot);
    uint8_t b2[32], h62[32];
    memset(b2, 0xB2, 32);
    memset(h62, 0x62, 32);
    EXPECT_EQ(slot.key_known, 1u);
    EXPECT_EQ(slot.key_conflict, 0u);
    EXPECT_EQ(memcmp(slot.pinned_key, b2, 32), 0);
    EXPECT_EQ(memcmp(slot.pinned_key_hash, h62, 32), 0);
    EXPECT_TRUE(all_zero(slot.conflicting_key, 32) && all_zero(slot.conflicting_key_hash, 32));
}

TEST(TrustCodeText, WidensOnlyIntoSixtyUnitsOrMore)
{
    char code[60];
    memset(code, 'F', 59);
    code[59] = 0;
    // Dashes at 4, 9 and so on up to 54 are 11 in number, leaving 48 letters in twelve groups of
    // four.
    for (int i = 4; i < 59; i += 5) code[i] = '-';
    wchar_t out[61];
    // The buffer is one unit longer than the largest size passed in, so the mark at index 60 shows
    // whether the function writes past that size.
    wmemset(out, L'#', 61);
    // 59 units would hold the text but not its terminator; the call refuses before it writes, so
    // the first mark is still there.
    EXPECT_EQ(trust_code_widen(code, out, 59), 0);
    EXPECT_EQ(out[0], L'#');
    EXPECT_EQ(trust_code_widen(code, out, 60), 1);
    EXPECT_EQ(wcslen(out), 59u);
    EXPECT_EQ(out[4], L'-');
    EXPECT_EQ(out[58], L'F');
    EXPECT_EQ(out[60], L'#');
}

}  // namespace

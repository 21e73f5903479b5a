// Trust decisions on a private AppState: the pinned-key gate, the view and safety code, verify,
// replace, keep separate, their notes, their refusals and their failures.
#include <gtest/gtest.h>

#include "secure/identity_codes.h"
#include "tests/trust/trust_fixture.h"

namespace {

class TrustGate : public TrustFixture {};

// Takes slot 4 through its states in order: not in use, in use without an entry, pinned, in
// conflict, and conflict cleared. Each step builds on the slot left by the one before.
TEST_F(TrustGate, OnlyAKnownKeyWithoutConflictIsPinned)
{
    uint8_t key[32];
    // A nonzero fill, so that the zero found after the refused calls shows that they wrote to the
    // buffer.
    memset(key, 0x99, 32);
    EXPECT_EQ(trust_pinned_key(app_, -1, key), 0);
    EXPECT_EQ(trust_pinned_key(app_, 512, key), 0);
    EXPECT_EQ(key[0], 0);   // zeroed whatever the answer
    EXPECT_EQ(trust_pinned_key(app_, 4, key), 0) << "slot not in use";

    device(4, 0x44);
    EXPECT_EQ(trust_pinned_key(app_, 4, key), 0) << "no trust entry yet";
    EXPECT_EQ(trust_peer_is_pinned(app_, 4), 0);

    // The first byte fills the key and the second its hash, so the gate must hand back 32 bytes of
    // 0xA1.
    pinned(4, 0xA1, 0x41);
    ASSERT_EQ(trust_pinned_key(app_, 4, key), 1);
    EXPECT_EQ(memcmp(key, fill32(0xA1).data(), 32), 0);
    EXPECT_EQ(trust_peer_is_pinned(app_, 4), 1);

    // the changed key as the session leaves it: nothing may be queued or sent for this slot
    changed_key(4, 0xB2, 0x62);
    EXPECT_EQ(trust_pinned_key(app_, 4, key), 0);
    EXPECT_EQ(trust_peer_is_pinned(app_, 4), 0);
    EXPECT_EQ(memcmp(app_->peers[4].pinned_key, fill32(0xA1).data(), 32), 0) << "the pinned key stays";

    // Clearing the flag is enough to open the gate again, since the conflict never overwrote the
    // pinned key 0xA1.
    app_->peers[4].key_conflict = 0;
    EXPECT_EQ(trust_pinned_key(app_, 4, key), 1);
    // without an open history store the slot is not pinned for the interface
    QH_STORE_s *store = app_->store;
    // Only the pointer is taken away, so the same open store can be put back for the checks that
    // follow.
    app_->store = nullptr;
    EXPECT_EQ(trust_peer_is_pinned(app_, 4), 0);
    app_->store = store;
    TrustStore *trust = app_->trust_store;
    app_->trust_store = nullptr;
    EXPECT_EQ(trust_pinned_key(app_, 4, key), 0);
    app_->trust_store = trust;
}

// The last argument of trust_apply_key_decision picks the decision, 0 to verify and 1 to replace,
// and the key names what the user decided on. Verifying is refused while the conflict is open,
// even for the new key 0xB2; replacing is refused when it names the old key 0xA1, because the
// pending one is 0xB2.
TEST_F(TrustGate, ChangedKeyStaysBlockedUntilADecision)
{
    device(2, 0x22);
    pinned(2, 0xA1, 0x41);
    verified_in_store(2);
    changed_key(2, 0xB2, 0x62);
    uint8_t key[32];
    // refused decisions leave the block in place
    EXPECT_EQ(trust_confirm_peer_key(app_, 2), 0);
    EXPECT_EQ(trust_apply_key_decision(app_, 2, fill32(0xB2).data(), 0), TRUST_DECISION_NOT_NOW);
    EXPECT_EQ(trust_apply_key_decision(app_, 2, fill32(0xA1).data(), 1), TRUST_DECISION_OTHER_KEY);
    EXPECT_EQ(trust_pinned_key(app_, 2, key), 0);
    // the replacement opens it, for the new key only
    ASSERT_EQ(trust_apply_key_decision(app_, 2, fill32(0xB2).data(), 1), TRUST_DECISION_DONE);
    ASSERT_EQ(trust_pinned_key(app_, 2, key), 1);
    EXPECT_EQ(memcmp(key, fill32(0xB2).data(), 32), 0);
}

class TrustView : public TrustFixture {};

TEST_F(TrustView, ReadsStoreSlotAndLiveSession)
{
    PeerTrustView view;
    // Filled with 0x55 so that key_shown reading 0 after the refusal proves the view was cleared
    // and not left as it was.
    memset(&view, 0x55, sizeof(view));
    EXPECT_EQ(trust_read_peer_entry(app_, 7, &view), 0) << "slot not in use";
    EXPECT_EQ(view.key_shown, 0u);
    EXPECT_EQ(trust_read_peer_entry(app_, 512, &view), 0);
    EXPECT_EQ(trust_read_peer_entry(app_, 7, nullptr), 0);

    device(7, 0x77);
    // A return of 1 means that the slot could be read, not that a key exists: without a trust
    // entry the identity and key fields stay 0.
    ASSERT_EQ(trust_read_peer_entry(app_, 7, &view), 1);
    EXPECT_EQ(view.stored_identity, 0u);
    EXPECT_EQ(view.key_shown, 0u);

    pinned(7, 0xA1, 0x41);
    verified_in_store(7);
    ASSERT_EQ(trust_read_peer_entry(app_, 7, &view), 1);
    EXPECT_EQ(view.stored_identity, 1u);
    EXPECT_EQ(view.verified, 1u);
    EXPECT_EQ(view.key_shown, 1u);
    EXPECT_EQ(view.safety_code_shown, 0u) << "offline: no connection to take a code from";

    ControlSession *session = live_session(7, 0xA1, 0x51);
    ASSERT_EQ(trust_read_peer_entry(app_, 7, &view), 1);
    char code[60];
    // The expected code is worked out here from both device ids, both public keys and the
    // handshake hash of the live session, so the view has to use this connection's hash.
    ASSERT_EQ(identity_safety_code(app_->identity_keys.device_id, app_->identity_keys.public_key,
                                   app_->peers[7].device_id, fill32(0xA1).data(), session->channel.handshake_hash,
                                   code, nullptr),
              SECURE_OK);
    EXPECT_EQ(view.safety_code_shown, 1u);
    EXPECT_STREQ(view.safety_code, code);
    EXPECT_EQ(view.verified, 1u);

    session->alive = 0;   // a session on its way out counts as none
    ASSERT_EQ(trust_read_peer_entry(app_, 7, &view), 1);
    EXPECT_EQ(view.safety_code_shown, 0u);

    TrustStore *trust = app_->trust_store;
    app_->trust_store = nullptr;
    EXPECT_EQ(trust_read_peer_entry(app_, 7, &view), 0);
    app_->trust_store = trust;
}

// A code is 59 characters, so with the terminator it needs 60 units: a buffer of 59 is refused and
// one of exactly 60 is filled. Unlike the code in the peer view, this one is also given without a
// live session, from the hash kept in the slot.
TEST_F(TrustView, SafetyCodeTextNeedsSixtyUnitsAndAKey)
{
    wchar_t out[128];
    EXPECT_EQ(trust_safety_code(app_, 3, out, 128), 0) << "unknown slot";
    device(3, 0x33);
    EXPECT_EQ(trust_safety_code(app_, 3, out, 128), 0) << "no key known";
    pinned(3, 0xA1, 0x41);
    EXPECT_EQ(trust_safety_code(app_, 3, out, 59), 0);
    EXPECT_EQ(trust_safety_code(app_, 3, out, 0), 0);
    EXPECT_EQ(trust_safety_code(app_, 512, out, 128), 0);
    ASSERT_EQ(trust_safety_code(app_, 3, out, 60), 1);
    EXPECT_EQ(wcslen(out), 59u);
    std::wstring pinned_code = out;

    changed_key(3, 0xB2, 0x62);
    ASSERT_EQ(trust_safety_code(app_, 3, out, 128), 1);
    EXPECT_NE(std::wstring(out), pinned_code) << "a conflict shows the code of the new key's connection";
    char code[60];
    // During a conflict the code must come from the conflicting key and its hash; the pinned pair
    // would give the user a code for the old key.
    ASSERT_EQ(identity_safety_code(app_->identity_keys.device_id, app_->identity_keys.public_key,
                                   app_->peers[3].device_id, fill32(0xB2).data(),
                                   app_->peers[3].conflicting_key_hash, code, nullptr),
              SECURE_OK);
    // Widens the 59 plain characters one by one and leaves out the terminator, which would
    // otherwise count as part of the string.
    EXPECT_EQ(std::wstring(out), std::wstring(code, code + 59));
}

// Each end puts its own id and key first and the peer's second, so equal codes show that the
// result does not depend on which side computes it. Both slots must hold the same hash, 0x41, as
// the two ends of one connection would.
TEST_F(TrustView, BothEndsOfOneConnectionShowTheSameCode)
{
    // the other device: its own identity, and this device in its slot 0 with this device's key
    struct OtherApp {
        // The destructor frees the state even when an ASSERT leaves the test early.
        AppState *app = (AppState *)calloc(1, sizeof(AppState));
        ~OtherApp() { free(app); }
    } other;
    ASSERT_NE(other.app, nullptr);
    InitializeCriticalSection(&other.app->lock);
    other.app->lock_ready = 1;
    memset(other.app->identity_keys.device_id, 0x0D, 16);
    memset(other.app->identity_keys.public_key, 0xA1, 32);
    PeerRecord &me = other.app->peers[0];
    me.in_use = 1;
    memcpy(me.device_id, app_->identity_keys.device_id, 16);
    memcpy(me.pinned_key, app_->identity_keys.public_key, 32);
    memset(me.pinned_key_hash, 0x41, 32);
    me.key_known = 1;

    device(5, 0x0D);
    // All 16 bytes must match the id the other state gives itself, or the two ends would compute
    // their codes from different ids.
    memset(app_->peers[5].device_id, 0x0D, 16);
    pinned(5, 0xA1, 0x41);
    wchar_t here[60], there[60];
    ASSERT_EQ(trust_safety_code(app_, 5, here, 60), 1);
    ASSERT_EQ(trust_safety_code(other.app, 0, there, 60), 1);
    EXPECT_EQ(std::wstring(here), std::wstring(there));
    DeleteCriticalSection(&other.app->lock);
}

class TrustVerify : public TrustFixture {};

// Confirming from the device list works without a live session and moves the stored state from 1
// to 2. A repeat changes no state and so adds no event, yet it adds a second note.
TEST_F(TrustVerify, DeviceListVerifyMarksTheStoreAndLeavesNote37)
{
    device(1, 0x11);
    pinned(1, 0xA1, 0x41);
    uint32_t before = events();
    ASSERT_EQ(trust_confirm_peer_key(app_, 1), 1);
    uint32_t found = 0;
    EXPECT_EQ(entry(app_->peers[1].device_id, &found).state, 2u);
    EXPECT_EQ(events(), before + 1);
    EXPECT_EQ(notes(app_->peers[1].device_id), std::vector<std::wstring>{text(UI_TEXT_NOTE_MANUALLY_VERIFIED)});
    // once more: no new event, but the user's confirmation is noted again
    ASSERT_EQ(trust_confirm_peer_key(app_, 1), 1);
    EXPECT_EQ(events(), before + 1);
    EXPECT_EQ(notes(app_->peers[1].device_id).size(), 2u);
    // the note is also in the cache the window paints from
    ASSERT_GE(app_->history_count, 1u);
    EXPECT_EQ(history_at(app_, app_->history_count - 1)->kind, (uint32_t)HISTORY_KIND_NOTE);
}

TEST_F(TrustVerify, RefusalsAndStoreFailureChangeNothing)
{
    device(1, 0x11);
    EXPECT_EQ(trust_confirm_peer_key(app_, 1), 0) << "no key known";
    EXPECT_EQ(trust_confirm_peer_key(app_, 9), 0) << "unknown slot";
    EXPECT_EQ(trust_confirm_peer_key(app_, 600), 0);
    pinned(1, 0xA1, 0x41);
    changed_key(1, 0xB2, 0x62);
    EXPECT_EQ(trust_confirm_peer_key(app_, 1), 0) << "a conflict is open";
    // With the conflict gone, the failing save is the only reason left for the next refusal.
    app_->peers[1].key_conflict = 0;

    std::vector<uint8_t> file = trust_file();
    PeerRecord slot = app_->peers[1];
    // Counted instead of expected to be empty, because changed_key has already left its own note
    // for this peer.
    size_t notes_before = notes(app_->peers[1].device_id).size();
    break_trust_saves();
    EXPECT_EQ(trust_confirm_peer_key(app_, 1), 0);
    mend_trust_saves();
    uint32_t found = 0;
    EXPECT_EQ(entry(app_->peers[1].device_id, &found).state, 1u);
    EXPECT_EQ(trust_file(), file);
    EXPECT_TRUE(same_slot(app_->peers[1], slot));
    EXPECT_EQ(notes(app_->peers[1].device_id).size(), notes_before);
    EXPECT_NE(log().find("event=identity-trust-store-failure"), std::string::npos);
}

// This path is stricter than trust_confirm_peer_key: the peer must be connected, the live key must
// equal the pinned one, and the caller must name that key. Each condition is broken in turn before
// the one call that succeeds.
TEST_F(TrustVerify, AssistantVerifyNeedsTheLiveKeyShownAndPinned)
{
    device(6, 0x66);
    pinned(6, 0xA1, 0x41);
    const Key a1 = fill32(0xA1);
    EXPECT_EQ(trust_apply_key_decision(app_, 6, a1.data(), 0), TRUST_DECISION_NOT_NOW) << "offline";
    EXPECT_EQ(trust_apply_key_decision(app_, 6, nullptr, 0), TRUST_DECISION_NOT_NOW);
    EXPECT_EQ(trust_apply_key_decision(app_, 512, a1.data(), 0), TRUST_DECISION_NOT_NOW);
    EXPECT_EQ(trust_apply_key_decision(app_, 8, a1.data(), 0), TRUST_DECISION_NOT_NOW) << "unknown slot";

    // The session carries 0xC3 while 0xA1 is pinned. Naming 0xC3 gives OTHER_KEY because the view
    // shows 0xA1; naming 0xA1 passes that check but gives NOT_NOW, since the connection does not
    // use it.
    ControlSession *session = live_session(6, 0xC3, 0x51);
    // the live key is not the pinned one: the view shows the pinned key, and verify is refused
    EXPECT_EQ(trust_apply_key_decision(app_, 6, fill32(0xC3).data(), 0), TRUST_DECISION_OTHER_KEY);
    EXPECT_EQ(trust_apply_key_decision(app_, 6, a1.data(), 0), TRUST_DECISION_NOT_NOW);
    // The live key now equals the pinned one, so the results below depend only on the key named
    // and on the store.
    memset(session->channel.remote_static, 0xA1, 32);

    std::vector<uint8_t> file = trust_file();
    EXPECT_EQ(trust_apply_key_decision(app_, 6, fill32(0xA2).data(), 0), TRUST_DECISION_OTHER_KEY);
    EXPECT_EQ(trust_file(), file);
    break_trust_saves();
    EXPECT_EQ(trust_apply_key_decision(app_, 6, a1.data(), 0), TRUST_DECISION_FAILED);
    mend_trust_saves();
    EXPECT_EQ(trust_file(), file);
    EXPECT_TRUE(notes(app_->peers[6].device_id).empty());

    ASSERT_EQ(trust_apply_key_decision(app_, 6, a1.data(), 0), TRUST_DECISION_DONE);
    uint32_t found = 0;
    EXPECT_EQ(entry(app_->peers[6].device_id, &found).state, 2u);
    EXPECT_EQ(notes(app_->peers[6].device_id), std::vector<std::wstring>{text(UI_TEXT_NOTE_MANUALLY_VERIFIED)});
    EXPECT_EQ(trust_apply_key_decision(app_, 6, a1.data(), 1), TRUST_DECISION_NOT_NOW) << "nothing to replace";
}

class TrustReplace : public TrustFixture {};

// Trust in the old key does not carry over: the stored state falls from 2 back to 1, and the user
// has to verify 0xB2 anew. Slot and store must both take the new key, and the conflicting copy is
// zeroed.
TEST_F(TrustReplace, ReplacingAVerifiedKeyPinsTheNewOneUnverified)
{
    device(2, 0x22);
    pinned(2, 0xA1, 0x41);
    verified_in_store(2);
    changed_key(2, 0xB2, 0x62);
    uint32_t before = events();
    ASSERT_EQ(trust_accept_changed_key(app_, 2), 1);
    // A reference, not a copy, so the checks read the slot as it is after the replacement.
    const PeerRecord &p = app_->peers[2];
    EXPECT_EQ(p.key_conflict, 0u);
    EXPECT_EQ(p.key_known, 1u);
    EXPECT_EQ(memcmp(p.pinned_key, fill32(0xB2).data(), 32), 0);
    EXPECT_EQ(memcmp(p.pinned_key_hash, fill32(0x62).data(), 32), 0);
    EXPECT_EQ(memcmp(p.conflicting_key, fill32(0).data(), 32), 0);
    uint32_t found = 0;
    TrustPeer e = entry(p.device_id, &found);
    EXPECT_EQ(memcmp(e.key, fill32(0xB2).data(), 32), 0);
    EXPECT_EQ(e.state, 1u);
    EXPECT_EQ(events(), before + 1);
    // The order matters: the first note comes from the key change itself, the second from the
    // decision.
    EXPECT_EQ(notes(p.device_id),
              (std::vector<std::wstring>{text(UI_TEXT_NOTE_KEY_CHANGED), text(UI_TEXT_NOTE_KEY_REPLACED)}));
    EXPECT_EQ(trust_accept_changed_key(app_, 2), 0) << "no change is pending any more";
}

// Goes through the refusals from an unknown slot to a failed save. In the last two stages a change
// is pending, and slot and trust file must stay the same byte for byte, so that memory and store
// cannot disagree about the key.
TEST_F(TrustReplace, RefusedForNeverVerifiedUnknownOrUnchangedAndOnStoreFailure)
{
    EXPECT_EQ(trust_accept_changed_key(app_, 2), 0) << "unknown slot";
    EXPECT_EQ(trust_accept_changed_key(app_, -3), 0);
    device(2, 0x22);
    pinned(2, 0xA1, 0x41);
    EXPECT_EQ(trust_accept_changed_key(app_, 2), 0) << "no pending change";
    EXPECT_EQ(trust_apply_key_decision(app_, 2, fill32(0xA1).data(), 1), TRUST_DECISION_NOT_NOW);

    changed_key(2, 0xB2, 0x62);
    PeerRecord slot = app_->peers[2];
    std::vector<uint8_t> file = trust_file();
    EXPECT_EQ(trust_accept_changed_key(app_, 2), 0) << "never verified";
    // The key named is the pending one, so the answer is FAILED and not OTHER_KEY: the replacement
    // itself is refused for a peer that was never verified.
    EXPECT_EQ(trust_apply_key_decision(app_, 2, fill32(0xB2).data(), 1), TRUST_DECISION_FAILED);
    EXPECT_TRUE(same_slot(app_->peers[2], slot));
    EXPECT_EQ(trust_file(), file);

    verified_in_store(2);
    // Both snapshots are taken again after the entry was marked verified, so the comparison covers
    // only what the failed saves might change.
    slot = app_->peers[2];
    file = trust_file();
    break_trust_saves();
    EXPECT_EQ(trust_accept_changed_key(app_, 2), 0);
    EXPECT_EQ(trust_apply_key_decision(app_, 2, fill32(0xB2).data(), 1), TRUST_DECISION_FAILED);
    mend_trust_saves();
    EXPECT_TRUE(same_slot(app_->peers[2], slot));
    EXPECT_EQ(trust_file(), file);
    // Only the note of the key change is there; a note of a replacement would tell the user of
    // something that did not happen.
    EXPECT_EQ(notes(slot.device_id), std::vector<std::wstring>{text(UI_TEXT_NOTE_KEY_CHANGED)});
    EXPECT_NE(log().find("event=identity-trust-store-failure"), std::string::npos);
}

}  // namespace

// The trust tools over the pipe: what the read shows in each state, the decisions bound to the
// identity read before, their replay, and the notes they leave, the same as the device menu's.
#include "tests/agent/agent_tools_fixture.h"

namespace {

// The buffer holds 64 digits and the terminator. Lower case matters, because the tools return
// identities in that form and refuse upper case.
std::string hex(const Key &key)
{
    char text[65];
    hex_encode_lower(key.data(), 32, text);
    return text;
}

// A test first puts a peer slot into the state it needs through the fixture's helpers, such as a
// pinned key, a changed key or a live session. It then sends a decision with the identity it
// expects. A decision is accepted only when that identity is the key now presented by the device,
// which during a conflict is the new key and not the pinned one.
class AgentTrustTools : public AgentToolsFixture {};

TEST_F(AgentTrustTools, ReadShowsEachState)
{
    device(1, 0x11);
    pinned(1, 0xA1, 0x41);
    device(2, 0x22);
    pinned(2, 0xA2, 0x42);
    // Slot 2 is verified before its new key arrives, so the conflict expected below has to win
    // over the verified mark.
    verified_in_store(2);
    changed_key(2, 0xB2, 0x62);
    device(3, 0x33);

    AgentJson first = result("quorvesti_peer_trust_get", {{"peerId", peer_text(1)}});
    EXPECT_EQ(first["trustState"], "first_contact");
    EXPECT_EQ(first["manuallyVerified"], false);
    EXPECT_EQ(first["identity"], hex(fill32(0xA1)));
    // With no conflict, the presented and the stored identity are the same key.
    EXPECT_EQ(first["storedIdentity"], first["identity"]);
    char fp[65];
    fingerprint_text(fill32(0xA1), fp);
    EXPECT_EQ(first["fingerprint"], fp);
    EXPECT_EQ(first["contentTrust"], "untrusted");
    EXPECT_EQ(first["peerId"], peer_text(1));

    AgentJson conflict = result("quorvesti_peer_trust_get", {{"peerId", peer_text(2)}});
    EXPECT_EQ(conflict["trustState"], "identity_conflict");
    EXPECT_EQ(conflict["identityConflict"], true);
    // In a conflict the two fields part: identity is the new key 0xB2, while storedIdentity stays
    // at the pinned 0xA2. A caller deciding on the conflict has to send back the first.
    EXPECT_EQ(conflict["identity"], hex(fill32(0xB2)));
    EXPECT_EQ(conflict["storedIdentity"], hex(fill32(0xA2)));

    AgentJson unknown = result("quorvesti_peer_trust_get", {{"peerId", peer_text(3)}});
    EXPECT_EQ(unknown["trustState"], "unknown");
    // A device without a key gives nulls, so a client cannot mistake an empty or zero-filled value
    // for an identity.
    EXPECT_TRUE(unknown["storedIdentity"].is_null());
    EXPECT_TRUE(unknown["identity"].is_null());
    EXPECT_TRUE(unknown["fingerprint"].is_null());
    EXPECT_TRUE(unknown["safetyCode"].is_null());

    // A well-formed id that no device has gives peer_not_found, while text that is not a UUID
    // gives storage_error.
    EXPECT_EQ(result("quorvesti_peer_trust_get", {{"peerId", "7f000000-0000-4000-8000-000000000001"}}),
              agent_make_error("peer_not_found", "No device has this ID"));
    EXPECT_EQ(call("quorvesti_peer_trust_get", {{"peerId", "not-a-uuid"}})["error"]["code"], "storage_error");
}

TEST_F(AgentTrustTools, MalformedExpectedIdentityIsRefusedBeforeAdmission)
{
    device(1, 0x11);
    pinned(1, 0xA1, 0x41);
    // The key byte 0xA1 contains a letter digit, so the upper-case copy really differs. A key such
    // as 0x11 would make both strings equal and the case check empty.
    std::string good = hex(fill32(0xA1)), upper = good;
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    // The four values are wrong in case, one digit short, one digit long, and of the right length
    // but ending in non-hex characters. They share one request id, so the single lookup after the
    // loop covers them all.
    for (const std::string &bad : {upper, good.substr(0, 63), good + "a", std::string(62, 'a') + "zz"}) {
        AgentJson answer = result("quorvesti_peer_trust_set", {{"requestId", "bad-identity"}, {"peerId", peer_text(1)},
                                                               {"decision", "verify"}, {"expectedIdentity", bad}});
        EXPECT_EQ(answer, agent_make_error("invalid_arguments", "Use the exact identity returned by trust read")) << bad;
    }
    EXPECT_EQ(queued_owner_jobs(), 0u);
    EXPECT_EQ(stored("bad-identity")["error"]["code"], "request_not_found");
}

TEST_F(AgentTrustTools, VerifyAndReplaceLeaveTheDeviceMenusNotes)
{
    // twins: slot 1 decided by the assistant, slot 2 by the device menu
    for (int slot : {1, 2}) {
        // The slots get different device ids (0x10 and 0x20) but the same keys, so their notes can
        // be compared as whole lists.
        device(slot, (uint8_t)(0x10 * slot));
        pinned(slot, 0xA1, 0x41);
        // Verifying needs this live session under the pinned key. Without one the decision ends in
        // trust_unavailable, as the refusal test below shows.
        live_session(slot, 0xA1, 0x51);
    }
    AgentJson verify{{"requestId", "verify-1"}, {"peerId", peer_text(1)}, {"decision", "verify"},
                     {"expectedIdentity", hex(fill32(0xA1))}};
    AgentJson done = deferred("quorvesti_peer_trust_set", verify);
    EXPECT_EQ(done, (AgentJson{{"state", "completed"}, {"peerId", peer_text(1)}, {"effectivePeerId", peer_text(1)},
                               {"decision", "verify"}, {"requestId", "verify-1"}}));
    ASSERT_EQ(trust_confirm_peer_key(app_, 2), 1);
    EXPECT_EQ(notes(app_->peers[1].device_id), notes(app_->peers[2].device_id));
    EXPECT_EQ(notes(app_->peers[1].device_id), std::vector<std::wstring>{text(UI_TEXT_NOTE_MANUALLY_VERIFIED)});
    EXPECT_EQ(result("quorvesti_peer_trust_get", {{"peerId", peer_text(1)}})["trustState"], "verified");

    // the same request again: the stored result, no second decision
    EXPECT_EQ(result("quorvesti_peer_trust_set", verify), done);
    EXPECT_EQ(queued_owner_jobs(), 0u);
    EXPECT_EQ(notes(app_->peers[1].device_id).size(), 1u);

    // both verified devices come back with a new key
    for (int slot : {1, 2}) changed_key(slot, 0xB2, 0x62);
    AgentJson pinned_key{{"requestId", "replace-old"}, {"peerId", peer_text(1)}, {"decision", "replace"},
                         {"expectedIdentity", hex(fill32(0xA1))}};
    // 0xA1 is still the pinned key, but the device now presents 0xB2, so the decision is refused.
    // Only the error member is compared, because a deferred answer also carries fields such as
    // requestId.
    EXPECT_EQ(deferred("quorvesti_peer_trust_set", pinned_key)["error"],
              agent_make_error("identity_changed", "Read and compare this device's identity again")["error"]);
    // A new id is needed here, since the refusal is already the final result of "replace-old".
    AgentJson replace{{"requestId", "replace-new"}, {"peerId", peer_text(1)}, {"decision", "replace"},
                      {"expectedIdentity", hex(fill32(0xB2))}};
    EXPECT_EQ(deferred("quorvesti_peer_trust_set", replace)["state"], "completed");
    ASSERT_EQ(trust_accept_changed_key(app_, 2), 1);
    EXPECT_EQ(notes(app_->peers[1].device_id), notes(app_->peers[2].device_id));
    EXPECT_EQ(notes(app_->peers[1].device_id).back(), text(UI_TEXT_NOTE_KEY_REPLACED));
    uint8_t key[32];
    ASSERT_EQ(trust_pinned_key(app_, 1, key), 1);
    // Replacing moves the pin itself from 0xA1 to 0xB2, beyond clearing the conflict.
    EXPECT_EQ(memcmp(key, fill32(0xB2).data(), 32), 0);
}

// Unlike a malformed identity, these requests are admitted and run. Their refusal is stored under
// the request id and replayed like a success.
TEST_F(AgentTrustTools, RefusedDecisionsAreFinalResults)
{
    device(1, 0x11);
    pinned(1, 0xA1, 0x41);
    AgentJson offline{{"requestId", "offline"}, {"peerId", peer_text(1)}, {"decision", "verify"},
                      {"expectedIdentity", hex(fill32(0xA1))}};
    AgentJson refused = deferred("quorvesti_peer_trust_set", offline);
    EXPECT_EQ(refused["error"]["code"], "trust_unavailable");
    EXPECT_EQ(refused["requestId"], "offline");
    EXPECT_EQ(result("quorvesti_peer_trust_set", offline), refused);
    AgentJson separate = offline;
    separate["requestId"] = "separate";
    separate["decision"] = "keep_separate";
    EXPECT_EQ(deferred("quorvesti_peer_trust_set", separate)["error"]["code"], "trust_unavailable");
    AgentJson other = offline;
    // The id "offline" is reused with another decision, which gives request_conflict instead of
    // the stored answer.
    other["decision"] = "replace";
    EXPECT_EQ(result("quorvesti_peer_trust_set", other)["error"]["code"], "request_conflict");
    EXPECT_TRUE(notes(app_->peers[1].device_id).empty());

    // no window: admitted, not queued, provisional
    app_->main_window = NULL;
    AgentJson windowless = offline;
    windowless["requestId"] = "windowless";
    // No job is queued, so the provisional answer comes straight from result() and there is
    // nothing for deferred() to run.
    EXPECT_EQ(result("quorvesti_peer_trust_set", windowless)["state"], "outcome_unknown");
    EXPECT_EQ(queued_owner_jobs(), 0u);
}

TEST_F(AgentTrustTools, KeepSeparateMovesTheNewKeyToAContactOfItsOwn)
{
    device(1, 0x11);
    pinned(1, 0xA1, 0x41);
    changed_key(1, 0xB2, 0x62);
    // The live session runs under the new key 0xB2, the one that the decision names.
    live_session(1, 0xB2, 0x62);
    AgentJson separate{{"requestId", "separate"}, {"peerId", peer_text(1)}, {"decision", "keep_separate"},
                       {"expectedIdentity", hex(fill32(0xB2))}};
    AgentJson done = deferred("quorvesti_peer_trust_set", separate);
    ASSERT_EQ(done["state"], "completed") << done;
    // effectivePeerId names the contact that now holds the new key, while peerId repeats the one
    // asked about. The reads below use both: the old contact is free of the conflict, and the new
    // one presents 0xB2.
    EXPECT_NE(done["effectivePeerId"], peer_text(1));
    EXPECT_EQ(done["peerId"], peer_text(1));
    EXPECT_EQ(result("quorvesti_peer_trust_get", {{"peerId", peer_text(1)}})["identityConflict"], false);
    AgentJson contact = result("quorvesti_peer_trust_get", {{"peerId", done["effectivePeerId"]}});
    EXPECT_EQ(contact["identity"], hex(fill32(0xB2)));
}

}  // namespace

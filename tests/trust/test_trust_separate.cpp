// Keep separate: the changed key becomes a contact of its own with its own conversation, and
// both slots and the saved directory change together or not at all.
#include <gtest/gtest.h>

#include "secure/identity_codes.h"
#include "tests/trust/trust_fixture.h"

namespace {

// Runs trust_keep_separate_contact on a private app state in which the device in slot 3 is pinned
// to key A1 and now presents B2. SetUp builds that conflict and works out the id that the new
// contact must get, leaving slot 2 as the first free slot. The success tests follow both slots,
// the trust entries, the notes and the sessions after the call. The refusal and failure tests take
// byte copies of the directory, the trust file or the database before the call and compare them
// afterwards, so a partial change shows up.
class TrustSeparate : public TrustFixture {
protected:
    // Slots 0 and 1 hold other devices; slot 3 is the device whose key changed from A1 to B2.
    void SetUp() override
    {
        TrustFixture::SetUp();
        device(0, 0x01, L"Other one");
        device(1, 0x02, L"Other two");
        device(3, 0x0D, L"Reception PC");
        // The whole id must be in place before pinned() runs, because the trust entry is filed
        // under the slot's device id and the tests look it up as sixteen 0x0D bytes.
        memset(app_->peers[3].device_id, 0x0D, 16);
        // A1 has to be observed before changed_key() presents B2; without an entry for this id the
        // trust store could not report a different key.
        pinned(3, 0xA1, 0x41);
        PeerRecord &p = app_->peers[3];
        p.tcp_port = 45821;
        memset(p.process_nonce, 'c', 64);
        strcpy(p.platform, "windows-xp");
        p.announce_sequence = 9;
        // The first test follows these two numbers: the old slot's generation goes from 4 to 5,
        // and its unread count stays 2.
        p.endpoint_generation = 4;
        p.unread_count = 2;
        changed_key(3, 0xB2, 0x62);
        // The contact id is derived from the device id together with the new key, so the same
        // device and key give the same id again, which the reuse test relies on.
        ASSERT_EQ(identity_contact_uuid(p.device_id, fill32(0xB2).data(), contact_, nullptr), SECURE_OK);
    }
    // out_ starts as zeros, so a refused call can be shown to have left it unwritten.
    int keep() { return trust_keep_separate_contact(app_, 3, fill32(0xB2).data(), out_); }
    // The three slots and their route and hidden entries, as one comparable blob.
    std::string directory_state() const
    {
        // Raw bytes of the whole arrays are taken, so the comparison also covers current_session
        // pointers and slots the test did not set up.
        std::string s((const char *)app_->peers, sizeof(app_->peers));
        s.append((const char *)app_->contact_routes, sizeof(app_->contact_routes));
        s.append((const char *)app_->peer_hidden, sizeof(app_->peer_hidden));
        return s;
    }
    uint8_t contact_[16];
    uint8_t out_[16] = {0};
};

TEST_F(TrustSeparate, NewKeyGetsItsOwnSlotConversationAndPinning)
{
    ControlSession *old_session = live_session(3, 0xB2, 0x62);
    app_->peer_hidden[2] = 1;   // a leftover flag of the free slot
    uint8_t announced_fp[32];
    // This is the fingerprint of the pinned key A1. changed_key() left the text of B2 in slot 3,
    // so the later match shows that the old slot's fingerprint was rewritten.
    ASSERT_EQ(secure_fingerprint(fill32(0xA1).data(), announced_fp, nullptr), SECURE_OK);
    char pinned_fp_text[65];
    hex_encode_lower(announced_fp, 32, pinned_fp_text);
    char new_fp_text[65];
    fingerprint_text(fill32(0xB2), new_fp_text);

    ASSERT_EQ(keep(), TRUST_DECISION_DONE);
    EXPECT_EQ(memcmp(out_, contact_, 16), 0);
    // The high half of byte 6 is the UUID version, and the top two bits of byte 8 are the variant:
    // binary 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(out_[6] >> 4, 8) << "version-8 contact id";
    EXPECT_EQ(out_[8] & 0xC0, 0x80);

    // the new contact took the first free slot and routes to the device's announced id
    const PeerRecord &made = app_->peers[2];
    ASSERT_EQ(made.in_use, 1u);
    EXPECT_EQ(memcmp(made.device_id, contact_, 16), 0);
    EXPECT_EQ(memcmp(app_->contact_routes[2], fill32(0x0D).data(), 16), 0);
    EXPECT_EQ(app_->peer_hidden[2], 0);
    EXPECT_STREQ(made.display_name, L"Reception PC");
    EXPECT_STREQ(made.key_fingerprint, new_fp_text);
    // A contact in a free slot starts counting at 1 and does not take over the 4 of slot 3.
    EXPECT_EQ(made.endpoint_generation, 1);
    EXPECT_EQ(made.unread_count, 0u);
    // The trust store already holds B2 for this contact, but the slot says the key is known only
    // after a handshake, and none has run here.
    EXPECT_EQ(made.key_known, 0u);
    EXPECT_EQ(made.key_conflict, 0u);
    EXPECT_EQ(made.current_session, nullptr);
    uint8_t route[16];
    directory_route_device_id(app_, 2, route);
    EXPECT_EQ(memcmp(route, fill32(0x0D).data(), 16), 0);

    // the old slot is the pinned identity again, offline, and its session was ended
    const PeerRecord &old_slot = app_->peers[3];
    EXPECT_EQ(old_slot.key_conflict, 0u);
    EXPECT_EQ(old_slot.key_known, 0u);
    EXPECT_EQ(old_slot.online, 0u);
    EXPECT_EQ(old_slot.tcp_port, 0);
    EXPECT_STREQ(old_slot.ipv4, "");
    EXPECT_STREQ(old_slot.key_fingerprint, pinned_fp_text);
    EXPECT_EQ(old_slot.endpoint_generation, 5);
    EXPECT_EQ(old_slot.unread_count, 2u);
    EXPECT_EQ(old_slot.current_session, nullptr);
    EXPECT_EQ(old_session->alive, 0);
    // The far end waits up to two seconds and must read end of stream, so the socket itself was
    // shut and not just the alive flag cleared.
    EXPECT_TRUE(far_end_shut(old_session));

    // each key is pinned under its own id; the gate answers per contact
    uint32_t found = 0;
    TrustPeer old_entry = entry(fill32(0x0D).data(), &found);
    EXPECT_EQ(memcmp(old_entry.key, fill32(0xA1).data(), 32), 0);
    TrustPeer new_entry = entry(contact_, &found);
    ASSERT_EQ(found, 1u);
    EXPECT_EQ(memcmp(new_entry.key, fill32(0xB2).data(), 32), 0);
    uint8_t key[32];
    // While the conflict was pending this call gave no key for slot 3; with the conflict resolved
    // it answers with A1 again.
    ASSERT_EQ(trust_pinned_key(app_, 3, key), 1);
    EXPECT_EQ(memcmp(key, fill32(0xA1).data(), 32), 0);
    ASSERT_EQ(trust_pinned_key(app_, 2, key), 1);
    EXPECT_EQ(memcmp(key, fill32(0xB2).data(), 32), 0);

    // two conversations under two keys, each with its note
    EXPECT_EQ(notes(fill32(0x0D).data()), std::vector<std::wstring>{text(UI_TEXT_NOTE_KEY_CHANGED)});
    EXPECT_EQ(notes(contact_), std::vector<std::wstring>{text(UI_TEXT_NOTE_FIRST_CONTACT)});

    // the safety code of the contact is made with the route id, as the device itself makes it
    app_->peers[2].key_known = 1;
    memcpy(app_->peers[2].pinned_key, fill32(0xB2).data(), 32);
    memset(app_->peers[2].pinned_key_hash, 0x62, 32);
    wchar_t shown[60];
    ASSERT_EQ(trust_safety_code(app_, 2, shown, 60), 1);
    char code[60];
    // The expected code uses the id 0x0D and not contact_: the other device knows itself by its
    // own id, and both ends must arrive at the same text.
    ASSERT_EQ(identity_safety_code(app_->identity_keys.device_id, app_->identity_keys.public_key,
                                   fill32(0x0D).data(), fill32(0xB2).data(), fill32(0x62).data(), code, nullptr),
              SECURE_OK);
    EXPECT_EQ(std::wstring(shown), std::wstring(code, code + 59));
    // Takes back the hand-made handshake state, so the restart begins from the slot as the call
    // left it.
    app_->peers[2].key_known = 0;
    memset(app_->peers[2].pinned_key, 0, 32);
    memset(app_->peers[2].pinned_key_hash, 0, 32);

    // the directory and the route were saved: a restart finds both contacts
    ASSERT_TRUE(restart());
    EXPECT_EQ(memcmp(app_->peers[2].device_id, contact_, 16), 0);
    EXPECT_EQ(memcmp(app_->contact_routes[2], fill32(0x0D).data(), 16), 0);
    EXPECT_EQ(memcmp(app_->peers[3].device_id, fill32(0x0D).data(), 16), 0);
    EXPECT_EQ(app_->peers[3].key_conflict, 0u);
    EXPECT_STREQ(app_->peers[3].key_fingerprint, pinned_fp_text);
}

TEST_F(TrustSeparate, ChecksComeBeforeAnyChange)
{
    // The trust file and the database are compared with these copies after all the refusals below;
    // the directory copy is taken again once slot 5 has been added.
    std::string state = directory_state();
    std::vector<uint8_t> file = trust_file();
    std::string db = snapshot();
    // A slot in conflict with a key other than the conflicting one gives OTHER_KEY, as with slot 3
    // and C3. A slot with no conflict gives NOT_NOW even for B2, as with slot 0.
    struct Case {
        const char *name;
        int slot;
        uint8_t key;
        int result;
    } cases[] = {
        {"the pinned key is not the changed one", 3, 0xA1, TRUST_DECISION_OTHER_KEY},
        {"another key", 3, 0xC3, TRUST_DECISION_OTHER_KEY},
        {"slot without a pending change", 0, 0xB2, TRUST_DECISION_NOT_NOW},
        {"unknown slot", 9, 0xB2, TRUST_DECISION_NOT_NOW},
        {"slot out of range", 512, 0xB2, TRUST_DECISION_NOT_NOW},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(trust_keep_separate_contact(app_, c.slot, fill32(c.key).data(), out_), c.result) << c.name;
    }
    EXPECT_EQ(trust_keep_separate_contact(app_, 3, nullptr, out_), TRUST_DECISION_NOT_NOW);
    EXPECT_EQ(trust_keep_separate_contact(app_, 3, fill32(0xB2).data(), nullptr), TRUST_DECISION_NOT_NOW);
    QH_STORE_s *store = app_->store;
    app_->store = nullptr;
    EXPECT_EQ(keep(), TRUST_DECISION_NOT_NOW) << "no history store";
    // The store goes back before the next case, so that case is refused because of its route and
    // not for want of a store.
    app_->store = store;
    // an earlier contact slot of the id that routes elsewhere is not taken over
    device(5, 0x55);
    memcpy(app_->peers[5].device_id, contact_, 16);
    memset(app_->contact_routes[5], 0x66, 16);
    state = directory_state();
    EXPECT_EQ(keep(), TRUST_DECISION_NOT_NOW);
    EXPECT_EQ(directory_state(), state);
    EXPECT_EQ(trust_file(), file);
    EXPECT_EQ(snapshot(), db);
    EXPECT_EQ(out_[0], 0);
}

TEST_F(TrustSeparate, TrustStoreFailureStopsItBeforeTheSlotsChange)
{
    ControlSession *old_session = live_session(3, 0xB2, 0x62);
    std::string state = directory_state();
    std::string db = snapshot();
    std::vector<uint8_t> file = trust_file();
    break_trust_saves();
    // The result is NOT_NOW and not FAILED: pinning the new key comes before the slots are
    // touched, so there is nothing to restore.
    EXPECT_EQ(keep(), TRUST_DECISION_NOT_NOW);
    mend_trust_saves();
    EXPECT_EQ(directory_state(), state);
    EXPECT_EQ(snapshot(), db);
    EXPECT_EQ(trust_file(), file);
    // Starts at 1 so that the 0 checked below must come from the lookup.
    uint32_t found = 1;
    entry(contact_, &found);
    EXPECT_EQ(found, 0u) << "the new key is not pinned under the contact id";
    EXPECT_EQ(old_session->alive, 1);
    EXPECT_NE(log().find("event=identity-trust-store-failure"), std::string::npos);
}

TEST_F(TrustSeparate, FullDirectoryGivesNoSlotAndChangesNothing)
{
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        if (!app_->peers[i].in_use) {
            app_->peers[i].in_use = 1;
            // Gives each filler slot its own id from its index, low byte first: index 258 gives
            // 0x80, 0x02, 0x01.
            app_->peers[i].device_id[0] = 0x80;
            app_->peers[i].device_id[1] = (uint8_t)(i & 0xFF);
            app_->peers[i].device_id[2] = (uint8_t)(i >> 8);
        }
    }
    std::string state = directory_state();
    std::vector<uint8_t> file = trust_file();
    EXPECT_EQ(keep(), TRUST_DECISION_NO_SLOT);
    EXPECT_EQ(directory_state(), state);
    // An unchanged trust file shows that the search for a slot comes before the new key is pinned.
    EXPECT_EQ(trust_file(), file);
}

TEST_F(TrustSeparate, SavingFailureRestoresBothSlotsAndARetryWorks)
{
    ControlSession *old_session = live_session(3, 0xB2, 0x62);
    std::string state = directory_state();
    {
        OtherConnection other(db_path_);
        // Two triggers are needed because the routes row may be written as a new row or as an
        // update of an existing one; either way the statement aborts.
        ASSERT_TRUE(other.exec("CREATE TRIGGER injected_insert BEFORE INSERT ON metadata WHEN "
                               "NEW.name='xp-contact-routes-v1' BEGIN SELECT RAISE(ABORT,'fixture'); END"));
        ASSERT_TRUE(other.exec("CREATE TRIGGER injected_update BEFORE UPDATE ON metadata WHEN "
                               "NEW.name='xp-contact-routes-v1' BEGIN SELECT RAISE(ABORT,'fixture'); END"));
    }
    // Taken after the triggers exist, so that setting them up cannot count as a difference.
    std::string db = snapshot();
    EXPECT_EQ(keep(), TRUST_DECISION_FAILED);
    EXPECT_EQ(directory_state(), state) << "both slots, the route and the hidden flag as before";
    EXPECT_EQ(snapshot(), db) << "nothing of the directory was saved";
    EXPECT_EQ(old_session->alive, 1) << "the session was not ended";
    EXPECT_TRUE(notes(contact_).empty());
    EXPECT_EQ(out_[0], 0);
    EXPECT_NE(log().find("event=history-storage-failure"), std::string::npos);
    uint8_t key[32];
    // No key is given for slot 3 because its conflict was put back along with the rest of the
    // slot.
    EXPECT_EQ(trust_pinned_key(app_, 3, key), 0) << "the old slot is still blocked";

    {
        OtherConnection other(db_path_);
        ASSERT_TRUE(other.exec("DROP TRIGGER injected_insert"));
        ASSERT_TRUE(other.exec("DROP TRIGGER injected_update"));
    }
    // The retry starts from the restored conflict and goes all the way: slot 2 is filled, one
    // first-contact note is written and the session ends.
    ASSERT_EQ(keep(), TRUST_DECISION_DONE);
    EXPECT_EQ(memcmp(app_->peers[2].device_id, contact_, 16), 0);
    EXPECT_EQ(notes(contact_), std::vector<std::wstring>{text(UI_TEXT_NOTE_FIRST_CONTACT)});
    EXPECT_EQ(old_session->alive, 0);
}

TEST_F(TrustSeparate, AnEarlierContactOfTheSameKeyIsReused)
{
    ASSERT_EQ(keep(), TRUST_DECISION_DONE);
    PeerRecord &contact = app_->peers[2];
    contact.unread_count = 4;
    int32_t generation = contact.endpoint_generation;
    // Slot 2 gets a session of its own, to show that reusing a contact also ends the connection it
    // had.
    ControlSession *contact_session = live_session(2, 0xB2, 0x62);
    // the device shows the same new key again to the old slot (e.g. the route was lost)
    device(3, 0x0D, L"Reception PC");
    memset(app_->peers[3].device_id, 0x0D, 16);
    pinned(3, 0xA1, 0x41);
    // The conflict is set directly and not through changed_key(), so no further key-changed note
    // is written to the old conversation.
    app_->peers[3].key_conflict = 1;
    memcpy(app_->peers[3].conflicting_key, fill32(0xB2).data(), 32);
    memset(app_->peers[3].conflicting_key_hash, 0x63, 32);
    size_t notes_before = notes(contact_).size();

    ASSERT_EQ(keep(), TRUST_DECISION_DONE);
    EXPECT_EQ(memcmp(out_, contact_, 16), 0);
    EXPECT_EQ(memcmp(app_->peers[2].device_id, contact_, 16), 0);
    EXPECT_EQ(app_->peers[2].unread_count, 4u);
    // The reused slot counts on from its own generation, here from 1 to 2, while its unread count
    // of 4 is kept.
    EXPECT_EQ(app_->peers[2].endpoint_generation, generation + 1);
    // Slots 0 to 3 are taken, so slot 4 is where a second contact would have gone.
    EXPECT_FALSE(app_->peers[4].in_use) << "no second slot was taken";
    EXPECT_EQ(contact_session->alive, 0) << "the earlier contact's session ends too";
    EXPECT_EQ(notes(contact_).size(), notes_before) << "the conversation goes on, with no new first-contact note";
}

}  // namespace

// The trust store on disk: first contact pins, repeats are free, a changed key is a conflict
// until verify or replace, everything survives a restart, damage is refused on load, and the
// event limit is reached only by distinct events.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "secure/trust_store.h"
#include "tests/app/temp_dir.h"
#include "tests/secure/secure_test_util.h"
#include "tests/secure/win_fakes.h"

namespace {

// Drives the trust store through a fixture that opens it in a temporary folder and turns small
// numbers into device ids and keys. Most tests feed it observations, then check three views of the
// outcome: the returned code, the fields of the open store, and the raw bytes of its file, which
// show whether anything was written. Calling open() again in mid-test drops the store in memory,
// so later checks rest on what was saved. The tests that need damaged or nearly full files close
// the store first, write the file themselves and open it afterwards.
std::vector<uint8_t> id_of(int n)
{
    std::vector<uint8_t> id(16, 0);
    id[0] = (uint8_t)(n >> 8);
    id[1] = (uint8_t)n;
    id[15] = 1;
    return id;
}
// The number goes into the first two bytes, high byte first, so distinct numbers up to 65535 give
// distinct keys: 1001 starts 03 E9. The 0x5A filler keeps every key from being all zeros.
std::vector<uint8_t> key_of(int n)
{
    std::vector<uint8_t> k(32, 0x5A);
    k[0] = (uint8_t)(n >> 8);
    k[1] = (uint8_t)n;
    return k;
}

class Store : public testing::Test {
protected:
    void SetUp() override { open(); }
    void TearDown() override { trust_store_close(store_); }
    // Serves both as first open and as restart. The old store is closed first and the pointer
    // cleared, so a failed open cannot leave TearDown closing the same store twice.
    void open()
    {
        trust_store_close(store_);
        store_ = nullptr;
        ASSERT_EQ(trust_store_open(dir_.path().c_str(), &store_, nullptr), 0);
    }
    // Folds the two outcomes into one number: the observation result on success, 100 plus the
    // error code on failure. The starting value 99 would show through if a call succeeded without
    // setting a result.
    uint32_t observe(int device, int key, uint64_t time, SecureError *e = nullptr)
    {
        uint32_t result = 99;
        TrustPeer out;
        int code = trust_store_observe(store_, id_of(device).data(), key_of(key).data(), time, &result, &out, e);
        return code == 0 ? result : 100 + code;
    }
    std::string file() { return read_file(dir_.file(L"trust-v1.bin")); }
    // For devices that must be present: an absent one fails the test here, but the peer is still
    // returned and the test goes on.
    TrustPeer lookup(int device)
    {
        TrustPeer p;
        uint32_t found = 0;
        EXPECT_EQ(trust_store_lookup(store_, id_of(device).data(), &p, &found, nullptr), 0);
        EXPECT_EQ(found, 1u);
        return p;
    }
    TempDir dir_{L"trust"};
    TrustStore *store_ = nullptr;
};

}  // namespace

TEST_F(Store, MissingFileIsCreatedWithOnlyAHeader)
{
    EXPECT_EQ(file().size(), 96u);
    EXPECT_EQ(store_->next_sequence, 1u);
    EXPECT_EQ(trust_store_event_count(store_), 0u);
    EXPECT_EQ(trust_store_event_count(nullptr), 0u);
    TrustPeer p;
    // Starts at 7 so that the 0 below can only come from the call itself: a miss is a success with
    // found cleared, not an error.
    uint32_t found = 7;
    ASSERT_EQ(trust_store_lookup(store_, id_of(1).data(), &p, &found, nullptr), 0);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(p.size, 128u);
    EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::wstring>{L"trust-v1.bin"});
}

TEST_F(Store, FirstContactPinsAndRepeatsCostNothing)
{
    EXPECT_EQ(observe(1, 1, 1000), (uint32_t)TRUST_OBSERVED_NEW);
    std::string after_first = file();
    // 336 bytes: the 96-byte header, one peer of 128 and one event of 112.
    EXPECT_EQ(after_first.size(), 96u + 128 + 112);
    EXPECT_EQ(observe(1, 1, 1000), (uint32_t)TRUST_OBSERVED_KNOWN);
    EXPECT_EQ(file(), after_first);   // same time: nothing written
    // A later time does cause a save, but only the peer's last seen changes, so the file keeps its
    // size while its bytes differ.
    EXPECT_EQ(observe(1, 1, 5000), (uint32_t)TRUST_OBSERVED_KNOWN);
    EXPECT_EQ(lookup(1).last_seen, 5000u);
    EXPECT_EQ(trust_store_event_count(store_), 1u);   // last seen moved without an event
    EXPECT_EQ(file().size(), after_first.size());
    EXPECT_NE(file(), after_first);

    SecureError e;
    TrustPeer out;
    uint32_t result;
    std::vector<uint8_t> zero(32, 0);
    EXPECT_EQ(trust_store_observe(store_, id_of(1).data(), zero.data(), 1, &result, &out, &e), SECURE_E_ARGUMENT);
    // Device and key match the pinned pair, which leaves the time of 0 as the only reason for
    // refusal.
    EXPECT_EQ(trust_store_observe(store_, id_of(1).data(), key_of(1).data(), 0, &result, &out, &e), SECURE_E_ARGUMENT);
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_TRUST_OPS);
}

TEST_F(Store, ChangedKeyIsAConflictUntilVerifiedOrReplaced)
{
    ASSERT_EQ(observe(7, 1, 1000), (uint32_t)TRUST_OBSERVED_NEW);
    EXPECT_EQ(observe(7, 2, 2000), (uint32_t)TRUST_OBSERVED_DIFFERENT);
    TrustPeer p = lookup(7);
    EXPECT_EQ(memcmp(p.key, key_of(1).data(), 32), 0);   // the pinned key stays
    EXPECT_EQ(p.state, (uint32_t)TRUST_STATE_SEEN);
    // First contact and the conflict: a refused key still counts as an event of the device it was
    // offered for.
    EXPECT_EQ(p.event_count, 2u);
    EXPECT_EQ(store_->events[1].type, (uint32_t)TRUST_EVENT_CONFLICT);
    EXPECT_EQ(observe(7, 2, 2500), (uint32_t)TRUST_OBSERVED_DIFFERENT);   // still refused
    // A conflict does not lock the device out. The pinned key is still accepted and moves last
    // seen to 3000, the value checked after the verification below.
    EXPECT_EQ(observe(7, 1, 3000), (uint32_t)TRUST_OBSERVED_KNOWN);

    SecureError e;
    TrustPeer out;
    // Verification needs a known device and its pinned key. Having been seen in a conflict does
    // not make key 2 eligible.
    EXPECT_EQ(trust_store_mark_verified(store_, id_of(8).data(), key_of(1).data(), 4000, &out, &e), SECURE_E_TRUST_NOT_FOUND);
    EXPECT_EQ(trust_store_mark_verified(store_, id_of(7).data(), key_of(2).data(), 4000, &out, &e), SECURE_E_TRUST_MISMATCH);
    ASSERT_EQ(trust_store_mark_verified(store_, id_of(7).data(), key_of(1).data(), 4000, &out, &e), 0);
    EXPECT_EQ(out.state, (uint32_t)TRUST_STATE_VERIFIED);
    EXPECT_EQ(out.last_seen, 3000u);   // verification does not move last seen
    std::string verified = file();
    ASSERT_EQ(trust_store_mark_verified(store_, id_of(7).data(), key_of(1).data(), 4500, &out, &e), 0);
    EXPECT_EQ(file(), verified);   // already verified: nothing written
    EXPECT_EQ(observe(7, 1, 5000), (uint32_t)TRUST_OBSERVED_VERIFIED);

    // The first key must be the one now pinned and the second is its replacement. Key 3 was never
    // pinned, so a caller with an outdated view of the device cannot replace anything.
    EXPECT_EQ(trust_store_accept_new_key(store_, id_of(7).data(), key_of(3).data(), key_of(2).data(), 6000, &out, &e),
              SECURE_E_TRUST_MISMATCH);
    EXPECT_EQ(trust_store_accept_new_key(store_, id_of(7).data(), key_of(1).data(), key_of(1).data(), 6000, &out, &e),
              SECURE_E_ARGUMENT);
    EXPECT_EQ(e.detail, 0u);
    EXPECT_EQ(trust_store_accept_new_key(store_, id_of(9).data(), key_of(1).data(), key_of(2).data(), 6000, &out, &e),
              SECURE_E_TRUST_NOT_FOUND);
    ASSERT_EQ(trust_store_accept_new_key(store_, id_of(7).data(), key_of(1).data(), key_of(2).data(), 6000, &out, &e), 0);
    EXPECT_EQ(out.state, (uint32_t)TRUST_STATE_SEEN);   // the new key is not verified
    EXPECT_EQ(memcmp(out.key, key_of(2).data(), 32), 0);
    // Unlike verification, a replacement moves last seen.
    EXPECT_EQ(out.last_seen, 6000u);
    EXPECT_EQ(observe(7, 2, 7000), (uint32_t)TRUST_OBSERVED_KNOWN);
    EXPECT_EQ(observe(7, 1, 7000), (uint32_t)TRUST_OBSERVED_DIFFERENT);   // the old key is now the stranger

    // all of it survives a restart
    uint32_t events = trust_store_event_count(store_);
    // Copied before the restart because open() closes the store that holds this array.
    std::vector<TrustEvent> log(store_->events, store_->events + events);
    open();
    EXPECT_EQ(trust_store_event_count(store_), events);
    EXPECT_EQ(memcmp(store_->events, log.data(), events * sizeof(TrustEvent)), 0);
    p = lookup(7);
    EXPECT_EQ(memcmp(p.key, key_of(2).data(), 32), 0);
    EXPECT_EQ(observe(7, 2, 8000), (uint32_t)TRUST_OBSERVED_KNOWN);
}

TEST_F(Store, RepeatedBadKeyIsLoggedOnce)
{
    ASSERT_EQ(observe(3, 1, 1000), (uint32_t)TRUST_OBSERVED_NEW);
    ASSERT_EQ(observe(3, 66, 2000), (uint32_t)TRUST_OBSERVED_DIFFERENT);
    std::string once = file();
    for (int i = 1; i < 20; ++i) EXPECT_EQ(observe(3, 66, 2000 + i), (uint32_t)TRUST_OBSERVED_DIFFERENT);
    EXPECT_EQ(trust_store_event_count(store_), 2u);
    EXPECT_EQ(file(), once);   // repeats write nothing
    EXPECT_EQ(observe(3, 67, 3000), (uint32_t)TRUST_OBSERVED_DIFFERENT);   // another bad key is recorded
    // Key 66 is no longer the newest conflict in the log, so recognising it takes more than a
    // comparison with the last event.
    EXPECT_EQ(observe(3, 66, 3100), (uint32_t)TRUST_OBSERVED_DIFFERENT);   // the first one still costs nothing
    EXPECT_EQ(trust_store_event_count(store_), 3u);
    // once the pinned key is replaced, the same stranger against the new key is a new conflict
    TrustPeer out;
    ASSERT_EQ(trust_store_accept_new_key(store_, id_of(3).data(), key_of(1).data(), key_of(67).data(), 4000, &out, nullptr), 0);
    EXPECT_EQ(observe(3, 66, 5000), (uint32_t)TRUST_OBSERVED_DIFFERENT);
    // Five events: first contact, conflicts with 66 and 67, the replacement, and 66 again. A
    // repeat is judged by the pinned key as well as the offered one.
    EXPECT_EQ(trust_store_event_count(store_), 5u);
    open();
    // The repeat is recognised from the loaded log, so a restart does not let the same stranger
    // add another event.
    EXPECT_EQ(observe(3, 66, 6000), (uint32_t)TRUST_OBSERVED_DIFFERENT);
    EXPECT_EQ(trust_store_event_count(store_), 5u);
}

TEST_F(Store, SortedInsertsAndEventTimes)
{
    // Devices arrive from 20 down to 1 at times 1000 to 1019, so each new id sorts before all
    // those already stored.
    for (int d = 20; d >= 1; --d) ASSERT_EQ(observe(d, d, 1000 + (uint64_t)(20 - d)), (uint32_t)TRUST_OBSERVED_NEW);
    for (uint32_t i = 1; i < store_->peer_count; ++i)
        EXPECT_LT(memcmp(store_->peers[i - 1].device_id, store_->peers[i].device_id, 16), 0);
    // an observation with an earlier time than the log's last event keeps the log in order
    ASSERT_EQ(observe(30, 30, 500), (uint32_t)TRUST_OBSERVED_NEW);
    // The event takes the time of the one before it, 1019, while the peer keeps the observed 500.
    // The reopen below shows that the loader accepts this difference.
    EXPECT_EQ(store_->events[store_->event_count - 1].time, 1019u);
    EXPECT_EQ(lookup(30).first_seen, 500u);
    open();
    EXPECT_EQ(store_->peer_count, 21u);
}

TEST_F(Store, DamageIsRefusedOnLoadAndNeverRewritten)
{
    ASSERT_EQ(observe(1, 1, 1000), (uint32_t)TRUST_OBSERVED_NEW);
    ASSERT_EQ(observe(2, 2, 2000), (uint32_t)TRUST_OBSERVED_NEW);
    ASSERT_EQ(observe(1, 9, 3000), (uint32_t)TRUST_OBSERVED_DIFFERENT);
    trust_store_close(store_);
    store_ = nullptr;
    std::string good = file();
    std::wstring path = dir_.file(L"trust-v1.bin");
    // Writes the content as the store's file and tries to open it. A refusal must give no store,
    // leave the file byte for byte as it was, and report the invalid-file code from the load
    // stage.
    auto refused = [&](const std::string &content, uint32_t *detail) {
        EXPECT_TRUE(write_plain_file(path, content));
        TrustStore *s = nullptr;
        SecureError e;
        int code = trust_store_open(dir_.path().c_str(), &s, &e);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(read_file(path), content);
        if (detail) *detail = e.detail;
        return code == SECURE_E_TRUST_INVALID && e.stage == SECURE_STAGE_TRUST_LOAD;
    };
    // The good file has 688 bytes (96 + 2 * 128 + 3 * 112). Flipping one bit in every third byte
    // reaches the header, both peers and all three events.
    for (size_t i = 0; i < good.size(); i += 3) {
        std::string bad = good;
        bad[i] ^= 0x20;
        EXPECT_TRUE(refused(bad, nullptr)) << "byte " << i;
    }
    // Cut points: empty, one byte short of a header, a header without its records, the last event
    // missing, and the last byte missing.
    for (size_t n : {(size_t)0, (size_t)95, (size_t)96, good.size() - 112, good.size() - 1}) {
        uint32_t detail = 0;
        EXPECT_TRUE(refused(good.substr(0, n), &detail)) << n;
    }
    // a forged log under a correct digest: the conflict turned into a verification of another key
    TrustPeer *peers = nullptr;
    TrustEvent *events = nullptr;
    uint32_t pc = 0, ec = 0;
    uint64_t next = 0;
    ASSERT_EQ(trust_file_parse((const uint8_t *)good.data(), (uint32_t)good.size(), &peers, &pc, &events, &ec, &next, nullptr), 0);
    // Event 2 is the conflict of device 1 with key 9. Relabelled, it claims a verification of a
    // key that is not pinned, which only a check of the log against the peers can notice.
    events[2].type = TRUST_EVENT_VERIFIED;
    uint8_t *forged = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(trust_file_build(peers, pc, events, ec, next, &forged, &length, nullptr), 0);
    uint32_t detail = 0;
    EXPECT_TRUE(refused(std::string((const char *)forged, length), &detail));
    EXPECT_EQ(detail, 6u);
    free(forged);
    free(peers);
    free(events);

    // a folder in place of the file
    DeleteFileW(path.c_str());
    CreateDirectoryW(path.c_str(), nullptr);
    TrustStore *s = nullptr;
    SecureError e;
    EXPECT_EQ(trust_store_open(dir_.path().c_str(), &s, &e), SECURE_E_TRUST_INVALID);
    EXPECT_EQ(e.detail, 1u);
    RemoveDirectoryW(path.c_str());
}

TEST_F(Store, FailedSaveChangesNothing)
{
    ASSERT_EQ(observe(1, 1, 1000), (uint32_t)TRUST_OBSERVED_NEW);
    std::string before = file();
    AclRecorder::install();
    // Set after install(), which resets the refusal to 0. Every access-list call from here on
    // fails, and with it the save.
    AclRecorder::refuse_with() = ERROR_ACCESS_DENIED;
    SecureError e;
    // A new device, a conflict and a verification are tried in turn, since each changes the store
    // in a different way and none may leave a trace.
    EXPECT_EQ(observe(2, 2, 2000, &e), 100u + SECURE_E_SYSTEM);
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_TRUST_ACL);
    EXPECT_EQ(observe(1, 5, 2000, &e), 100u + SECURE_E_SYSTEM);
    TrustPeer out;
    EXPECT_EQ(trust_store_mark_verified(store_, id_of(1).data(), key_of(1).data(), 3000, &out, &e), SECURE_E_SYSTEM);
    // After a failure the output peer carries its size but no state, so it cannot be mistaken for
    // a record.
    EXPECT_EQ(out.size, 128u);
    EXPECT_EQ(out.state, 0u);
    AclRecorder::remove();
    // Memory has to agree with the file after a failed save, otherwise the next successful one
    // would write the refused changes.
    EXPECT_EQ(store_->peer_count, 1u);
    EXPECT_EQ(trust_store_event_count(store_), 1u);
    EXPECT_EQ(lookup(1).state, (uint32_t)TRUST_STATE_SEEN);
    EXPECT_EQ(file(), before);
    EXPECT_EQ(folder_entries(dir_.path()), std::vector<std::wstring>{L"trust-v1.bin"});   // no temporary left
}

TEST_F(Store, LimitsAreReachedOnlyByDistinctEvents)
{
    // 4,095 events: one pinned device and 4,094 distinct conflicting keys, written as one file
    trust_store_close(store_);
    store_ = nullptr;
    std::vector<TrustPeer> peers(1);
    std::vector<TrustEvent> events(TRUST_MAX_EVENTS - 1);
    TrustPeer &p = peers[0];
    trust_peer_init(&p);
    memcpy(p.device_id, id_of(1).data(), 16);
    memcpy(p.key, key_of(1).data(), 32);
    ASSERT_EQ(secure_fingerprint(p.key, p.fingerprint, nullptr), 0);
    p.first_seen = p.last_seen = 1000;
    p.state = TRUST_STATE_SEEN;
    // Event i has sequence i + 1 and time 1000 + i, both rising as in a log grown one event at a
    // time. The conflicts use keys 1001 to 5094, which leaves key 1 as the pinned one and 7777 and
    // 7778 as new strangers.
    for (uint32_t i = 0; i < events.size(); ++i) {
        TrustEvent &ev = events[i];
        trust_event_init(&ev);
        ev.sequence = i + 1;
        ev.time = 1000 + i;
        memcpy(ev.device_id, p.device_id, 16);
        if (i == 0) {
            ev.type = TRUST_EVENT_FIRST_CONTACT;
            memcpy(ev.new_fingerprint, p.fingerprint, 32);
        } else {
            ev.type = TRUST_EVENT_CONFLICT;
            memcpy(ev.old_fingerprint, p.fingerprint, 32);
            ASSERT_EQ(secure_fingerprint(key_of(1000 + (int)i).data(), ev.new_fingerprint, nullptr), 0);
        }
    }
    p.event_count = (uint32_t)events.size();
    p.first_event = 1;
    p.last_event = events.size();
    // The next sequence number is one past the last event: 4096 after 4,095 events.
    ASSERT_EQ(trust_store_save_file(dir_.file(L"trust-v1.bin").c_str(), peers.data(), 1, events.data(),
                                    (uint32_t)events.size(), events.size() + 1, 1, nullptr),
              0);
    open();
    ASSERT_EQ(trust_store_event_count(store_), 4095u);

    // repeats of recorded keys never fill the log
    for (int i = 1; i < 50; ++i) EXPECT_EQ(observe(1, 1000 + i, 9000), (uint32_t)TRUST_OBSERVED_DIFFERENT);
    EXPECT_EQ(trust_store_event_count(store_), 4095u);
    EXPECT_EQ(observe(1, 7777, 9000), (uint32_t)TRUST_OBSERVED_DIFFERENT);   // the 4,096th: distinct
    EXPECT_EQ(trust_store_event_count(store_), 4096u);

    SecureError e;
    TrustPeer out;
    EXPECT_EQ(observe(1, 7778, 9100, &e), 100u + SECURE_E_TRUST_CAPACITY);
    EXPECT_EQ(e.detail, 9u);
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_TRUST_OPS);
    // There is room for another peer, but a first contact needs an event too, so the full log
    // refuses it with the same detail.
    EXPECT_EQ(observe(2, 2, 9100, &e), 100u + SECURE_E_TRUST_CAPACITY);
    EXPECT_EQ(e.detail, 9u);
    EXPECT_EQ(trust_store_mark_verified(store_, id_of(1).data(), key_of(1).data(), 9100, &out, &e), SECURE_E_TRUST_CAPACITY);
    EXPECT_EQ(trust_store_accept_new_key(store_, id_of(1).data(), key_of(1).data(), key_of(3).data(), 9100, &out, &e),
              SECURE_E_TRUST_CAPACITY);
    // lookups and the pinned key, and the recorded strangers, still work
    EXPECT_EQ(observe(1, 1, 9200), (uint32_t)TRUST_OBSERVED_KNOWN);
    EXPECT_EQ(observe(1, 7777, 9300), (uint32_t)TRUST_OBSERVED_DIFFERENT);
    open();
    EXPECT_EQ(trust_store_event_count(store_), 4096u);
    // 9200 rather than 9300: the stranger's later attempt did not move last seen.
    EXPECT_EQ(lookup(1).last_seen, 9200u);
}

TEST_F(Store, The1025thDeviceIsRefused)
{
    trust_store_close(store_);
    store_ = nullptr;
    std::vector<TrustPeer> peers(TRUST_MAX_PEERS);
    std::vector<TrustEvent> events(TRUST_MAX_PEERS);
    // Ids put the high byte first, so counting up already gives the sorted order the store keeps.
    // Each peer gets exactly one event, its first contact, with sequence i + 1.
    for (int i = 0; i < TRUST_MAX_PEERS; ++i) {
        TrustPeer &p = peers[i];
        trust_peer_init(&p);
        memcpy(p.device_id, id_of(i + 1).data(), 16);
        memcpy(p.key, key_of(i + 1).data(), 32);
        ASSERT_EQ(secure_fingerprint(p.key, p.fingerprint, nullptr), 0);
        p.first_seen = p.last_seen = 1000;
        p.state = TRUST_STATE_SEEN;
        p.event_count = 1;
        p.first_event = p.last_event = (uint64_t)i + 1;
        TrustEvent &ev = events[i];
        trust_event_init(&ev);
        ev.sequence = (uint64_t)i + 1;
        ev.time = 1000;
        memcpy(ev.device_id, p.device_id, 16);
        ev.type = TRUST_EVENT_FIRST_CONTACT;
        memcpy(ev.new_fingerprint, p.fingerprint, 32);
    }
    ASSERT_EQ(trust_store_save_file(dir_.file(L"trust-v1.bin").c_str(), peers.data(), TRUST_MAX_PEERS, events.data(),
                                    TRUST_MAX_PEERS, TRUST_MAX_PEERS + 1, 1, nullptr),
              0);
    open();
    SecureError e;
    // The log holds only one event per device and has room left, so this refusal comes from the
    // peer limit; detail 8 tells it from the event limit's 9.
    EXPECT_EQ(observe(5000, 1, 2000, &e), 100u + SECURE_E_TRUST_CAPACITY);
    EXPECT_EQ(e.detail, 8u);
    // The last stored device is still recognised when the table is full.
    EXPECT_EQ(observe(1024, 1024, 2000), (uint32_t)TRUST_OBSERVED_KNOWN);
}

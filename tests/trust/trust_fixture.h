#pragma once
// A private AppState with a history store, a trust store, an own identity and peer slots in the
// states the control session leaves them in, for the trust decision tests under Wine.
#include <winsock2.h>
#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include "app/hex_uuid.h"
#include "app/ui_text.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/trust_decision.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "tests/store/history_fixture.h"

using Key = std::array<uint8_t, 32>;

inline Key fill32(uint8_t fill)
{
    Key k;
    k.fill(fill);
    return k;
}

class TrustFixture : public HistoryFixture {
protected:
    void SetUp() override
    {
        HistoryFixture::SetUp();
        ASSERT_TRUE(open());
        ASSERT_EQ(trust_store_open(app_->data_folder, &app_->trust_store, nullptr), SECURE_OK);
        memset(app_->identity_keys.device_id, 0x0A, 16);
        memset(app_->identity_keys.public_key, 0x0B, 32);
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    }
    void TearDown() override
    {
        for (ControlSession *s : sessions_) {
            if (s->socket != INVALID_SOCKET) closesocket(s->socket);
            free(s);
        }
        for (SOCKET s : far_ends_) closesocket(s);
        if (broken_path_ != nullptr) mend_trust_saves();
        trust_store_close(app_->trust_store);
        app_->trust_store = nullptr;
        WSACleanup();
        HistoryFixture::TearDown();
    }

    // A device the directory knows, not yet connected.
    void device(int slot, uint8_t first, const wchar_t *name = L"Peer")
    {
        add_peer(slot, first, name);
        PeerRecord &p = app_->peers[slot];
        strcpy(p.ipv4, "127.0.0.1");
        p.endpoint_generation = 1;
    }
    static void fingerprint_text(const Key &key, char out[65])
    {
        uint8_t fp[32];
        ASSERT_EQ(secure_fingerprint(key.data(), fp, nullptr), SECURE_OK);
        hex_encode_lower(fp, 32, out);
    }
    // What the HELLO leaves after a first contact (or a known key) with this key and hash.
    void pinned(int slot, uint8_t key_fill, uint8_t hash_fill)
    {
        PeerRecord &p = app_->peers[slot];
        Key key = fill32(key_fill);
        uint32_t observed = 0;
        TrustPeer entry;
        ASSERT_EQ(trust_store_observe(app_->trust_store, p.device_id, key.data(), now(), &observed, &entry, nullptr),
                  SECURE_OK);
        ASSERT_TRUE(observed == TRUST_OBSERVED_NEW || observed == TRUST_OBSERVED_KNOWN ||
                    observed == TRUST_OBSERVED_VERIFIED);
        memcpy(p.pinned_key, key.data(), 32);
        memset(p.pinned_key_hash, hash_fill, 32);
        p.key_known = 1;
        fingerprint_text(key, p.key_fingerprint);
    }
    // What the HELLO leaves when the device presents another key: the conflict and note 36.
    void changed_key(int slot, uint8_t key_fill, uint8_t hash_fill)
    {
        PeerRecord &p = app_->peers[slot];
        Key key = fill32(key_fill);
        uint32_t observed = 0;
        TrustPeer entry;
        ASSERT_EQ(trust_store_observe(app_->trust_store, p.device_id, key.data(), now(), &observed, &entry, nullptr),
                  SECURE_OK);
        ASSERT_EQ(observed, (uint32_t)TRUST_OBSERVED_DIFFERENT);
        memcpy(p.conflicting_key, key.data(), 32);
        memset(p.conflicting_key_hash, hash_fill, 32);
        p.key_conflict = 1;
        fingerprint_text(key, p.key_fingerprint);   // the device announces its new key
        p.online = 0;   // no connector threads in these tests
        ASSERT_EQ(history_add_system_note(app_, slot, ui_text(app_, UI_TEXT_NOTE_KEY_CHANGED)), 1);
    }
    void verified_in_store(int slot)
    {
        TrustPeer entry;
        ASSERT_EQ(trust_store_mark_verified(app_->trust_store, app_->peers[slot].device_id,
                                            app_->peers[slot].pinned_key, now(), &entry, nullptr),
                  SECURE_OK);
    }
    // A live control session of the slot over a real loopback socket pair; the far end is kept.
    ControlSession *live_session(int slot, uint8_t key_fill, uint8_t hash_fill)
    {
        ControlSession *s = (ControlSession *)calloc(1, sizeof(ControlSession));
        s->app = app_;
        s->peer_slot = slot;
        s->alive = 1;
        s->socket = INVALID_SOCKET;
        memset(s->channel.remote_static, key_fill, 32);
        memset(s->channel.handshake_hash, hash_fill, 32);
        SOCKET far_end = INVALID_SOCKET;
        loopback_pair(&s->socket, &far_end);
        far_ends_.push_back(far_end);
        sessions_.push_back(s);
        app_->peers[slot].current_session = s;
        return s;
    }
    // 1 when the far end of a session's socket sees the connection shut (end of stream).
    bool far_end_shut(const ControlSession *s)
    {
        for (size_t i = 0; i < sessions_.size(); ++i) {
            if (sessions_[i] != s) continue;
            fd_set set;
            FD_ZERO(&set);
            FD_SET(far_ends_[i], &set);
            timeval wait = {2, 0};
            if (select(0, &set, nullptr, nullptr, &wait) != 1) return false;
            char byte;
            return recv(far_ends_[i], &byte, 1, 0) == 0;
        }
        return false;
    }

    TrustPeer entry(const uint8_t device_id[16], uint32_t *found)
    {
        TrustPeer e;
        EXPECT_EQ(trust_store_lookup(app_->trust_store, device_id, &e, found, nullptr), SECURE_OK);
        return e;
    }
    std::vector<uint8_t> trust_file() const { return StoreFolder::read(folder_.file("trust-v1.bin")); }
    uint32_t events() const { return trust_store_event_count(app_->trust_store); }

    // The texts of the stored notes of one conversation, oldest first.
    std::vector<std::wstring> notes(const uint8_t peer[16])
    {
        std::vector<std::wstring> out;
        StoredRecord rows[200];
        uint32_t n = 0;
        EXPECT_EQ(store_list_records(app_->store, peer, 0, rows, 200, &n), STORE_DONE);
        for (uint32_t i = 0; i < n; ++i) {
            if (rows[i].key.kind == HISTORY_KIND_NOTE && rows[i].payload_length >= HISTORY_RECORD_BYTES)
                out.insert(out.begin(), std::wstring(((const HistoryRecord *)rows[i].payload)->text));
            store_record_free(&rows[i]);
        }
        return out;
    }
    std::wstring text(uint32_t id) const { return ui_text(app_, id); }

    // Trust store saves fail: its file now lies in a folder that does not exist.
    void break_trust_saves()
    {
        broken_path_ = app_->trust_store->path;
        static wchar_t missing[1024];
        wcscpy(missing, app_->data_folder);
        wcscat(missing, L"\\missing-folder\\trust-v1.bin");
        app_->trust_store->path = missing;
    }
    void mend_trust_saves()
    {
        app_->trust_store->path = broken_path_;
        broken_path_ = nullptr;
    }

    static uint64_t now() { return 1792454400000ull; }

private:
    static void loopback_pair(SOCKET *near_end, SOCKET *far_end)
    {
        SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address;
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        ASSERT_EQ(bind(listener, (sockaddr *)&address, sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 1), 0);
        ASSERT_EQ(getsockname(listener, (sockaddr *)&address, &length), 0);
        *near_end = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(connect(*near_end, (sockaddr *)&address, sizeof(address)), 0);
        *far_end = accept(listener, nullptr, nullptr);
        closesocket(listener);
        ASSERT_NE(*far_end, INVALID_SOCKET);
    }

    std::vector<ControlSession *> sessions_;
    std::vector<SOCKET> far_ends_;
    wchar_t *broken_path_ = nullptr;
};

// A copy of one slot, with the fields that only the session uses compared too.
inline bool same_slot(const PeerRecord &a, const PeerRecord &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

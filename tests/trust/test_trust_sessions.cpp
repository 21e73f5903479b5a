// Two network services in one process over 127.0.0.1 (the run's own namespace): a device that
// comes back with a new key is blocked by the control session, and after keep separate its new
// key connects as a contact of its own with its own conversation.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "../app/temp_dir.h"
#include "engine_app.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "secure/uuid_random.h"
#include "net/announce.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "secure/identity_codes.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "net/trust_decision.h"
#include "secure/trust_store.h"
#include "store/history.h"
#include "app/ui_text.h"

namespace {

struct Service {
    AppState *app = nullptr;
    TempDir dir{L"trustsvc"};

    // A device with a fresh key pair; with a device id given, that device with a new key.
    explicit Service(const uint8_t *device_id = nullptr)
    {
        app = engine_app_alloc(dir.path().c_str(), L"Test");
        EXPECT_TRUE(app != nullptr && engine_app_setup(app, device_id, 1));
    }
    ~Service() { engine_app_free(app); }

    // The directory entry another service's announce makes.
    int learn(const Service &other) { return engine_app_learn(app, other.app, other.app->listen_port); }

    PeerRecord slot(int index)
    {
        EnterCriticalSection(&app->lock);
        PeerRecord copy = app->peers[index];
        LeaveCriticalSection(&app->lock);
        return copy;
    }

    std::vector<std::wstring> notes(const uint8_t peer[16])
    {
        std::vector<std::wstring> out;
        StoredRecord rows[200];
        uint32_t n = 0;
        EnterCriticalSection(&app->lock);
        EXPECT_EQ(STORE_DONE, store_list_records(app->store, peer, 0, rows, 200, &n));
        LeaveCriticalSection(&app->lock);
        for (uint32_t i = 0; i < n; ++i) {
            if (rows[i].key.kind == HISTORY_KIND_NOTE && rows[i].payload_length >= HISTORY_RECORD_BYTES)
                out.insert(out.begin(), std::wstring(((const HistoryRecord *)rows[i].payload)->text));
            store_record_free(&rows[i]);
        }
        return out;
    }
};

template <class F>
bool wait_until(F done, DWORD ms = 30000)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < ms; Sleep(20)) {
        if (done()) return true;
    }
    return done();
}

TEST(TrustSessions, ChangedKeyIsBlockedThenKeptSeparateWithItsOwnConversation)
{
    WSADATA wsa;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &wsa));
    Service a;
    int slot = -1;
    {
        Service b;
        ASSERT_TRUE(net_start(a.app));
        ASSERT_TRUE(net_start(b.app));
        slot = a.learn(b);
        ASSERT_GE(slot, 0);
        ASSERT_GE(b.learn(a), 0);
        session_start_connector(a.app, slot);
        ASSERT_TRUE(wait_until([&] { return a.slot(slot).current_session != nullptr; }));
        EXPECT_TRUE(trust_peer_is_pinned(a.app, slot));
        net_shutdown(b.app);
        ASSERT_TRUE(wait_until([&] { return a.slot(slot).current_session == nullptr; }));
    }
    // c is the same device with a new key
    uint8_t device_id[16];
    memcpy(device_id, a.slot(slot).device_id, 16);
    Service *c = new Service(device_id);
    ASSERT_TRUE(net_start(c->app));
    ASSERT_EQ(slot, a.learn(*c));
    ASSERT_GE(c->learn(a), 0);
    session_start_connector(a.app, slot);
    ASSERT_TRUE(wait_until([&] { return a.slot(slot).key_conflict != 0; }));

    // the session refused it: no session, no pinned key, the note of the changed key
    Sleep(500);
    PeerRecord blocked = a.slot(slot);
    EXPECT_EQ(nullptr, blocked.current_session);
    EXPECT_EQ(0, memcmp(blocked.conflicting_key, c->app->identity_keys.public_key, 32));
    EnterCriticalSection(&a.app->lock);
    uint8_t key[32];
    EXPECT_EQ(0, trust_pinned_key(a.app, slot, key));
    LeaveCriticalSection(&a.app->lock);
    EXPECT_EQ(0, trust_peer_is_pinned(a.app, slot));
    std::vector<std::wstring> first_notes = a.notes(device_id);
    ASSERT_EQ(2u, first_notes.size());
    EXPECT_EQ(std::wstring(ui_text(a.app, UI_TEXT_NOTE_FIRST_CONTACT)), first_notes[0]);
    EXPECT_EQ(std::wstring(ui_text(a.app, UI_TEXT_NOTE_KEY_CHANGED)), first_notes[1]);

    // the trust view offers the new key; keep it separate with exactly that key
    PeerTrustView view;
    ASSERT_EQ(1, trust_read_peer_entry(a.app, slot, &view));
    ASSERT_EQ(1u, view.key_conflict);
    ASSERT_EQ(1u, view.safety_code_shown);
    uint8_t contact[16];
    ASSERT_EQ(TRUST_DECISION_DONE, trust_keep_separate_contact(a.app, slot, view.key, contact));
    int target = directory_find_by_device(a.app, contact);
    ASSERT_GE(target, 0);
    ASSERT_NE(slot, target);

    // the new contact connects by itself, is pinned to the new key, and the old slot stays apart
    ASSERT_TRUE(wait_until([&] { return a.slot(target).current_session != nullptr; }));
    PeerRecord made = a.slot(target);
    EXPECT_EQ(1u, made.key_known);
    EXPECT_EQ(0u, made.key_conflict);
    EXPECT_EQ(0, memcmp(made.pinned_key, c->app->identity_keys.public_key, 32));
    EnterCriticalSection(&a.app->lock);
    EXPECT_EQ(1, trust_pinned_key(a.app, target, key));
    EXPECT_EQ(0, memcmp(key, c->app->identity_keys.public_key, 32));
    EXPECT_EQ(1, trust_pinned_key(a.app, slot, key));
    EXPECT_NE(0, memcmp(key, c->app->identity_keys.public_key, 32)) << "the old slot keeps the old key";
    LeaveCriticalSection(&a.app->lock);
    PeerRecord old_slot = a.slot(slot);
    EXPECT_EQ(nullptr, old_slot.current_session);
    EXPECT_EQ(0u, old_slot.key_conflict);

    EXPECT_EQ(first_notes, a.notes(device_id)) << "the old conversation is untouched";
    std::vector<std::wstring> contact_notes = a.notes(contact);
    ASSERT_EQ(1u, contact_notes.size());
    EXPECT_EQ(std::wstring(ui_text(a.app, UI_TEXT_NOTE_FIRST_CONTACT)), contact_notes[0]);

    // both ends show the same safety code for the contact's connection
    wchar_t here[60];
    ASSERT_EQ(1, trust_safety_code(a.app, target, here, 60));
    int a_at_c = directory_find_by_device(c->app, a.app->identity_keys.device_id);
    ASSERT_GE(a_at_c, 0);
    ASSERT_TRUE(wait_until([&] { return c->slot(a_at_c).key_known != 0; }));
    wchar_t there[60];
    ASSERT_EQ(1, trust_safety_code(c->app, a_at_c, there, 60));
    EXPECT_EQ(std::wstring(here), std::wstring(there));

    net_shutdown(a.app);
    delete c;
    WSACleanup();
}

}  // namespace

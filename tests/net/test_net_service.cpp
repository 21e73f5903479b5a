// Two network services in one process, over 127.0.0.1 (the run's own namespace): the counted
// references that let the sharing window keep a session, and the connectors' rules.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

#include "../app/temp_dir.h"
#include "engine_app.h"
#include "app/app_state.h"
#include "app/diag_rate.h"
#include "app/hex_uuid.h"
#include "secure/uuid_random.h"
#include "net/announce.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "transfer/incoming_transfer.h"
#include "share/rt_session.h"
#include "share/rt_state.h"

namespace {

struct Service {
    AppState *app = nullptr;
    TempDir dir{L"netsvc"};

    Service()
    {
        app = engine_app_alloc(dir.path().c_str(), L"Test");
        EXPECT_TRUE(app != nullptr && engine_app_setup(app, nullptr, 0));
    }
    ~Service() { engine_app_free(app); }

    // The directory entry another service's announce would make, at a given port.
    int learn(const Service &other, uint16_t port) { return engine_app_learn(app, other.app, port); }

    std::string log() const
    {
        std::ifstream in(dir.file(L"diagnostics-xp.log").c_str());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool in_list(const ControlSession *session)
    {
        EnterCriticalSection(&app->lock);
        bool found = false;
        for (ControlSession *s = app->sessions; s; s = s->next) found = found || s == session;
        LeaveCriticalSection(&app->lock);
        return found;
    }

    ControlSession *current(int slot)
    {
        EnterCriticalSection(&app->lock);
        ControlSession *s = app->peers[slot].current_session;
        LeaveCriticalSection(&app->lock);
        return s;
    }
};

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

template <class F>
bool wait_until(F done, DWORD ms = 30000)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < ms; Sleep(20)) {
        if (done()) return true;
    }
    return done();
}

int refuse_realtime(ControlSession *) { return 0; }

// A listener whose accept queue is full, so that a connect to it hangs.
struct FullListener {
    SOCKET listener = INVALID_SOCKET;
    SOCKET fillers[3];
    uint16_t port = 0;
    FullListener()
    {
        listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in at;
        memset(&at, 0, sizeof(at));
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = inet_addr("127.0.0.1");
        bind(listener, (sockaddr *)&at, sizeof(at));
        listen(listener, 0);
        int length = sizeof(at);
        getsockname(listener, (sockaddr *)&at, &length);
        port = ntohs(at.sin_port);
        for (SOCKET &f : fillers) {
            f = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            u_long on = 1;
            ioctlsocket(f, FIONBIO, &on);
            connect(f, (sockaddr *)&at, sizeof(at));
        }
        Sleep(300);
    }
    ~FullListener()
    {
        for (SOCKET f : fillers) closesocket(f);
        closesocket(listener);
    }
};

// A loopback port with nothing behind it: a connect to it is refused at once.
uint16_t dead_port()
{
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at;
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(probe, (sockaddr *)&at, sizeof(at));
    int length = sizeof(at);
    getsockname(probe, (sockaddr *)&at, &length);
    closesocket(probe);
    return ntohs(at.sin_port);
}

class NetService : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
    }
    static void TearDownTestSuite() { WSACleanup(); }
    void TearDown() override { session_set_realtime_filler(nullptr); }
};

TEST(SessionIds, LowerIdIsDecidedByTheFirstDifferingUnsignedByte)
{
    struct Case {
        uint8_t own0, own15, peer0, peer15;
        int want;
    } cases[] = {
        {0x01, 0xff, 0x02, 0x00, 1},  // the first byte decides, whatever follows
        {0x02, 0x00, 0x01, 0xff, 2},
        {0x7f, 0, 0x80, 0, 1},        // unsigned: 0x80 is above 0x7f
        {0x10, 0x01, 0x10, 0x02, 1},  // equal up to the last byte
        {0x10, 0x02, 0x10, 0x02, 2},  // equal ids are not lower
    };
    for (const Case &c : cases) {
        uint8_t own[16] = {0}, peer[16] = {0};
        own[0] = c.own0, own[15] = c.own15, peer[0] = c.peer0, peer[15] = c.peer15;
        EXPECT_EQ(c.want, session_compare_device_ids(own, peer)) << (int)c.own0 << " " << (int)c.peer0;
    }
}

TEST_F(NetService, BorrowedSessionOutlivesItsThreadUntilReleasedAndIsReapedThen)
{
    Service a, b;
    ASSERT_TRUE(net_start(a.app));
    ASSERT_TRUE(net_start(b.app));
    int slot_b = a.learn(b, b.app->listen_port);
    int slot_a = b.learn(a, a.app->listen_port);
    ASSERT_GE(slot_b, 0);
    ASSERT_GE(slot_a, 0);

    // a session whose realtime parameters cannot be made is not ready for sharing
    session_set_realtime_filler(refuse_realtime);
    session_start_connector(a.app, slot_b);
    ASSERT_TRUE(wait_until([&] { return a.current(slot_b) && b.current(slot_a); }));
    EXPECT_EQ(nullptr, session_acquire_for_sharing(a.app, slot_b));
    EXPECT_EQ(nullptr, session_acquire_for_sharing(a.app, 512));
    EXPECT_EQ(nullptr, session_acquire_for_sharing(a.app, -1));
    ControlSession *first = a.current(slot_b);
    EnterCriticalSection(&a.app->lock);
    a.app->peers[slot_b].key_conflict = 1;   // a pending key decision makes it not current
    LeaveCriticalSection(&a.app->lock);
    EXPECT_EQ(nullptr, session_acquire_for_sharing(a.app, slot_b));
    EnterCriticalSection(&a.app->lock);
    a.app->peers[slot_b].key_conflict = 0;
    first->peer_capabilities[CAP_SCREEN_SHARE] = 0;
    LeaveCriticalSection(&a.app->lock);
    EXPECT_EQ(nullptr, session_acquire_for_sharing(a.app, slot_b));
    std::string log = a.log();
    EXPECT_EQ(1u, count_of(log, "event=screen-offer-not-ready code=4"));
    EXPECT_EQ(2u, count_of(log, "event=screen-offer-not-ready code=1"));
    EXPECT_EQ(1u, count_of(log, "event=screen-offer-not-ready code=2"));
    EXPECT_EQ(1u, count_of(log, "event=screen-offer-not-ready code=3"));

    // a new connection with the real realtime parameters
    session_set_realtime_filler(nullptr);
    net_shutdown(b.app);
    ASSERT_TRUE(wait_until([&] { return a.current(slot_b) == nullptr; }));
    Service c;
    c.app->identity_keys = b.app->identity_keys;   // the same device, restarted
    strcpy(c.app->device_id_text, b.app->device_id_text);
    strcpy(c.app->fingerprint_hex, b.app->fingerprint_hex);
    memcpy(c.app->own_fingerprint, b.app->own_fingerprint, 32);
    ASSERT_TRUE(net_start(c.app));
    ASSERT_EQ(slot_b, a.learn(c, c.app->listen_port));
    ASSERT_GE(c.learn(a, a.app->listen_port), 0);
    session_start_connector(a.app, slot_b);
    ASSERT_TRUE(wait_until([&] { return a.current(slot_b) != nullptr && a.current(slot_b)->realtime_ready; }));
    {
        // the parameters name this pair of devices over this very connection
        ControlSession *ready = a.current(slot_b);
        const RtConfig &config = ready->realtime_config;
        EXPECT_EQ(0, memcmp(config.local_device_id, a.app->identity_keys.device_id, 16));
        EXPECT_EQ(0, memcmp(config.peer_device_id, c.app->identity_keys.device_id, 16));
        EXPECT_EQ(0, memcmp(config.peer_static_key, c.app->identity_keys.public_key, 32));
        EXPECT_EQ(0, memcmp(config.control_hash, ready->channel.handshake_hash, 32));
        EXPECT_STREQ("127.0.0.1", config.local_ipv4);
        EXPECT_STREQ("127.0.0.1", config.peer_ipv4);
    }

    ControlSession *borrowed = session_acquire_for_sharing(a.app, slot_b);
    ASSERT_NE(nullptr, borrowed);
    EXPECT_EQ(1, borrowed->references);
    EXPECT_EQ(SESSION_ROLE_INITIATOR, borrowed->role);

    // the peer goes away: the session's thread ends, the record stays readable
    net_shutdown(c.app);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(borrowed->thread, 30000));
    session_reap_finished(a.app);
    Sleep(5500);   // the discovery thread's own reaping runs too
    ASSERT_TRUE(a.in_list(borrowed));
    EXPECT_EQ(0, borrowed->alive);
    EXPECT_EQ(INVALID_SOCKET, borrowed->socket);
    EXPECT_EQ(slot_b, borrowed->peer_slot);
    EXPECT_EQ(nullptr, a.current(slot_b));

    session_release(borrowed);
    session_reap_finished(a.app);
    EXPECT_FALSE(a.in_list(borrowed));
    session_release(nullptr);   // accepted and does nothing
}

TEST_F(NetService, ThePreferredConnectionDisplacesTheCurrentOneOnBothSides)
{
    Service one, two;
    bool one_lower = session_compare_device_ids(one.app->identity_keys.device_id,
                                                two.app->identity_keys.device_id) == 1;
    Service &low = one_lower ? one : two, &high = one_lower ? two : one;
    ASSERT_TRUE(net_start(low.app));
    ASSERT_TRUE(net_start(high.app));
    int slot_high = low.learn(high, high.app->listen_port);
    int slot_low = high.learn(low, low.app->listen_port);

    // the higher id connects first: not the preferred connection, but the only one
    session_start_connector(high.app, slot_low);
    ASSERT_TRUE(wait_until([&] { return low.current(slot_high) && high.current(slot_low); }));
    ControlSession *old_low = low.current(slot_high), *old_high = high.current(slot_low);
    // held, so that no reaping frees them while the test reads them
    InterlockedIncrement(&old_low->references);
    InterlockedIncrement(&old_high->references);
    EXPECT_EQ(SESSION_ROLE_RESPONDER, old_low->role);

    // then the lower id's own connection arrives (as when both connect at once)
    EnterCriticalSection(&low.app->lock);
    PeerRecord peer = low.app->peers[slot_high];
    LeaveCriticalSection(&low.app->lock);
    SOCKET s = net_connect_timeout(low.app, &peer);
    ASSERT_NE(INVALID_SOCKET, s);
    ASSERT_NE(nullptr, session_create(low.app, s, SESSION_ROLE_INITIATOR, slot_high, peer.endpoint_generation));
    ASSERT_TRUE(wait_until([&] {
        return low.current(slot_high) && low.current(slot_high) != old_low && high.current(slot_low) &&
               high.current(slot_low) != old_high;
    }));
    ControlSession *kept_low = low.current(slot_high), *kept_high = high.current(slot_low);
    EXPECT_EQ(SESSION_ROLE_INITIATOR, kept_low->role);
    EXPECT_EQ(SESSION_ROLE_RESPONDER, kept_high->role);
    EXPECT_EQ(0, memcmp(kept_low->channel.handshake_hash, kept_high->channel.handshake_hash, 32));

    // each displaced session ends on its own thread, which closed its socket on the way out
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(old_low->thread, 5000));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(old_high->thread, 5000));
    for (ControlSession *old : {old_low, old_high}) {
        EXPECT_EQ(0, old->alive);
        EXPECT_EQ(INVALID_SOCKET, old->socket);
        session_release(old);
    }
    EXPECT_EQ(0u, count_of(low.log(), "control-session-claim-failure"));
    EXPECT_EQ(0u, count_of(high.log(), "control-session-claim-failure"));
    // the kept connection still carries frames
    EXPECT_EQ(1, session_send_json_locked(kept_low, "{\"major\":2,\"type\":\"PING\",\"ping_id\":5}", nullptr, 0));
    Sleep(500);
    EXPECT_EQ(kept_low, low.current(slot_high));
    EXPECT_EQ(1, kept_low->alive);

    // a connection made for an endpoint the peer has since left is refused at its HELLO
    s = net_connect_timeout(low.app, &peer);
    ASSERT_NE(INVALID_SOCKET, s);
    ControlSession *late = session_create(low.app, s, SESSION_ROLE_INITIATOR, slot_high, peer.endpoint_generation + 1);
    ASSERT_NE(nullptr, late);
    InterlockedIncrement(&late->references);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(late->thread, 20000));
    session_release(late);
    std::string log = low.log();
    EXPECT_EQ(1u, count_of(log, "event=late-connection-generation code=1"));
    EXPECT_EQ(1u, count_of(log, "event=control-hello-authentication-failure code=0"));
    EXPECT_EQ(kept_low, low.current(slot_high));
}

TEST_F(NetService, RefusedConnectsAreLoggedOncePerMinuteWithTheSharedCell)
{
    Service a, b;
    ASSERT_TRUE(net_start(a.app));
    // the listener of a service that never started
    int slot = a.learn(b, dead_port());
    ASSERT_GE(slot, 0);

    InterlockedExchange(&g_net_connectivity_rate_cell, 0);
    for (int i = 0; i < 3; ++i) {
        session_start_connector(a.app, slot);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a.app->connectors_idle_event, 10000));
        EXPECT_TRUE(wait_until([&] { return a.app->peers[slot].connector_generation == 0; }, 2000));
    }
    EXPECT_EQ(1u, count_of(a.log(), "event=firewall-or-connectivity-symptom code=10061"));
    // the reconciliation line of discovery shares the cell
    EXPECT_EQ(0, diag_rate_limit(&g_net_connectivity_rate_cell, DIAG_RATE_INTERVAL_MS));
}

// A peer reset (as "Clear conversation" does) ends the peer's sessions and makes a connector
// under way give up; this device must still connect out to the peer afterwards. The peer's own
// entry for this device names a dead port, so every session here is one this side opened.
TEST_F(NetService, AfterAPeerResetThisSideConnectsOutAgain)
{
    struct Case {
        const char *name;
        bool session_at_reset;     // a session is up when the reset comes
        bool connector_at_reset;   // a connector has started and not yet looked at its slot
    } cases[] = {
        {"session up, no connector", true, false},
        {"no session, a connector under way", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Service a, b;
        ASSERT_TRUE(net_start(a.app));
        ASSERT_TRUE(net_start(b.app));
        int slot_b = a.learn(b, b.app->listen_port);
        ASSERT_GE(slot_b, 0);
        ASSERT_GE(b.learn(a, dead_port()), 0);
        ControlSession *first = nullptr;
        if (c.session_at_reset) {
            session_start_connector(a.app, slot_b);
            ASSERT_TRUE(wait_until([&] { return a.current(slot_b) != nullptr; }));
            first = a.current(slot_b);
            InterlockedIncrement(&first->references);
            ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a.app->connectors_idle_event, 10000));
        }
        int32_t generation = a.app->peers[slot_b].endpoint_generation;

        // the connector's thread waits for the lock that this thread holds through the reset
        EnterCriticalSection(&a.app->lock);
        if (c.connector_at_reset) {
            session_start_connector(a.app, slot_b);
            EXPECT_EQ(generation, a.app->peers[slot_b].connector_generation);
        }
        session_reset_peer(a.app, slot_b);
        EXPECT_EQ(nullptr, a.app->peers[slot_b].current_session);
        EXPECT_EQ(generation + 1, a.app->peers[slot_b].endpoint_generation);
        LeaveCriticalSection(&a.app->lock);
        if (first != nullptr) {
            EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first->thread, 10000));
            EXPECT_EQ(0, first->alive);
            session_release(first);
        }
        // the connector under way gave up: no session came of it
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a.app->connectors_idle_event, 10000));
        Sleep(300);
        EXPECT_EQ(nullptr, a.current(slot_b));

        session_start_connector(a.app, slot_b);   // a new text, or the peer's next announce
        ASSERT_TRUE(wait_until([&] { return a.current(slot_b) != nullptr; }, 10000))
            << "no connection out after the reset (connector generation "
            << a.app->peers[slot_b].connector_generation << ", endpoint generation "
            << a.app->peers[slot_b].endpoint_generation << ")";
        ControlSession *now = a.current(slot_b);
        EXPECT_EQ(SESSION_ROLE_INITIATOR, now->role);
        EXPECT_EQ(generation + 1, now->endpoint_generation);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(a.app->connectors_idle_event, 10000));
        EXPECT_EQ(0, a.app->peers[slot_b].connector_generation);
        std::string log = a.log();
        EXPECT_EQ(0u, count_of(log, "late-connection-generation"));
        EXPECT_EQ(0u, count_of(log, "firewall-or-connectivity-symptom"));
    }
}

TEST_F(NetService, OneConnectorPerGenerationAndTheStopCancelsItSilently)
{
    Service a, b;
    ASSERT_TRUE(net_start(a.app));
    FullListener full;
    int slot = a.learn(b, full.port);
    ASSERT_GE(slot, 0);
    session_start_connector(a.app, slot);
    session_start_connector(a.app, slot);   // a second announce of the same generation
    Sleep(500);
    EXPECT_EQ(1, a.app->connector_count);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(a.app->connectors_idle_event, 0));

    InterlockedExchange(&g_net_connectivity_rate_cell, 0);
    DWORD start = GetTickCount();
    net_shutdown(a.app);
    DWORD took = GetTickCount() - start;
    EXPECT_LT(took, 2500u) << "the stop did not cancel the connect";
    EXPECT_EQ(0, a.app->connector_count);
    std::string log = a.log();
    EXPECT_EQ(0u, count_of(log, "firewall-or-connectivity-symptom"));
    size_t p = log.find("event=shutdown-producers"), c = log.find("event=shutdown-connections"),
           w = log.find("event=shutdown-workers-joined"), n = log.find("event=shutdown-network-complete");
    ASSERT_NE(std::string::npos, n);
    EXPECT_TRUE(p < c && c < w && w < n);
    // the service runs once per record
    EXPECT_FALSE(net_start(a.app));
}

}  // namespace

namespace {

uint32_t realtime_state(Service &s, int slot)
{
    EnterCriticalSection(&s.app->lock);
    ControlSession *session = s.app->peers[slot].current_session;
    RtSession *rt = session != nullptr ? session->realtime_session : nullptr;
    LeaveCriticalSection(&s.app->lock);
    RtEngineStatus screen;
    memset(&screen, 0, sizeof(screen));
    if (rt != nullptr) rt_session_status(rt, &screen, nullptr, nullptr);
    return screen.state;
}

}  // namespace

// REALTIME carried by the control session: an invitation made through the session reaches the
// peer's realtime session, a decline comes back, and the connection stays up throughout.
TEST_F(NetService, InvitationTravelsOverTheControlSession)
{
    Service a, b;
    ASSERT_TRUE(net_start(a.app));
    ASSERT_TRUE(net_start(b.app));
    int slot_b = a.learn(b, b.app->listen_port);
    int slot_a = b.learn(a, a.app->listen_port);
    session_start_connector(a.app, slot_b);
    ASSERT_TRUE(wait_until([&] { return a.current(slot_b) && b.current(slot_a) && a.current(slot_b)->realtime_ready &&
                                        b.current(slot_a)->realtime_ready; }));
    ControlSession *borrowed = session_acquire_for_sharing(a.app, slot_b);
    ASSERT_NE(nullptr, borrowed);
    ASSERT_EQ(1, session_invite_sharing(a.app, borrowed, 1));
    EXPECT_EQ(0, session_invite_sharing(a.app, borrowed, 1));   // one sharing at a time
    ASSERT_TRUE(wait_until([&] { return realtime_state(b, slot_a) == RT_STATE_INVITED; }, 10000));
    EnterCriticalSection(&a.app->lock);
    EXPECT_EQ(0, session_any_other_sharing(a.app, borrowed));
    EXPECT_EQ(1, session_any_other_sharing(a.app, nullptr));
    LeaveCriticalSection(&a.app->lock);
    wchar_t name[128];
    RtSession *found = nullptr;
    ControlSession *sharing = session_find_sharing(a.app, &found, name);
    ASSERT_EQ(borrowed, sharing);
    EXPECT_EQ(borrowed->realtime_session, found);
    session_release(sharing);

    EnterCriticalSection(&b.app->lock);
    RtSession *viewer = b.current(slot_a)->realtime_session;
    LeaveCriticalSection(&b.app->lock);
    rt_session_stop(viewer, RT_REASON_DECLINED);
    RtEngineStatus screen;
    ASSERT_TRUE(wait_until([&] {
        rt_session_status(borrowed->realtime_session, &screen, nullptr, nullptr);
        return screen.state == RT_STATE_CLOSED;
    }, 10000));
    EXPECT_EQ(3u, screen.close_reason);
    EXPECT_EQ(borrowed, a.current(slot_b));   // the control connection is still the same
    EXPECT_EQ(nullptr, session_find_sharing(a.app, &found, name));
    session_release(borrowed);
    net_shutdown(a.app);
    net_shutdown(b.app);
}

namespace {

TEST(SessionWake, TheOutboxWakeSignalsTheCurrentSessionOfThatDeviceOnly)
{
    Service a;
    // stand-ins for two peers' sessions: only their outbox events are looked at
    ControlSession *sessions[2];
    for (int i = 0; i < 2; ++i) {
        sessions[i] = (ControlSession *)calloc(1, sizeof(ControlSession));
        ASSERT_NE(sessions[i], nullptr);
        sessions[i]->alive = 1;
        sessions[i]->outbox_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        PeerRecord *p = &a.app->peers[i];
        memset(p, 0, sizeof(*p));
        p->in_use = 1;
        p->device_id[0] = (uint8_t)(i + 1);
        p->current_session = sessions[i];
    }
    uint8_t first[16] = {1}, unknown[16] = {9};
    session_wake_outbox(a.app, first);
    EXPECT_EQ(WaitForSingleObject(sessions[0]->outbox_event, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(sessions[1]->outbox_event, 0), (DWORD)WAIT_TIMEOUT);
    session_wake_outbox(a.app, unknown);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(WaitForSingleObject(sessions[i]->outbox_event, 0), (DWORD)WAIT_TIMEOUT);
    for (int i = 0; i < 2; ++i) {
        a.app->peers[i].current_session = nullptr;
        a.app->peers[i].in_use = 0;
        CloseHandle(sessions[i]->outbox_event);
        free(sessions[i]);
    }
}

}  // namespace

// One instance of the network service for the tests: a private application record with a fixed
// device id and a key kept in the folder runs the real service (listener, discovery, connectors,
// control sessions) and writes what it holds to "state.txt" every 100 ms. "stop" in the folder
// shuts the service down and "shutdown.txt" tells how long that took and which threads remained.
//   net-service-peer.exe FOLDER DEVICE-UUID NAME [--hold-connectors]
// --hold-connectors: the lab's simultaneous connect. Announces start no connector until "go"
// appears; then every known peer gets one. Every session then waits between its handshake and
// its HELLO until this instance holds both an outgoing and an accepted connection, so the two
// connects overlap however late one of them starts ("gate" and "gated" lines in state.txt).
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "app/app_state.h"
#include "lab_peer.h"
#include "app/atomic_file.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "net/control_session.h"
#include "net/discovery.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "store/history.h"
#include "app/ui_text.h"

namespace {

std::string hex(const uint8_t *bytes, size_t n)
{
    char out[129];
    hex_encode_lower(bytes, n, out);
    return out;
}

volatile LONG g_go;
volatile LONG g_bound_once;

// Until a slot was first bound, an announce starts a connector only when no connector runs and no
// outgoing session is alive: a failed attempt is tried again, a pending one is never doubled (a
// second connection of the same side would race the first for the slot).
void held_announce(AppState *app, int slot)
{
    if (!InterlockedCompareExchange(&g_go, 0, 0) || slot < 0 || slot >= APP_PEER_SLOTS) return;
    if (!InterlockedCompareExchange(&g_bound_once, 0, 0)) {
        bool start = true;
        EnterCriticalSection(&app->lock);
        if (app->peers[slot].current_session != NULL) {
            InterlockedExchange(&g_bound_once, 1);
        } else {
            if (app->connector_count != 0) start = false;
            for (ControlSession *s = app->sessions; s; s = s->next) {
                if (s->role == SESSION_ROLE_INITIATOR && s->alive) start = false;
            }
        }
        LeaveCriticalSection(&app->lock);
        if (!start) return;
    }
    session_start_connector(app, slot);
}

// The hello gate. Each session records its role and handshake hash here; all of them wait until
// one of each role has arrived. The two instances' records then show the same two connections,
// each finished on both ends before either side sent a HELLO.
enum { GATE_WAITING = 0, GATE_OPENED = 1, GATE_GAVE_UP = 2, GATE_RECORDS = 16 };
const DWORD k_gate_limit_ms = 60000;

struct GatedSession {
    int role;
    uint8_t hash[32];
};
CRITICAL_SECTION g_gate_lock;
GatedSession g_gated[GATE_RECORDS];
int g_gated_count;
int g_gate_roles;   // bit 1 << role for each role that arrived
volatile LONG g_gate_state;
AppState *g_gate_app;

void hello_gate(ControlSession *session)
{
    const int both = (1 << SESSION_ROLE_INITIATOR) | (1 << SESSION_ROLE_RESPONDER);
    EnterCriticalSection(&g_gate_lock);
    if (g_gated_count < GATE_RECORDS) {
        g_gated[g_gated_count].role = session->role;
        memcpy(g_gated[g_gated_count].hash, session->channel.handshake_hash, 32);
        ++g_gated_count;
    }
    if (session->role == SESSION_ROLE_INITIATOR || session->role == SESSION_ROLE_RESPONDER)
        g_gate_roles |= 1 << session->role;
    if (g_gate_roles == both) InterlockedCompareExchange(&g_gate_state, GATE_OPENED, GATE_WAITING);
    LeaveCriticalSection(&g_gate_lock);
    DWORD start = GetTickCount();
    while (InterlockedCompareExchange(&g_gate_state, 0, 0) == GATE_WAITING) {
        if (InterlockedCompareExchange(&g_gate_app->stopping, 0, 0)) return;
        // the lab fails on this state: the other connection never came
        if (GetTickCount() - start >= k_gate_limit_ms) {
            InterlockedCompareExchange(&g_gate_state, GATE_GAVE_UP, GATE_WAITING);
            return;
        }
        Sleep(10);
    }
}

std::string dump_gate()
{
    std::string out;
    char line[200];
    EnterCriticalSection(&g_gate_lock);
    snprintf(line, sizeof(line), "gate state=%ld records=%d\n", g_gate_state, g_gated_count);
    out += line;
    for (int i = 0; i < g_gated_count; ++i) {
        snprintf(line, sizeof(line), "gated role=%d hash=%s\n", g_gated[i].role, hex(g_gated[i].hash, 32).c_str());
        out += line;
    }
    LeaveCriticalSection(&g_gate_lock);
    return out;
}

int count_threads()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    int count = 0;
    DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

std::string dump(AppState *app)
{
    std::string out;
    char line[1024];
    EnterCriticalSection(&app->lock);
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        const PeerRecord &p = app->peers[i];
        if (!p.in_use) continue;
        char id[37];
        uuid_format_text(p.device_id, id);
        const ControlSession *s = p.current_session;
        snprintf(line, sizeof(line),
                 "slot %d id=%s online=%u known=%u conflict=%u unread=%u pinned=%s conflicting=%s current=%d "
                 "current_hash=%s\n",
                 i, id, p.online, p.key_known, p.key_conflict, p.unread_count, hex(p.pinned_key, 32).c_str(),
                 hex(p.conflicting_key, 32).c_str(), s ? s->role : 0,
                 s ? hex(s->channel.handshake_hash, 32).c_str() : "-");
        out += line;
    }
    for (ControlSession *s = app->sessions; s; s = s->next) {
        snprintf(line, sizeof(line), "session role=%d alive=%ld slot=%d refs=%ld hash=%s\n", s->role, s->alive,
                 s->peer_slot, s->references, hex(s->channel.handshake_hash, 32).c_str());
        out += line;
    }
    for (uint32_t i = 0; i < app->history_count; ++i) {
        const HistoryRecord &r = *history_at(app, i);
        if (r.kind != HISTORY_KIND_NOTE) continue;
        int id = wcscmp(r.text, ui_text(app, UI_TEXT_NOTE_FIRST_CONTACT)) == 0 ? 35
                 : wcscmp(r.text, ui_text(app, UI_TEXT_NOTE_KEY_CHANGED)) == 0 ? 36
                                                                                : 0;
        char peer[37];
        uuid_format_text(r.peer, peer);
        snprintf(line, sizeof(line), "note peer=%s text=%d\n", peer, id);
        out += line;
    }
    snprintf(line, sizeof(line), "counts connectors=%ld pending=%ld\n", app->connector_count, app->pending_inbound);
    out += line;
    LeaveCriticalSection(&app->lock);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 4) return 2;
    bool hold = argc > 4 && wcscmp(argv[4], L"--hold-connectors") == 0;
    AppState *app = NULL;
    int code = lab_peer_start(argv[1], argv[2], argv[3], &app);
    if (code != 0) return code;
    std::wstring folder = argv[1];
    history_open_store(app);

    // a socket wait first, so that Winsock's own helper threads are in the baseline
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    fd_set set;
    FD_ZERO(&set);
    FD_SET(probe, &set);
    timeval none = {0, 1000};
    select(0, &set, NULL, NULL, &none);
    closesocket(probe);
    int threads_before = count_threads();

    if (hold) {
        InitializeCriticalSection(&g_gate_lock);
        g_gate_app = app;
        session_set_hello_gate(hello_gate);
    }
    if (!net_start(app)) return 9;
    if (hold) {
        DiscoveryHooks hooks = {held_announce, session_reap_finished};
        discovery_set_hooks(&hooks);
    }
    char ready[400];
    int n = snprintf(ready, sizeof(ready), "%u %s %s %s %s\n", app->listen_port, app->device_id_text,
                     hex(app->identity_keys.public_key, 32).c_str(), app->fingerprint_hex, app->process_nonce_hex);
    file_write_atomic((folder + L"\\ready.txt").c_str(), ready, (size_t)n);

    std::wstring stop = folder + L"\\stop", go = folder + L"\\go", state = folder + L"\\state.txt";
    for (int i = 0; i < 3000 && !lab_file_exists(stop); ++i) {
        if (hold && !g_go && lab_file_exists(go)) {
            InterlockedExchange(&g_go, 1);
            for (int s = 0; s < APP_PEER_SLOTS; ++s) session_start_connector(app, s);
        }
        std::string out = dump(app);
        if (hold) out += dump_gate();
        file_write_atomic(state.c_str(), out.data(), out.size());
        Sleep(100);
    }

    int live = 0;
    EnterCriticalSection(&app->lock);
    for (ControlSession *s = app->sessions; s; s = s->next) live += s->alive ? 1 : 0;
    LONG connectors = app->connector_count, pending = app->pending_inbound;
    LeaveCriticalSection(&app->lock);
    int threads_at_stop = count_threads();
    DWORD start = GetTickCount();
    net_shutdown(app);
    DWORD elapsed = GetTickCount() - start;
    Sleep(100);   // a returning thread may still be listed for a moment
    int threads_after = count_threads();
    char report[300];
    n = snprintf(report, sizeof(report),
                 "elapsed_ms=%lu live_sessions=%d connectors=%ld pending=%ld threads_before=%d threads_at_stop=%d "
                 "threads_after=%d sessions_left=%d\n",
                 elapsed, live, connectors, pending, threads_before, threads_at_stop, threads_after,
                 app->sessions != NULL);
    file_write_atomic((folder + L"\\shutdown.txt").c_str(), report, (size_t)n);
    lab_peer_end(app);
    return 0;
}

// One instance of the network service for the tests: a private application record with a fixed
// device id and a key kept in the folder runs the real service (listener, discovery, connectors,
// control sessions) and writes what it holds to "state.txt" every 100 ms. "stop" in the folder
// shuts the service down and "shutdown.txt" tells how long that took and which threads remained.
//   net-service-peer.exe FOLDER DEVICE-UUID NAME [--hold-connectors]
// --hold-connectors: announces start no connector until "go" appears; then every known peer
// gets one at the same moment.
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
#include "ui/ui_text.h"

namespace {

volatile LONG g_go;

void held_announce(AppState *app, int slot)
{
    if (InterlockedCompareExchange(&g_go, 0, 0)) session_start_connector(app, slot);
}

// The "go" file holds a Unix time in ms: both instances start their connectors at that moment,
// so neither connection is finished before the other begins (polling alone drifts under load).
void wait_until_go_time(const std::wstring &go)
{
    FILE *f = _wfopen(go.c_str(), L"rb");
    unsigned long long at = 0;
    if (f) {
        if (fscanf(f, "%llu", &at) != 1) at = 0;
        fclose(f);
    }
    for (;;) {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        unsigned long long now = ((((unsigned long long)ft.dwHighDateTime << 32) | ft.dwLowDateTime) / 10000) -
                                 11644473600000ULL;
        if (at == 0 || now >= at) return;
        Sleep(1);
    }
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

std::string hex(const uint8_t *bytes, size_t n)
{
    char out[129];
    hex_encode_lower(bytes, n, out);
    return out;
}

struct Seen {
    const void *session;
    uint8_t hash[32];
    int role;
};
Seen g_seen[256];
int g_seen_count;

void note_seen(const ControlSession *s)
{
    static const uint8_t zero[32] = {0};
    if (memcmp(s->channel.handshake_hash, zero, 32) == 0) return;
    for (int i = 0; i < g_seen_count; ++i) {
        if (g_seen[i].session == s && memcmp(g_seen[i].hash, s->channel.handshake_hash, 32) == 0) return;
    }
    if (g_seen_count >= 256) return;
    g_seen[g_seen_count].session = s;
    memcpy(g_seen[g_seen_count].hash, s->channel.handshake_hash, 32);
    g_seen[g_seen_count].role = s->role;
    ++g_seen_count;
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
        note_seen(s);
        snprintf(line, sizeof(line), "session role=%d alive=%ld slot=%d refs=%ld hash=%s\n", s->role, s->alive,
                 s->peer_slot, s->references, hex(s->channel.handshake_hash, 32).c_str());
        out += line;
    }
    for (int i = 0; i < g_seen_count; ++i) {
        snprintf(line, sizeof(line), "seen role=%d hash=%s\n", g_seen[i].role, hex(g_seen[i].hash, 32).c_str());
        out += line;
    }
    for (uint32_t i = 0; i < app->history_count; ++i) {
        const HistoryRecord &r = app->history[i];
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
            wait_until_go_time(go);
            InterlockedExchange(&g_go, 1);
            for (int s = 0; s < APP_PEER_SLOTS; ++s) session_start_connector(app, s);
        }
        std::string out = dump(app);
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

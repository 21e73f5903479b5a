// One messenger instance for the assistant lab: the transfer lab's engine instance (network
// service, history store, transfers) with the assistant runtime serving its pipe, so that an MCP
// client in the same Wine prefix can prepare and send a draft to the other instance.
//   agent-lab-peer.exe FOLDER DEVICE-UUID NAME
// "state.txt" is rewritten every 100 ms: one line per peer slot in use (session, pinned key,
// pending outbox entries) and the outgoing transfer's state; "stop" ends the instance.
// Loopback or lab only.
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <string>

#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/atomic_file.h"
#include "app/hex_uuid.h"
#include "lab_peer.h"
#include "net/control_session.h"
#include "net/trust_decision.h"
#include "store/history.h"
#include "store/store_db.h"
#include "transfer/transfer.h"
#include "transfer/transfer_sessions.h"

namespace {

std::string dump(AppState *app)
{
    std::string out;
    char line[256];
    EnterCriticalSection(&app->lock);
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        const PeerRecord &p = app->peers[i];
        if (!p.in_use) continue;
        char id[37];
        uuid_format_text(p.device_id, id);
        uint32_t pending = 0;
        if (app->store) store_outbox_count_pending(app->store, p.device_id, &pending);
        snprintf(line, sizeof(line), "slot %d id=%s session=%d pinned=%d pending=%u\n", i, id,
                 p.current_session != NULL, trust_peer_is_pinned(app, i), pending);
        out += line;
    }
    const OutgoingTransfer *o = app->outgoing_transfer;
    snprintf(line, sizeof(line), "outgoing state=%ld\n", o ? o->state : -1L);
    out += line;
    LeaveCriticalSection(&app->lock);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc < 4) return 2;
    AppState *app = NULL;
    int code = lab_peer_start(argv[1], argv[2], argv[3], &app);
    if (code != 0) return code;
    std::wstring folder = argv[1];
    if (!history_open_store(app)) return 10;
    transfer_register_with_sessions();
    if (!net_start(app)) return 9;
    AgentRuntime *runtime = NULL;
    try {
        runtime = agent_runtime_construct(app);
        app->agent_runtime = runtime;
        agent_runtime_start(runtime);
    } catch (const std::exception &e) {
        fprintf(stderr, "agent-lab-peer: %s\n", e.what());
        return 11;
    }
    lab_peer_write_ready(app, folder);
    std::wstring stop = folder + L"\\stop", state = folder + L"\\state.txt";
    for (int i = 0; i < 36000 && !lab_file_exists(stop); ++i) {
        // the window's part: it takes the queued batch's paths once they are published
        EnterCriticalSection(&app->lock);
        app->queued_path_count = 0;
        LeaveCriticalSection(&app->lock);
        std::string out = dump(app);
        file_write_atomic(state.c_str(), out.data(), out.size());
        Sleep(100);
    }
    app->agent_runtime = NULL;
    agent_runtime_delete(runtime);
    net_shutdown(app);
    lab_peer_end(app);
    file_write_atomic((folder + L"\\stopped.txt").c_str(), "stopped\n", 8);
    return 0;
}

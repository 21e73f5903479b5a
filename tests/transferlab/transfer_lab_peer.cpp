// One messenger instance for the transfer lab: a private application record with a data folder,
// a fixed device id and a key kept in the folder runs the real network service with its history
// store and transfers, as the normal start does without a window, and takes commands from files.
//   transfer-lab-peer.exe FOLDER DEVICE-UUID NAME [--accept DESTINATION]
// With --accept every offer that comes is accepted into DESTINATION.
// "cmd.txt" in the folder (read once, then renamed to cmd.done), one command:
//   "send PATH"            sends that file or folder (a Windows path) to the first peer slot in use
//   "accept DESTINATION"   accepts the offer waiting now;   "reject" refuses it
//   "cancel-out" / "cancel-in"   cancels the outgoing / incoming transfer
//   "retry"                retries the first held batch (as the window's retry does; also after a restart)
// "state.txt" is rewritten every 100 ms (peers, both transfers, one "record" line per transfer
// record in the history, the batch line); "stop" ends the service. Loopback or lab only.
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "agent/agent_received.h"
#include "app/app_state.h"
#include "app/atomic_file.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "lab_peer.h"
#include "net/control_session.h"
#include "secure/secure_context.h"
#include "secure/trust_store.h"
#include "store/history.h"
#include "store/outbox.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"
#include "transfer/transfer_sessions.h"

namespace {

std::wstring wide_of(const std::string &utf8)
{
    std::wstring wide(utf8.size() + 1, L'\0');
    if (!text_utf8_to_wide(utf8.c_str(), &wide[0], (int)wide.size())) return std::wstring();
    wide.resize(wcslen(wide.c_str()));
    return wide;
}

int first_peer(AppState *app)
{
    EnterCriticalSection(&app->lock);
    int slot = -1;
    for (int i = 0; i < APP_PEER_SLOTS && slot < 0; ++i) {
        if (app->peers[i].in_use) slot = i;
    }
    LeaveCriticalSection(&app->lock);
    return slot;
}

int send_path(AppState *app, const std::wstring &path)
{
    static wchar_t chosen[64][1024];
    memset(chosen, 0, sizeof(chosen));
    if (path.empty() || path.size() >= 1024) return 0;
    wcscpy(chosen[0], path.c_str());
    int slot = first_peer(app);
    return slot >= 0 && transfer_send_paths(app, slot, chosen, 1) == 2;
}

// The window's part: it takes the queued batch's paths once they are published.
void collect_queued(AppState *app)
{
    EnterCriticalSection(&app->lock);
    app->queued_path_count = 0;
    LeaveCriticalSection(&app->lock);
}

int incoming_id(AppState *app, LONG wanted_state, uint8_t id[16])
{
    EnterCriticalSection(&app->lock);
    IncomingTransfer *t = app->incoming_transfer;
    int found = t != NULL && (wanted_state < 0 || t->state == wanted_state);
    if (found) memcpy(id, t->transfer_id, 16);
    LeaveCriticalSection(&app->lock);
    return found;
}

int outgoing_id(AppState *app, uint8_t id[16])
{
    EnterCriticalSection(&app->lock);
    OutgoingTransfer *t = app->outgoing_transfer;
    if (t != NULL) memcpy(id, t->transfer_id, 16);
    LeaveCriticalSection(&app->lock);
    return t != NULL;
}

// The history status of a transfer's first cached record, -1 when none. Lock held.
long record_status(AppState *app, const uint8_t record_id[16])
{
    for (uint32_t i = 0; i < app->history_count; ++i)
        if (history_at(app, i)->kind == HISTORY_KIND_TRANSFER && memcmp(history_at(app, i)->id, record_id, 16) == 0)
            return (long)history_at(app, i)->transfer_status;
    return -1;
}

// The batch's outbox entry while it is pending (0 queued to 3 held), else -1; its records' status.
std::string batch_line(AppState *app)
{
    int32_t pending = -1;
    long out_status = -1, in_status = -1;
    const OutgoingTransfer *o = app->outgoing_transfer;
    if (o != NULL && o->peer_slot >= 0 && o->peer_slot < APP_PEER_SLOTS) {
        if (outbox_find_entry(app, app->peers[o->peer_slot].device_id, o->record_id, &pending) != 1) pending = -1;
        out_status = record_status(app, o->record_id);
    }
    if (app->incoming_transfer != NULL) in_status = record_status(app, app->incoming_transfer->record_id);
    char line[128];
    snprintf(line, sizeof(line), "batch outbox=%ld out_status=%ld in_status=%ld\n", (long)pending, out_status,
             in_status);
    return line;
}

// The first outgoing transfer record shown as held, and its peer's slot.
int held_batch(AppState *app, int *slot, uint8_t id[16])
{
    EnterCriticalSection(&app->lock);
    int found = 0;
    for (uint32_t i = 0; i < app->history_count && !found; ++i) {
        const HistoryRecord &r = *history_at(app, i);
        if (r.kind != HISTORY_KIND_TRANSFER || !r.outgoing || r.transfer_status != TRANSFER_STATUS_ATTENTION) continue;
        for (int k = 0; k < APP_PEER_SLOTS && !found; ++k) {
            if (!app->peers[k].in_use || memcmp(app->peers[k].device_id, r.peer, 16) != 0) continue;
            *slot = k;
            memcpy(id, r.id, 16);
            found = 1;
        }
    }
    LeaveCriticalSection(&app->lock);
    return found;
}

void take_command(AppState *app, const std::wstring &folder, std::string *log)
{
    std::wstring path = folder + L"\\cmd.txt";
    if (!lab_file_exists(path)) return;
    std::string command = lab_read_file(path);
    MoveFileExW(path.c_str(), (folder + L"\\cmd.done").c_str(), MOVEFILE_REPLACE_EXISTING);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    uint8_t id[16];
    int ok = 0;
    if (command.compare(0, 5, "send ") == 0) {
        ok = send_path(app, wide_of(command.substr(5)));
    } else if (command.compare(0, 7, "accept ") == 0) {
        ok = incoming_id(app, INCOMING_OFFERED, id) && transfer_accept_offer(app, id, wide_of(command.substr(7)).c_str());
    } else if (command == "reject") {
        ok = incoming_id(app, INCOMING_OFFERED, id) && transfer_reject_offer(app, id);
    } else if (command == "cancel-out") {
        ok = outgoing_id(app, id) && transfer_cancel(app, id);
    } else if (command == "cancel-in") {
        ok = incoming_id(app, -1, id) && transfer_cancel(app, id);
    } else if (command == "retry") {
        int slot = -1;
        ok = held_batch(app, &slot, id) && outbox_cancel_or_retry(app, slot, id, 1);
    }
    *log += command + (ok ? " -> ok\n" : " -> refused\n");
}

std::string dump(AppState *app, const std::string &log)
{
    std::string out;
    char line[512];
    EnterCriticalSection(&app->lock);
    for (int i = 0; i < APP_PEER_SLOTS; ++i) {
        const PeerRecord &p = app->peers[i];
        if (!p.in_use) continue;
        char id[37];
        uuid_format_text(p.device_id, id);
        uint32_t pending = 0;
        if (app->store) store_outbox_count_pending(app->store, p.device_id, &pending);
        snprintf(line, sizeof(line), "slot %d id=%s online=%u known=%u session=%d pending=%u\n", i, id, p.online,
                 p.key_known, p.current_session != NULL, pending);
        out += line;
    }
    const OutgoingTransfer *o = app->outgoing_transfer;
    snprintf(line, sizeof(line), "outgoing state=%ld total=%llu preparing=%ld prepare_failed=%ld\n",
             o ? o->state : -1L, o ? (unsigned long long)o->total_bytes : 0ULL, app->offer_running,
             app->attachment_prepare_failed);
    out += line;
    const IncomingTransfer *t = app->incoming_transfer;
    snprintf(line, sizeof(line), "incoming state=%ld total=%llu index=%u received=%llu stage=%ld\n",
             t ? t->state : -1L, t ? (unsigned long long)t->declared_total : 0ULL, t ? t->current_index : 0u,
             t ? (unsigned long long)t->current_received : 0ULL, t ? t->stage_code : 0L);
    out += line;
    for (uint32_t i = 0; i < app->history_count; ++i) {
        const HistoryRecord &r = *history_at(app, i);
        if (r.kind != HISTORY_KIND_TRANSFER) continue;
        char id[37];
        uuid_format_text(r.id, id);
        snprintf(line, sizeof(line), "record id=%s out=%u status=%u done=%llu\n", id, r.outgoing, r.transfer_status,
                 (unsigned long long)r.done_bytes);
        out += line;
    }
    snprintf(line, sizeof(line), "store=%d storage_failed=%u\n", app->store != NULL, app->storage_failed);
    out += line;
    out += batch_line(app);
    out += log;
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
    std::wstring auto_accept;
    for (int i = 4; i + 1 < argc; ++i)
        if (_wcsicmp(argv[i], L"--accept") == 0) auto_accept = argv[i + 1];
    if (!history_open_store(app)) return 10;
    transfer_register_with_sessions();
    agent_files_register_handover();
    if (!net_start(app)) return 9;
    lab_peer_write_ready(app, folder);

    std::string log, last_auto;
    std::wstring stop = folder + L"\\stop", state = folder + L"\\state.txt";
    for (int i = 0; i < 36000 && !lab_file_exists(stop); ++i) {
        take_command(app, folder, &log);
        uint8_t id[16];
        if (!auto_accept.empty() && incoming_id(app, INCOMING_OFFERED, id)) {
            // an offer that stays refused is noted once, not every turn
            std::string result = transfer_accept_offer(app, id, auto_accept.c_str()) ? "auto-accept -> ok\n"
                                                                                     : "auto-accept -> refused\n";
            std::string key = std::string((const char *)id, 16) + result;
            if (key != last_auto) log += result;
            last_auto = key;
        }
        if (app->queued_path_count != 0) collect_queued(app);
        std::string out = dump(app, log);
        file_write_atomic(state.c_str(), out.data(), out.size());
        Sleep(100);
    }
    net_shutdown(app);
    lab_peer_end(app);
    file_write_atomic((folder + L"\\stopped.txt").c_str(), "stopped\n", 8);
    return 0;
}

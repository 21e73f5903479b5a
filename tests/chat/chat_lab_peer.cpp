// One messenger instance for the chat lab: a private application record with a data folder, a
// fixed device id and a key kept in the folder runs the real network service with its history
// store, as the normal start does without a window, and takes its texts from command files.
//   chat-lab-peer.exe FOLDER DEVICE-UUID NAME [--acceptance-trigger TEXT] [--acceptance-reply TEXT]
// Command files in the folder (each read once, then renamed to *.done):
//   "send.txt":  "text UTF-8..." queues that one text to the first peer slot in use;
//                "burst N PREFIX GAP_MS" queues PREFIX-0000 .. PREFIX-(N-1), one every GAP_MS,
//                waiting while the outbox is full or the peer has no pinned key yet;
//                "clear" clears the conversation with that peer as "Clear conversation" does
//                (without the window's cache): its records go and the peer is reset;
//                "clock SECONDS" moves the reminders' clock that far ahead of the real one.
// --notify-roots FILE: the reminder client trusts the PEM roots in FILE instead of its own.
// "state.txt" is rewritten every 100 ms; "stop" ends the service. Loopback or lab only.
#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>

#include "app/app_state.h"
#include "lab_peer.h"
#include "app/atomic_file.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/notify.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "store/history.h"
#include "store/outbox.h"
#include "transfer/incoming_transfer.h"

namespace {

void copy_switch(int argc, wchar_t **argv, const wchar_t *name, wchar_t *out)
{
    for (int i = 4; i + 1 < argc; ++i) {
        if (_wcsicmp(argv[i], name) != 0) continue;
        size_t n = wcslen(argv[i + 1]);
        if (n > APP_CHAT_TEXT_UNITS - 1) n = APP_CHAT_TEXT_UNITS - 1;
        wmemcpy(out, argv[i + 1], n);
        out[n] = 0;
        return;
    }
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

// Queues one text, waiting while it cannot be queued yet; 0 when the stop came first.
int queue_text(AppState *app, const std::wstring &folder, const std::string &utf8)
{
    std::wstring wide(utf8.size() + 1, L'\0');
    if (!text_utf8_to_wide(utf8.c_str(), &wide[0], (int)wide.size())) return 0;
    for (;;) {
        int slot = first_peer(app);
        // a full outbox is waited out here, not asked again and again (each refusal is logged)
        uint32_t pending = 0;
        EnterCriticalSection(&app->lock);
        int room = slot >= 0 && store_outbox_count_pending(app->store, NULL, &pending) && pending < OUTBOX_PENDING_MAX;
        LeaveCriticalSection(&app->lock);
        if (room && chat_send_text_simple(app, slot, wide.c_str())) return 1;
        if (lab_file_exists(folder + L"\\stop")) return 0;
        Sleep(50);
    }
}

// As the conversation clear of the window: under the lock the records go, the peer is reset
// and its unread count dropped; the state is saved after the lock. 0 when nothing was cleared.
int clear_conversation(AppState *app)
{
    int slot = first_peer(app);
    if (slot < 0) return 0;
    EnterCriticalSection(&app->lock);
    if (history_clear_conversation(app, slot) == 0) {
        LeaveCriticalSection(&app->lock);
        return 0;
    }
    session_reset_peer(app, slot);
    app->peers[slot].unread_count = 0;
    LeaveCriticalSection(&app->lock);
    history_save_state(app);
    return 1;
}

struct Burst {
    int total = 0, next = 0, gap_ms = 0;
    std::string prefix;
    DWORD last = 0;
};

void take_command(AppState *app, const std::wstring &folder, Burst *burst, std::string *log)
{
    std::wstring path = folder + L"\\send.txt";
    if (!lab_file_exists(path)) return;
    std::string command = lab_read_file(path);
    MoveFileExW(path.c_str(), (folder + L"\\send.done").c_str(), MOVEFILE_REPLACE_EXISTING);
    while (!command.empty() && (command.back() == '\n' || command.back() == '\r')) command.pop_back();
    if (command.compare(0, 5, "text ") == 0) {
        *log += queue_text(app, folder, command.substr(5)) ? "queued text\n" : "text not queued\n";
        return;
    }
    long long ahead = 0;
    if (sscanf(command.c_str(), "clock %lld", &ahead) == 1) {
        notify_set_clock_offset(ahead);
        *log += "clock moved\n";
        return;
    }
    if (command == "clear") {
        *log += clear_conversation(app) ? "cleared\n" : "not cleared\n";
        return;
    }
    char prefix[128];
    int count = 0, gap = 0;
    if (sscanf(command.c_str(), "burst %d %127s %d", &count, prefix, &gap) == 3 && count > 0) {
        burst->total = count;
        burst->next = 0;
        burst->gap_ms = gap;
        burst->prefix = prefix;
        burst->last = GetTickCount() - (DWORD)gap;
    }
}

void run_burst(AppState *app, const std::wstring &folder, Burst *burst)
{
    while (burst->next < burst->total && GetTickCount() - burst->last >= (DWORD)burst->gap_ms) {
        char text[160];
        snprintf(text, sizeof(text), "%s-%04d", burst->prefix.c_str(), burst->next);
        if (!queue_text(app, folder, text)) return;
        ++burst->next;
        burst->last = GetTickCount();
        if (burst->gap_ms > 0) return;
    }
}

std::string dump(AppState *app, const Burst &burst, const std::string &log)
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
        snprintf(line, sizeof(line), "slot %d id=%s online=%u known=%u session=%d pending=%u unread=%u\n", i, id,
                 p.online, p.key_known, p.current_session != NULL, pending, p.unread_count);
        out += line;
    }
    snprintf(line, sizeof(line), "burst queued=%d of %d\nstore=%d storage_failed=%u acceptance_sent=%ld\n",
             burst.next, burst.total, app->store != NULL, app->storage_failed, app->acceptance_sent);
    out += line;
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
    copy_switch(argc, argv, L"--acceptance-trigger", app->acceptance_trigger);
    copy_switch(argc, argv, L"--acceptance-reply", app->acceptance_reply);
    std::string roots;
    for (int i = 4; i + 1 < argc; ++i) {
        if (_wcsicmp(argv[i], L"--notify-roots") != 0) continue;
        roots = lab_read_file(argv[i + 1]);
        if (roots.empty()) return 11;
        roots.push_back('\0');
        notify_tls_use_test_roots(roots.data(), roots.size());
    }
    if (!history_open_store(app)) return 10;
    if (!net_start(app)) return 9;
    lab_peer_write_ready(app, folder);

    Burst burst;
    std::string log;
    std::wstring stop = folder + L"\\stop", state = folder + L"\\state.txt";
    for (int i = 0; i < 6000 && !lab_file_exists(stop); ++i) {
        take_command(app, folder, &burst, &log);
        run_burst(app, folder, &burst);
        std::string out = dump(app, burst, log);
        file_write_atomic(state.c_str(), out.data(), out.size());
        Sleep(burst.next < burst.total && burst.gap_ms < 100 ? (DWORD)burst.gap_ms : 100);
    }
    net_shutdown(app);
    lab_peer_end(app);
    file_write_atomic((folder + L"\\stopped.txt").c_str(), "stopped\n", 8);
    return 0;
}

// "--agent-route-self-test": two private engines in one process over loopback TCP with the real
// handshake, HELLO and key pinning. The receiver knows the sender's device under another key,
// holds it in conflict, keeps the real key as a separate contact through the assistant pipe, and
// then chat, acknowledgements and a mixed transfer flow on that route, also after the receiver's
// history store is reopened; the text queued for the original key is never attempted.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "agent/agent_received.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "net/announce.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/trust_decision.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "secure/uuid_random.h"
#include "selftest/route_selftest.h"
#include "selftest/selftest.h"
#include "store/history.h"
#include "store/outbox.h"
#include "store/store_db.h"
#include "transfer/incoming_transfer.h"
#include "transfer/transfer.h"
#include "transfer/transfer_sessions.h"

namespace {

const char k_receiver_id[] = "a1000000-0000-4000-8000-000000000001";
const char k_sender_id[] = "b2000000-0000-4000-8000-000000000002";
const wchar_t k_never_sent[] = L"Only the original key may receive this";

// Owns everything the test builds. run() fills it step by step and may throw at any point, so each
// member starts at a value that the destructor can recognise as not yet set up.
struct Route {
    AppState *receiver = nullptr, *sender = nullptr;
    wchar_t folder[300] = {0}, receiver_folder[320] = {0}, sender_folder[320] = {0};
    // The key the receiver pins first. The sender never holds it, which is what makes the sender's
    // real key appear as a conflict.
    uint8_t original_private[32] = {0}, original_public[32] = {0};
    bool winsock = false;
    ~Route()
    {
        for (AppState *app : {receiver, sender}) {
            if (app == nullptr) continue;
            // lock_ready is set at the start of selftest_route_init_peer. When it is still zero
            // the block is only zeroed memory, and shutting it down would enter a critical section
            // that does not exist.
            if (app->lock_ready) {
                net_shutdown(app);
                app_release(app);
            }
            free(app);
        }
        SecureZeroMemory(original_private, sizeof original_private);
        // Comes last because the sockets closed by net_shutdown need Winsock, and runs only if
        // WSAStartup succeeded.
        if (winsock) WSACleanup();
    }
};

struct Failed {
    // The number given to check() by the caller, printed by selftest_route to tell which step
    // failed.
    int line;
};

void check(bool condition, int line)
{
    if (!condition) throw Failed{line};
}

// Polls every 20 ms. The unsigned subtraction survives the wrap of GetTickCount: from 0xFFFFFFF0
// to 0x10 it gives 32 ms. The last call after the loop catches a condition that came true during
// the final sleep, and ensures one test even when ms is zero.
bool wait_for(bool (*done)(Route &, int, int), Route &r, int a, int b, DWORD ms)
{
    for (DWORD start = GetTickCount(); GetTickCount() - start < ms; Sleep(20))
        if (done(r, a, b)) return true;
    return done(r, a, b);
}

void copy_folder(wchar_t *out, const wchar_t *folder)
{
    wcsncpy(out, folder, APP_PATH_CAPACITY - 1);
    // wcsncpy writes no terminator when the source fills the count, so the last element is set by
    // hand.
    out[APP_PATH_CAPACITY - 1] = 0;
}

bool make_file(const wchar_t *path, const char *bytes, DWORD length)
{
    // CREATE_NEW fails if the file exists, so a leftover cannot be mistaken for a file made by
    // this run.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    bool ok = WriteFile(file, bytes, length, &wrote, NULL) && wrote == length;
    CloseHandle(file);
    return ok;
}

// The file holds exactly these bytes.
bool file_is(const wchar_t *path, const char *bytes, DWORD length)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    // The buffer is larger than the expected text so that a longer file is noticed: for "kept" a
    // five-byte file gives got = 5 and fails. This holds only while length is below 64.
    char buffer[64];
    DWORD got = 0;
    bool ok = ReadFile(file, buffer, sizeof buffer, &got, NULL) && got == length && memcmp(buffer, bytes, length) == 0;
    CloseHandle(file);
    return ok;
}

// The unused last parameter gives it the signature that wait_for takes.
bool conflict_shown(Route &r, int slot, int)
{
    EnterCriticalSection(&r.receiver->lock);
    bool shown = r.receiver->peers[slot].key_conflict != 0;
    LeaveCriticalSection(&r.receiver->lock);
    return shown;
}

bool both_alive(Route &r, int receiver_slot, int sender_slot)
{
    // Each call takes and releases its own peer's lock, so the two locks are not held together and
    // no lock order between the peers is needed.
    return selftest_route_session_alive(r.receiver, receiver_slot) && selftest_route_session_alive(r.sender, sender_slot);
}

// A session counts as alive from its socket on, before either HELLO is through; each side pins the
// other's key and this handshake's hash only when it handles that HELLO, so the codes meet a little later.
bool codes_equal(Route &r, int receiver_slot, int sender_slot)
{
    wchar_t here[128], there[128];
    return trust_safety_code(r.receiver, receiver_slot, here, 128) == 1 &&
           trust_safety_code(r.sender, sender_slot, there, 128) == 1 && wcscmp(here, there) == 0;
}

// The first or second pass of chat both ways on the separate route.
void exchange(Route &r, int s, int l, const wchar_t *outgoing, const wchar_t *incoming)
{
    check(wait_for(both_alive, r, s, l, 8000), 86);
    check(wait_for(codes_equal, r, s, l, 8000), 87);
    // Aliveness is tested again because a session may have dropped while the codes were awaited,
    // and equal codes alone do not show that both sessions still run.
    check(both_alive(r, s, l), 86);
    // s is a slot in the receiver's directory and l one in the sender's; the two are not
    // interchangeable, even though both name the same route.
    check(chat_send_text_simple(r.receiver, s, outgoing) == 1, 88);
    check(chat_send_text_simple(r.sender, l, incoming) == 1, 89);
    bool sent = false, received = false, acknowledged = false;
    // All three results are looked up afresh in each round, and an outgoing record counts only
    // once it is acknowledged. After a timeout the separate checks below tell which direction is
    // missing.
    for (DWORD start = GetTickCount(); GetTickCount() - start < 8000; Sleep(20)) {
        sent = selftest_route_find_record(r.receiver, s, outgoing, 1);
        received = selftest_route_find_record(r.receiver, s, incoming, 0);
        acknowledged = selftest_route_find_record(r.sender, l, incoming, 1);
        if (sent && received && acknowledged) break;
    }
    check(sent, 94);
    check(received, 95);
    check(acknowledged, 96);
}

void run(Route &r)
{
    WSADATA wsa;
    check(WSAStartup(MAKEWORD(2, 2), &wsa) == 0, 64);
    r.winsock = true;
    wchar_t temp[261];
    DWORD length = GetTempPathW(261, temp);
    check(length > 0 && length <= 260, 65);
    // GetTempPathW ends its result with a backslash, so none is added. The process id and tick
    // count make the name differ between runs. _snwprintf may leave a full buffer unterminated,
    // but the array starts zeroed and its last element is not written.
    _snwprintf(r.folder, 299, L"%sQuorvesti-XP-Route-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    check(CreateDirectoryW(r.folder, NULL) != 0, 66);
    _snwprintf(r.receiver_folder, 319, L"%s\\Receiver", r.folder);
    _snwprintf(r.sender_folder, 319, L"%s\\Sender", r.folder);
    // Zeroed memory matters here: ~Route relies on lock_ready being 0 until initialisation begins,
    // and releases the block with free.
    r.receiver = (AppState *)calloc(1, sizeof(AppState));
    r.sender = (AppState *)calloc(1, sizeof(AppState));
    check(CreateDirectoryW(r.receiver_folder, NULL) && CreateDirectoryW(r.sender_folder, NULL) && r.receiver != nullptr &&
              r.sender != nullptr,
          67);
    // None of these registrations takes an AppState, so they are made once for both peers, before
    // any session can run.
    transfer_register_with_sessions();
    agent_files_register_handover();
    outbox_set_wake(session_wake_outbox);
    check(selftest_route_init_peer(r.receiver, r.receiver_folder, false) &&
              selftest_route_init_peer(r.sender, r.sender_folder, true),
          68);
    check(secure_keypair_generate(r.receiver->secure_context, r.original_private, r.original_public, NULL) == SECURE_OK,
          69);

    // the receiver knows the sender's device under the original key
    AppState *rx = r.receiver;
    EnterCriticalSection(&rx->lock);
    PeerRecord &known = rx->peers[0];
    known.in_use = 1;
    // The record carries the sender's true device id but is pinned to the original key, so the
    // sender's first handshake presents a known id with an unexpected key.
    memcpy(known.device_id, r.sender->identity_keys.device_id, 16);
    wcscpy(known.display_name, L"Original identity");
    uint32_t observed = 0;
    TrustPeer pinned;
    int observed_ok = trust_store_observe(rx->trust_store, known.device_id, r.original_public, 1, &observed, &pinned, NULL);
    if (observed_ok == SECURE_OK) hex_encode_lower(pinned.fingerprint, 32, known.key_fingerprint);
    LeaveCriticalSection(&rx->lock);
    // Checked only after the lock is released: check() throws, and a critical section left held
    // would block the shutdown in ~Route.
    check(observed_ok == SECURE_OK, 71);
    uint8_t never_id[16], never_wire[16];
    // Queued before any connection exists, while the original key is the only one known for this
    // peer. The last step of run() looks for this row by that key.
    check(uuid_generate_v4(rx, never_id) && uuid_generate_v4(rx, never_wire) &&
              chat_send_text(rx, 0, k_never_sent, never_id, never_wire, NULL) == 1,
          73);

    check(selftest_route_start_listener(r.receiver) && selftest_route_start_listener(r.sender), 74);
    int l = selftest_route_add_loopback_peer(r.sender, r.receiver);
    // Listeners must be running first, since each announcement copies the other's listen_port. The
    // receiver has to get slot 0 back: the announced device id belongs to the record made above,
    // not to a new peer.
    check(selftest_route_add_loopback_peer(r.receiver, r.sender) == 0 && l >= 0, 75);
    session_start_connector(r.sender, l);
    check(wait_for(conflict_shown, r, 0, 0, 8000), 78);

    uint8_t contact[16];
    check(selftest_agent_route_decision(rx, 0, r.sender->identity_keys.public_key, contact), 80);
    EnterCriticalSection(&rx->lock);
    // The separate contact has an id of its own, so it must sit in a slot other than 0, where the
    // original record stays. Its route id must still be the sender's device id, because that is
    // the device to be reached.
    int s = directory_find_by_device(rx, contact);
    uint8_t route[16] = {0};
    if (s > 0) directory_route_device_id(rx, s, route);
    LeaveCriticalSection(&rx->lock);
    check(s > 0, 81);
    check(memcmp(route, r.sender->identity_keys.device_id, 16) == 0, 82);

    exchange(r, s, l, L"Separate outgoing", L"Separate incoming");

    // a file beside an empty folder; the receiver already has a "Source.txt"
    wchar_t path[400], folder[400], received[400], source[2][1024];
    _snwprintf(folder, 399, L"%s\\Folder", r.sender_folder);
    _snwprintf(path, 399, L"%s\\Folder\\Empty", r.sender_folder);
    check(CreateDirectoryW(folder, NULL) && CreateDirectoryW(path, NULL), 99);
    _snwprintf(source[0], 1023, L"%s\\Source.txt", r.sender_folder);
    check(make_file(source[0], "received", 8), 101);
    wcscpy(source[1], folder);
    _snwprintf(received, 399, L"%s\\Received", r.receiver_folder);
    check(CreateDirectoryW(received, NULL) != 0, 102);
    _snwprintf(path, 399, L"%s\\Source.txt", received);
    // Occupies the name the transfer wants, so the incoming file must be saved as "Source
    // (1).txt". path keeps pointing at this file until the check that it still holds "kept".
    check(make_file(path, "kept", 4), 104);
    check(transfer_send_paths(r.sender, l, source, 2) != 0, 105);
    bool accepted = false, committed = false;
    int transfer_slot = -1;
    uint8_t transfer_id[16] = {0}, record_id[16] = {0};
    for (DWORD start = GetTickCount(); GetTickCount() - start < 12000 && !committed; Sleep(20)) {
        bool offered = false;
        EnterCriticalSection(&rx->lock);
        IncomingTransfer *in = rx->incoming_transfer;
        if (in != NULL) {
            if (in->state == INCOMING_OFFERED && !accepted) {
                // The ids are copied under the lock because the transfer object is not to be
                // touched after it is released. Accepting happens outside the lock, and if it
                // fails, accepted stays false and the next round tries again while the offer
                // stands.
                memcpy(transfer_id, in->transfer_id, 16);
                offered = true;
            }
            if (in->state == INCOMING_COMMITTED) {
                committed = true;
                transfer_slot = in->peer_slot;
                memcpy(record_id, in->record_id, 16);
            }
        }
        LeaveCriticalSection(&rx->lock);
        if (offered) accepted = transfer_accept_offer(rx, transfer_id, received) == 1;
    }
    // transfer_slot must be s: a commit in slot 0 would mean the files were booked to the original
    // identity instead of the separate contact.
    check(accepted && committed && transfer_slot == s, 114);
    check(selftest_agent_live_received(rx, contact, record_id, received), 115);
    bool sent_complete = false;
    // The sender reaches its complete state on its own side, not at the moment the receiver
    // commits, so it gets its own wait.
    for (DWORD start = GetTickCount(); GetTickCount() - start < 4000 && !sent_complete; Sleep(20)) {
        EnterCriticalSection(&r.sender->lock);
        sent_complete = r.sender->outgoing_transfer != NULL && r.sender->outgoing_transfer->state == 3;  // complete
        LeaveCriticalSection(&r.sender->lock);
    }
    check(sent_complete, 118);
    check(GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES, 119);
    check(file_is(path, "kept", 4), 120);

    // the receiver's history is closed and loaded again, as a restart would
    net_shutdown(rx);
    net_shutdown(r.sender);
    // Both networks are down before the store is saved and closed, so no session uses it
    // meanwhile. Clearing the peers, history count and index then ensures that what is found later
    // was read back from disk.
    check(history_save_state(rx) == 1, 121);
    EnterCriticalSection(&rx->lock);
    store_close(rx->store);
    rx->store = NULL;
    rx->history_count = 0;
    memset(rx->peers, 0, sizeof rx->peers);
    memset(rx->history_index, 0, sizeof rx->history_index);
    LeaveCriticalSection(&rx->lock);
    check(history_open_store(rx) == 1, 123);
    EnterCriticalSection(&rx->lock);
    // Slots may be numbered differently after loading, so both contacts are looked up by id and s
    // is not used again. l remains valid because the sender's directory was not cleared.
    int m = directory_find_by_device(rx, contact);
    int n = directory_find_by_device(rx, r.sender->identity_keys.device_id);
    LeaveCriticalSection(&rx->lock);
    check(m >= 0 && n >= 0 && m != n, 124);
    check(selftest_route_start_listener(rx) && selftest_route_start_listener(r.sender), 125);
    // The listeners were given new ports, so each side must announce itself again. The sender's
    // announcement must now land on m, the separate contact, rather than on n, which has the
    // announced device id but the original key.
    check(selftest_route_add_loopback_peer(rx, r.sender) == m && selftest_route_add_loopback_peer(r.sender, rx) == l, 126);
    // This time the receiver dials, whereas the first connection came from the sender, so the
    // saved route is also used for an outgoing connection.
    session_start_connector(rx, m);
    // New texts are needed: the first pass is still in both histories, and repeating its texts
    // would let the search succeed without any new message.
    exchange(r, m, l, L"After saved-route restart", L"After saved-route reconnect");

    // the text for the original key is still queued and was never attempted
    OutboxItem rows[8];
    uint32_t count = 0;
    EnterCriticalSection(&rx->lock);
    int listed = store_outbox_list_due(rx->store, r.sender->identity_keys.device_id, 0, rows, 8, &count);
    LeaveCriticalSection(&rx->lock);
    check(listed == STORE_DONE, 129);
    bool untouched = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (memcmp(rows[i].recipient_key, r.original_public, 32) == 0 && rows[i].attempts == 0) untouched = true;
        // Each listed record is freed whether it matched or not, and the check waits until after
        // the loop so that its throw cannot skip the rest.
        store_record_free(&rows[i].record);
    }
    check(untouched, 130);
}

}  // namespace

int selftest_route_init_peer(AppState *app, const wchar_t *folder, bool sender)
{
    InitializeCriticalSection(&app->lock);
    // Set right after the critical section exists, so that an early return 0 further down still
    // lets ~Route release what was built.
    app->lock_ready = 1;
    app->selected_peer = -1;
    app->listen_socket = app->discovery_socket = INVALID_SOCKET;
    app->stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    // Both events are manual-reset. This one starts signalled, as no connector runs yet, while
    // stop_event starts unsignalled.
    app->connectors_idle_event = CreateEventW(NULL, TRUE, TRUE, NULL);
    // The length is tested before copying, so a folder that would be cut short is refused rather
    // than used under a shorter name.
    if (app->stop_event == NULL || app->connectors_idle_event == NULL || wcslen(folder) >= APP_PATH_CAPACITY) return 0;
    copy_folder(app->data_folder, folder);
    copy_folder(app->temp_folder, folder);
    app->settings.language = 1;
    wcscpy(app->computer_name, sender ? L"Owned wire sender" : L"Owned wire receiver");
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, app, app_provider_random, app_provider_wipe};
    if (secure_context_create(&config, &app->secure_context, NULL) != SECURE_OK ||
        secure_keypair_generate(app->secure_context, app->identity_keys.private_key, app->identity_keys.public_key,
                                NULL) != SECURE_OK ||
        secure_random(app->secure_context, app->own_process_nonce, 32, NULL) != SECURE_OK ||
        secure_fingerprint(app->identity_keys.public_key, app->own_fingerprint, NULL) != SECURE_OK)
        return 0;
    if (trust_store_open(folder, &app->trust_store, NULL) != SECURE_OK) return 0;
    // The device id is fixed per role while the key pair is new in each run. The parsed id must be
    // in place before its text form is derived below.
    if (!uuid_parse_text(sender ? k_sender_id : k_receiver_id, app->identity_keys.device_id)) return 0;
    uuid_format_text(app->identity_keys.device_id, app->device_id_text);
    hex_encode_lower(app->own_fingerprint, 32, app->fingerprint_hex);
    hex_encode_lower(app->own_process_nonce, 32, app->process_nonce_hex);
    return history_open_store(app);
}

int selftest_route_start_listener(AppState *app)
{
    // Undoes what an earlier net_shutdown left behind, so the same AppState can listen again; with
    // the stop state still set, a new listener thread would have reason to quit at once.
    InterlockedExchange(&app->stopping, 0);
    ResetEvent(app->stop_event);
    SOCKET s = WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, NULL, 0, WSA_FLAG_OVERLAPPED);
    if (s == INVALID_SOCKET) return 0;
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    // Only the loopback address is bound. The port stays 0 from the memset, so the system picks a
    // free one and getsockname reads it back for the announcement to the other peer.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof local;
    if (bind(s, (const sockaddr *)&local, sizeof local) != 0 || listen(s, 4) != 0 ||
        getsockname(s, (sockaddr *)&local, &size) != 0) {
        closesocket(s);
        return 0;
    }
    // Socket and port are stored before the thread is created, because the thread receives only
    // app and may run immediately.
    app->listen_socket = s;
    app->listen_port = ntohs(local.sin_port);
    app->listener_thread_handle = CreateThread(NULL, 0, net_listener_thread, app, 0, NULL);
    return app->listener_thread_handle != NULL;
}

// Feeds the directory a hand-made announcement instead of one from the network, and returns the
// slot it landed in. other must already be listening, or tcp_port would be zero or out of date.
int selftest_route_add_loopback_peer(AppState *app, const AppState *other)
{
    AnnounceInfo info;
    memset(&info, 0, sizeof info);
    memcpy(info.device_id, other->identity_keys.device_id, 16);
    // Stops at 127 units so that the zeroed structure still ends the name with a terminator.
    for (int i = 0; i < 127 && other->computer_name[i] != 0; ++i) info.display_name[i] = (uint16_t)other->computer_name[i];
    strcpy(info.key_fingerprint, other->fingerprint_hex);
    strcpy(info.process_nonce, other->process_nonce_hex);
    strcpy(info.platform, "windows-xp");
    info.tcp_port = other->listen_port;
    info.sequence = 1;
    return directory_upsert_from_announce(app, &info, "127.0.0.1");
}

int selftest_route_session_alive(AppState *app, int slot)
{
    EnterCriticalSection(&app->lock);
    int alive = 0;
    // A slot can have several sessions in the list, so a dead one does not end the search; the
    // first live one does.
    for (ControlSession *s = app->sessions; s != NULL && !alive; s = s->next)
        alive = s->peer_slot == slot && s->alive != 0;
    LeaveCriticalSection(&app->lock);
    return alive;
}

int selftest_route_find_record(AppState *app, int slot, const wchar_t *text, int outgoing)
{
    EnterCriticalSection(&app->lock);
    int found = 0;
    if (slot >= 0 && slot < APP_PEER_SLOTS) {
        const uint8_t *peer = app->peers[slot].device_id;
        for (uint32_t i = 0; i < app->history_count && !found; ++i) {
            const HistoryRecord &record = *history_at(app, i);
            // An outgoing text counts only with text_state 1, the acknowledged state, while an
            // incoming one counts as soon as it is stored. Matching the peer id keeps the same
            // text under another contact from counting.
            found = record.kind == 1 && memcmp(record.peer, peer, 16) == 0 && (record.outgoing != 0) == (outgoing != 0) &&
                    wcscmp(record.text, text) == 0 && (!outgoing || record.text_state == 1);
        }
    }
    LeaveCriticalSection(&app->lock);
    return found;
}

int selftest_route(void)
{
    // Declared outside the try block, so its cleanup runs only on return, after the handler has
    // read the error codes that closing sockets and files could overwrite.
    Route r;
    try {
        run(r);
    } catch (const Failed &failed) {
        // Both codes are fetched before fprintf, which may change them. They are the thread's last
        // values and need not belong to the failed step, for example when a wait merely timed out.
        int wsa = WSAGetLastError();
        unsigned long win32 = GetLastError();
        fprintf(stderr, "XP route fixture failed line %d, WSA=%d, Win32=%lu\n", failed.line, wsa, win32);
        return 0;
    }
    fprintf(stderr,
            "PASS XP private loopback TCP/Noise/HELLO conflict; real MCP exact-key separate decision/replay; equal safety "
            "codes, bidirectional chat/ACK, mixed file/empty-directory data/save ACK; collision-safe retained manifest and "
            "MCP export; saved-route reconnect after history reopen; original-key queued text never attempted. No "
            "LAN/profile/firewall changes.\n");
    return 1;
}

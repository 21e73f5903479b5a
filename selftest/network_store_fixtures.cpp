// Store-backed fixtures of the network step: durable chat receipts over an encrypted loopback
// connection, directory capacity, and trust decisions in the trust file.
#include <winsock2.h>
#include <windows.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlite3.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "net/announce.h"
#include "net/app_messages.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "net/secure_channel.h"
#include "net/trust_decision.h"
#include "net/wire_json.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "secure/uuid_random.h"
#include "selftest/network_selftest.h"
#include "selftest/selftest.h"
#include "store/history.h"
#include "store/outbox.h"
#include "store/store_db.h"

namespace {

// Runs the chat receipt, peer directory and key trust code against an AppState built in memory,
// with the database and the trust file in temporary folders. The receipt test plays both ends of
// one encrypted connection: a peer thread receives and stores while the calling thread sends and
// checks the replies, and the two stay in step because each exchange ends in a PONG. The directory
// and trust tests run on one thread without sockets. new_app comes first and free_app last, with
// stores and the secure context released in between, since free_app erases the pointers to them.
void set_timeouts(SOCKET s, DWORD ms)
{
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof(ms));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char *)&ms, sizeof(ms));
}

// Needs the context before the key pair, and && stops at the first failure. After a failure
// release_context can still be called, as it accepts an app without a context. device_id is not
// set here; callers fill it in.
int make_context(AppState *app)
{
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, app, app_provider_random, app_provider_wipe};
    SecureError error;
    memset(&error, 0, sizeof(error));
    app->identity_keys.size = sizeof(IdentityKeys);
    app->identity_keys.version = 1;
    return secure_context_create(&config, &app->secure_context, &error) == SECURE_OK &&
           secure_keypair_generate(app->secure_context, app->identity_keys.private_key,
                                   app->identity_keys.public_key, &error) == SECURE_OK;
}

void release_context(AppState *app)
{
    if (app->secure_context != NULL) {
        // The wipe goes through the context, so it comes before the destroy; SecureZeroMemory
        // below also covers an app that never got a context.
        secure_wipe(app->secure_context, &app->identity_keys, sizeof(app->identity_keys));
        secure_context_destroy(app->secure_context);
        app->secure_context = NULL;
    }
    SecureZeroMemory(&app->identity_keys, sizeof(app->identity_keys));
}

AppState *new_app(void)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) return NULL;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    // Zero would be a valid peer slot and a possible socket value, so calloc's zeros are replaced
    // with the markers for none.
    app->selected_peer = -1;
    app->listen_socket = INVALID_SOCKET;
    app->discovery_socket = INVALID_SOCKET;
    return app;
}

void free_app(AppState *app)
{
    if (app == NULL) return;
    if (app->lock_ready) DeleteCriticalSection(&app->lock);
    SecureZeroMemory(app, sizeof(*app));
    free(app);
}

// Durable receipts.
enum { EXCHANGES = 7 };
const char k_original[] = "durable receipt original";
const char k_changed[] = "changed duplicate envelope";
const char k_pong[] = "{\"major\":2,\"type\":\"PONG\",\"ping_id\":1}";

struct ReceiptPeer {
    AppState *app;
    SOCKET socket;
    sqlite3 *second;
    volatile LONG result;
};

int record_has_original(const StoredRecord *r)
{
    if (r->payload_length != sizeof(HistoryRecord) || r->payload == NULL) return 0;
    const HistoryRecord *h = (const HistoryRecord *)r->payload;
    wchar_t expected[64];
    // sizeof(k_original) is 25, 24 characters and the terminator, so the loop writes 26 wide
    // characters including two zeros and fits in 64.
    for (size_t i = 0; i <= sizeof(k_original); ++i) expected[i] = (wchar_t)(i < sizeof(k_original) ? k_original[i] : 0);
    return wcscmp(h->text, expected) == 0;
}

// Expected store contents after each exchange. In 0 the trigger has aborted the insert, so nothing
// is stored and the failure is flagged; 1 to 3 hold one record with the first text, even though 3
// carried other text; from 4 on the conversation has been cleared and must stay empty.
int peer_check(AppState *app, int exchange)
{
    // Room for two, so that a duplicate stored by mistake shows up as a count of 2.
    StoredRecord listed[2];
    memset(listed, 0, sizeof(listed));
    uint32_t count = 0;
    if (!store_list_records(app->store, app->peers[0].device_id, 0, listed, 2, &count)) return 0;
    int ok;
    switch (exchange) {
    case 0: ok = count == 0 && app->storage_failed && app->history_count == 0; break;
    case 1:
    case 2:
    case 3: ok = count == 1 && record_has_original(&listed[0]); break;
    default: ok = count == 0; break;
    }
    for (uint32_t i = 0; i < count; ++i) store_record_free(&listed[i]);
    if (!ok) fprintf(stderr, "receipt exchange %d: %u stored records\n", exchange, count);
    return ok;
}

} // namespace

// Responder side. Each round prepares the store for that exchange, handles one chat frame, checks
// the database, and only then sends PONG. On a failure the loop ends and the socket is shut down,
// so the sender's read fails instead of waiting for its timeout.
unsigned __stdcall selftest_net_receipt_peer_thread(void *parameter)
{
    ReceiptPeer *p = (ReceiptPeer *)parameter;
    AppState *app = p->app;
    ControlSession *session = (ControlSession *)calloc(1, sizeof(ControlSession));
    int ok = session != NULL;
    if (ok) {
        session->app = app;
        session->socket = p->socket;
        session->peer_slot = 0;
        session->alive = 1;
        session->references = 1;
        InitializeCriticalSection(&session->send_lock);
        session->send_lock_ready = 1;
        ok = channel_handshake(app, p->socket, SESSION_ROLE_RESPONDER, 1, &session->channel);
        int64_t epoch = 0;
        ok = ok && store_get_epoch(app->store, app->peers[0].device_id, &epoch);
        session->peer_epoch = (uint64_t)epoch;
    }
    for (int i = 0; ok && i < EXCHANGES; ++i) {
        if (i == 1) {
            // Exchange 1 resends the message that could not be stored; with the trigger gone it
            // has to commit and be acknowledged.
            ok = sqlite3_exec(p->second, "DROP TRIGGER fail_receipt", NULL, NULL, NULL) == SQLITE_OK;
        } else if (i == 2) {
            EnterCriticalSection(&app->lock);
            // Acts like a restart: with the cached count reset as well, exchange 2 has to
            // recognise the duplicate from what the database kept.
            store_close(app->store);
            app->store = NULL;
            app->history_count = 0;
            LeaveCriticalSection(&app->lock);
            ok = history_open_store(app);
        } else if (i == 4) {
            // session->peer_epoch keeps its value from before the clearing, so the message of
            // exchange 4 counts as stale and must get no CHAT_ACK.
            ok = history_clear_conversation(app, 0);
        } else if (i == 5) {
            int64_t epoch = 0;
            // With the current epoch the old message is to be acknowledged again, yet peer_check
            // still wants an empty store: cleared messages must not come back.
            ok = store_get_epoch(app->store, app->peers[0].device_id, &epoch);
            session->peer_epoch = (uint64_t)epoch;
        }
        WireFrame frame;
        memset(&frame, 0, sizeof(frame));
        ok = ok && wire_receive_frame(p->socket, &session->channel, &frame);
        if (ok) chat_handle_message(session, &frame);
        wire_free_frame(&frame);
        ok = ok && peer_check(app, i) && session_send_json_locked(session, k_pong, NULL, 0);
    }
    p->result = ok ? 1 : 0;
    if (session != NULL) {
        channel_destroy(&session->channel);
        if (session->send_lock_ready) DeleteCriticalSection(&session->send_lock);
        free(session);
    }
    shutdown(p->socket, SD_BOTH);
    return 0;
}

namespace {

int expect_frame(SOCKET s, SecureChannel *channel, const char *type)
{
    WireFrame frame;
    memset(&frame, 0, sizeof(frame));
    char got[64];
    // Strict order is the point: an unwanted CHAT_ACK would arrive where PONG is expected and fail
    // the comparison.
    int ok = wire_receive_frame(s, channel, &frame) && frame.payload_length == 0 &&
             wire_json_get_type(frame.json, got, sizeof(got)) && strcmp(got, type) == 0;
    if (!ok) fprintf(stderr, "receipt test expected %s\n", type);
    wire_free_frame(&frame);
    return ok;
}

struct Receipt {
    wchar_t folder[1024];
    wchar_t database[1024];
    AppState *app;
    sqlite3 *second;
    SOCKET listener, client, accepted;
    SecureChannel channel;
    HANDLE thread;
    ReceiptPeer peer;
};

int receipt_fixture(Receipt *r)
{
    wchar_t temp[1024];
    DWORD n = GetTempPathW(1024, temp);
    // The limit keeps paths below MAX_PATH: 160 characters of temp path, a 22-character prefix and
    // up to 21 for the two numbers make 203, the database name brings 224 and its -journal suffix
    // 232.
    if (n == 0 || n > 160) return 0;
    swprintf(r->folder, 1024, L"%lsQuorvesti-Receipt-Own-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    if (!CreateDirectoryW(r->folder, NULL)) return 0;
    swprintf(r->database, 1024, L"%ls\\history-xp-v2.sqlite", r->folder);
    AppState *app = r->app;
    wcscpy(app->data_folder, r->folder);
    memset(app->identity_keys.device_id, 0x11, 16);
    uuid_format_text(app->identity_keys.device_id, app->device_id_text);
    app->peers[0].in_use = 1;
    // One AppState serves both ends of the connection, so peer slot 0 carries the app's own device
    // id.
    memcpy(app->peers[0].device_id, app->identity_keys.device_id, 16);
    wcscpy(app->peers[0].display_name, L"Receipt fixture");
    if (!make_context(app) || !history_open_store(app)) return 0;
    // Opened after history_open_store, because the trigger needs the records table to exist. The
    // path has to name the same database file for the trigger to affect the app's inserts.
    if (sqlite3_open16(r->database, &r->second) != SQLITE_OK) return 0;
    return sqlite3_exec(r->second,
                        "CREATE TRIGGER fail_receipt BEFORE INSERT ON records BEGIN SELECT RAISE(ABORT,'own fixture'); END",
                        NULL, NULL, NULL) == SQLITE_OK;
}

int receipt_run(Receipt *r)
{
    if (!selftest_tcp_pair(&r->listener, &r->client, &r->accepted, 1)) return 0;
    set_timeouts(r->client, 5000);
    set_timeouts(r->accepted, 5000);
    r->peer.app = r->app;
    r->peer.socket = r->accepted;
    r->peer.second = r->second;
    r->thread = (HANDLE)_beginthreadex(NULL, 0, selftest_net_receipt_peer_thread, &r->peer, 0, NULL);
    if (r->thread == NULL) return 0;
    if (!channel_handshake(r->app, r->client, SESSION_ROLE_INITIATOR, 1, &r->channel)) return 0;
    // One message id for all exchanges, with a new envelope id each time, makes every send after
    // the first a repeat of the same message.
    uint8_t message_id[16];
    if (!uuid_generate_v4(r->app, message_id)) return 0;
    for (int i = 0; i < EXCHANGES; ++i) {
        uint8_t envelope[16];
        char chat[1024];
        int in_payload = 0;
        // Exchanges 3 and 6 reuse the id with other text, which may be neither stored nor
        // acknowledged.
        const char *text = i == 3 || i == 6 ? k_changed : k_original;
        if (!uuid_generate_v4(r->app, envelope) ||
            !chat_build_message_now(r->app, envelope, message_id, text, chat, sizeof(chat), &in_payload) ||
            in_payload || !channel_send_frame(r->client, &r->channel, chat, NULL, 0))
            return 0;
        // 1 is the first commit, 2 the duplicate after reopening, 5 the repeat under the current
        // epoch. For 0, 3, 4 and 6 the next frame has to be PONG.
        if ((i == 1 || i == 2 || i == 5) && !expect_frame(r->client, &r->channel, "CHAT_ACK")) return 0;
        if (!expect_frame(r->client, &r->channel, "PONG")) return 0;
    }
    return 1;
}

} // namespace

int selftest_net_receipt_durability(void)
{
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
    Receipt *r = (Receipt *)calloc(1, sizeof(Receipt));
    int ok = r != NULL;
    if (ok) {
        r->listener = r->client = r->accepted = INVALID_SOCKET;
        r->app = new_app();
        ok = r->app != NULL && receipt_fixture(r) && receipt_run(r);
    }
    if (r != NULL) {
        // Shutting both ends down wakes a peer thread blocked in a receive, so the endless wait
        // below returns.
        if (r->client != INVALID_SOCKET) shutdown(r->client, SD_BOTH);
        if (r->accepted != INVALID_SOCKET) shutdown(r->accepted, SD_BOTH);
        if (r->thread != NULL) {
            // The thread uses the app, the second connection and the accepted socket, so all of
            // them are released after this join.
            WaitForSingleObject(r->thread, INFINITE);
            CloseHandle(r->thread);
            ok = ok && r->peer.result == 1;
        } else {
            ok = 0;
        }
        channel_destroy(&r->channel);
        selftest_close_socket(&r->client);
        selftest_close_socket(&r->accepted);
        selftest_close_socket(&r->listener);
        if (r->second != NULL) sqlite3_close(r->second);
        if (r->app != NULL) {
            if (r->app->store != NULL) store_close(r->app->store);
            r->app->store = NULL;
            release_context(r->app);
            free_app(r->app);
        }
        // SQLite may leave side files next to the database, and RemoveDirectoryW removes only an
        // empty folder, so each known name is deleted first. A failed run keeps its folder.
        if (ok) {
            DeleteFileW(r->database);
            wchar_t extra[1100];
            swprintf(extra, 1100, L"%ls-journal", r->database);
            DeleteFileW(extra);
            swprintf(extra, 1100, L"%ls-wal", r->database);
            DeleteFileW(extra);
            swprintf(extra, 1100, L"%ls-shm", r->database);
            DeleteFileW(extra);
            swprintf(extra, 1100, L"%ls\\diagnostics-xp.log", r->folder);
            DeleteFileW(extra);
            RemoveDirectoryW(r->folder);
            fprintf(stderr, "PASS XP receipt: failed commit has no encrypted ACK; retry commits; restart duplicate "
                            "preserves original; stale clear callback has no ACK\n");
            fflush(stderr);
        }
        free(r);
    }
    WSACleanup();
    return ok;
}

namespace {

// One fill byte makes the whole device id, so each phase can announce a device unlike the ones in
// the table.
void capacity_announce(AnnounceInfo *info, uint8_t fill, const wchar_t *name)
{
    memset(info, 0, sizeof(*info));
    memset(info->device_id, fill, 16);
    for (size_t i = 0; name[i] && i < 127; ++i) info->display_name[i] = (uint16_t)name[i];
    info->tcp_port = 53317;
    memset(info->key_fingerprint, 'a', 64);
    memset(info->process_nonce, 'b', 64);
    strcpy(info->platform, "ios");
    info->sequence = 1;
}

int slot_of(const AppState *app, const uint8_t id[16])
{
    for (int i = 0; i < APP_PEER_SLOTS; ++i)
        if (app->peers[i].in_use && memcmp(app->peers[i].device_id, id, 16) == 0) return i;
    return -1;
}

} // namespace

int selftest_net_directory_capacity(void)
{
    AppState *app = new_app();
    if (app == NULL) return 0;
    AnnounceInfo info;
    // phase 1: a free slot after 128 used ones
    for (int i = 0; i < 128; ++i) {
        app->peers[i].in_use = 1;
        // Ids run from 0x01 to 0x80 repeated, so none equals the announced 0xD1 id. Each peer also
        // has a history record, and the newcomer must go to slot 128 without displacing any of
        // them.
        memset(app->peers[i].device_id, i + 1, 16);
        memcpy(history_at(app, i)->peer, app->peers[i].device_id, 16);
        history_at(app, i)->kind = HISTORY_KIND_TEXT;
    }
    app->history_count = 128;
    capacity_announce(&info, 0xD1, L"legacy capacity expansion");
    int ok = directory_upsert_from_announce(app, &info, "192.0.2.21") == 128 && app->peers[128].online &&
             app->history_count == 128;
    if (!ok) fprintf(stderr, "directory capacity phase 1 failed\n");

    // phase 2: a full directory gives up its least recently seen unprotected slot
    memset(app->peers, 0, sizeof(app->peers));
    for (uint32_t i = 0; i < 128; ++i) memset(history_at(app, i), 0, sizeof(HistoryRecord));
    app->history_count = 0;
    app->selected_peer = 0;
    for (uint32_t j = 0; j < APP_PEER_SLOTS; ++j) {
        PeerRecord *p = &app->peers[j];
        p->in_use = 1;
        memcpy(p->device_id, &j, 4);
        p->device_id[15] = 0xA5;
        p->last_seen_tick = 1;
    }
    // Slots 0 to 5 each get one reason to be kept: selected, has history, online, has a session,
    // unread messages, key conflict. Slot 6 has none and last_seen_tick 0 against 1 elsewhere, so
    // it is the one to be replaced.
    memcpy(history_at(app, 0)->peer, app->peers[1].device_id, 16);
    history_at(app, 0)->kind = HISTORY_KIND_TEXT;
    app->history_count = 1;
    app->peers[2].online = 1;
    static ControlSession *const marker = (ControlSession *)(uintptr_t)0x10;   // never dereferenced
    app->peers[3].current_session = marker;
    app->peers[4].unread_count = 1;
    app->peers[5].key_conflict = 1;
    app->peers[6].last_seen_tick = 0;
    uint8_t kept[6][16];
    for (int i = 0; i < 6; ++i) memcpy(kept[i], app->peers[i].device_id, 16);
    capacity_announce(&info, 0xE1, L"capacity replacement");
    int phase2 = directory_upsert_from_announce(app, &info, "192.0.2.22") == 6 && app->peers[6].online &&
                 memcmp(app->peers[6].device_id, info.device_id, 16) == 0 && app->history_count == 1;
    for (int i = 0; i < 6; ++i) phase2 = phase2 && memcmp(app->peers[i].device_id, kept[i], 16) == 0;
    if (!phase2) fprintf(stderr, "directory capacity phase 2 failed\n");
    app->peers[3].current_session = NULL;

    // phase 3: every slot online, nothing to give up
    for (int i = 0; i < APP_PEER_SLOTS; ++i) app->peers[i].online = 1;
    capacity_announce(&info, 0xE2, L"capacity refused");
    // The search also rules out a refusal that still wrote the new id into some slot.
    int phase3 = directory_upsert_from_announce(app, &info, "192.0.2.23") == -1 && slot_of(app, info.device_id) < 0;
    if (!phase3) fprintf(stderr, "directory capacity phase 3 failed\n");
    for (int i = 0; i < APP_PEER_SLOTS; ++i) app->peers[i].current_session = NULL;
    free_app(app);
    return ok && phase2 && phase3;
}

int selftest_net_trust_file(void)
{
    wchar_t temp[1024], folder[1024], file[1100], unique[32];
    if (GetTempPathW(1024, temp) == 0 || !selftest_fixture_unique(unique, 32)) return 0;
    swprintf(folder, 1024, L"%lsQuorvesti-XP-Security-%ls", temp, unique);
    if (!CreateDirectoryW(folder, NULL) && GetLastError() != ERROR_ALREADY_EXISTS) return 0;
    if (GetFileAttributesW(folder) == INVALID_FILE_ATTRIBUTES) return 0;
    AppState *app = new_app();
    if (app == NULL) return 0;
    // no data folder: the notes stay in the cache, as with no history store
    uint8_t p_private[32], p_public[32], q_private[32], q_public[32];
    SecureError error;
    memset(&error, 0, sizeof(error));
    int ok = make_context(app) && secure_keypair_generate(app->secure_context, p_private, p_public, &error) == SECURE_OK &&
             secure_keypair_generate(app->secure_context, q_private, q_public, &error) == SECURE_OK &&
             trust_store_open(folder, &app->trust_store, &error) == SECURE_OK;
    memset(app->identity_keys.device_id, 0x11, 16);
    uuid_format_text(app->identity_keys.device_id, app->device_id_text);
    PeerRecord *peer = &app->peers[0];
    peer->in_use = 1;
    memset(peer->device_id, 0x22, 16);
    wcscpy(peer->display_name, L"Trust fixture");
    peer->key_known = 1;
    memcpy(peer->pinned_key, p_public, 32);
    memset(peer->pinned_key_hash, 0x33, 32);
    uint32_t result = 0;
    TrustPeer entry;
    memset(&entry, 0, sizeof(entry));
    // step moves on only while ok holds, so the message at the end names the first check that
    // failed; a confirmation wrongly allowed during a conflict prints 5.
    int step = ok ? 2 : 1;
    ok = ok && trust_store_observe(app->trust_store, peer->device_id, p_public, 1, &result, &entry, &error) == SECURE_OK &&
         result == TRUST_OBSERVED_NEW;
    wchar_t first[60], second[60];
    if (ok) step = 3;
    ok = ok && trust_safety_code(app, 0, first, 60) && wcslen(first) == 59 && trust_confirm_peer_key(app, 0);
    peer->key_conflict = 1;
    memcpy(peer->conflicting_key, q_public, 32);
    memset(peer->conflicting_key_hash, 0x44, 32);
    if (ok) step = 4;
    // The code has to follow the conflicting key, otherwise a user comparing codes would not
    // notice the change.
    ok = ok && trust_safety_code(app, 0, second, 60) && wcscmp(first, second) != 0;
    if (ok) step = 5;
    // The ordinary confirmation must refuse while a conflict is open; the changed key is taken
    // through trust_accept_changed_key instead.
    ok = ok && !trust_confirm_peer_key(app, 0);
    if (ok) step = 51;
    ok = ok && trust_accept_changed_key(app, 0);
    if (ok) step = 52;
    ok = ok && !peer->key_conflict && app->history_count == 2;
    if (!ok && step == 52) fprintf(stderr, "trust conflict %u, %u cached notes\n", peer->key_conflict, app->history_count);
    uint32_t found = 0;
    if (ok) step = 6;
    // The new key has replaced the pinned one, and the three events match the observation, the
    // confirmation and the accepted change, so the refused confirmation left none.
    ok = ok && trust_store_lookup(app->trust_store, peer->device_id, &entry, &found, &error) == SECURE_OK && found &&
         entry.state == 1 && memcmp(entry.key, q_public, 32) == 0 && trust_store_event_count(app->trust_store) == 3;
    if (!ok) fprintf(stderr, "trust file check %d failed\n", step);

    TrustStore *store = app->trust_store;
    app->trust_store = NULL;
    trust_store_close(store);
    if (app->secure_context != NULL) {
        // The private keys are wiped through the context, so this comes before release_context
        // destroys it.
        secure_wipe(app->secure_context, p_private, 32);
        secure_wipe(app->secure_context, q_private, 32);
    }
    release_context(app);
    free_app(app);
    swprintf(file, 1100, L"%ls\\trust-v1.bin", folder);
    DeleteFileW(file);
    swprintf(file, 1100, L"%ls\\diagnostics-xp.log", folder);
    DeleteFileW(file);
    RemoveDirectoryW(folder);
    return ok;
}

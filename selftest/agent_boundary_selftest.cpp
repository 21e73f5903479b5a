// "--agent-boundary-self-test": where the assistant's authority ends, over its pipe, on a private
// offline fixture. A peer known only from its stored pin has no current safety proof and cannot
// be verified or split off; a changed expected key is refused; clearing finished transfers and a
// conversation run on the owner thread, replay by requestId, remove only what they name and are
// not undone by late store callbacks; the user's composer, selection, received file and an
// independent assistant draft survive. No handshake, no real window.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <stdexcept>
#include <string>

#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "selftest/agent_selftest_harness.h"
#include "selftest/selftest.h"
#include "store/history.h"
#include "store/store_db.h"

namespace {

// The ids are kept as text because they go into requests that way; uuid_parse_text turns the same
// constants into the binary ids stored in AppState, so both forms always come from one source.
const char k_own_id[] = "71000000-0000-4000-8000-000000000001";
const char *const k_peer_ids[2] = {"72000000-0000-4000-8000-000000000001", "72000000-0000-4000-8000-000000000002"};
// Indexed together with slots, kinds and statuses in run_steps and with Fixture::copies, so entry
// i of each describes the same history row.
const char *const k_rows[4] = {"73000000-0000-4000-8000-000000000001", "73000000-0000-4000-8000-000000000002",
                               "73000000-0000-4000-8000-000000000003", "73000000-0000-4000-8000-000000000004"};

// Owns everything the test creates. Each member starts as null, false or empty and is set as
// set_up gets that far, so when a check throws halfway the destructor releases just what exists.
struct Fixture {
    AppState *app = nullptr;
    // Kept apart from app->lock_ready so the destructor knows whether InitializeCriticalSection
    // ran; deleting a critical section that was never initialised is not allowed.
    bool lock_ready = false;
    // folder and received are set only after the item was created, so cleanup cannot delete
    // something the test did not make. database is set before store_open, so files left by a
    // failed open are deleted too.
    std::wstring folder, database, received;
    HWND owner = NULL;
    AgentRuntime *runtime = nullptr;
    // Copies of the seeded rows, handed back later as if a store callback had arrived late. On
    // success they are freed at the end of the test and again by the destructor, so
    // store_record_free has to accept both a zeroed and an already freed record.
    StoredRecord copies[4] = {};
    ~Fixture()
    {
        for (StoredRecord &copy : copies) store_record_free(&copy);
        // The runtime goes first because it was built on app and works with its lock, store and
        // trust store, which must outlive it.
        if (runtime != nullptr) agent_runtime_delete(runtime);
        if (app != nullptr) {
            app->agent_runtime = nullptr;
            if (app->trust_store != nullptr) trust_store_close(app->trust_store);
            if (app->secure_context != nullptr) {
                // The wipe runs through the secure context, so the private key has to be cleared
                // before that context is destroyed.
                secure_wipe(app->secure_context, &app->identity_keys, sizeof(app->identity_keys));
                secure_context_destroy(app->secure_context);
            }
            if (app->store != nullptr) store_close(app->store);
        }
        // DestroyWindow works only on the thread that created the window; the fixture is a local
        // of the test function, so both calls happen there.
        if (owner != NULL) DestroyWindow(owner);
        if (lock_ready) DeleteCriticalSection(&app->lock);
        if (!database.empty()) {
            // The store is closed by now, since Windows does not normally delete a database file
            // that is still open. The -wal and -shm files are SQLite's side files; a missing one
            // just makes DeleteFileW fail, which is ignored.
            DeleteFileW(database.c_str());
            DeleteFileW((database + L"-wal").c_str());
            DeleteFileW((database + L"-shm").c_str());
        }
        if (!received.empty()) DeleteFileW(received.c_str());
        if (!folder.empty()) {
            DeleteFileW((folder + L"\\trust-v1.bin").c_str());
            // RemoveDirectoryW removes only an empty folder, so every file the test leaves in it
            // must be deleted above or the folder stays behind.
            RemoveDirectoryW(folder.c_str());
        }
        free(app);
    }
};

// Builds the fixture in dependency order: folder, lock, store, crypto context and identity, peers,
// trust store, owner window, then the runtime. Any failed check throws and leaves the cleanup to
// Fixture.
void set_up(Fixture &f)
{
    // Zeroed memory matters: the destructor tests the store, trust store and context pointers for
    // null, and the bounded string copies below rely on the last unit already being zero.
    f.app = (AppState *)calloc(1, sizeof(AppState));
    selftest_agent_require(f.app != nullptr, "Fixture allocation");
    AppState *app = f.app;
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW returns 0 on failure and the needed size when the buffer is too small. The
    // buffer has 261 units, so 260 characters plus the terminator is the most that fits.
    selftest_agent_require(length > 0 && length <= 260, "Temporary path");
    wchar_t folder[MAX_PATH + 64];
    // Process id and tick count make the name unique. Each prints at most 10 digits, so the
    // 28-character prefix, two numbers and a dash add at most 49 units, within the 64 reserved.
    wsprintfW(folder, L"%sQuorvesti-XP-Agent-Boundary-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    // CreateDirectoryW fails when the folder already exists, so the test never adopts, and later
    // deletes from, a folder it did not create.
    selftest_agent_require(CreateDirectoryW(folder, NULL) != 0, "Fresh owned fixture");
    f.folder = folder;
    f.database = f.folder + L"\\history.sqlite";
    std::wstring received = f.folder + L"\\Received.txt";
    HANDLE file = CreateFileW(received.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    selftest_agent_require(file != INVALID_HANDLE_VALUE, "Owned received file");
    f.received = received;
    DWORD wrote = 0;
    bool written = WriteFile(file, "kept", 4, &wrote, NULL) && wrote == 4;
    // Closed before the result is checked, because a throw with the handle open would leak it and
    // block the deletion during cleanup.
    CloseHandle(file);
    selftest_agent_require(written, "Owned received content");

    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    f.lock_ready = true;
    wcsncpy(app->data_folder, folder, APP_PATH_CAPACITY - 1);
    // Slot 0 is a real peer here, so "nothing selected" has to be -1 rather than the zero left by
    // calloc.
    app->selected_peer = -1;
    selftest_agent_require(store_open(f.database.c_str(), &app->store) == 1, "Private history");
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, app, app_provider_random, app_provider_wipe};
    selftest_agent_require(secure_context_create(&config, &app->secure_context, NULL) == SECURE_OK, "Crypto context");
    app->identity_keys.size = sizeof(app->identity_keys);
    app->identity_keys.version = 1;
    selftest_agent_require(secure_keypair_generate(app->secure_context, app->identity_keys.private_key,
                                                   app->identity_keys.public_key, NULL) == SECURE_OK,
                           "Fixture identity");
    uuid_parse_text(k_own_id, app->identity_keys.device_id);
    strcpy(app->device_id_text, k_own_id);
    wcscpy(app->computer_name, L"Owned boundary QA");
    app->settings.language = 1;
    // Both peers get the same display name, so only the device id can tell them apart. Slot 0 is
    // the peer the requests name; slot 1 is the bystander whose row must survive.
    for (int slot = 0; slot < 2; ++slot) {
        app->peers[slot].in_use = 1;
        uuid_parse_text(k_peer_ids[slot], app->peers[slot].device_id);
        wcscpy(app->peers[slot].display_name, L"Owned recipient");
    }
    selftest_agent_require(trust_store_open(app->data_folder, &app->trust_store, NULL) == SECURE_OK, "Private trust");
    uint32_t observed = 0;
    TrustPeer entry;
    // Only slot 0 gets a stored key. The fixture's own public key serves as the peer's key, which
    // is enough because no handshake ever takes place.
    selftest_agent_require(trust_store_observe(app->trust_store, app->peers[0].device_id, app->identity_keys.public_key,
                                               1, &observed, &entry, NULL) == SECURE_OK,
                           "Stored key");
    // A message-only window is never shown, but it gives this thread a queue where work for the
    // owner thread can be posted.
    f.owner = CreateWindowExW(0, L"STATIC", L"Owned Agent UI queue", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                              GetModuleHandleW(NULL), NULL);
    selftest_agent_require(f.owner != NULL, "Owner queue HWND");
    // Stored in the fixture before it is started, so a failure during start still leads to its
    // deletion.
    f.runtime = agent_runtime_construct(app);
    app->agent_runtime = f.runtime;
    agent_runtime_start(f.runtime);
    // The runtime is already running, so from here on the peer fields are changed under the lock.
    // The key copied in equals the one observed by the trust store, and run_steps compares the
    // reported identity with it.
    EnterCriticalSection(&app->lock);
    app->peers[0].key_known = 1;
    memcpy(app->peers[0].pinned_key, app->identity_keys.public_key, 32);
    memset(app->peers[0].pinned_key_hash, 0x5A, 32);
    LeaveCriticalSection(&app->lock);
}

// A member of a tool's answer, null when the answer has none: an answer of another shape (an
// error object where a result was due) then fails the check that reads it, under that check's text.
AgentJson member(const AgentJson &answer, const char *key)
{
    // contains() must come first: on a const JSON object, operator[] with a missing key is
    // undefined behaviour instead of yielding null.
    return answer.is_object() && answer.contains(key) ? answer[key] : AgentJson();
}

// Reads error.code from an answer, so {"error":{"code":"trust_unavailable"}} gives
// "trust_unavailable". An answer without an error gives an empty string, so a call that wrongly
// succeeds fails the comparison with the expected code.
std::string code_of(const AgentJson &result)
{
    AgentJson code = member(member(result, "error"), "code");
    return code.is_string() ? code.get<std::string>() : std::string();
}

// The steps build on one another and must keep their order: four rows are seeded, clearing
// transfers leaves three and clearing the conversation leaves two. Every failed check throws.
void run_steps(Fixture &f)
{
    AppState *app = f.app;
    AgentRuntime *const &runtime = f.runtime;
    SelftestAgentOwner owner = {app, f.owner, &f.runtime};
    // 32 key bytes become 64 hex digits, plus one place for the terminator.
    char key_text[65];
    hex_encode_lower(app->identity_keys.public_key, 32, key_text);
    // other_key is 64 valid hex digits, so it has the right shape and can be refused only because
    // it differs from the stored key.
    const std::string K(key_text, 64), P(k_peer_ids[0]), other_key(64, '1');

    AgentJson trust = selftest_agent_call(runtime, "quorvesti_peer_trust_get", {{"peerId", P}});
    // contains() is needed before the null test: operator[] on a non-const object inserts a null
    // for a missing key, and an absent safetyCode would then pass as a null one.
    selftest_agent_require(member(trust, "identity") == K && trust.contains("safetyCode") &&
                               trust["safetyCode"].is_null() && member(trust, "manuallyVerified") == false,
                           "Offline cache cannot supply current safety proof");
    // The same object is reused for three requests, each with a new requestId so that it is judged
    // afresh and not taken for a repeat of the previous one.
    AgentJson set{{"requestId", "offline-verify"}, {"peerId", P}, {"decision", "verify"}, {"expectedIdentity", K}};
    selftest_agent_require(code_of(selftest_agent_expect_deferred_trust(owner, set)) == "trust_unavailable",
                           "Offline verification refused");
    set["requestId"] = "wrong-key";
    set["expectedIdentity"] = other_key;
    // The peer is still offline, yet the code wanted is identity_changed, so a key mismatch has to
    // be reported in preference to the missing safety proof.
    selftest_agent_require(code_of(selftest_agent_expect_deferred_trust(owner, set)) == "identity_changed",
                           "Changed expected key refused");
    // expectedIdentity still holds other_key from the step before; for this decision the expected
    // answer is nevertheless trust_unavailable, not identity_changed.
    set["requestId"] = "separate";
    set["decision"] = "keep_separate";
    selftest_agent_require(code_of(selftest_agent_expect_deferred_trust(owner, set)) == "trust_unavailable",
                           "Separate decision requires an authenticated conflict");

    // Created before any clearing, so the last step can prove that none of the clears touched it.
    // The same clientId is used to read it back.
    AgentJson draft = selftest_agent_call_or_throw(runtime, "quorvesti_draft_create",
                                                   {{"requestId", "draft"}, {"peerId", P}, {"clientId", "qa"}});
    const std::string draft_id = draft.at("draftId").get<std::string>();

    // Stands for what the user has in hand: one attached file and slot 1 selected. The clears
    // below name slot 0, so a clear that wrongly followed or moved the selection would be noticed.
    EnterCriticalSection(&app->lock);
    app->composer_path_count = 1;
    wcsncpy(app->composer_paths[0], f.received.c_str(), APP_ATTACHMENT_PATH_UNITS - 1);
    app->selected_peer = 1;
    LeaveCriticalSection(&app->lock);
    const int slots[4] = {0, 0, 0, 1};
    // Row 0 is a finished transfer of peer 0, row 1 one still running, row 2 a row of another
    // kind, and row 3 a finished transfer of peer 1. Clearing transfers may remove only row 0;
    // clearing the conversation then removes only row 1.
    const uint32_t kinds[4] = {3, 3, 2, 3}, statuses[4] = {3, 2, 0, 3};
    for (int i = 0; i < 4; ++i)
        selftest_agent_seed_history_row(app, slots[i], k_rows[i], kinds[i], statuses[i], f.received.c_str(),
                                        &f.copies[i]);

    AgentJson clean{{"requestId", "clean"}, {"peerId", P}};
    AgentJson cleared = selftest_agent_expect_deferred(owner, "quorvesti_transfers_clear", clean);
    selftest_agent_require(member(cleared, "removed") == 1 && app->history_count == 3,
                           "Only terminal selected-peer transfer hidden");
    // Sent again without the owner-thread helper, so the answer must come from the saved receipt.
    // It still says 1 removed; carrying out the request anew would find nothing left to remove.
    selftest_agent_require(selftest_agent_call(runtime, "quorvesti_transfers_clear", clean) == cleared,
                           "Cleanup receipt replay");
    // Row 0 is already cleared; feeding its old copy in again imitates a store callback that was
    // under way at the time. The count must stay at 3.
    history_refresh_record(app, &f.copies[0]);
    selftest_agent_require(app->history_count == 3, "Late terminal callback cannot resurrect card");
    AgentJson listed = selftest_agent_call(runtime, "quorvesti_transfers_list", {{"peerId", P}});
    // The size test guards the index after it, and a missing list has size 0, so a wrong answer
    // fails the check instead of reaching into an empty array.
    selftest_agent_require(member(listed, "transfers").size() == 1 &&
                               member(listed["transfers"][0], "state") == "transferring",
                           "Active transfer remains");

    // Unlike the transfer clear, this one also takes the running transfer, so the count drops from
    // 3 to 2.
    AgentJson clear = selftest_agent_expect_deferred(owner, "quorvesti_conversation_clear",
                                                     {{"requestId", "clear"}, {"peerId", P}});
    selftest_agent_require(member(clear, "state") == "completed" && app->history_count == 2,
                           "Selected conversation clears but security/other peer survive");
    history_refresh_record(app, &f.copies[1]);
    selftest_agent_require(app->history_count == 2, "Pre-clear callback cannot resurrect card");
    // Clearing must remove history rows only: the file they point to still exists, and the
    // selection and attached path are exactly as set before the clears.
    selftest_agent_require(GetFileAttributesW(f.received.c_str()) != INVALID_FILE_ATTRIBUTES &&
                               app->selected_peer == 1 && app->composer_path_count == 1 &&
                               f.received == app->composer_paths[0],
                           "Received file, human draft and recipient retained");
    AgentJson got = selftest_agent_call(runtime, "quorvesti_draft_get", {{"draftId", draft_id}, {"clientId", "qa"}});
    // A new draft starts at revision 0, so finding 0 here shows that no step has edited it.
    selftest_agent_require(member(got, "revision") == 0, "Independent Agent draft retained");
}

}  // namespace

int selftest_agent_boundary(void)
{
    try {
        // Declared inside the try block, so when a check throws, the fixture is fully torn down
        // before the handler prints the message.
        Fixture f;
        set_up(f);
        run_steps(f);
        for (StoredRecord &copy : f.copies) store_record_free(&copy);
        // The runtime is stopped before app->agent_runtime is cleared; deleting it is left to the
        // fixture's destructor.
        agent_runtime_stop(f.runtime);
        f.app->agent_runtime = nullptr;
        fprintf(stderr,
                "PASS XP native IPC: stored identity read, offline safety-cache refusal, exact-key binding, offline "
                "separate-contact refusal; owner-thread terminal-transfer cleanup/replay and conversation clear "
                "preserve active cards until explicit conversation clear, security/other-peer rows, received files "
                "and human/Agent drafts. Late callbacks cannot resurrect hidden or pre-clear cards. Private offline "
                "fixture; live handshake and full GUI not claimed.\n");
        return 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "XP Agent boundary test failed: %s\n", e.what());
        return 0;
    }
}

// The assistant self-test's private profile (see the header).
#include "selftest/agent_selftest_profile.h"

#include <stdlib.h>
#include <string.h>

#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "secure/trust_store.h"
#include "selftest/agent_selftest_harness.h"
#include "store/store_db.h"

const char k_agent_selftest_own_id[] = "51000000-0000-4000-8000-000000000001";
const char k_agent_selftest_recipient[] = "52000000-0000-4000-8000-000000000001";

// Copes with a set-up that stopped halfway: each step tests whether its part exists. The runtime
// goes first because it uses the store, the store is closed before its files are deleted, and app
// is freed last because the lock and both store pointers live in it.
AgentSelftestProfile::~AgentSelftestProfile()
{
    if (runtime != nullptr) agent_runtime_delete(runtime);
    if (app != nullptr && app->store != nullptr) store_close(app->store);
    if (app != nullptr && app->trust_store != nullptr) {
        trust_store_close(app->trust_store);
        DeleteFileW((folder + L"\\trust-v1.bin").c_str());
    }
    if (lock_ready) DeleteCriticalSection(&app->lock);
    if (!database.empty()) {
        DeleteFileW(database.c_str());
        // These two are SQLite's companion files for write-ahead logging. Any file left behind
        // would make RemoveDirectoryW fail, as it removes only empty folders.
        DeleteFileW((database + L"-wal").c_str());
        DeleteFileW((database + L"-shm").c_str());
    }
    if (!folder.empty()) RemoveDirectoryW(folder.c_str());
    free(app);
}

void agent_selftest_profile_open_store(AgentSelftestProfile &f, const char *check)
{
    // Overwrites the store pointer, so on a reopen the caller must have closed the previous store
    // first.
    selftest_agent_require(store_open(f.database.c_str(), &f.app->store) == 1, check);
}

void agent_selftest_profile_set_up(AgentSelftestProfile &f)
{
    // Zeroed memory matters: the destructor takes null pointers as "not opened", and the bounded
    // string copy below relies on the zero that follows it.
    f.app = (AppState *)calloc(1, sizeof(AppState));
    selftest_agent_require(f.app != nullptr, "Allocate XP fixture");
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW returns the length without the terminator, or the size it needs if the buffer
    // is too small. The buffer holds 261 characters, so 260 still fits and anything larger means
    // that no path was written.
    selftest_agent_require(length > 0 && length <= 260, "Temporary directory");
    wchar_t folder[MAX_PATH + 64];
    wsprintfW(folder, L"%sQuorvesti-XP-Agent-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    // Creation fails if the folder already exists, so the profile never starts on old data. The
    // name is stored in the fixture only after this succeeds, which keeps the destructor from
    // removing a folder it did not make.
    selftest_agent_require(CreateDirectoryW(folder, NULL) != 0, "Fresh owned directory");
    f.folder = folder;
    InitializeCriticalSection(&f.app->lock);
    f.app->lock_ready = 1;
    f.lock_ready = true;
    wcsncpy(f.app->data_folder, folder, APP_PATH_CAPACITY - 1);
    strcpy(f.app->device_id_text, k_agent_selftest_own_id);
    wcscpy(f.app->computer_name, L"Owned XP Agent QA");
    f.app->settings.language = 1;
    f.app->peers[0].in_use = 1;
    uuid_parse_text(k_agent_selftest_recipient, f.app->peers[0].device_id);
    wcscpy(f.app->peers[0].display_name, L"Owned recipient");
    f.database = f.folder + L"\\history.sqlite";
    agent_selftest_profile_open_store(f, "Private protected store");
}

// Needs a finished set-up, for the folder and the peer's id. The observation must report a new
// key, so a second call on the same profile fails. The trust store stays open in app, and the
// destructor closes it and deletes its file.
void agent_selftest_profile_pin_recipient(AgentSelftestProfile &f)
{
    selftest_agent_require(trust_store_open(f.folder.c_str(), &f.app->trust_store, NULL) == SECURE_OK,
                           "Private trust store");
    uint8_t key[32];
    memset(key, 0x61, sizeof key);
    uint32_t observed = 0;
    TrustPeer pinned;
    selftest_agent_require(trust_store_observe(f.app->trust_store, f.app->peers[0].device_id, key, 1, &observed, &pinned,
                                               NULL) == SECURE_OK &&
                               observed == TRUST_OBSERVED_NEW,
                           "Recipient key pinned");
}

// "--agent-system-language-self-test": the interface language cannot follow the system here, so
// a settings update asking for "system" is refused as a whole in the direct reply, before any of
// it (here a new device name) is applied. A private profile served over its own pipe; no LAN.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "agent/agent_pipe.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "selftest/agent_selftest_harness.h"
#include "selftest/selftest.h"
#include "store/store_db.h"

namespace {

const char k_own_id[] = "91000000-0000-4000-8000-000000000001";
const wchar_t k_unchanged_name[] = L"Unchanged QA name";

struct Fixture {
    AppState *app = nullptr;
    // Set right after InitializeCriticalSection, so a set_up that throws earlier does not make the
    // destructor delete a lock that was never initialised.
    bool lock_ready = false;
    std::wstring folder, database;
    AgentRuntime *runtime = nullptr;
    // Runs on success and also when set_up or a check throws, so each step tests how far the setup
    // got. The runtime was built on app and goes first, and the store closes before its files are
    // deleted. The folder comes last because RemoveDirectoryW refuses one that still has files in
    // it.
    ~Fixture()
    {
        if (runtime != nullptr) agent_runtime_delete(runtime);
        if (app != nullptr && app->store != nullptr) store_close(app->store);
        if (lock_ready) DeleteCriticalSection(&app->lock);
        free(app);
        if (!database.empty()) {
            DeleteFileW(database.c_str());
            DeleteFileW((database + L"-wal").c_str());
            DeleteFileW((database + L"-shm").c_str());
        }
        if (!folder.empty()) RemoveDirectoryW(folder.c_str());
    }
};

void set_up(Fixture &f)
{
    f.app = (AppState *)calloc(1, sizeof(AppState));
    selftest_agent_require(f.app != nullptr, "Settings fixture allocation");
    wchar_t temp[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW returns the size it needs when the buffer is too small, so a larger value means
    // temp holds no path. With 260 units, the name below takes at most 260 + 22 + 10 + 1 + 10 =
    // 303, which fits the 324 of folder.
    selftest_agent_require(length > 0 && length <= 260, "Temporary path");
    wchar_t folder[MAX_PATH + 64];
    wsprintfW(folder, L"%sQuorvesti-XP-Settings-%lu-%lu", temp, GetCurrentProcessId(), GetTickCount());
    selftest_agent_require(CreateDirectoryW(folder, NULL) != 0, "Fresh private fixture");
    // Stored only once CreateDirectoryW has succeeded. That call fails on an existing folder, so
    // the destructor cannot remove one this run did not create.
    f.folder = folder;
    InitializeCriticalSection(&f.app->lock);
    f.app->lock_ready = 1;
    f.lock_ready = true;
    f.app->settings.language = 1;
    wcscpy(f.app->computer_name, k_unchanged_name);
    wcsncpy(f.app->data_folder, folder, APP_PATH_CAPACITY - 1);
    strcpy(f.app->device_id_text, k_own_id);
    f.database = f.folder + L"\\history.sqlite";
    selftest_agent_require(store_open(f.database.c_str(), &f.app->store) == 1, "Private history");
}

}  // namespace

int selftest_agent_system_language(void)
{
    try {
        Fixture f;
        set_up(f);
        f.runtime = agent_runtime_construct(f.app);
        agent_runtime_start(f.runtime);
        // The refused language travels with a device name that differs from the current one, so a
        // partly applied update would show in computer_name.
        AgentJson request{{"version", 1},
                          {"method", "quorvesti_settings_update"},
                          {"arguments",
                           {{"requestId", "unsupported-system-language"},
                            {"language", "system"},
                            {"deviceName", "Must not apply"}}}};
        AgentJson reply = AgentJson::parse(agent_pipe_call(f.runtime->endpoint, agent_json_dump(request)));
        // A reply without a result counts as not refused and fails the check below.
        bool refused = reply.contains("result") && reply["result"].at("error").at("code") == "unsupported_setting";
        selftest_agent_require(refused && f.app->settings.language == 1 &&
                                   wcscmp(f.app->computer_name, k_unchanged_name) == 0,
                               "System language must be explicitly and atomically refused on XP");
        agent_runtime_stop(f.runtime);
        fprintf(stderr, "PASS targeted XP system-language policy: shared catalog accepts the request, native IPC "
                        "returns unsupported_setting before any name/language change or UI work. Private profile, "
                        "no LAN.\n");
        return 1;
    } catch (const std::exception &e) {
        fprintf(stderr, "XP system-language policy: %s\n", e.what());
        return 0;
    }
}

// agent-pipe-host: the program's own assistant runtime on the self-test's private profile (its
// recipient pinned and offline, no network service), serving its pipe for the MCP client test
// until the ready file it wrote is removed (at most 10 minutes). A file READY-FILE.restart makes
// it stop and start the runtime once (a new run: earlier cursors expire); it is removed after.
//   agent-pipe-host.exe ENDPOINT READY-FILE
#include <windows.h>
#include <stdio.h>

#include <exception>
#include <string>

#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "secure/secure_context.h"
#include "selftest/agent_selftest_profile.h"

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: agent-pipe-host ENDPOINT READY-FILE\n");
        return 2;
    }
    try {
        AgentSelftestProfile profile;
        agent_selftest_profile_set_up(profile);
        agent_selftest_profile_pin_recipient(profile);
        // the random source of ids the engine makes when it queues an attachment batch
        SecureContextConfig config = {sizeof(SecureContextConfig), 1, profile.app, app_provider_random,
                                      app_provider_wipe};
        if (secure_context_create(&config, &profile.app->secure_context, nullptr) != 0) {
            fprintf(stderr, "agent-pipe-host: no secure context\n");
            return 1;
        }
        struct ContextEnd {
            AgentSelftestProfile &p;
            ~ContextEnd()
            {
                agent_runtime_delete(p.runtime);
                p.runtime = nullptr;
                secure_context_destroy(p.app->secure_context);
                p.app->secure_context = nullptr;
            }
        } context_end{profile};
        profile.runtime = agent_runtime_construct(profile.app);
        agent_runtime_start(profile.runtime);
        if (agent_wide_from_utf8(profile.runtime->endpoint) != argv[1]) {
            fprintf(stderr, "agent-pipe-host: the runtime serves %s, not the endpoint asked for\n",
                    profile.runtime->endpoint.c_str());
            return 1;
        }
        HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        if (ready == INVALID_HANDLE_VALUE) {
            fprintf(stderr, "agent-pipe-host: cannot write the ready file\n");
            return 1;
        }
        CloseHandle(ready);
        const std::wstring restart = std::wstring(argv[2]) + L".restart";
        for (int i = 0; i < 6000 && GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES; i++) {
            if (GetFileAttributesW(restart.c_str()) != INVALID_FILE_ATTRIBUTES) {
                agent_runtime_stop(profile.runtime);
                agent_runtime_start(profile.runtime);
                DeleteFileW(restart.c_str());
            }
            Sleep(100);
        }
        agent_runtime_stop(profile.runtime);
        return 0;
    } catch (const std::exception &e) {
        fprintf(stderr, "agent-pipe-host: %s\n", e.what());
        return 1;
    }
}

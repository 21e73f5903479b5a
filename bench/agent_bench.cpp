// The assistant pipe's round trips: "quorvesti_status" through the program's own client, and
// "quorvesti_message_send" with its receipt admitted, the text and the final receipt committed
// in one transaction. Run by hand: scripts/wine-run.sh build-x64/bench/agent-bench.exe [count]
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "agent/agent_pipe.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "engine_app.h"
#include "secure/trust_store.h"

// Sorts the caller's samples in place and needs at least one of them. With 500 samples, p50 is
// ms[250] and p99 is ms[495].
static void report(const char *what, std::vector<double> &ms)
{
    std::sort(ms.begin(), ms.end());
    printf("%s: %zu calls, p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", what, ms.size(), ms[ms.size() / 2],
           ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
}

int wmain(int argc, wchar_t **argv)
{
    int count = argc > 1 ? _wtoi(argv[1]) : 500;
    // An argument that is not a number reads as 0 and so becomes 10 as well, which keeps the
    // sample vectors from being empty.
    if (count < 10) count = 10;
    wchar_t temp[MAX_PATH], folder[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    wsprintfW(folder, L"%sQuorvesti-AgentBench-%lu", temp, GetTickCount());
    CreateDirectoryW(folder, NULL);
    AppState *app = engine_app_alloc(folder, L"Agent bench");
    if (app == NULL || !engine_app_setup(app, NULL, 1)) return 1;
    // Slot 0 is filled by hand instead of through a pairing. Its device id must equal the peerId
    // in the send requests below.
    app->peers[0].in_use = 1;
    uuid_parse_text("52000000-0000-4000-8000-000000000001", app->peers[0].device_id);
    uint8_t key[32];
    memset(key, 0x61, sizeof key);
    uint32_t observed = 0;
    TrustPeer info;
    SecureError error;
    // The trust store gets a constant key under the same device id, before the runtime starts and
    // requests arrive.
    trust_store_observe(app->trust_store, app->peers[0].device_id, key, 1, &observed, &info, &error);
    AgentRuntime *runtime = agent_runtime_construct(app);
    // The app points at the runtime before it starts, and the pointer is cleared again before the
    // runtime is deleted.
    app->agent_runtime = runtime;
    agent_runtime_start(runtime);

    using Clock = std::chrono::steady_clock;
    const std::string status = "{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{}}";
    std::vector<double> status_ms, send_ms;
    for (int i = 0; i < count; ++i) {
        // The clock covers the pipe call alone; storing the sample falls outside it.
        auto start = Clock::now();
        agent_pipe_call(runtime->endpoint, status);
        status_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    // the outbox holds at most 128 pending entries
    int sends = std::min(count, 120);
    // 120 sends stay under the outbox limit even if none of them is delivered during the run. A
    // larger count therefore lengthens the status phase only.
    for (int i = 0; i < sends; ++i) {
        // Each pass has its own requestId, bench-0, bench-1 and so on, so no line repeats an
        // earlier request.
        std::string line = "{\"version\":1,\"method\":\"quorvesti_message_send\",\"arguments\":{\"requestId\":\"bench-" +
                           std::to_string(i) + "\",\"peerId\":\"52000000-0000-4000-8000-000000000001\",\"text\":\"bench\"}}";
        auto start = Clock::now();
        std::string reply = agent_pipe_call(runtime->endpoint, line);
        send_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        // Any other reply ends the run, because its time would not be that of a committed message.
        if (reply.find("\"state\":\"queued\"") == std::string::npos) {
            fprintf(stderr, "message_send was not queued: %s\n", reply.c_str());
            return 1;
        }
    }
    report("quorvesti_status round trip", status_ms);
    report("quorvesti_message_send with its receipt", send_ms);
    app->agent_runtime = NULL;
    agent_runtime_delete(runtime);
    engine_app_free(app);
    return 0;
}

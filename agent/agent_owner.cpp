// Actions that must run on the UI thread (queued by agent_owner_defer.cpp): run when the main
// window handles WM_APP_AGENT_OWNER_JOBS, and finished into their receipts there.
#include <windows.h>

#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/diag_log.h"
#include "ui/window_messages.h"

void agent_run_owner_jobs(AppState *app)
{
    if (app == nullptr || app->agent_runtime == nullptr) return;
    AgentRuntime *runtime = app->agent_runtime;
    std::deque<PendingOwnerMutation> taken;
    {
        std::lock_guard<std::mutex> hold(runtime->ownerMutex);
        taken.swap(runtime->ownerJobs);
    }
    for (auto &job : taken) {
        if (runtime->stopped.load()) break;
        try {
            job();
        } catch (...) {
            // nothing may leave the window procedure; the job's receipt stays provisional
            diag_log_event(app, "agent-owner-job-failed", 0);
        }
    }
}

// Queueing an action for the UI thread: admitted here on the pipe thread, run later by
// agent_run_owner_jobs (agent_owner.cpp) and finished into its receipt there. Apart from the
// runner, so programs with a window of their own can stand in for the runner alone.
#include <windows.h>

#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/diag_log.h"
#include "ui/window_messages.h"

static void owner_job_run(AgentRuntime *runtime, const AgentAdmission &admission,
                          const std::function<AgentJson()> &action)
{
    try {
        StoreRunner runner = agent_store_runner(runtime);
        agent_receipt_finish(runner, admission, action());
        agent_publish_event(runtime, "native_state_changed");
    } catch (...) {
        // the receipt stays provisional; the assistant reads it with quorvesti_request_get
        diag_log_event(runtime->app, "agent-owner-job-failed", 0);
    }
}

AgentJson agent_defer_to_owner(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                               std::function<AgentJson()> action)
{
    StoreRunner runner = agent_store_runner(runtime);
    AgentAdmission admission = agent_receipt_admit(runner, tool, arguments, AgentJson::object());
    if (!admission.fresh) return admission.result;
    std::lock_guard<std::mutex> hold(runtime->ownerMutex);
    if (runtime->stopped.load()) return admission.result;
    runtime->ownerJobs.push_back([runtime, admission, action] { owner_job_run(runtime, admission, action); });
    HWND window = runtime->app->main_window;
    if (window != NULL && PostMessageW(window, WM_APP_AGENT_OWNER_JOBS, 0, 0))
        return AgentJson{{"requestId", arguments["requestId"]}, {"state", "waiting_for_ui"}};
    runtime->ownerJobs.pop_back();
    return admission.result;
}

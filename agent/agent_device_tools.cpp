// Device refresh and reset, queue cancel and retry, and the four transfer decisions, run on the
// pipe thread inside their receipts.
#include <winsock2.h>
#include <windows.h>

#include <stdexcept>

#include "agent/agent_device_tools.h"
#include "agent/agent_ids.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "store/outbox.h"
#include "store/store_db.h"
#include "transfer/incoming_transfer.h"
#include "ui/window_messages.h"

// Turns device, queue and transfer requests into single engine calls and reports whether the
// engine took them. Each function picks its action from the tool name, publishes an event only
// after success, and returns a small JSON result. Transfer decisions first look up the owning
// device in the store, because the request is keyed by transfer id alone.
AgentJson agent_peers_refresh_or_reset(AgentRuntime *runtime, const std::string &tool)
{
    AppState *app = runtime->app;
    if (tool == "quorvesti_peers_reset" && !directory_reset_devices(app)) throw std::runtime_error("Device reset");
    InterlockedExchange(&app->announce_now, 1);
    // Posting returns without waiting for the window to handle the message.
    if (app->main_window != NULL) PostMessageW(app->main_window, WM_APP_NETWORK_EVENT, 1, 0);
    agent_publish_event(runtime, "peers_changed");
    return AgentJson{{"state", "completed"}};
}

AgentJson agent_queue_retry_or_cancel(AgentRuntime *runtime, int slot, const std::array<uint8_t, 16> &operation_id,
                                      const std::string &tool, const AgentJson &arguments)
{
    // Any name other than the retry tool selects cancel.
    int retry = tool == "quorvesti_queue_retry" ? 1 : 0;
    if (!outbox_cancel_or_retry(runtime->app, slot, operation_id.data(), retry))
        return agent_make_error("operation_unavailable", "Native queue state does not allow this action");
    agent_publish_event(runtime, "queue_changed");
    // Accepted means the queue took the change; delivered stays false because nothing here waits
    // for the peer.
    return AgentJson{{"state", "accepted"}, {"operationId", arguments["operationId"]}, {"delivered", false}};
}

namespace {

const char k_transfer_refused[] = "Native transfer state does not allow this action";

// STORE_DONE with the owner's id, STORE_PRESENT for two owners, anything else for none.
int find_owner(AppState *app, const uint8_t id[16], uint8_t owner[16])
{
    // The lock covers just the store lookup and is released before any engine call is made.
    EnterCriticalSection(&app->lock);
    // Without a store the result is STORE_FAILED, which the caller reports as transfer_not_found.
    int found = app->store != nullptr ? store_find_owners(app->store, 3, id, owner) : STORE_FAILED;
    LeaveCriticalSection(&app->lock);
    return found;
}

// A drive path: a letter's colon followed by a separator.
bool drive_path(const std::wstring &folder)
{
    // The length test comes first so the indexing stays in range. "C:\in" passes, while "C:" is
    // too short and "\\host\in" has no colon in second place.
    return folder.size() >= 3 && folder[1] == L':' && (folder[2] == L'\\' || folder[2] == L'/');
}

}  // namespace

AgentJson agent_transfer_decide(AgentRuntime *runtime, const std::array<uint8_t, 16> &transfer_id,
                                const std::string &tool, const AgentJson &arguments)
{
    AppState *app = runtime->app;
    uint8_t owner[16];
    int found = find_owner(app, transfer_id.data(), owner);
    if (found == STORE_PRESENT) return agent_make_error("ambiguous_transfer", "Transfer ID belongs to multiple devices");
    if (found != STORE_DONE) return agent_make_error("transfer_not_found", "No visible transfer has this ID");
    const std::string owner_text = agent_id_to_text(owner);
    int done = 0;
    if (tool == "quorvesti_transfer_accept") {
        std::wstring folder = agent_wide_from_utf8(arguments["destinationDirectory"].get<std::string>());
        if (!drive_path(folder)) return agent_make_error("invalid_arguments", "Use an absolute destination directory");
        done = transfer_accept_offer(app, transfer_id.data(), folder.c_str());
    } else if (tool == "quorvesti_transfer_reject") {
        done = transfer_reject_offer(app, transfer_id.data());
    } else if (tool == "quorvesti_transfer_cancel") {
        done = transfer_cancel(app, transfer_id.data());
    } else {
        // Retry goes through the outbox, with the transfer id serving as the operation id and 1
        // selecting retry. If the owner has no slot, the outbox is not called and done stays 0.
        int slot = agent_find_peer(runtime, owner_text);
        done = slot >= 0 && outbox_cancel_or_retry(app, slot, transfer_id.data(), 1);
    }
    if (!done) return agent_make_error("operation_unavailable", k_transfer_refused);
    agent_publish_event(runtime, "transfer_changed");
    // The peerId comes from the store lookup, not from the caller's arguments.
    return AgentJson{{"state", "accepted"}, {"transferId", arguments["transferId"]}, {"peerId", owner_text},
                     {"delivered", false}};
}

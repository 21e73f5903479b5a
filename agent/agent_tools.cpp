// The tool switch and the tools it answers itself: status, diagnostics, the device list and
// sending a text. Tools whose actions this edition does not carry answer
// "unsupported_capability" without admitting anything.
#include <windows.h>

#include <stdexcept>

#include "agent/agent_capture.h"
#include "agent/agent_clear_tools.h"
#include "agent/agent_device_tools.h"
#include "agent/agent_file_jobs.h"
#include "agent/agent_ids.h"
#include "agent/agent_received.h"
#include "agent/agent_route_drafts.h"
#include "agent/agent_runtime.h"
#include "agent/agent_settings_tools.h"
#include "agent/agent_trust_tools.h"
#include "app/app_state.h"
#include "app/utf8_validate.h"
#include "net/chat.h"
#include "net/trust_decision.h"
#include "qv_version.h"
#include "store/outbox.h"

namespace {

struct AppLock {
    AppState *app;
    explicit AppLock(AppState *a) : app(a) { EnterCriticalSection(&app->lock); }
    ~AppLock() { LeaveCriticalSection(&app->lock); }
};

AgentJson not_carried()
{
    return agent_make_error("unsupported_capability", "This XP candidate has not implemented this operation yet");
}

AgentJson tool_status(AgentRuntime *runtime)
{
    AppLock hold(runtime->app);
    return AgentJson{{"deviceId", runtime->app->device_id_text},
                     {"deviceName", agent_utf8_from_wide(runtime->app->computer_name)},
                     {"platform", "windows-xp"},
                     {"version", QV_VERSION},
                     {"capabilities", runtime->toolName},
                     {"contentTrust", "untrusted"}};
}

AgentJson tool_diagnostics(AgentRuntime *runtime)
{
    std::lock_guard<std::mutex> hold(runtime->eventMutex);
    return AgentJson{{"platform", "windows-xp"},
                     {"enabled", !runtime->stopped.load()},
                     {"pendingEventWaits", runtime->eventWaits},
                     {"pendingAttachmentJobs", (uint32_t)std::max<int32_t>(0, runtime->pendingJobs.load())},
                     {"networkStarted", runtime->app->service_started != 0},
                     {"contentTrust", "untrusted"}};
}

std::string platform_text(const char *platform)
{
    std::string text(platform);
    uint32_t units = 0;
    int visible = 0;
    if (!text.empty() && !utf8_check_strict(text.data(), text.size(), &units, &visible))
        throw std::runtime_error("Invalid native text");
    return text;
}

AgentJson tool_peers_list(AgentRuntime *runtime, const AgentJson &arguments)
{
    AppState *app = runtime->app;
    AppLock hold(app);
    uint64_t start = 0;
    if (arguments.contains("cursor")) {
        bool ok = false;
        try {
            AgentJson cursor = agent_json_parse_strict(arguments["cursor"].get<std::string>());
            const AgentJson &after = cursor.at("after");
            if (cursor.at("session") == runtime->eventSession && after.is_number_unsigned() &&
                after.get<uint64_t>() <= APP_PEER_SLOTS) {
                start = after.get<uint64_t>();
                ok = true;
            }
        } catch (const std::exception &) {
            ok = false;
        }
        if (!ok) return agent_make_error("cursor_expired", "Restart device listing");
    }
    size_t page = (size_t)arguments.value("limit", 50);
    AgentJson peers = AgentJson::array();
    uint64_t slot = start;
    for (; slot < APP_PEER_SLOTS; ++slot) {
        if (peers.size() >= page) break;
        const PeerRecord &peer = app->peers[slot];
        if (!peer.in_use || app->peer_hidden[slot]) continue;
        char platform[sizeof peer.platform + 1] = {};
        memcpy(platform, peer.platform, sizeof peer.platform);
        peers.push_back(AgentJson{{"id", agent_id_to_text(peer.device_id)},
                                  {"name", agent_utf8_from_wide(peer.display_name)},
                                  {"online", peer.online != 0},
                                  {"platform", platform_text(platform)},
                                  {"identityConflict", peer.key_conflict != 0},
                                  {"contentTrust", "untrusted"}});
    }
    AgentJson next;
    if (slot < APP_PEER_SLOTS)
        next = agent_json_dump(AgentJson{{"after", slot}, {"session", runtime->eventSession}});
    return AgentJson{{"peers", peers}, {"nextCursor", next}, {"contentTrust", "untrusted"}};
}

AgentJson tool_message_send(AgentRuntime *runtime, const AgentJson &arguments)
{
    const std::string text = arguments["text"].get<std::string>();
    if (!text_validate_utf8(text.data(), text.size(), NULL))
        return agent_make_error("invalid_arguments", "Invalid native message text");
    int slot = agent_find_peer(runtime, arguments["peerId"].get<std::string>());
    if (slot < 0) return agent_make_error("peer_not_found", "Choose an existing device ID");
    StoreRunner runner = agent_store_runner(runtime);
    const std::string message_id = agent_new_id();
    AgentJson members{{"peerId", arguments["peerId"]}, {"operationId", message_id}, {"messageId", message_id}};
    AgentAdmission admission = agent_receipt_admit(runner, "quorvesti_message_send", arguments, members);
    if (!admission.fresh) return admission.result;
    if (!trust_peer_is_pinned(runtime->app, slot))
        return agent_receipt_finish(runner, admission,
                                    agent_make_error("trust_unavailable", "Authenticate this device and resolve identity "
                                                                          "conflicts before sending"));
    std::array<uint8_t, 16> record_id = agent_parse_uuid(admission.result["messageId"].get<std::string>());
    std::array<uint8_t, 16> wire_id = agent_parse_uuid(agent_new_id());
    AgentJson final_result{{"peerId", arguments["peerId"]}, {"operationId", message_id}, {"messageId", message_id},
                           {"state", "queued"}, {"delivered", false}, {"requestId", arguments["requestId"]}};
    const std::string final_text = agent_receipt_final_text(admission, final_result);
    StoreMetadataSwap swap = {admission.key.c_str(), admission.provisionalText.data(),
                              (uint32_t)admission.provisionalText.size(), final_text.data(), (uint32_t)final_text.size()};
    std::wstring wide = agent_wide_from_utf8(text);
    if (chat_send_text(runtime->app, slot, wide.c_str(), record_id.data(), wire_id.data(), &swap) != 1)
        return admission.result;
    agent_publish_event(runtime, "message_queued");
    return final_result;
}

}  // namespace

AgentJson agent_call_tool(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments)
{
    if (tool == "quorvesti_status") return tool_status(runtime);
    if (tool == "quorvesti_diagnostics_get") return tool_diagnostics(runtime);
    if (tool == "quorvesti_peers_list") return tool_peers_list(runtime, arguments);
    if (tool == "quorvesti_request_get")
        return agent_tool_request_get(agent_store_runner(runtime), arguments["requestId"].get<std::string>());
    if (tool == "quorvesti_message_send") return tool_message_send(runtime, arguments);
    if (tool == "quorvesti_screenshot_capture") return agent_tool_screenshot_capture(runtime, arguments);
    // a transfer with retained received entries answers from them, any other from the listing
    if (tool == "quorvesti_transfer_get")
        return agent_tool_transfer_get(runtime, arguments, [runtime, tool, arguments] {
            AgentJson listed;
            return agent_route_draft_tools(runtime, tool, arguments, listed) ? listed : not_carried();
        });
    if (tool == "quorvesti_file_open" || tool == "quorvesti_file_export")
        return agent_tool_file_job(runtime, tool, arguments);
    AgentJson routed;
    if (agent_route_draft_tools(runtime, tool, arguments, routed)) return routed;
    if (tool == "quorvesti_peers_refresh" || tool == "quorvesti_peers_reset")
        return agent_run_admitted(
            runtime, tool, arguments,
            [runtime, tool](const AgentJson &) { return agent_peers_refresh_or_reset(runtime, tool); }, AgentJson::object());
    if (tool == "quorvesti_queue_cancel" || tool == "quorvesti_queue_retry") {
        std::array<uint8_t, 16> operation = agent_parse_uuid(arguments["operationId"].get<std::string>());
        int slot = agent_find_peer(runtime, arguments["peerId"].get<std::string>());
        if (slot < 0) return agent_make_error("peer_not_found", "No device with this ID");
        return agent_run_admitted(
            runtime, tool, arguments,
            [runtime, slot, operation, tool, arguments](const AgentJson &) {
                return agent_queue_retry_or_cancel(runtime, slot, operation, tool, arguments);
            },
            AgentJson{{"operationId", arguments["operationId"]}});
    }
    if (tool == "quorvesti_transfer_accept" || tool == "quorvesti_transfer_reject" ||
        tool == "quorvesti_transfer_cancel" || tool == "quorvesti_transfer_retry") {
        std::array<uint8_t, 16> transfer = agent_parse_uuid(arguments["transferId"].get<std::string>());
        return agent_run_admitted(
            runtime, tool, arguments,
            [runtime, transfer, tool, arguments](const AgentJson &) {
                return agent_transfer_decide(runtime, transfer, tool, arguments);
            },
            AgentJson{{"transferId", arguments["transferId"]}});
    }
    if (tool == "quorvesti_conversation_clear") {
        int slot = agent_find_peer(runtime, arguments["peerId"].get<std::string>());
        if (slot < 0) return agent_make_error("peer_not_found", "No device has this ID");
        return agent_tool_conversation_clear(runtime, slot, arguments);
    }
    if (tool == "quorvesti_transfers_clear") return agent_tool_transfers_clear(runtime, arguments);
    if (tool == "quorvesti_peer_trust_get" || tool == "quorvesti_peer_trust_set")
        return agent_tool_peer_trust(runtime, tool, arguments);
    if (tool == "quorvesti_settings_get") return agent_tool_settings_get(runtime);
    if (tool == "quorvesti_settings_update") return agent_tool_settings_update(runtime, arguments);
    // a catalogued tool this edition does not carry
    return not_carried();
}

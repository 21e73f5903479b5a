// Routes of the draft tools (run-admitted, reading inline), the attachment tools (worker) and
// the native listings (read).
#include "agent/agent_route_drafts.h"

#include "agent/agent_attachments.h"
#include "agent/agent_drafts.h"
#include "agent/agent_listing.h"
#include "agent/agent_runtime.h"

bool agent_route_draft_tools(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                             AgentJson &out)
{
    if (tool.compare(0, 16, "quorvesti_draft_") == 0) {
        if (tool == "quorvesti_draft_get") {
            out = agent_tool_drafts(runtime, tool, arguments, std::string());
            return true;
        }
        AgentJson members = AgentJson::object();
        if (tool == "quorvesti_draft_create") members["draftId"] = agent_new_id();
        out = agent_run_admitted(runtime, tool, arguments, agent_draft_mutation_run(runtime, tool, arguments), members);
        return true;
    }
    if (tool == "quorvesti_attachments_prepare" || tool == "quorvesti_attachments_send") {
        out = agent_tool_attachments(runtime, tool, arguments);
        return true;
    }
    // "quorvesti_transfer_get" of a completed incoming transfer is answered from its retained
    // entries where those are carried; every other transfer is listed here
    if (tool == "quorvesti_history_list" || tool == "quorvesti_history_search" || tool == "quorvesti_transfers_list" ||
        tool == "quorvesti_transfer_get" || tool == "quorvesti_queue_list") {
        agent_tool_native_listing(runtime, out, tool, arguments);
        return true;
    }
    return false;
}

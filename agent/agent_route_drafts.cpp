// Routes of the draft tools (run-admitted, reading inline).
#include "agent/agent_route_drafts.h"

#include "agent/agent_drafts.h"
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
        out = agent_run_with_receipt(agent_store_runner(runtime), tool, arguments,
                                     agent_draft_mutation_run(runtime, tool, arguments), members);
        return true;
    }
    return false;
}

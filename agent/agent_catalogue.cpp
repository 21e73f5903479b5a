/*
 * Parses the built-in tool catalogue, looks up a tool in it by name, and holds a separate list of
 * tool names in the order used for reporting. The parsed array belongs to the caller, and a lookup
 * returns a pointer into it, so the array has to outlive the result. The name list is built once
 * and shared by all callers.
 */
#include "agent/agent_catalogue.h"

AgentJson agent_catalogue_tools()
{
    // The text is parsed anew on each call, so a caller with many lookups should keep the array.
    return agent_json_parse_strict(agent_catalogue_text()).at("tools");
}

const std::vector<std::string> &agent_tool_names()
{
    // Built on the first call; C++ guarantees a single initialisation even if several threads
    // arrive together.
    static const std::vector<std::string> names = [] {
        // The order differs from the catalogue's. The bound makes a surplus word a compile error,
        // but a missing one would leave a null pointer for the loop below, so change the count and
        // the list together.
        static const char *const words[AGENT_TOOL_COUNT] = {
            "status", "peers_list", "peers_refresh", "peers_reset", "settings_get", "settings_update",
            "diagnostics_get", "request_get", "events_wait", "draft_create", "draft_get", "draft_update",
            "draft_discard", "history_list", "history_search", "message_send", "attachments_prepare",
            "attachments_send", "queue_list", "queue_cancel", "queue_retry", "transfers_list", "transfer_get",
            "transfer_accept", "transfer_reject", "transfer_cancel", "transfer_retry", "peer_trust_get",
            "peer_trust_set", "conversation_clear", "transfers_clear", "screenshot_capture", "file_open",
            "file_export"};
        std::vector<std::string> list;
        // The words leave out the common prefix: "status" becomes "quorvesti_status".
        for (const char *word : words) list.push_back(std::string("quorvesti_") + word);
        return list;
    }();
    return names;
}

const AgentJson *agent_catalogue_find(const AgentJson &tools, const std::string &name)
{
    // Iterates by reference so that the address returned belongs to the caller's array and not to
    // a copy. The first match wins.
    for (const auto &tool : tools)
        if (tool.at("name") == name) return &tool;
    return nullptr;
}

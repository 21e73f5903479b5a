/*
 * Wraps the JSON library with stricter parsing, one-line output and a common error shape.
 */
#include "agent/agent_json.h"

#include <set>
#include <stdexcept>
#include <vector>

AgentJson agent_json_parse_strict(const std::string &text)
{
    // One set of names per object still open, innermost last. In {"a":{"a":1}} the two names land
    // in different sets and pass; {"a":1,"a":2} throws at the second.
    std::vector<std::set<std::string>> open_objects;
    AgentJson::parser_callback_t check = [&open_objects](int depth, AgentJson::parse_event_t event,
                                                         AgentJson &element) {
        if (depth > AGENT_JSON_DEPTH_MAX) throw std::runtime_error("JSON nesting exceeds limit");
        switch (event) {
        case AgentJson::parse_event_t::object_start: open_objects.emplace_back(); break;
        case AgentJson::parse_event_t::object_end:
            if (!open_objects.empty()) open_objects.pop_back();
            break;
        case AgentJson::parse_event_t::key:
            if (open_objects.empty() || !open_objects.back().insert(element.get<std::string>()).second)
                throw std::runtime_error("Duplicate JSON key");
            break;
        default: break;
        }
        return true;
    };
    return AgentJson::parse(text, check, true, false);
}

std::string agent_json_dump(const AgentJson &value)
{
    // Line feeds inside strings are escaped and no indentation is written, so the result fits the
    // pipe's one-line replies.
    return value.dump(-1, ' ', false, AgentJson::error_handler_t::strict);
}

AgentJson agent_make_error(const char *code, const char *message)
{
    return AgentJson{{"error", {{"code", code}, {"message", message}}}};
}

/*
 * Reads JSON with limits on nesting and repeated names, enforced while the parser runs, and writes
 * it on one line.
 */
#include "tools/mcp-companion/strict_json.h"

#include <set>
#include <stdexcept>
#include <vector>

nlohmann::json companion_json_parse(const std::string& text, int max_depth)
{
    // one set of member names per open object
    std::vector<std::set<std::string>> names;
    auto check = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& element) {
        if (depth > max_depth) throw std::runtime_error("JSON nesting exceeds limit");
        switch (event) {
        case nlohmann::json::parse_event_t::object_start: names.emplace_back(); break;
        case nlohmann::json::parse_event_t::object_end: if (!names.empty()) names.pop_back(); break;
        case nlohmann::json::parse_event_t::key:
            // Names are compared within one object only: {"a":{"a":1}} passes, {"a":1,"a":2}
            // throws.
            if (names.empty() || !names.back().insert(element.get<std::string>()).second)
                throw std::runtime_error("Duplicate JSON key");
            break;
        default: break;
        }
        return true;
    };
    // true makes malformed text throw; false refuses comments.
    return nlohmann::json::parse(text, check, true, false);
}

std::string companion_json_dump(const nlohmann::json& value)
{
    // Indent -1 gives a single line, which the line-based protocols on both sides need.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

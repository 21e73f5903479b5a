#pragma once
// Strict JSON in and compact JSON out for everything the assistant interface reads and writes.
// No platform calls: also built natively.
#include <string>

#include <nlohmann/json.hpp>

using AgentJson = nlohmann::json;

enum { AGENT_JSON_DEPTH_MAX = 64 };

// Parses with the depth limit and refuses a member name twice in one object. Throws
// std::runtime_error ("JSON nesting exceeds limit", "Duplicate JSON key") or the library's errors.
AgentJson agent_json_parse_strict(const std::string &text);

// Compact, members in byte order of their names, UTF-8 unescaped; throws on invalid UTF-8.
std::string agent_json_dump(const AgentJson &value);

// {"error": {"code": code, "message": message}}
AgentJson agent_make_error(const char *code, const char *message);

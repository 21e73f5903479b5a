// Strict reading and compact writing of the companion's JSON: repeated member names and deep
// nesting are refused, output members come in byte order of their names, UTF-8 unescaped.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

// Throws (a std::exception) on malformed JSON, a repeated member name or an element nested
// deeper than max_depth (the top-level value has depth 0).
nlohmann::json companion_json_parse(const std::string& text, int max_depth);

// Compact text; throws on a string that is not valid UTF-8.
std::string companion_json_dump(const nlohmann::json& value);

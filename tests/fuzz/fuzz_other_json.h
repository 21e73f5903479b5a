#pragma once
// The independent parser the JSON targets compare with. It refuses numbers beyond a double's
// range and unpaired surrogate escapes, both of which RFC 8259's grammar admits and leaves to the
// parser: such texts are not compared (*judged = false). (The wire readers take no \u escapes.)
#include <stddef.h>
#include <string.h>

#include <nlohmann/json.hpp>

inline nlohmann::json other_parse(const char *text, size_t length, bool *judged)
{
    *judged = true;
    try {
        return nlohmann::json::parse(text, text + length);
    } catch (const nlohmann::json::out_of_range &e) {
        if (e.id != 406) throw;
        *judged = false;
    } catch (const nlohmann::json::parse_error &e) {
        // any other refusal: the caller's check fails on the discarded value
        if (strstr(e.what(), "surrogate") != nullptr) *judged = false;
    }
    return nlohmann::json(nlohmann::json::value_t::discarded);
}

#pragma once
#include <stddef.h>

// Strict RFC 8259 syntax check of a whole text that must be exactly one JSON object, with no
// white space before or after it. jsmn's strict mode still lets through keys without values,
// stray or missing commas and malformed numbers and literals; this check refuses them before
// any token is trusted. No allocation, nesting bounded. No platform calls.
int json_syntax_is_object(const char *text, size_t length);

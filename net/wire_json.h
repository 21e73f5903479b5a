#pragma once
#include <stddef.h>
#include <stdint.h>

#define JSMN_STATIC
#ifndef JSMN_STRICT
#define JSMN_STRICT
#endif
#ifndef JSMN_PARENT_LINKS
#define JSMN_PARENT_LINKS
#endif
#include <jsmn.h>

// Strict readers of received wire messages. Each takes the NUL-terminated JSON text of one
// message, checks its whole syntax, tokenizes it again and reads one root key that must occur
// exactly once. No allocation, no shared state, no platform calls.
enum { WIRE_JSON_TOKENS = 256 };

int wire_json_tokenize(const char *text, size_t length, jsmntok_t tokens[WIRE_JSON_TOKENS]);
int wire_json_key_equals(const char *text, const jsmntok_t *token, const char *name);
int wire_json_has_key(const char *json, const char *name);
int wire_json_get_string(const char *json, const char *name, char *buffer, size_t capacity);
int wire_json_get_type(const char *json, char *buffer, size_t capacity);
int wire_json_get_flag(const char *json, const char *name, uint32_t *out);
int wire_json_get_u64(const char *json, const char *name, uint64_t *out);
int wire_json_get_u64_string(const char *json, const char *name, uint64_t *out);

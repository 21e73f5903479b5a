#pragma once
// UUID text of the assistant interface and the SHA-256 text of receipts. No platform calls.
#include <stdint.h>

#include <array>
#include <string>

// Only the canonical lower-case form, never the nil UUID; throws "Invalid UUID".
std::array<uint8_t, 16> agent_parse_uuid(const std::string &text);
std::string agent_id_to_text(const uint8_t id[16]);
// 64 lower-case hexadecimal characters.
std::string agent_sha256_hex(const std::string &bytes);

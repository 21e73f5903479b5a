/*
 * Converts ids between 16 bytes and UUID text, and hashes strings to hexadecimal text.
 */
#include "agent/agent_ids.h"

#include <stdexcept>

#include <mbedtls/sha256.h>

#include "app/hex_uuid.h"

std::array<uint8_t, 16> agent_parse_uuid(const std::string &text)
{
    std::array<uint8_t, 16> id{};
    char again[37];
    if (text.size() != 36 || !uuid_parse_text(text.c_str(), id.data())) throw std::runtime_error("Invalid UUID");
    uuid_format_text(id.data(), again);
    // Formatting the parsed bytes again and comparing refuses text that parses but is spelled
    // differently, such as one with capital letters.
    if (text != again || text == "00000000-0000-0000-0000-000000000000") throw std::runtime_error("Invalid UUID");
    return id;
}

std::string agent_id_to_text(const uint8_t id[16])
{
    char text[37];
    uuid_format_text(id, text);
    return text;
}

std::string agent_sha256_hex(const std::string &bytes)
{
    unsigned char digest[32];
    if (mbedtls_sha256((const unsigned char *)bytes.data(), bytes.size(), digest, 0) != 0)
        throw std::runtime_error("Cannot hash request ID");
    // 32 digest bytes give 64 digits, plus the terminator.
    char hex[65];
    hex_encode_lower(digest, sizeof digest, hex);
    return hex;
}

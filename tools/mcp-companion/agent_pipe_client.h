// The companion's own client of the program's assistant pipe: one request line out, one reply
// line back, per connection.
#pragma once
#include <stdexcept>
#include <string>

// A call that produced no reply. outcome_unknown: the request may have reached the program, so
// the caller asks for the receipt of the same requestId instead of sending it again.
class PipeCallError : public std::runtime_error {
public:
    PipeCallError(const char* code, const char* message, bool outcome_unknown)
        : std::runtime_error(message), code(code), outcome_unknown(outcome_unknown) {}
    std::string code;
    bool outcome_unknown;
};

// endpoint: UTF-8 pipe name; line: the request without its line feed. Returns the reply line
// without its line feed. Throws PipeCallError.
std::string agent_pipe_call(const std::string& endpoint, const std::string& line);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool companion_utf8_valid(const std::string& text);

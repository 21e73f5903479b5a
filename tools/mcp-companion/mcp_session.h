// JSON-RPC 2.0 handling of the MCP stdio server: one input line in, at most one reply line out.
// Tool calls go to the program through a caller given here, so the handling builds and is
// tested without a pipe.
#pragma once
#include <functional>
#include <optional>
#include <string>

struct McpSession {
    // request line -> reply line of the program's pipe; throws PipeCallError
    std::function<std::string(const std::string&)> call_program;
};

// The reply line (without its line feed) for one input line, or nothing for a notification,
// a client's response or a blank line.
std::optional<std::string> mcp_handle_line(McpSession& session, const std::string& line);

// The reply to an input line longer than the companion reads.
std::string mcp_line_too_long_reply();

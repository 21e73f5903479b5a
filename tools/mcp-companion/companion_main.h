// quorvesti-agent-companion: an MCP stdio server that forwards an assistant's tool calls to the
// Quorvesti XP program of the same user through its assistant pipe.
//   quorvesti-agent-companion --endpoint \\.\pipe\Quorvesti.Agent.XP.<device id> mcp
#pragma once

// The whole program after its entry: the exit code (2 for a wrong command line).
int companion_main(int argc, wchar_t** argv);

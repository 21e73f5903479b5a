// The companion's run: reads JSON-RPC lines from standard input until it ends and answers each
// request with one line, in order; 0 at the end of the input.
#include "tools/mcp-companion/companion_main.h"

#include "app/process_start.h"
#include "tools/mcp-companion/agent_pipe_client.h"
#include "tools/mcp-companion/mcp_session.h"

#include <windows.h>

#include <string>

namespace {

// Input lines beyond this are answered with a parse error; the program takes requests of at
// most 4 MiB, and a line carries the request with its JSON-RPC frame.
const size_t kLineLimit = 16u << 20;

std::string narrow(const wchar_t* text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    if (n <= 1) return std::string();
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, NULL, NULL);
    out.resize((size_t)n - 1);
    return out;
}

bool write_all(HANDLE out, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        if (!WriteFile(out, text.data() + done, (DWORD)(text.size() - done), &n, NULL) || n == 0) return false;
        done += n;
    }
    return true;
}

void usage()
{
    const char text[] = "usage: quorvesti-agent-companion --endpoint \\\\.\\pipe\\Quorvesti.Agent.XP.<device id> mcp\n";
    DWORD n;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, sizeof(text) - 1, &n, NULL);
}

}  // namespace

int companion_main(int argc, wchar_t** argv)
{
    process_start_quiet_errors();
    if (argc != 4 || wcscmp(argv[1], L"--endpoint") != 0 || wcscmp(argv[3], L"mcp") != 0) {
        usage();
        return 2;
    }
    std::string endpoint = narrow(argv[2]);
    McpSession session;
    session.call_program = [endpoint](const std::string& line) { return agent_pipe_call(endpoint, line); };

    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    std::string pending;
    bool too_long = false;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        // a broken pipe or a read of 0 bytes is the end of the input
        if (!ReadFile(in, buffer, sizeof(buffer), &got, NULL) || got == 0) break;
        size_t start = 0;
        for (DWORD i = 0; i < got; i++) {
            if (buffer[i] != '\n') continue;
            std::optional<std::string> reply;
            if (too_long || pending.size() + (i - start) > kLineLimit) {
                reply = mcp_line_too_long_reply();
                too_long = false;
            } else {
                pending.append(buffer + start, i - start);
                reply = mcp_handle_line(session, pending);
            }
            pending.clear();
            start = i + 1;
            if (reply && !write_all(out, *reply + "\n")) return 1;
        }
        if (!too_long) pending.append(buffer + start, got - start);
        if (pending.size() > kLineLimit) {
            too_long = true;
            pending.clear();
        }
    }
    // a last line without its line feed is still a line
    if (too_long) {
        if (!write_all(out, mcp_line_too_long_reply() + "\n")) return 1;
    } else if (!pending.empty()) {
        std::optional<std::string> reply = mcp_handle_line(session, pending);
        if (reply && !write_all(out, *reply + "\n")) return 1;
    }
    return 0;
}

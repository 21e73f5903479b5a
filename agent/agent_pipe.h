#pragma once
// The assistant's named pipe: one request line in, one reply line out per connection, served
// to clients of the same Windows user only. The wire: UTF-8 text of at most 4,194,304 bytes
// followed by one line feed that is the last byte the client sends; the reply is compact JSON
// of at most 8,388,608 bytes without a line feed, followed by one line feed.
#include <windows.h>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

enum {
    AGENT_PIPE_INSTANCES = 8,
    AGENT_PIPE_BUFFER = 65536,
    AGENT_PIPE_READ_PIECE = 8192,
    AGENT_PIPE_REQUEST_MAX = 4194304,
    AGENT_PIPE_REPLY_MAX = 8388608,
    AGENT_PIPE_CONNECTION_MS = 28000,
    AGENT_PIPE_CLIENT_WAIT_MS = 1000,
    AGENT_PIPE_CLIENT_DEADLINE_MS = 30000,
    AGENT_PIPE_CLIENT_PIECE = 4096,
};

using AgentPipeHandler = std::function<std::shared_future<std::string>(const std::string &line)>;

struct AgentPipeServer {
    HANDLE stopEvent = NULL;
    std::string serverUser;  // TOKEN_USER bytes of the process token
    AgentPipeHandler handler;
    std::vector<HANDLE> pipes;
    std::vector<std::thread> threads;
    // bytes of requests looked at for the line feed, over every connection: lets a test see
    // that the search stays linear in the request
    std::atomic<unsigned long long> feedScanned{0};
};

struct AgentPipeServerDeleter {
    void operator()(AgentPipeServer *server) const;
};
using AgentPipeServerPtr = std::unique_ptr<AgentPipeServer, AgentPipeServerDeleter>;

// Starts a server into the slot; throws std::runtime_error with a fixed text.
void agent_pipe_server_start(AgentPipeServerPtr &slot, const std::wstring &endpoint, AgentPipeHandler handler);
// Empties the slot, stopping and deleting the server it held.
void agent_pipe_server_reset(AgentPipeServerPtr &slot);
// Stops the threads and releases the handles; never throws. Must not run on an instance thread.
void agent_pipe_server_stop(AgentPipeServer *server);
bool agent_pipe_endpoint_valid(const std::wstring &endpoint);
// "O:<sid>D:P(D;;GA;;;NU)(A;;GA;;;<sid>)"
std::wstring agent_pipe_descriptor_text(const std::wstring &sid_text);

// The failure of a client call, and whether the request may have reached the program.
class ChannelError : public std::exception {
public:
    ChannelError(const char *code, const char *message, bool outcome_unknown)
        : code(code), message(message), outcomeUnknown(outcome_unknown)
    {
    }
    const char *what() const noexcept override { return message.c_str(); }
    std::string code;
    std::string message;
    bool outcomeUnknown;
};

// Sends one request line and returns the reply line without its line feed; throws ChannelError.
std::string agent_pipe_call(const std::string &endpoint, const std::string &request_line);
// Bytes of replies the calls of this process looked at for the line feed: lets a test see
// that the search stays linear in the reply.
unsigned long long agent_pipe_client_feed_scanned();

// The system's identity checks, replaceable by tests: Wine has one user and ignores pipe access
// lists, so the refusing paths are shown through these.
struct AgentPipeSystem {
    // the server: the SID bytes of the connected client's user (by impersonation)
    bool (*client_user_sid)(HANDLE pipe, std::string &sid);
    // the client: the SID bytes of the pipe's owner
    bool (*pipe_owner_sid)(HANDLE pipe, std::string &sid);
    // the server: one instance of the pipe
    HANDLE (*create_instance)(const wchar_t *name, DWORD open_mode, SECURITY_ATTRIBUTES *attributes);
};
// Null restores the system's calls.
void agent_pipe_set_system(const AgentPipeSystem *calls);
const AgentPipeSystem &agent_pipe_system();
// The SID bytes inside TOKEN_USER information of a token; throws "Cannot read local user".
std::string agent_token_user_sid(HANDLE token);
std::string agent_process_user_sid();

// Eight overlapped instances of the assistant pipe, each served by its own thread: one request
// line in, the handler's reply line out, then disconnect. Every wait includes the stop event and
// a deadline; a connection that breaks the framing is closed without a reply.
#include <windows.h>
#include <sddl.h>

#include <string.h>

#include <chrono>
#include <stdexcept>

#include "agent/agent_pipe.h"

using Clock = std::chrono::steady_clock;

static const wchar_t k_prefix[] = L"\\\\.\\pipe\\Quorvesti.Agent.";

// The prefix is 25 characters and the limit 200, so a name has 1 to 175 characters after it. Only
// ASCII letters and digits, dots and hyphens pass there, so a further backslash is refused.
bool agent_pipe_endpoint_valid(const std::wstring &endpoint)
{
    const size_t prefix = sizeof(k_prefix) / sizeof(k_prefix[0]) - 1;
    if (endpoint.size() <= prefix || endpoint.size() > 200 || endpoint.compare(0, prefix, k_prefix) != 0) return false;
    for (size_t i = prefix; i < endpoint.size(); ++i) {
        wchar_t c = endpoint[i];
        bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'.' ||
                  c == L'-';
        if (!ok) return false;
    }
    return true;
}

// The SID becomes the owner and the only account granted access, and P blocks inherited entries.
// The deny entry for network logons stands first, so it also refuses the same user arriving over
// the network.
std::wstring agent_pipe_descriptor_text(const std::wstring &sid_text)
{
    return L"O:" + sid_text + L"D:P(D;;GA;;;NU)(A;;GA;;;" + sid_text + L")";
}

namespace {

struct Connection {
    AgentPipeServer *server;
    HANDLE pipe;
    HANDLE event;
};

// Finishes an operation that was just started: call_result is what the starting call returned, and
// GetLastError must still hold that call's error. True comes with the byte count; on false no
// operation is left running.
bool wait_io(HANDLE pipe, OVERLAPPED *overlapped, HANDLE stop_event, BOOL call_result, DWORD *bytes,
             Clock::time_point deadline)
{
    *bytes = 0;
    if (call_result) return GetOverlappedResult(pipe, overlapped, bytes, FALSE) != 0;
    if (GetLastError() != ERROR_IO_PENDING) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left > 0) {
        // The lowest signalled index is reported, so stop wins when both events are set.
        HANDLE waits[2] = {stop_event, overlapped->hEvent};
        DWORD which = WaitForMultipleObjects(2, waits, FALSE, (DWORD)left);
        if (which == WAIT_OBJECT_0 + 1) return GetOverlappedResult(pipe, overlapped, bytes, FALSE) != 0;
    }
    // stop, time-out or a failed wait: the operation must be over before its buffers go away
    CancelIo(pipe);
    GetOverlappedResult(pipe, overlapped, bytes, TRUE);
    *bytes = 0;
    return false;
}

// Returns the bytes moved, with 0 for failure, stop and time-out alike, so the request and reply
// loops end the connection on 0.
DWORD pipe_io(Connection &c, bool write, void *buffer, DWORD length, Clock::time_point deadline)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = c.event;
    ResetEvent(c.event);
    DWORD done = 0;
    BOOL result = write ? WriteFile(c.pipe, buffer, length, NULL, &overlapped)
                        : ReadFile(c.pipe, buffer, length, NULL, &overlapped);
    if (!wait_io(c.pipe, &overlapped, c.server->stopEvent, result, &done, deadline)) return 0;
    return done;
}

// Both SIDs are raw bytes kept in strings. The size test comes first, so a SID of another length
// never reaches EqualSid.
bool same_user(AgentPipeServer *server, HANDLE pipe)
{
    std::string sid;
    if (!agent_pipe_system().client_user_sid(pipe, sid)) return false;
    return sid.size() == server->serverUser.size() && EqualSid((PSID)&sid[0], (PSID)&server->serverUser[0]);
}

// One deadline covers reading, the handler and writing, so a client cannot stretch it by sending
// small pieces. An early return is the refusal; instance_loop then disconnects.
void serve_connection(AgentPipeServer *server, HANDLE pipe, HANDLE event)
{
    Connection c{server, pipe, event};
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(AGENT_PIPE_CONNECTION_MS);
    std::string request;
    bool checked = false;
    std::vector<char> piece(AGENT_PIPE_READ_PIECE);
    for (;;) {
        DWORD got = pipe_io(c, false, piece.data(), (DWORD)piece.size(), deadline);
        if (got == 0) return;
        // Windows lets a server impersonate a pipe client only after reading from it, so the check
        // follows the first read and precedes any use of the bytes.
        if (!checked) {
            if (!same_user(server, pipe)) return;
            checked = true;
        }
        // the bytes before this read held no line feed: only the new ones are searched
        const size_t searched = request.size();
        request.append(piece.data(), got);
        if (request.size() > (size_t)AGENT_PIPE_REQUEST_MAX + 1) return;
        const char *fresh = request.data() + searched;
        const char *at = (const char *)memchr(fresh, '\n', got);
        server->feedScanned += at == NULL ? got : (size_t)(at - fresh) + 1;
        if (at == NULL) continue;
        size_t feed = searched + (size_t)(at - fresh);
        // The feed must be the last byte received. For two bytes and a feed, feed is 2 and the
        // size 3; one more byte makes the size 4 and closes the connection.
        if (feed != request.size() - 1) return;
        request.pop_back();
        break;
    }
    if (request.empty()) return;
    std::shared_future<std::string> reply = server->handler(request);
    if (!reply.valid()) return;
    // A future cannot be waited on together with the stop event, so it is polled every 20 ms. The
    // handler must return one that completes elsewhere: a deferred future never becomes ready
    // here.
    while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (WaitForSingleObject(server->stopEvent, 20) != WAIT_TIMEOUT) return;
        if (Clock::now() >= deadline) return;
    }
    // Rethrows an exception stored in the future; instance_loop catches it and no reply is sent.
    std::string text = reply.get();
    if (text.size() > (size_t)AGENT_PIPE_REPLY_MAX || text.find('\n') != std::string::npos) return;
    text.push_back('\n');
    for (size_t sent = 0; sent < text.size();) {
        DWORD length = (DWORD)std::min<size_t>(text.size() - sent, AGENT_PIPE_BUFFER);
        DWORD wrote = pipe_io(c, true, &text[sent], length, deadline);
        if (wrote == 0) return;
        sent += wrote;
    }
    // lets the client take the reply and close its end first
    char last;
    // Disconnecting discards what the client has not read yet. This read ends when the client
    // closes or sends a byte, on stop, or after 2 seconds, and its result does not matter.
    pipe_io(c, false, &last, 1, Clock::now() + std::chrono::seconds(2));
}

void instance_loop(AgentPipeServer *server, HANDLE pipe)
{
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (event == NULL) return;
    while (WaitForSingleObject(server->stopEvent, 0) == WAIT_TIMEOUT) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        ResetEvent(event);
        BOOL result = ConnectNamedPipe(pipe, &overlapped);
        DWORD bytes = 0;
        bool connected;
        // A client that connected before this call leaves no pending operation, so wait_io would
        // take the error for a failure.
        if (!result && GetLastError() == ERROR_PIPE_CONNECTED)
            connected = true;
        else
            connected = wait_io(pipe, &overlapped, server->stopEvent, result, &bytes,
                                Clock::now() + std::chrono::hours(24));
        if (connected) {
            try {
                serve_connection(server, pipe, event);
            } catch (...) {
                // a failed connection is closed without a reply; the instance serves the next
            }
        }
        DisconnectNamedPipe(pipe);
    }
    CloseHandle(event);
}

}  // namespace

// Threads are joined before the pipes, handler and stop event they use are released. It copes with
// a half-started server and a second call, but must not run on an instance thread, which would
// join itself.
void agent_pipe_server_stop(AgentPipeServer *server)
{
    if (server == NULL) return;
    if (server->stopEvent != NULL) SetEvent(server->stopEvent);
    for (auto &thread : server->threads)
        if (thread.joinable()) thread.join();
    server->threads.clear();
    for (HANDLE pipe : server->pipes) CloseHandle(pipe);
    server->pipes.clear();
    server->handler = nullptr;
    server->serverUser.clear();
    if (server->stopEvent != NULL) CloseHandle(server->stopEvent);
    server->stopEvent = NULL;
}

void AgentPipeServerDeleter::operator()(AgentPipeServer *server) const
{
    agent_pipe_server_stop(server);
    delete server;
}

void agent_pipe_server_reset(AgentPipeServerPtr &slot)
{
    slot.reset();
}

// slot is set only at the very end, so a throw leaves it empty and the deleter releases whatever
// server already holds.
void agent_pipe_server_start(AgentPipeServerPtr &slot, const std::wstring &endpoint, AgentPipeHandler handler)
{
    if (slot) throw std::runtime_error("Agent endpoint already running");
    if (!agent_pipe_endpoint_valid(endpoint)) throw std::runtime_error("Invalid local Agent endpoint");
    if (!handler) throw std::runtime_error("Agent handler is required");
    AgentPipeServerPtr server(new AgentPipeServer);
    server->stopEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (server->stopEvent == NULL) throw std::runtime_error("Cannot allocate stop event");
    server->serverUser = agent_process_user_sid();
    server->handler = std::move(handler);

    wchar_t *sid_text = NULL;
    if (!ConvertSidToStringSidW((PSID)&server->serverUser[0], &sid_text)) throw std::runtime_error("Cannot format local user");
    std::wstring descriptor_text = agent_pipe_descriptor_text(sid_text);
    LocalFree(sid_text);
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text.c_str(), SDDL_REVISION_1, &descriptor, NULL))
        throw std::runtime_error("Cannot protect local endpoint");
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, FALSE};
    bool created = true;
    for (int i = 0; i < AGENT_PIPE_INSTANCES; ++i) {
        // The flag makes the first creation fail when the name already exists, so the server does
        // not add its instances to a pipe made elsewhere.
        DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
        HANDLE pipe = agent_pipe_system().create_instance(endpoint.c_str(), mode, &attributes);
        if (pipe == INVALID_HANDLE_VALUE || pipe == NULL) {
            created = false;
            break;
        }
        server->pipes.push_back(pipe);
    }
    LocalFree(descriptor);
    if (!created) throw std::runtime_error("Cannot create protected local endpoint");
    AgentPipeServer *raw = server.get();
    // Threads start only after all pipes exist. raw stays valid because the deleter joins them
    // before deleting.
    for (HANDLE pipe : server->pipes) server->threads.emplace_back(instance_loop, raw, pipe);
    slot = std::move(server);
}

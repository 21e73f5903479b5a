// The client end of the assistant pipe: one request line, one reply line, every wait bounded,
// and every failure a ChannelError that says whether the request may have reached the program.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "agent/agent_pipe.h"
#include "app/text_convert.h"

using Clock = std::chrono::steady_clock;

namespace {

// Makes one request over a new pipe connection. A call checks the endpoint's prefix, opens an
// instance within its own short budget, and verifies the pipe's owner before a byte is sent. It
// then writes the line and reads until the line feed, both under one deadline held in Channel.
// Channel also records that writing began, which decides whether a failure is reported with an
// unknown outcome, and closes its handles on every exit.
const char k_not_running[] = "Open Quorvesti and enable local Agent integration";

// Atomic because calls on several threads may add to it at once.
std::atomic<unsigned long long> g_feed_scanned{0};

struct Channel {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = NULL;
    Clock::time_point deadline;
    bool writingBegan = false;
    ~Channel()
    {
        if (event != NULL) CloseHandle(event);
        if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
    }
};

long long left_ms(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// Runs one overlapped read or write to its end and returns the bytes moved, which may be fewer
// than asked. Zero bytes count as a closed connection, so a returned value is above zero and the
// callers' loops advance.
DWORD client_io(Channel &c, bool write, void *buffer, DWORD length)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = c.event;
    ResetEvent(c.event);
    BOOL result = write ? WriteFile(c.pipe, buffer, length, NULL, &overlapped)
                        : ReadFile(c.pipe, buffer, length, NULL, &overlapped);
    DWORD done = 0;
    if (result) {
        if (GetOverlappedResult(c.pipe, &overlapped, &done, FALSE) && done > 0) return done;
    } else if (GetLastError() == ERROR_IO_PENDING) {
        long long left = left_ms(c.deadline);
        // A spent deadline is caught before the cast, where a negative number would become a very
        // long wait.
        if (left <= 0 || WaitForSingleObject(c.event, (DWORD)left) != WAIT_OBJECT_0) {
            CancelIo(c.pipe);
            // Waits until the cancelled operation has really ended: the system may use the
            // OVERLAPPED and the buffer until then, and both would be gone after the throw.
            GetOverlappedResult(c.pipe, &overlapped, &done, TRUE);
            throw ChannelError("outcome_unknown", "The app did not reply before the deadline; query the original requestId",
                               c.writingBegan || write);
        }
        if (GetOverlappedResult(c.pipe, &overlapped, &done, FALSE) && done > 0) return done;
    }
    if (c.writingBegan) throw ChannelError("outcome_unknown", "The local app connection closed", true);
    throw ChannelError("app_disconnected", "The local app connection closed", false);
}

// Waits for a free instance within one budget: a busy pipe is waited for again, not refused.
HANDLE open_instance(const std::wstring &name)
{
    const Clock::time_point budget = Clock::now() + std::chrono::milliseconds(AGENT_PIPE_CLIENT_WAIT_MS);
    for (;;) {
        long long left = left_ms(budget);
        // Zero must not reach WaitNamedPipeW, which reads it as the server's default timeout and
        // not as "no wait".
        if (left <= 0) throw ChannelError("app_not_running", k_not_running, false);
        if (!WaitNamedPipeW(name.c_str(), (DWORD)left)) {
            DWORD error = GetLastError();
            // a pipe that exists but is fully busy can answer at once under some systems; wait a little
            if (error == ERROR_SEM_TIMEOUT || error == ERROR_FILE_NOT_FOUND || error == ERROR_BAD_PATHNAME ||
                left_ms(budget) <= 0)
                throw ChannelError("app_not_running", k_not_running, false);
            Sleep(10);
            continue;
        }
        // READ_CONTROL is needed to read the pipe's owner afterwards. The identification level
        // lets the server learn who the client is without acting as that user.
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, NULL, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        DWORD error = GetLastError();
        // another client took the instance between the wait and the open
        if (error == ERROR_PIPE_BUSY) continue;
        if (error == ERROR_FILE_NOT_FOUND) throw ChannelError("app_not_running", k_not_running, false);
        throw ChannelError("permission_required", "Cannot open the local app endpoint", false);
    }
}

void verify_owner(HANDLE pipe)
{
    std::string user;
    try {
        user = agent_process_user_sid();
    } catch (const std::exception &) {
        throw ChannelError("permission_required", "Cannot identify the local user", false);
    }
    std::string owner;
    // Sizes are compared first, so EqualSid sees two SIDs of the same length.
    if (!agent_pipe_system().pipe_owner_sid(pipe, owner) || owner.size() != user.size() ||
        !EqualSid((PSID)&owner[0], (PSID)&user[0]))
        throw ChannelError("permission_required", "The app endpoint is not owned by this user", false);
}

}  // namespace

std::string agent_pipe_call(const std::string &endpoint, const std::string &request_line)
{
    static const char prefix[] = "\\\\.\\pipe\\Quorvesti.Agent.";
    if (endpoint.compare(0, sizeof prefix - 1, prefix) != 0)
        throw ChannelError("invalid_endpoint", "Use the local Quorvesti named pipe shown by the app", false);
    // UTF-8 never gives more UTF-16 units than it has bytes, so this size plus the terminator is
    // enough; the name is cut to its real length below.
    std::wstring name(endpoint.size() + 1, L'\0');
    if (!text_utf8_to_wide(endpoint.c_str(), &name[0], (int)name.size()))
        throw ChannelError("invalid_endpoint", "Invalid endpoint encoding", false);
    name.resize(wcslen(name.c_str()));

    Channel c;
    c.pipe = open_instance(name);
    // Must come before the first write, so that a pipe of another user gets no request.
    verify_owner(c.pipe);
    c.event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (c.event == NULL) throw ChannelError("resource_limit", "Cannot allocate channel event", false);
    // One deadline for the whole exchange: time spent writing is taken from the time left for the
    // reply.
    c.deadline = Clock::now() + std::chrono::milliseconds(AGENT_PIPE_CLIENT_DEADLINE_MS);

    std::string out = request_line + "\n";
    // from the first piece on, the program may have the request
    c.writingBegan = true;
    for (size_t sent = 0; sent < out.size();) {
        DWORD piece = (DWORD)std::min<size_t>(out.size() - sent, AGENT_PIPE_BUFFER);
        // Advances by what was really written. A line of 70,000 bytes with its feed goes as 65,536
        // and then 4,464 if each write is taken whole.
        sent += client_io(c, true, &out[sent], piece);
    }
    std::string reply;
    char piece[AGENT_PIPE_CLIENT_PIECE];
    for (;;) {
        DWORD got = client_io(c, false, piece, sizeof piece);
        // the bytes before this read held no line feed: only the new ones are searched
        const size_t searched = reply.size();
        reply.append(piece, got);
        size_t feed = reply.find('\n', searched);
        // Counts through the feed when there is one: with 4,096 bytes held and the feed at index
        // 4,195, 100 are added.
        g_feed_scanned += feed == std::string::npos ? got : feed - searched + 1;
        if (feed == std::string::npos) {
            if (reply.size() > (size_t)AGENT_PIPE_REPLY_MAX)
                throw ChannelError("invalid_response", "App response exceeds the limit", true);
            continue;
        }
        // The limit excludes the line feed, so a reply that has it may be one byte longer.
        if (reply.size() > (size_t)AGENT_PIPE_REPLY_MAX + 1)
            throw ChannelError("invalid_response", "App response exceeds the limit", true);
        // The feed must be the last byte received; anything after it in the same read refuses the
        // whole reply.
        if (feed != reply.size() - 1) throw ChannelError("invalid_response", "Unexpected extra app data", true);
        reply.pop_back();
        return reply;
    }
}

unsigned long long agent_pipe_client_feed_scanned()
{
    return g_feed_scanned;
}

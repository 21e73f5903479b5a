/*
 * Carries one request to the program over a local named pipe and returns its one-line reply.
 * agent_pipe_call checks and widens the name, takes a free pipe instance, confirms its owner, and
 * only then writes the request and reads until a line feed. Reads and writes go through channel_io
 * and share one Channel, so a single deadline covers the whole exchange. Pipe failures leave as
 * PipeCallError, whose outcome_unknown flag is true from the moment the request may have been
 * seen.
 */
#include "tools/mcp-companion/agent_pipe_client.h"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <vector>

namespace {

const char kPrefix[] = "\\\\.\\pipe\\Quorvesti.Agent.";
const DWORD kInstanceWaitMs = 1000;
const long long kDeadlineMs = 30000;
const size_t kReplyLimit = 8388608;
const DWORD kReadPiece = 4096;

const char kNotRunning[] = "Open Quorvesti and enable local Agent integration";
const char kClosed[] = "The local app connection closed";

long long now_ms()
{
    // GetTickCount64 is not on XP; the performance counter is monotonic there too
    static LARGE_INTEGER freq = [] { LARGE_INTEGER f; QueryPerformanceFrequency(&f); return f; }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    // Whole seconds and the rest are scaled apart, so the raw count is not multiplied by 1000,
    // which could overflow. At 10,000,000 ticks per second, 25,000,000 ticks give 2 * 1000 +
    // 5,000,000 * 1000 / 10,000,000 = 2500.
    return (long long)(t.QuadPart / freq.QuadPart) * 1000 + (long long)(t.QuadPart % freq.QuadPart) * 1000 / freq.QuadPart;
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    // Two empty values are skipped because CreateFileW fails with INVALID_HANDLE_VALUE, while
    // CreateEventW fails with NULL.
    ~Handle() { if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h); }
};

std::wstring widen(const std::string& text)
{
    if (!companion_utf8_valid(text)) throw PipeCallError("invalid_endpoint", "Invalid endpoint encoding", false);
    // The explicit length means n counts UTF-16 units without a terminator; an empty text gives 0
    // and is refused below.
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0);
    std::wstring out((size_t)n, L'\0');
    if (n <= 0 || MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n) != n)
        throw PipeCallError("invalid_endpoint", "Invalid endpoint encoding", false);
    return out;
}

// Waits for a free instance and opens it; a busy pipe is waited for again within the budget.
HANDLE open_instance(const std::wstring& name)
{
    long long until = now_ms() + kInstanceWaitMs;
    for (;;) {
        long long left = until - now_ms();
        // 0 would mean the pipe's own default wait
        if (left < 1) throw PipeCallError("app_not_running", kNotRunning, false);
        if (!WaitNamedPipeW(name.c_str(), (DWORD)left)) {
            DWORD err = GetLastError();
            // an instance freed and taken again by another client between the calls
            if (err == ERROR_PIPE_BUSY) { Sleep(1); continue; }
            throw PipeCallError("app_not_running", kNotRunning, false);
        }
        // verify_owner needs READ_CONTROL to read the owner, and channel_io needs overlapped mode
        // to give up at its deadline. SECURITY_IDENTIFICATION lets the server learn who the client
        // is but not act as that user.
        HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, 0, NULL, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, NULL);
        if (h != INVALID_HANDLE_VALUE) return h;
        DWORD err = GetLastError();
        if (err == ERROR_PIPE_BUSY) continue;
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
            throw PipeCallError("app_not_running", kNotRunning, false);
        throw PipeCallError("permission_required", "Cannot open the local app endpoint", false);
    }
}

// The pipe must be owned by the user this process runs as: another user's pipe of the same
// name would see every request.
void verify_owner(HANDLE pipe)
{
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h))
        throw PipeCallError("permission_required", "Cannot identify the local user", false);
    DWORD size = 0;
    GetTokenInformation(token.h, TokenUser, NULL, 0, &size);
    std::vector<unsigned char> user(size ? size : 1);
    if (size == 0 || !GetTokenInformation(token.h, TokenUser, user.data(), size, &size))
        throw PipeCallError("permission_required", "Cannot identify the local user", false);
    PSID owner = NULL;
    PSECURITY_DESCRIPTOR sd = NULL;
    DWORD rc = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, NULL, NULL, NULL, &sd);
    bool same = rc == ERROR_SUCCESS && owner && IsValidSid(owner) &&
                EqualSid(owner, ((TOKEN_USER*)user.data())->User.Sid);
    // owner points into sd, so the comparison has to come before this release.
    if (sd) LocalFree(sd);
    if (!same) throw PipeCallError("permission_required", "The app endpoint is not owned by this user", false);
}

struct Channel {
    HANDLE pipe;
    HANDLE event;
    long long deadline;
    bool writing_began = false;
};

void fail_closed(const Channel& ch)
{
    if (ch.writing_began) throw PipeCallError("outcome_unknown", kClosed, true);
    throw PipeCallError("app_disconnected", kClosed, false);
}

DWORD channel_io(Channel& ch, bool write, void* buffer, DWORD length)
{
    OVERLAPPED ov;
    ZeroMemory(&ov, sizeof(ov));
    ResetEvent(ch.event);
    ov.hEvent = ch.event;
    DWORD done = 0;
    BOOL ok = write ? WriteFile(ch.pipe, buffer, length, &done, &ov) : ReadFile(ch.pipe, buffer, length, &done, &ov);
    if (ok) {
        // completed at once; the count comes from the overlapped result
        if (!GetOverlappedResult(ch.pipe, &ov, &done, FALSE) || done == 0) fail_closed(ch);
        return done;
    }
    if (GetLastError() != ERROR_IO_PENDING) fail_closed(ch);
    // What is left of the shared deadline, so many small pieces can't stretch the exchange beyond
    // 30 seconds.
    long long left = ch.deadline - now_ms();
    DWORD waited = left > 0 ? WaitForSingleObject(ch.event, (DWORD)left) : WAIT_TIMEOUT;
    if (waited != WAIT_OBJECT_0) {
        // ov and buffer are in use by the system until the operation ends. Waiting with TRUE after
        // the cancel keeps it from writing into them once this frame has unwound.
        CancelIo(ch.pipe);
        GetOverlappedResult(ch.pipe, &ov, &done, TRUE);
        throw PipeCallError("outcome_unknown", "The app did not reply before the deadline; query the original requestId",
                            ch.writing_began || write);
    }
    if (!GetOverlappedResult(ch.pipe, &ov, &done, FALSE) || done == 0) fail_closed(ch);
    return done;
}

}  // namespace

std::string agent_pipe_call(const std::string& endpoint, const std::string& line)
{
    if (endpoint.compare(0, sizeof(kPrefix) - 1, kPrefix) != 0)
        throw PipeCallError("invalid_endpoint", "Use the local Quorvesti named pipe shown by the app", false);
    std::wstring name = widen(endpoint);
    Handle pipe;
    pipe.h = open_instance(name);
    verify_owner(pipe.h);
    Handle event;
    event.h = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (!event.h) throw PipeCallError("resource_limit", "Cannot allocate channel event", false);
    Channel ch{pipe.h, event.h, now_ms() + kDeadlineMs};

    std::string request = line + "\n";
    size_t sent = 0;
    // Set before the first write, since even a write that fails may have delivered bytes.
    ch.writing_began = true;
    while (sent < request.size()) {
        // A request of 150,000 bytes goes out as 65,536, 65,536 and 18,928 if each write is taken
        // whole; a shorter write just moves sent by less.
        DWORD piece = (DWORD)std::min<size_t>(request.size() - sent, 65536);
        sent += channel_io(ch, true, &request[sent], piece);
    }

    std::string reply;
    std::vector<char> buffer(kReadPiece);
    for (;;) {
        DWORD got = channel_io(ch, false, buffer.data(), kReadPiece);
        size_t before = reply.size();
        reply.append(buffer.data(), got);
        // The extra byte is the line feed: 8,388,608 bytes of reply plus the feed pass here, while
        // 8,388,609 bytes without a feed fail at the check below.
        if (reply.size() > kReplyLimit + 1)
            throw PipeCallError("invalid_response", "App response exceeds the limit", true);
        // Earlier pieces held no line feed, so the search starts at the new bytes.
        size_t lf = reply.find('\n', before);
        if (lf != std::string::npos) {
            if (lf != reply.size() - 1) throw PipeCallError("invalid_response", "Unexpected extra app data", true);
            reply.pop_back();
            return reply;
        }
        if (reply.size() > kReplyLimit) throw PipeCallError("invalid_response", "App response exceeds the limit", true);
    }
}

/*
 * Serves requests over a Windows named pipe, one line in and at most one reply out for each
 * connection. The constructor creates all pipe instances and then gives each its own thread, which
 * loops through connect, read, handler, write and disconnect. FakeProgram::handle can act as the
 * handler: it checks the envelope, then the tool name, then the argument names, and answers from
 * receipts and events kept under its own mutex. Handler calls can overlap, one per instance. The
 * destructor sets the stop flag first, then wakes the threads, joins them and closes the handles.
 */
#include "tests/companion/fake_agent_pipe.h"

#include "qv_version.h"

#include "tools/mcp-companion/strict_json.h"
#include "tools/mcp-companion/tool_catalog.h"

#include <sddl.h>

#include <cstdio>

using nlohmann::json;

namespace {

// Returns the SID as text, or an empty string when any step fails; the constructor then leaves the
// pipe unstarted.
std::wstring process_user_sid()
{
    HANDLE token = NULL;
    std::wstring text;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return text;
    DWORD size = 0;
    // Called without a buffer only to learn the size needed. If size stays 0, the second call is
    // skipped.
    GetTokenInformation(token, TokenUser, NULL, 0, &size);
    std::vector<unsigned char> user(size ? size : 1);
    wchar_t* sid = NULL;
    // The SID pointer inside TOKEN_USER points into the same buffer, so the vector has to outlive
    // the conversion.
    if (size && GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
        ConvertSidToStringSidW(((TOKEN_USER*)user.data())->User.Sid, &sid)) {
        text = sid;
        LocalFree(sid);
    }
    CloseHandle(token);
    return text;
}

// WriteFile may take only part of the bytes, so the loop goes on from where it stopped. A write of
// zero bytes counts as failure, otherwise the loop could spin forever.
bool write_all(HANDLE pipe, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(pipe, bytes.data() + done, (DWORD)(bytes.size() - done), &n, NULL) || n == 0) return false;
        done += n;
    }
    return true;
}

}  // namespace

FakeAgentPipe::FakeAgentPipe(const std::wstring& name, Handler handler, int instances, const std::wstring& owner_sddl)
    : name_(name), handler_(std::move(handler))
{
    std::wstring user = process_user_sid();
    std::wstring owner = owner_sddl.empty() ? user : owner_sddl;
    // A protected access list with a single entry: full access for this process's user. The owner
    // is set separately, so with owner "SY" the user can still open a pipe that belongs to the
    // system account.
    std::wstring sddl = L"O:" + owner + L"D:P(A;;GA;;;" + user + L")";
    PSECURITY_DESCRIPTOR sd = NULL;
    if (user.empty() || !ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), 1, &sd, NULL)) return;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), sd, FALSE};
    for (int i = 0; i < instances; i++) {
        // Byte mode keeps no message boundaries, so the line feed is what marks the end of a
        // request.
        HANDLE h = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                    (DWORD)instances, 65536, 65536, 1000, &sa);
        if (h == INVALID_HANDLE_VALUE) break;
        pipes_.push_back(h);
    }
    LocalFree(sd);
    // A partial set counts as failure: no thread starts, started() stays false and the destructor
    // closes the handles that were made.
    if ((int)pipes_.size() != instances) return;
    for (HANDLE h : pipes_) threads_.emplace_back([this, h] { serve(h); });
    started_ = true;
}

FakeAgentPipe::~FakeAgentPipe()
{
    InterlockedExchange(&stopping_, 1);
    // each instance waits in ConnectNamedPipe: a connection of our own lets it see the stop
    for (size_t i = 0; i < threads_.size(); i++) {
        // Opening fails while no instance is listening, so each turn tries up to 200 times, 5 ms
        // apart, about one second. A woken thread leaves for good, so the next connection reaches
        // one that is still waiting.
        for (int tries = 0; tries < 200; tries++) {
            HANDLE h = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
            if (h != INVALID_HANDLE_VALUE) { CloseHandle(h); break; }
            Sleep(5);
        }
    }
    // The threads still use the handles until they end, so joining comes before closing.
    for (std::thread& t : threads_) t.join();
    for (HANDLE h : pipes_) CloseHandle(h);
}

std::vector<std::string> FakeAgentPipe::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakeAgentPipe::serve(HANDLE pipe)
{
    while (!stopping_) {
        // ERROR_PIPE_CONNECTED means a client got in before this call, which is a good connection
        // and not a failure.
        if (!ConnectNamedPipe(pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) { Sleep(5); continue; }
        // The connection may be the destructor's own, so the flag is checked again before reading.
        if (stopping_) { DisconnectNamedPipe(pipe); break; }
        std::string line;
        char buffer[8192];
        bool complete = false;
        for (;;) {
            DWORD n = 0;
            if (!ReadFile(pipe, buffer, sizeof(buffer), &n, NULL) || n == 0) break;
            line.append(buffer, n);
            // A request may arrive in several reads and is joined until the last byte is a line
            // feed. If the client leaves earlier, nothing is recorded and the handler is not
            // called.
            if (!line.empty() && line.back() == '\n') { complete = true; break; }
        }
        if (complete) {
            line.pop_back();
            {
                // Recorded before the reply goes out, so a test that has seen the reply also finds
                // the request. The lock is released before the handler runs.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(line);
            }
            FakeReply reply = handler_(line);
            if (reply.kind == FakeReply::Line) write_all(pipe, reply.bytes + "\n");
            else if (reply.kind == FakeReply::Raw) write_all(pipe, reply.bytes);
            // Waits until the client has read everything, because disconnecting throws away unread
            // bytes.
            if (reply.kind != FakeReply::Drop) FlushFileBuffers(pipe);
        }
        DisconnectNamedPipe(pipe);
    }
}

namespace {

FakeReply envelope(const json& body) { return {FakeReply::Line, companion_json_dump(body)}; }
FakeReply ok(const json& result) { return envelope({{"result", result}, {"version", 1}}); }
// A tool's refusal sits inside the result, {"result":{"error":{...}},"version":1}, while a refused
// envelope has "error" beside "version".
FakeReply tool_error(const char* code, const char* message) { return ok({{"error", {{"code", code}, {"message", message}}}}); }

}  // namespace

FakeReply FakeProgram::handle(const std::string& line)
{
    json request;
    try {
        request = companion_json_parse(line, 64);
    } catch (const std::exception&) {
        return envelope({{"error", {{"code", "invalid_arguments"}, {"message", "Invalid native request"}}}, {"version", 1}});
    }
    // Exactly three members are accepted. A missing version reads as null and fails the comparison
    // with 1.
    if (!request.is_object() || request.size() != 3 || request.value("version", json()) != 1 ||
        !request.contains("method") || !request["method"].is_string() || !request.contains("arguments") ||
        !request["arguments"].is_object())
        return envelope({{"error", {{"code", "invalid_arguments"}, {"message", "Invalid native request"}}}, {"version", 1}});
    std::string method = request["method"];
    const json& args = request["arguments"];
    if (!companion_tool_known(method))
        return envelope({{"error", {{"code", "unknown_tool"}, {"message", "Unknown tool"}}}, {"version", 1}});
    // names only: the program checks values too
    for (const json& t : companion_tool_catalog()) {
        if (t["name"] != method) continue;
        const json& schema = t["inputSchema"];
        bool fits = true;
        for (const json& r : schema["required"]) fits = fits && args.contains(r.get<std::string>());
        for (auto it = args.begin(); it != args.end(); ++it) fits = fits && schema["properties"].contains(it.key());
        if (!fits)
            return envelope({{"error", {{"code", "invalid_arguments"}, {"message", "Invalid native request"}}}, {"version", 1}});
    }
    // Held to the end of the call, so looking up a receipt and adding one are a single step and
    // two calls with the same requestId cannot both create a message.
    std::lock_guard<std::mutex> lock(mutex_);
    if (method == "quorvesti_status") {
        json names = json::array();
        for (const json& t : companion_tool_catalog()) names.push_back(t["name"]);
        return ok({{"deviceId", device_id()}, {"deviceName", "Fake XP"}, {"platform", "windows-xp"},
                   {"version", QV_VERSION}, {"capabilities", names}, {"contentTrust", "untrusted"}});
    }
    if (method == "quorvesti_diagnostics_get")
        return ok({{"platform", "windows-xp"}, {"enabled", true}, {"pendingEventWaits", 0},
                   {"pendingAttachmentJobs", 0}, {"networkStarted", false}, {"contentTrust", "untrusted"}});
    if (method == "quorvesti_peers_list")
        return ok({{"contentTrust", "untrusted"},
                   {"peers", json::array({{{"id", peer_id()}, {"name", "Fake recipient"}, {"online", false},
                                           {"platform", "windows-xp"}, {"identityConflict", false},
                                           {"contentTrust", "untrusted"}}})}});
    if (method == "quorvesti_events_wait") {
        size_t after = 0;
        if (args.contains("cursor")) {
            json c;
            try { c = companion_json_parse(args["cursor"].get<std::string>(), 64); } catch (const std::exception&) {}
            // A cursor that failed to parse leaves c null, so the object check has to come first.
            // A position equal to the number of events is valid and gives an empty list.
            if (!c.is_object() || c.value("session", "") != "fake" || !c["after"].is_number_unsigned() ||
                c["after"].get<size_t>() > events_.size())
                return tool_error("cursor_expired", "The event cursor is no longer valid");
            after = c["after"].get<size_t>();
        }
        json list = json::array();
        size_t limit = args.value("limit", 100);
        for (size_t i = after; i < events_.size() && list.size() < limit; i++)
            list.push_back({{"sequence", i + 1}, {"type", events_[i]}});
        // With three events, after 1 and limit 1, the list holds sequence 2 and the new cursor
        // says 2. With nothing new the position stays as it was, and the reply comes at once.
        size_t last = after + list.size();
        return ok({{"contentTrust", "untrusted"},
                   {"cursor", companion_json_dump({{"after", last}, {"session", "fake"}})}, {"events", list}});
    }
    if (method == "quorvesti_request_get") {
        for (const Receipt& r : receipts_)
            if (r.request_id == args.value("requestId", "")) return ok(companion_json_parse(r.result, 64));
        return tool_error("request_not_found", "No receipt exists for this requestId");
    }
    if (method == "quorvesti_message_send" || method == "quorvesti_draft_create") {
        std::string id = args.value("requestId", "");
        // The method is part of the fingerprint, so reusing a requestId for the other tool is a
        // conflict even with equal arguments.
        std::string fingerprint = method + companion_json_dump(args);
        for (const Receipt& r : receipts_) {
            if (r.request_id != id) continue;
            if (r.fingerprint != fingerprint)
                return tool_error("request_conflict", "This requestId was used with other arguments");
            return ok(companion_json_parse(r.result, 64));
        }
        // Checked after the receipts and before anything is stored, so a refused peer leaves its
        // requestId free for another try.
        if (args.value("peerId", "") != peer_id()) return tool_error("peer_not_found", "No device with this ID");
        char made[37];
        // 24 fixed characters and 12 hex digits make 36, plus the terminator 37. The first id ends
        // in 000000000001, the tenth in 00000000000a.
        snprintf(made, sizeof(made), "53000000-0000-4000-8000-%012x", next_id_++);
        json result;
        if (method == "quorvesti_message_send") {
            result = {{"peerId", peer_id()}, {"operationId", made}, {"messageId", made},
                      {"state", "queued"}, {"delivered", false}, {"requestId", id}};
            events_.push_back("message_queued");
        } else {
            result = {{"draftId", made}, {"peerId", peer_id()}, {"revision", 0}, {"requestId", id}};
            events_.push_back("draft_changed");
        }
        receipts_.push_back({id, fingerprint, companion_json_dump(result)});
        return ok(result);
    }
    return tool_error("unsupported_capability", "This XP candidate has not implemented this operation yet");
}

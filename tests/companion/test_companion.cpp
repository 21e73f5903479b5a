// The companion as an MCP client starts it: a child process fed JSON-RPC lines on standard input,
// in front of a fake of the program's pipe.
#include "qv_version.h"
#include "tests/companion/fake_agent_pipe.h"
#include "tools/mcp-companion/strict_json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using nlohmann::json;

namespace {

// Counts up within the process; together with the process id it keeps endpoint names apart.
std::atomic<int> g_pipe_serial{0};

// A pipe name of its own for each test; the program's form with a device id.
std::string unique_endpoint()
{
    char text[96];
    // The last group is always 12 digits: process id 1234567 and the first serial give
    // 234567000001.
    snprintf(text, sizeof(text), "\\\\.\\pipe\\Quorvesti.Agent.XP.51000000-0000-4000-8000-%06lu%06d",
             (unsigned long)(GetCurrentProcessId() % 1000000), ++g_pipe_serial);
    return text;
}

// Widens each char on its own, which is right for ASCII only; the endpoint names here are ASCII.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The companion is expected in the same directory as the test executable. Adding 1 to the position
// keeps the backslash.
std::wstring companion_path()
{
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"quorvesti-agent-companion.exe";
}

// The defaults are what a test sees when the companion could not be started or did not exit in
// time: exit_code 999 and exit_ms -1.
struct CompanionRun {
    DWORD exit_code = 999;
    std::string output;
    std::vector<json> lines;
    long long exit_ms = -1;  // from the end of the input to the exit
};

// Starts the companion with the arguments, writes the input, closes it and collects the output.
CompanionRun run_companion(const std::wstring& args, const std::string& input, bool json_lines = true)
{
    CompanionRun run;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, TRUE};
    HANDLE in_read, in_write, out_read, out_write;
    if (!CreatePipe(&in_read, &in_write, &sa, 0) || !CreatePipe(&out_read, &out_write, &sa, 0)) return run;
    // The child must not inherit the parent's ends. With its own copy of in_write it would never
    // see the end of its input.
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    std::wstring command = L"\"" + companion_path() + L"\" " + args;
    // CreateProcessW may write into the command line, so it gets a writable, terminated copy.
    std::vector<wchar_t> line(command.begin(), command.end());
    line.push_back(0);
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    // Standard error goes into the same pipe as the output. In a run that expects JSON lines,
    // stray text there makes the parsing fail.
    si.hStdError = out_write;
    PROCESS_INFORMATION pi;
    BOOL started = CreateProcessW(NULL, line.data(), NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi);
    // The parent's copies of the child's ends have to go, or the reader would wait forever: its
    // pipe ends only when the last write handle is closed.
    CloseHandle(in_read);
    CloseHandle(out_write);
    if (!started) { CloseHandle(in_write); CloseHandle(out_read); return run; }
    // the output is read on its own thread so that a large input cannot block both sides
    std::thread reader([&] {
        char buffer[65536];
        DWORD n;
        while (ReadFile(out_read, buffer, sizeof(buffer), &n, NULL) && n > 0) run.output.append(buffer, n);
    });
    size_t done = 0;
    while (done < input.size()) {
        DWORD n = 0;
        // A failed write means the child stopped reading, for example because it exited early.
        // That is no error here; the exit code and the output tell the test what happened.
        if (!WriteFile(in_write, input.data() + done, (DWORD)(input.size() - done), &n, NULL) || n == 0) break;
        done += n;
    }
    // Closing the pipe is the end of input the companion is expected to exit on, so the clock
    // starts right after it.
    CloseHandle(in_write);
    auto closed = std::chrono::steady_clock::now();
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0) {
        run.exit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - closed).count();
        GetExitCodeProcess(pi.hProcess, &run.exit_code);
    } else {
        // After 60 seconds the child is killed so that the reader can finish. The 23 does not
        // reach the caller, since exit_code keeps its 999.
        TerminateProcess(pi.hProcess, 23);
    }
    // The reader appends to run.output without a lock, so the text may be used only after the
    // join.
    reader.join();
    CloseHandle(out_read);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    if (!json_lines) return run;
    // For "a\nb\n" start moves from 0 to 2 to 4, which equals the size. Text after the last line
    // feed is not parsed and fails the check below the loop.
    size_t start = 0;
    for (size_t lf; (lf = run.output.find('\n', start)) != std::string::npos; start = lf + 1)
        run.lines.push_back(json::parse(run.output.substr(start, lf - start)));
    EXPECT_EQ(start, run.output.size()) << "output does not end with a line feed";
    return run;
}

std::wstring mcp_args(const std::string& endpoint) { return L"--endpoint \"" + wide(endpoint) + L"\" mcp"; }

// Builds one tools/call request with its line feed, so calls can be joined into one input.
std::string call_line(int id, const std::string& tool, const json& arguments)
{
    return companion_json_dump({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                                {"params", {{"name", tool}, {"arguments", arguments}}}}) + "\n";
}

// at() throws when a member is missing, which fails the test instead of reading something that is
// not there. The result refers into the reply, so the reply has to outlive it.
const json& structured(const json& reply) { return reply.at("result").at("structuredContent"); }

}  // namespace

// The exchange the program's own self-test makes, and what it requires of the answers.
TEST(Companion, SelfTestExchangeAnswersEachRequestOnceInOrder)
{
    std::string endpoint = unique_endpoint();
    // Declared before the pipe and so destroyed after it: the pipe's threads, which call into
    // program, are joined by then. The other tests that use FakeProgram keep the same order.
    FakeProgram program;
    FakeAgentPipe pipe(wide(endpoint), [&](const std::string& l) { return program.handle(l); });
    ASSERT_TRUE(pipe.started());
    // Four lines but three replies, because the initialized notification has no id.
    std::string input =
        "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"initialize\",\"params\":{\"capabilities\":{},\"clientInfo\":"
        "{\"name\":\"owned-xp-qa\",\"version\":\"1\"},\"protocolVersion\":\"2025-06-18\"}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"tools/list\"}\n"
        "{\"id\":3,\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"arguments\":{},\"name\":\"quorvesti_status\"}}\n";
    CompanionRun run = run_companion(mcp_args(endpoint), input);
    EXPECT_EQ(run.exit_code, 0u);
    // A companion that had to be killed leaves -1 here, so the lower bound catches it as well.
    EXPECT_GE(run.exit_ms, 0);
    EXPECT_LT(run.exit_ms, 3000);
    // An ASSERT, since the checks below index into the lines. The other line counts in these tests
    // guard indexing in the same way.
    ASSERT_EQ(run.lines.size(), 3u) << run.output;
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(run.lines[i]["id"], i + 1);
        EXPECT_EQ(run.lines[i]["jsonrpc"], "2.0");
    }
    const json& init = run.lines[0]["result"];
    EXPECT_EQ(init["serverInfo"]["name"], "quorvesti-agent");
    EXPECT_EQ(init["serverInfo"]["version"], QV_VERSION);
    EXPECT_EQ(init["protocolVersion"], "2025-06-18");
    EXPECT_TRUE(init["capabilities"].contains("tools"));

    const json& tools = run.lines[1]["result"]["tools"];
    ASSERT_EQ(tools.size(), 34u);
    std::set<std::string> names;
    for (const json& t : tools) {
        names.insert(t["name"].get<std::string>());
        // rfind from position 0 returns 0 only when the name starts with the prefix.
        EXPECT_EQ(t["name"].get<std::string>().rfind("quorvesti_", 0), 0u);
        EXPECT_FALSE(t["description"].get<std::string>().empty());
        EXPECT_EQ(t["inputSchema"]["type"], "object");
        EXPECT_EQ(t["inputSchema"]["additionalProperties"], false);
        // Each required argument must also be declared, otherwise no call could satisfy a schema
        // that forbids additional properties.
        for (const json& r : t["inputSchema"]["required"]) EXPECT_TRUE(t["inputSchema"]["properties"].contains(r));
        EXPECT_EQ(t["annotations"].size(), 4u);
    }
    // The set drops repeats, so 34 here means that no two tools share a name.
    EXPECT_EQ(names.size(), 34u);
    EXPECT_EQ(tools[0]["name"], "quorvesti_status");
    EXPECT_EQ(tools[33]["name"], "quorvesti_diagnostics_get");

    EXPECT_EQ(structured(run.lines[2])["deviceId"], FakeProgram::device_id());
    EXPECT_EQ(run.lines[2]["result"]["isError"], false);
    // The result is carried twice, as structured content and as JSON text, and both must say the
    // same.
    EXPECT_EQ(json::parse(run.lines[2]["result"]["content"][0]["text"].get<std::string>()), structured(run.lines[2]));
    // Only the tool call reaches the pipe; the companion answers initialize and tools/list by
    // itself.
    ASSERT_EQ(pipe.requests().size(), 1u);
    EXPECT_EQ(pipe.requests()[0], "{\"arguments\":{},\"method\":\"quorvesti_status\",\"version\":1}");
}

// Arguments reach the program unchanged; its refusals come back as tool errors with its code.
TEST(Companion, ToolCallsCarryArgumentsAndTheProgramsAnswers)
{
    std::string endpoint = unique_endpoint();
    FakeProgram program;
    FakeAgentPipe pipe(wide(endpoint), [&](const std::string& l) { return program.handle(l); });
    ASSERT_TRUE(pipe.started());
    // Covers Cyrillic, a symbol, quotes and a line feed. The line feed must travel escaped, since
    // a bare one would cut the request in two.
    json send = {{"requestId", "r-1"}, {"peerId", FakeProgram::peer_id()}, {"text", "Привет \u2603 \"quoted\"\nline"}};
    json other = send;
    other["text"] = "something else";
    // Call 1 creates the message, 2 replays it, 3 reuses its requestId with another text, 4
    // fetches the receipt and 5 asks for a tool the model does not implement.
    std::string input = call_line(1, "quorvesti_message_send", send) + call_line(2, "quorvesti_message_send", send) +
                        call_line(3, "quorvesti_message_send", other) +
                        call_line(4, "quorvesti_request_get", {{"requestId", "r-1"}}) +
                        call_line(5, "quorvesti_history_list", {{"peerId", FakeProgram::peer_id()}}) +
                        // no arguments member: an empty object goes to the program
                        "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":\"quorvesti_status\"}}\n";
    CompanionRun run = run_companion(mcp_args(endpoint), input);
    EXPECT_EQ(run.exit_code, 0u);
    ASSERT_EQ(run.lines.size(), 6u) << run.output;
    const json& first = structured(run.lines[0]);
    EXPECT_EQ(first["state"], "queued");
    EXPECT_EQ(run.lines[0]["result"]["isError"], false);
    // Equality covers the messageId too. Had the replay created a second message, its id would
    // differ.
    EXPECT_EQ(structured(run.lines[1]), first);
    EXPECT_EQ(structured(run.lines[2])["error"]["code"], "request_conflict");
    // A refusal by the program is a normal JSON-RPC result with isError set, not a JSON-RPC error.
    EXPECT_EQ(run.lines[2]["result"]["isError"], true);
    EXPECT_EQ(structured(run.lines[3]), first);
    EXPECT_EQ(structured(run.lines[4])["error"]["code"], "unsupported_capability");
    EXPECT_EQ(structured(run.lines[5])["deviceId"], FakeProgram::device_id());

    std::vector<std::string> seen = pipe.requests();
    // All six calls reach the program, the replay and the conflict included: the companion does
    // not settle them by itself.
    ASSERT_EQ(seen.size(), 6u);
    json forwarded = json::parse(seen[0]);
    // Compared as parsed JSON, so escaping and member order do not matter, only the values.
    EXPECT_EQ(forwarded, json({{"version", 1}, {"method", "quorvesti_message_send"}, {"arguments", send}}));
    EXPECT_EQ(json::parse(seen[5])["arguments"], json::object());
}

// Envelope refusals of the program (not a tool's result) are tool errors too.
TEST(Companion, EnvelopeErrorsOfTheProgramAreToolErrors)
{
    std::string endpoint = unique_endpoint();
    // Answers each request with an error beside "version" instead of inside "result", the form
    // FakeProgram uses for a refused envelope.
    FakeAgentPipe pipe(wide(endpoint), [](const std::string&) {
        return FakeReply{FakeReply::Line,
                         "{\"error\":{\"code\":\"app_disconnected\",\"message\":\"Local Agent access is disabled\"},\"version\":1}"};
    });
    ASSERT_TRUE(pipe.started());
    CompanionRun run = run_companion(mcp_args(endpoint), call_line(7, "quorvesti_status", json::object()));
    ASSERT_EQ(run.lines.size(), 1u) << run.output;
    EXPECT_EQ(run.lines[0]["id"], 7);
    EXPECT_EQ(run.lines[0]["result"]["isError"], true);
    EXPECT_EQ(structured(run.lines[0])["error"]["code"], "app_disconnected");
    EXPECT_EQ(structured(run.lines[0])["error"]["message"], "Local Agent access is disabled");
}

// Lines that are no acceptable request get the JSON-RPC error, notifications and the client's
// own responses nothing; none of them reaches the program, and the session goes on after them.
TEST(Companion, MalformedLinesAndNotifications)
{
    std::string endpoint = unique_endpoint();
    FakeProgram program;
    FakeAgentPipe pipe(wide(endpoint), [&](const std::string& l) { return program.handle(l); });
    ASSERT_TRUE(pipe.started());
    struct Case {
        std::string line;
        json id;    // expected id of the reply; a discarded value: no reply
        int code;   // expected error code; 0: a result
    };
    // A null id is a real expectation, for lines whose id cannot be used, so "no reply" needs a
    // value of its own.
    json none = json::value_t::discarded;
    // 70 arrays inside each other, which must be refused as a parse error. The reply then has a
    // null id, although the line carries id 3.
    std::string deep = std::string(70, '[') + std::string(70, ']');
    // The codes are those of JSON-RPC: -32700 parse error, -32600 invalid request, -32601 method
    // not found, -32602 invalid params. A usable id is echoed even in an error, as with 5; a
    // repeated id or one that is an object gives null.
    std::vector<Case> cases = {
        {"not json", nullptr, -32700},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"id\":2,\"method\":\"ping\"}", nullptr, -32700},
        {"{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"quorvesti_status\",\"arguments\":" +
             deep + "}}", nullptr, -32700},
        {"[{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}]", nullptr, -32600},
        {"{\"jsonrpc\":\"1.0\",\"id\":5,\"method\":\"ping\"}", 5, -32600},
        {"{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"ping\"}", nullptr, -32600},
        {"{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":7}", 6, -32600},
        {"{\"jsonrpc\":\"2.0\",\"id\":8,\"method\":\"resources/list\"}", 8, -32601},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"s-9\",\"method\":\"tools/call\",\"params\":{\"name\":\"quorvesti_nothing\"}}", "s-9", -32602},
        {"{\"jsonrpc\":\"2.0\",\"id\":10,\"method\":\"tools/call\",\"params\":{\"name\":\"quorvesti_status\",\"arguments\":[]}}", 10, -32602},
        {"{\"jsonrpc\":\"2.0\",\"id\":11,\"method\":\"tools/call\",\"params\":{}}", 11, -32602},
        {"{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"initialize\"}", 12, -32602},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}", none, 0},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"tools/call\",\"params\":{\"name\":\"quorvesti_status\"}}", none, 0},
        {"{\"jsonrpc\":\"2.0\",\"method\":\"notifications/unknown\",\"params\":[1]}", none, 0},
        {"{\"jsonrpc\":\"2.0\",\"id\":13,\"result\":{}}", none, 0},
        {"   ", none, 0},
        {"", none, 0},
        {"{\"jsonrpc\":\"2.0\",\"id\":14,\"method\":\"ping\"}\r", 14, 0},
        {"{\"jsonrpc\":\"2.0\",\"id\":15,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"1999-01-01\"}}", 15, 0},
        {"{\"jsonrpc\":\"2.0\",\"id\":16.5,\"method\":\"tools/call\",\"params\":{\"name\":\"quorvesti_status\"}}", 16.5, 0},
    };
    std::string input;
    // All cases go through one session, so each line also shows that the ones before it did not
    // end or upset it.
    for (const Case& c : cases) input += c.line + "\n";
    CompanionRun run = run_companion(mcp_args(endpoint), input);
    EXPECT_EQ(run.exit_code, 0u);
    // Moves only for cases that expect a reply. A reply too many shifts the later pairs, and one
    // at the end is caught by the count after the loop.
    size_t at = 0;
    for (const Case& c : cases) {
        if (c.id.is_discarded()) continue;
        ASSERT_LT(at, run.lines.size()) << "no reply to " << c.line;
        const json& reply = run.lines[at++];
        EXPECT_EQ(reply["jsonrpc"], "2.0") << c.line;
        EXPECT_EQ(reply["id"], c.id) << c.line;
        if (c.code) EXPECT_EQ(reply["error"]["code"], c.code) << c.line;
        else EXPECT_TRUE(reply.contains("result")) << c.line << " -> " << reply.dump();
    }
    EXPECT_EQ(at, run.lines.size()) << run.output;
    // the unknown protocol version gets the companion's own
    EXPECT_EQ(run.lines[run.lines.size() - 2]["result"]["protocolVersion"], "2025-06-18");
    // The last case has the fractional id 16.5, which is valid, and is the only line meant to
    // reach the program.
    EXPECT_EQ(structured(run.lines.back())["deviceId"], FakeProgram::device_id());
    // A count of 1 also shows that tools/call sent without an id was not forwarded.
    EXPECT_EQ(pipe.requests().size(), 1u);
}

// Failures of the pipe itself, each with the code and the outcome flag the assistant acts on.
TEST(Companion, PipeFailuresAreReportedWithTheirOutcome)
{
    // outcome_unknown is expected false where no request could have been handed over, and true in
    // the cases where the fake took the request but gave no usable reply.
    struct Case {
        const char* what;
        std::string endpoint;
        bool serve;
        FakeReply reply;
        const char* code;
        bool outcome_unknown;
    };
    // Raw replies are used where the line feed itself is the point: one has a second line after
    // it, the other lacks it. Drop closes the connection without writing a byte.
    std::vector<Case> cases = {
        {"no pipe", unique_endpoint(), false, {}, "app_not_running", false},
        {"not an assistant pipe", "\\\\.\\pipe\\Other.Agent", false, {}, "invalid_endpoint", false},
        {"closed without a reply", unique_endpoint(), true, {FakeReply::Drop, ""}, "outcome_unknown", true},
        {"data after the line feed", unique_endpoint(), true, {FakeReply::Raw, "{\"result\":{},\"version\":1}\n{}\n"},
         "invalid_response", true},
        {"reply without its line feed", unique_endpoint(), true, {FakeReply::Raw, "{\"result\":{},\"version\":1}"},
         "outcome_unknown", true},
        {"reply not JSON", unique_endpoint(), true, {FakeReply::Line, "{\"result\":"}, "invalid_response", true},
        {"reply of another shape", unique_endpoint(), true, {FakeReply::Line, "{\"result\":{},\"version\":2}"},
         "invalid_response", true},
        {"reply with a repeated key", unique_endpoint(), true,
         {FakeReply::Line, "{\"result\":{\"a\":1,\"a\":2},\"version\":1}"}, "invalid_response", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<FakeAgentPipe> pipe;
        // Without serve nothing listens on the endpoint. With it, the pipe lasts for one round of
        // the loop, and its destructor joins the threads before the next case.
        if (c.serve) {
            FakeReply reply = c.reply;
            pipe.reset(new FakeAgentPipe(wide(c.endpoint), [reply](const std::string&) { return reply; }));
            ASSERT_TRUE(pipe->started());
        }
        CompanionRun run = run_companion(mcp_args(c.endpoint), call_line(1, "quorvesti_status", json::object()));
        // A failed pipe is reported in the reply only; the companion itself still ends normally.
        EXPECT_EQ(run.exit_code, 0u);
        ASSERT_EQ(run.lines.size(), 1u) << run.output;
        EXPECT_EQ(run.lines[0]["result"]["isError"], true);
        const json& error = structured(run.lines[0])["error"];
        EXPECT_EQ(error["code"], c.code) << error.dump();
        EXPECT_EQ(error["outcomeUnknown"], c.outcome_unknown);
        EXPECT_TRUE(error["message"].is_string());
    }
}

// Every instance busy: the companion waits for one within its budget and then reports the
// program as not running, never as a permission problem; a pipe freed in time is served.
TEST(Companion, BusyPipeIsWaitedForThenNotRunning)
{
    std::string endpoint = unique_endpoint();
    FakeProgram program;
    // A single instance, so one connected client is enough to make the pipe busy.
    FakeAgentPipe pipe(wide(endpoint), [&](const std::string& l) { return program.handle(l); }, 1);
    ASSERT_TRUE(pipe.started());
    // The holder connects and sends nothing, so the serving thread stays in ReadFile and listens
    // for nobody else.
    HANDLE holder = CreateFileW(wide(endpoint).c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    CompanionRun busy = run_companion(mcp_args(endpoint), call_line(1, "quorvesti_status", json::object()));
    ASSERT_EQ(busy.lines.size(), 1u) << busy.output;
    const json& error = structured(busy.lines[0])["error"];
    // Nothing was sent while waiting, so the outcome is known: the call did not happen.
    EXPECT_EQ(error["code"], "app_not_running") << error.dump();
    EXPECT_EQ(error["outcomeUnknown"], false);

    // the holder leaves shortly after the companion started waiting
    std::thread release([holder] { Sleep(300); CloseHandle(holder); });
    // Closing the holder ends the pending read without a complete line. The thread then
    // disconnects and listens again, and the waiting companion gets the instance.
    CompanionRun freed = run_companion(mcp_args(endpoint), call_line(2, "quorvesti_status", json::object()));
    release.join();
    ASSERT_EQ(freed.lines.size(), 1u) << freed.output;
    EXPECT_EQ(structured(freed.lines[0])["deviceId"], FakeProgram::device_id()) << freed.lines[0].dump();
}

// A pipe of that name owned by another account is not talked to.
TEST(Companion, PipeOwnedByAnotherUserIsRefused)
{
    std::string endpoint = unique_endpoint();
    FakeProgram program;
    // Owner "SY" is the system account, while the access list still admits this user. The pipe can
    // be opened, so the refusal has to come from comparing the owner.
    FakeAgentPipe pipe(wide(endpoint), [&](const std::string& l) { return program.handle(l); }, 8, L"SY");
    // Windows lets a process name a foreign owner only with the matching privilege. Without it the
    // instances cannot be created and the test stops here.
    ASSERT_TRUE(pipe.started());
    CompanionRun run = run_companion(mcp_args(endpoint), call_line(1, "quorvesti_status", json::object()));
    ASSERT_EQ(run.lines.size(), 1u) << run.output;
    const json& error = structured(run.lines[0])["error"];
    EXPECT_EQ(error["code"], "permission_required") << error.dump();
    EXPECT_EQ(error["message"], "The app endpoint is not owned by this user");
    // The owner must be checked before the request is written: no line may have arrived.
    EXPECT_TRUE(pipe.requests().empty());
}

// A line longer than the companion reads is answered with a parse error and skipped; the
// session goes on with the next line.
TEST(Companion, OverlongLineIsRefusedAndTheSessionGoesOn)
{
    // The padding alone is 16 * 1048576 + 10 = 16777226 characters, so the first line is over 16
    // MiB. The second line deliberately lacks its line feed.
    std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"" +
                        std::string((16u << 20) + 10, 'x') + "\"}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}";
    // No pipe is served under this name: ping is answered without the program.
    CompanionRun run = run_companion(mcp_args(unique_endpoint()), input);
    EXPECT_EQ(run.exit_code, 0u);
    // Prints only the first 200 characters on failure, as the output could be very long.
    ASSERT_EQ(run.lines.size(), 2u) << run.output.substr(0, 200);
    EXPECT_EQ(run.lines[0]["error"]["code"], -32700);
    // The id is null although the line contains 1, because a line that was skipped is not parsed
    // for its id.
    EXPECT_EQ(run.lines[0]["id"], nullptr);
    // a last line without its line feed still counts
    EXPECT_EQ(run.lines[1]["id"], 2);
    EXPECT_EQ(run.lines[1]["result"], json::object());
}

// Usage text is not JSON, so the run is made with json_lines off; parsing it would throw before
// the checks.
TEST(Companion, WrongCommandLineExitsWithUsage)
{
    // In turn: no arguments, the mode without an endpoint, an endpoint without a mode, and a mode
    // that does not exist.
    for (const wchar_t* args : {L"", L"mcp", L"--endpoint \\\\.\\pipe\\Quorvesti.Agent.XP.x", L"--endpoint x serve"}) {
        CompanionRun run = run_companion(args, "", false);
        EXPECT_EQ(run.exit_code, 2u) << args;
        // Both output streams share one pipe in run_companion, so the text is found whichever of
        // them it was written to.
        EXPECT_NE(run.output.find("usage:"), std::string::npos);
    }
}

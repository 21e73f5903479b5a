// The assistant pipe under Wine: requests through the program's own client, raw bytes from a
// client that breaks the framing, many clients at once, and the identity checks through the seam.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "qv_version.h"
#include "tests/agent/agent_fixture.h"

#include <sddl.h>

namespace {

using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Sends requests to a running runtime over its named pipe, through the client or as raw bytes, and
// checks which of three ways a failure takes: an error in the reply, an error inside the result,
// or a ChannelError thrown by the client. The thrown error also tells whether the request may have
// been carried out. The last tests run a pipe server alone with handlers of their own. The table
// of system calls behind the pipe is shared by client and server, so a test that replaces it must
// put it back before the next one runs.
const char k_status[] = "{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{}}";

// Looks beside the result first and then inside it, and gives an empty string when the reply holds
// no error. Tests that care which of the two places was used check for "result" separately.
std::string error_code(const AgentJson &reply)
{
    if (reply.contains("error")) return reply["error"]["code"];
    if (reply.contains("result") && reply["result"].contains("error")) return reply["result"]["error"]["code"];
    return "";
}

class AgentPipe : public AgentFixture {};

TEST_F(AgentPipe, StatusAndEnvelopeRefusals)
{
    AgentJson status = result("quorvesti_status", AgentJson::object());
    EXPECT_EQ(status["deviceId"], app_->device_id_text);
    EXPECT_EQ(status["deviceName"], "Owned XP Agent QA");
    EXPECT_EQ(status["platform"], "windows-xp");
    EXPECT_EQ(status["version"], QV_VERSION);
    EXPECT_EQ(status["contentTrust"], "untrusted");
    // Thirty-four names, so index 33 is the last. Checking both ends together with the count
    // notices a tool added, dropped or moved at either end.
    ASSERT_EQ(status["capabilities"].size(), 34u);
    EXPECT_EQ(status["capabilities"][0], "quorvesti_status");
    EXPECT_EQ(status["capabilities"][33], "quorvesti_file_export");

    // The brackets balance, so this is not refused as broken JSON.
    std::string deep = std::string(65, '[') + "1" + std::string(65, ']');
    // The byte C3 opens a two-byte UTF-8 sequence that 28 cannot finish, and FF never occurs in
    // UTF-8. The unknown tool's request also has a stray member and no arguments, yet the answer
    // is unknown_tool: the name is judged before the rest.
    struct Case {
        std::string line;
        const char *code;
    } cases[] = {
        {"{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":" + deep + "}", "invalid_arguments"},
        {"{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{},\"arguments\":{}}", "invalid_arguments"},
        {"{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{\"a\":\"\xC3\x28\"}}", "invalid_arguments"},
        {"{\"version\":1,\"method\":\"quorvesti_\xFF\",\"arguments\":{}}", "invalid_arguments"},
        {"not json", "invalid_arguments"},
        {"{\"version\":1,\"method\":\"quorvesti_nothing\",\"x\":0}", "unknown_tool"},
        {"{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{\"extra\":1}}", "invalid_arguments"},
    };
    for (const auto &c : cases) {
        // Sent as a raw line, so the server itself has to judge these bytes.
        AgentJson reply = AgentJson::parse(raw_line(c.line));
        EXPECT_EQ(error_code(reply), c.code) << c.line;
        EXPECT_EQ(reply["version"], 1);
        EXPECT_FALSE(reply.contains("result"));
    }
    // the runtime still serves after all of them
    EXPECT_EQ(result("quorvesti_status", AgentJson::object())["deviceId"], app_->device_id_text);
}

// A malformed id is refused before admission for every tool that takes one: no receipt is kept,
// so the assistant is never told to look up a request that does not exist.
TEST_F(AgentPipe, MalformedIdsAnswerInvalidArgumentsAndAdmitNothing)
{
    // The ids fail in different ways: a letter that is no hex digit, far too short, in braces, all
    // zeros, one digit short, a plain word, and a trailing space. Nothing is trimmed or repaired
    // to make an id fit.
    struct Case {
        const char *tool;
        AgentJson arguments;
    } cases[] = {
        {"quorvesti_message_send", {{"requestId", "m"}, {"peerId", "52000000-0000-4000-8000-00000000000G"}, {"text", "hi"}}},
        {"quorvesti_queue_cancel", {{"requestId", "q"}, {"peerId", kPeer}, {"operationId", "x"}}},
        {"quorvesti_queue_retry", {{"requestId", "q2"}, {"peerId", "{52000000-0000-4000-8000-000000000001}"}, {"operationId", kPeer}}},
        {"quorvesti_transfer_cancel", {{"requestId", "t"}, {"transferId", "00000000-0000-0000-0000-000000000000"}}},
        {"quorvesti_conversation_clear", {{"requestId", "c"}, {"peerId", "52000000-0000-4000-8000-00000000001"}}},
        {"quorvesti_draft_create", {{"requestId", "d"}, {"peerId", "nope"}, {"clientId", "qa"}}},
        {"quorvesti_history_list", {{"peerId", "52000000-0000-4000-8000-000000000001 "}}},
    };
    for (const auto &c : cases) {
        AgentJson reply = call(c.tool, c.arguments);
        EXPECT_EQ(error_code(reply), "invalid_arguments") << c.tool;
        EXPECT_FALSE(reply.contains("result")) << c.tool;
        // The history listing has no request id and so nothing to look up. For the others the id
        // just sent must be unknown.
        if (c.arguments.contains("requestId")) {
            EXPECT_EQ(result("quorvesti_request_get", {{"requestId", c.arguments["requestId"]}})["error"]["code"],
                      "request_not_found")
                << c.tool;
        }
    }
}

// Every catalogued tool is carried now; a refusal before the action still admits nothing.
TEST_F(AgentPipe, UnknownDevicesAreRefusedWithoutAdmitting)
{
    // The id is well formed and passes the argument check, so the refusal comes inside the result,
    // unlike that of a malformed id.
    EXPECT_EQ(result("quorvesti_queue_cancel", {{"requestId", "q"}, {"peerId", "52000000-0000-4000-8000-000000000009"},
                                               {"operationId", kPeer}})["error"]["message"],
              "No device with this ID");
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "q"}})["error"]["code"], "request_not_found");
    EXPECT_EQ(result("quorvesti_conversation_clear",
                     {{"requestId", "c"}, {"peerId", "52000000-0000-4000-8000-000000000009"}})["error"]["message"],
              "No device has this ID");
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "c"}})["error"]["code"], "request_not_found");
}

TEST_F(AgentPipe, StoppedRuntimeRefusesAndHasNoPipe)
{
    // Copied while the runtime is up, so the later pipe call does not depend on what stopping
    // leaves in the runtime.
    std::string endpoint = runtime_->endpoint;
    agent_runtime_stop(runtime_);
    EXPECT_EQ(error_code(agent_dispatch_native_request(runtime_, k_status)), "app_disconnected");
    EXPECT_EQ(error_code(agent_dispatch_native_request(
                  runtime_, "{\"version\":1,\"method\":\"quorvesti_events_wait\",\"arguments\":{}}")),
              "app_disconnected");
    // The request names no method. Its form is checked before the runtime's state, so even a
    // stopped runtime answers invalid_arguments here.
    EXPECT_EQ(error_code(agent_dispatch_native_request(runtime_, "{\"version\":1}")), "invalid_arguments");
    try {
        agent_pipe_call(endpoint, k_status);
        FAIL() << "a stopped runtime answered";
    } catch (const ChannelError &e) {
        EXPECT_EQ(e.code, "app_not_running");
        // No pipe could be opened, so the request was never sent and the caller may repeat it
        // without doing anything twice.
        EXPECT_FALSE(e.outcomeUnknown);
    }
}

TEST_F(AgentPipe, RawFramingRefusalsKeepTheOthersServed)
{
    // a client that connects and says nothing holds one instance; the others serve
    RawClient silent(wide_endpoint());
    ASSERT_TRUE(silent.connected());

    std::string head = "{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{\"pad\":\"";
    std::string tail = "\"}}";
    // The padding brings the line to exactly AGENT_PIPE_REQUEST_MAX bytes, counted without the
    // line feed.
    std::string exact = head + std::string(AGENT_PIPE_REQUEST_MAX - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(exact.size(), (size_t)AGENT_PIPE_REQUEST_MAX);
    {
        RawClient client(wide_endpoint());
        ASSERT_TRUE(client.write(exact + "\n"));
        // The longest line passes the framing and is refused for its "pad" argument, with a proper
        // reply. The next block adds one byte and gets no reply at all, which fixes the limit
        // between the two.
        EXPECT_EQ(client.read_all(),
                  "{\"error\":{\"code\":\"invalid_arguments\",\"message\":\"Invalid native request\"},\"version\":1}\n");
    }
    {
        RawClient client(wide_endpoint());
        // The result of the write is not checked, since either outcome is allowed here.
        client.write(exact + "a\n");  // the server may close before all of it is written
        EXPECT_EQ(client.read_all(), "");
    }
    // In two of these the first line is a complete, valid request. It is still not answered,
    // because one connection carries one line and anything after it voids the whole exchange.
    struct Case {
        const char *name;
        std::string bytes;
    } dropped[] = {
        {"two lines in one write", std::string(k_status) + "\n" + k_status + "\n"},
        {"an empty line", "\n"},
        {"bytes after the line feed", std::string(k_status) + "\nx"},
    };
    for (const auto &c : dropped) {
        RawClient client(wide_endpoint());
        ASSERT_TRUE(client.write(c.bytes)) << c.name;
        EXPECT_EQ(client.read_all(), "") << c.name;
    }
    {
        RawClient client(wide_endpoint());
        ASSERT_TRUE(client.write(std::string(k_status) + "\n"));
        AgentJson reply = AgentJson::parse(client.read_all());
        EXPECT_EQ(reply["result"]["deviceId"], app_->device_id_text);
    }
    // the silent client is still connected and got nothing
    EXPECT_EQ(result("quorvesti_status", AgentJson::object())["deviceId"], app_->device_id_text);
}

TEST_F(AgentPipe, EightClientsAtOnceAndANinth)
{
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < AGENT_PIPE_INSTANCES; ++i) {
        // Connected clients that send nothing keep their instances until they are closed, so after
        // this loop none is free.
        holders.emplace_back(new RawClient(wide_endpoint()));
        ASSERT_TRUE(holders.back()->connected()) << i;
    }
    // every instance is taken: a busy pipe is waited for within the budget, then "not running"
    auto start = Clock::now();
    try {
        agent_pipe_call(runtime_->endpoint, k_status);
        FAIL() << "a ninth client was served while eight held the pipe";
    } catch (const ChannelError &e) {
        EXPECT_EQ(e.code, "app_not_running") << e.what();
        EXPECT_FALSE(e.outcomeUnknown);
    }
    // The client must have waited, not given up at the first busy answer. The 900 ms is a lower
    // bound on that wait.
    EXPECT_GE(Clock::now() - start, Ms(900));

    // an instance that frees within the budget serves the waiting ninth client
    auto ninth = std::async(std::launch::async, [this] { return agent_pipe_call(runtime_->endpoint, k_status); });
    // Long enough for the ninth call to find the pipe busy and begin waiting, and well within the
    // 900 ms or more it was just seen to wait.
    std::this_thread::sleep_for(Ms(300));
    holders[3]->close();
    EXPECT_EQ(AgentJson::parse(ninth.get())["result"]["deviceId"], app_->device_id_text);

    // eight calls at once, all answered
    holders.clear();
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < AGENT_PIPE_INSTANCES; ++i)
        calls.push_back(std::async(std::launch::async, [this] { return agent_pipe_call(runtime_->endpoint, k_status); }));
    for (auto &c : calls) EXPECT_EQ(AgentJson::parse(c.get())["result"]["deviceId"], app_->device_id_text);
}

TEST_F(AgentPipe, ClientRefusals)
{
    // The first name has another prefix and the second holds a byte that is not UTF-8, so both are
    // refused as names. The third is well formed but nobody serves it, which counts as the app not
    // running.
    struct Case {
        std::string endpoint;
        const char *code;
    } cases[] = {
        {"\\\\.\\pipe\\Other", "invalid_endpoint"},
        {"\\\\.\\pipe\\Quorvesti.Agent.\xFF", "invalid_endpoint"},
        {"\\\\.\\pipe\\Quorvesti.Agent.XP.none", "app_not_running"},
    };
    for (const auto &c : cases) {
        try {
            agent_pipe_call(c.endpoint, k_status);
            ADD_FAILURE() << c.endpoint;
        } catch (const ChannelError &e) {
            EXPECT_EQ(e.code, c.code) << c.endpoint;
            EXPECT_FALSE(e.outcomeUnknown);
        }
    }
    // a line feed inside the request breaks the framing: no reply, and the outcome is unknown
    try {
        agent_pipe_call(runtime_->endpoint, std::string(k_status) + "\n" + k_status);
        ADD_FAILURE() << "answered a request with a line feed";
    } catch (const ChannelError &e) {
        // The request had been sent before the connection closed, so the client cannot tell
        // whether it was carried out. That is the difference from app_not_running, where nothing
        // was sent.
        EXPECT_EQ(e.code, "outcome_unknown");
        EXPECT_STREQ(e.what(), "The local app connection closed");
        EXPECT_TRUE(e.outcomeUnknown);
    }
}

// The replacement functions below are plain functions with no captured state, so the identity they
// report is kept here. It has to be set before they are installed.
std::string g_other_sid;
bool other_client(HANDLE, std::string &sid)
{
    sid = g_other_sid;
    return true;
}
bool other_owner(HANDLE, std::string &sid)
{
    sid = g_other_sid;
    return true;
}
// Stands for a client whose user cannot be found out. That has to end in a refusal too, just like
// a wrong user.
bool no_client(HANDLE, std::string &) { return false; }
// The value CreateNamedPipe returns when it fails.
HANDLE no_instance(const wchar_t *, DWORD, SECURITY_ATTRIBUTES *) { return INVALID_HANDLE_VALUE; }

// Turns the text form of a SID into its binary bytes. The text is plain ASCII, so widening it
// character by character is enough.
std::string sid_bytes(const char *text)
{
    PSID sid = NULL;
    std::wstring wide(text, text + strlen(text));
    EXPECT_TRUE(ConvertStringSidToSidW(wide.c_str(), &sid));
    // The bytes are copied by the SID's own length, as they may contain zeros, and before
    // LocalFree gives back the memory that the conversion allocated.
    std::string bytes((const char *)sid, GetLengthSid(sid));
    LocalFree(sid);
    return bytes;
}

// Wine has one user and ignores pipe access lists: the checks that refuse are shown through the
// seam; the same-user check itself runs for real in every other test.
TEST_F(AgentPipe, IdentityChecksThroughTheSeam)
{
    g_other_sid = sid_bytes("S-1-5-21-1-2-3-1001");
    // A copy of the current table with one entry changed, so the other calls stay real and the
    // refusal can be laid to that entry.
    AgentPipeSystem system = agent_pipe_system();
    system.client_user_sid = other_client;
    agent_pipe_set_system(&system);
    try {
        agent_pipe_call(runtime_->endpoint, k_status);
        ADD_FAILURE() << "a client of another user was served";
    } catch (const ChannelError &e) {
        // The server closes without giving a reason, so to the client it looks like any connection
        // lost after sending.
        EXPECT_EQ(e.code, "outcome_unknown");
        EXPECT_TRUE(e.outcomeUnknown);
    }
    system.client_user_sid = no_client;
    agent_pipe_set_system(&system);
    EXPECT_THROW(agent_pipe_call(runtime_->endpoint, k_status), ChannelError);

    // Restored before the next copy is taken. Otherwise no_client would still be in it and the
    // server's refusal would mix with the owner check tested next.
    agent_pipe_set_system(nullptr);
    system = agent_pipe_system();
    system.pipe_owner_sid = other_owner;
    agent_pipe_set_system(&system);
    try {
        agent_pipe_call(runtime_->endpoint, k_status);
        ADD_FAILURE() << "a pipe of another owner was used";
    } catch (const ChannelError &e) {
        EXPECT_EQ(e.code, "permission_required");
        EXPECT_STREQ(e.what(), "The app endpoint is not owned by this user");
        // The client checks the pipe's owner before it sends the request, so here the outcome is
        // known: nothing was handed over.
        EXPECT_FALSE(e.outcomeUnknown);
    }
    agent_pipe_set_system(nullptr);
    EXPECT_EQ(result("quorvesti_status", AgentJson::object())["deviceId"], app_->device_id_text);

    // a name another process already serves (FILE_FLAG_FIRST_PIPE_INSTANCE refuses it on Windows)
    agent_runtime_stop(runtime_);
    system = agent_pipe_system();
    system.create_instance = no_instance;
    agent_pipe_set_system(&system);
    try {
        agent_runtime_start(runtime_);
        ADD_FAILURE() << "started without its pipe";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Cannot create protected local endpoint");
    }
    // A failed start leaves the runtime as stopped as it was, with no worker thread behind that
    // someone would have to join.
    EXPECT_TRUE(runtime_->stopped.load());
    EXPECT_FALSE(runtime_->worker.joinable());
    agent_pipe_set_system(nullptr);
}

TEST(AgentPipeServerStart, EndpointNamesAndDescriptor)
{
    std::wstring prefix = L"\\\\.\\pipe\\Quorvesti.Agent.";
    // The prefix has 25 characters, so 175 letters make a name of 200, which is accepted, and 176
    // make 201, which is not. The prefix alone, a space and an underscore are refused as well.
    struct Case {
        std::wstring name;
        bool valid;
    } cases[] = {
        {prefix + L"XP.51000000-0000-4000-8000-000000000001", true},
        {prefix, false},
        {prefix + L"a b", false},
        {prefix + L"a_b", false},
        {prefix + std::wstring(200 - prefix.size(), L'a'), true},
        {prefix + std::wstring(201 - prefix.size(), L'a'), false},
        {L"\\\\.\\pipe\\Quorvesti.Other.x", false},
    };
    for (const auto &c : cases) EXPECT_EQ(agent_pipe_endpoint_valid(c.name), c.valid) << c.name.size();
    // In the descriptor language O: names the owner and D:P a protected access list that inherits
    // nothing. The deny entry for network logons (NU) stands before the one that grants the user
    // full access, so it holds even for that user coming over the network.
    EXPECT_EQ(agent_pipe_descriptor_text(L"S-1-5-21-1-2-3-1001"),
              L"O:S-1-5-21-1-2-3-1001D:P(D;;GA;;;NU)(A;;GA;;;S-1-5-21-1-2-3-1001)");
    AgentPipeServerPtr slot;
    // The returned future has no shared state, so calling get() on it would be an error. The
    // server has to notice this.
    auto handler = [](const std::string &) { return std::shared_future<std::string>(); };
    for (const auto &bad : {std::make_pair(prefix, std::string("Invalid local Agent endpoint"))}) {
        try {
            agent_pipe_server_start(slot, bad.first, handler);
            ADD_FAILURE();
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(bad.second, e.what());
        }
    }
    try {
        agent_pipe_server_start(slot, prefix + L"x", nullptr);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Agent handler is required");
    }
    // a handler without a reply (a future without state) closes the connection
    agent_pipe_server_start(slot, prefix + L"NoReply", handler);
    try {
        // The slot already holds a server. The second start is refused and leaves the first one
        // running, as the call below still reaches it.
        agent_pipe_server_start(slot, prefix + L"NoReply", handler);
        ADD_FAILURE();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "Agent endpoint already running");
    }
    EXPECT_THROW(agent_pipe_call("\\\\.\\pipe\\Quorvesti.Agent.NoReply", k_status), ChannelError);
    agent_pipe_server_reset(slot);
    EXPECT_FALSE(slot);
}


// A request and a reply of the largest sizes arrive in many reads; the line feed is looked for
// only in the bytes each read brought, so each search costs the line's length plus at most one
// read, on the server and in the program's client.
TEST(AgentPipeServerStart, LargestLinesAreSearchedOnce)
{
    const std::wstring endpoint = L"\\\\.\\pipe\\Quorvesti.Agent.FeedScan";
    // Atomic because the handler runs on another thread while this one waits in agent_pipe_call.
    std::atomic<size_t> seen{0};
    // The promise is fulfilled before its future is handed out, so the reply is ready at once. The
    // word "big" asks for the longest reply; any other line is answered with its length.
    auto handler = [&seen](const std::string &line) {
        seen = line.size();
        std::promise<std::string> reply;
        if (line == "big") reply.set_value(std::string(AGENT_PIPE_REPLY_MAX, 'b'));
        else reply.set_value("{\"length\":" + std::to_string(line.size()) + "}");
        return reply.get_future().share();
    };
    AgentPipeServerPtr slot;
    agent_pipe_server_start(slot, endpoint, handler);
    std::string request(AGENT_PIPE_REQUEST_MAX, 'a');
    EXPECT_EQ(agent_pipe_call("\\\\.\\pipe\\Quorvesti.Agent.FeedScan", request),
              "{\"length\":" + std::to_string(AGENT_PIPE_REQUEST_MAX) + "}");
    EXPECT_EQ(seen.load(), (size_t)AGENT_PIPE_REQUEST_MAX);
    const unsigned long long line = AGENT_PIPE_REQUEST_MAX + 1;   // with its line feed
    // A search that began again at the start after each read would cost far more: a line arriving
    // in four equal pieces would take 1 + 2 + 3 + 4 = 10 pieces of work instead of 4. The upper
    // bound allows one piece beyond the line. This server has handled a single request, so its
    // counter needs no starting value.
    EXPECT_GE(slot->feedScanned.load(), line);
    EXPECT_LE(slot->feedScanned.load(), line + AGENT_PIPE_READ_PIECE);

    // The client's counter runs on across calls, those of earlier tests included, so only the
    // difference belongs to this reply.
    const unsigned long long before = agent_pipe_client_feed_scanned();
    std::string reply = agent_pipe_call("\\\\.\\pipe\\Quorvesti.Agent.FeedScan", "big");
    EXPECT_EQ(reply.size(), (size_t)AGENT_PIPE_REPLY_MAX);
    EXPECT_EQ(reply.find_first_not_of('b'), std::string::npos);
    const unsigned long long reply_line = AGENT_PIPE_REPLY_MAX + 1;
    const unsigned long long scanned = agent_pipe_client_feed_scanned() - before;
    EXPECT_GE(scanned, reply_line);
    EXPECT_LE(scanned, reply_line + AGENT_PIPE_CLIENT_PIECE);
    // The server is taken down while "seen" still exists, because the handler holds a reference to
    // it.
    agent_pipe_server_reset(slot);
}

}  // namespace

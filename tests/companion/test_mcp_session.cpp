// The companion's handling of one tools/call line when its caller of the program fails with
// anything but the pipe's own error (a std::exception, or a value that derives from nothing):
// the line is still answered, as a tool error whose outcome is unknown, the failure leaves its
// line on standard error, and the companion goes on serving the next line.
#include "tools/mcp-companion/mcp_session.h"
#include "tools/mcp-companion/strict_json.h"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

using nlohmann::json;

namespace {

struct Foreign {
    int code;
};

const char kCall[] =
    "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"tools/call\",\"params\":{\"name\":\"quorvesti_status\",\"arguments\":{}}}";

TEST(McpSession, ACallerFailureOtherThanThePipesAnswersAsAnUnknownOutcome)
{
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> call;
    };
    const Case cases[] = {
        {"an int", [](const std::string&) -> std::string { throw 42; }},
        {"a struct", [](const std::string&) -> std::string { throw Foreign{1}; }},
        {"a runtime error", [](const std::string&) -> std::string { throw std::runtime_error("no"); }},
        {"out of memory", [](const std::string&) -> std::string { throw std::bad_alloc(); }},
    };
    for (const Case& c : cases) {
        McpSession session;
        session.call_program = c.call;
        testing::internal::CaptureStderr();
        std::optional<std::string> reply;
        bool escaped = false;
        try {
            reply = mcp_handle_line(session, kCall);
        } catch (...) {
            escaped = true;
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(escaped) << c.name << ": the failure left the line's handling";
        EXPECT_TRUE(escaped || reply.has_value()) << c.name;
        if (escaped || !reply.has_value()) continue;
        json message = companion_json_parse(*reply, 64);
        EXPECT_EQ(message["id"], 7) << c.name;
        const json& result = message["result"];
        EXPECT_EQ(result["isError"], true) << c.name;
        EXPECT_EQ(result["structuredContent"]["error"]["code"], "outcome_unknown") << c.name;
        EXPECT_EQ(result["structuredContent"]["error"]["outcomeUnknown"], true) << c.name;
        EXPECT_NE(err.find("event=tool-call-failed"), std::string::npos) << c.name << ": " << err;

        // the next line is served as ever
        session.call_program = [](const std::string&) {
            return std::string("{\"result\":{\"platform\":\"windows-xp\"},\"version\":1}");
        };
        json next = companion_json_parse(*mcp_handle_line(session, kCall), 64);
        EXPECT_EQ(next["result"]["isError"], false) << c.name;
        EXPECT_EQ(next["result"]["structuredContent"]["platform"], "windows-xp") << c.name;
    }
}

}  // namespace

// The strict JSON reader, the catalogue, the argument schemas and the request envelope: what an
// assistant's request line turns into before any tool runs.
#include <gtest/gtest.h>

#include <string>

#include "agent/agent_catalogue.h"
#include "agent/agent_envelope.h"
#include "agent/agent_ids.h"
#include "agent/agent_json.h"
#include "agent/agent_schema.h"

namespace {

// The number inside adds no level, so nested_arrays(2) gives [[1]] and the argument is exactly the
// array depth the reader has to count.
std::string nested_arrays(int depth)
{
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// An empty return means the text was accepted. Comparing with "" therefore tests acceptance, while
// a "not equal" check only asks for some refusal and leaves the library's wording open.
std::string error_text(const std::string &text)
{
    try {
        agent_json_parse_strict(text);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

TEST(AgentStrictJson, DepthAndRepeatedKeys)
{
    // These two calls sit on either side of the limit: 64 levels are read and the 65th is refused.
    EXPECT_EQ(error_text(nested_arrays(64)), "");
    EXPECT_EQ(error_text(nested_arrays(65)), "JSON nesting exceeds limit");
    // Both values are 1 here, so a repeated name is refused even when it would change nothing.
    EXPECT_EQ(error_text("{\"a\":1,\"a\":1}"), "Duplicate JSON key");
    // the same name after unescaping, deep inside, and in sibling objects (allowed)
    EXPECT_EQ(error_text("{\"x\":[{\"k\":1,\"\\u006b\":2}]}"), "Duplicate JSON key");
    EXPECT_EQ(error_text("[{\"k\":1},{\"k\":2}]"), "");
    // Names are compared within one object only, so a nested object may reuse the name of the
    // member that holds it.
    EXPECT_EQ(error_text("{\"k\":{\"k\":{\"k\":1}}}"), "");
    // trailing text, comments and invalid UTF-8 are the library's refusals
    EXPECT_NE(error_text("{} {}"), "");
    EXPECT_NE(error_text("{/*c*/}"), "");
    // C3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and not a continuation byte.
    EXPECT_NE(error_text("\"\xC3\x28\""), "");
    // ED A0 80 has the shape of a three-byte character but would decode to the surrogate U+D800,
    // which UTF-8 does not allow.
    EXPECT_NE(error_text("\"\xED\xA0\x80\""), "");
}

TEST(AgentStrictJson, CompactSortedUnescapedOutput)
{
    // The input has spare spaces, "b" before "a" and a raw two-byte letter both as value and as
    // name. Sorting goes by bytes, so the name starting with C3 lands after "b". The letter is
    // written raw, while the newline stays escaped.
    AgentJson value = agent_json_parse_strict("{ \"b\" : 1, \"a\" : \"\xC3\xA9\\n\", \"\xC3\xA9\": [true] }");
    EXPECT_EQ(agent_json_dump(value), "{\"a\":\"\xC3\xA9\\n\",\"b\":1,\"\xC3\xA9\":[true]}");
    // A string value can be built from bytes that are not UTF-8, because nothing parses it.
    // Writing it out is where the refusal has to happen.
    EXPECT_THROW(agent_json_dump(AgentJson(std::string("\xFF"))), std::exception);
}

TEST(AgentCatalogue, ThirtyFourToolsNamedAlike)
{
    AgentJson tools = agent_catalogue_tools();
    // The sizes are asserted, not just expected, because front() and back() below need a list that
    // is not empty.
    ASSERT_EQ(tools.size(), 34u);
    ASSERT_EQ(agent_tool_names().size(), 34u);
    EXPECT_EQ(agent_tool_names().front(), "quorvesti_status");
    EXPECT_EQ(agent_tool_names().back(), "quorvesti_file_export");
    for (const auto &name : agent_tool_names()) {
        const AgentJson *tool = agent_catalogue_find(tools, name);
        // Stops the test before the pointer is used; the name in the message tells which tool has
        // no catalogue entry.
        ASSERT_NE(tool, nullptr) << name;
        const AgentJson &schema = tool->at("inputSchema");
        EXPECT_EQ(schema.at("type"), "object");
        // Without this a misspelt argument name would pass the schema instead of being reported as
        // unknown.
        EXPECT_EQ(schema.at("additionalProperties"), false);
        EXPECT_EQ(tool->at("annotations").size(), 4u);
        EXPECT_FALSE(tool->at("description").get<std::string>().empty());
        // A required name that is not also a property would make the tool impossible to call:
        // leaving it out is a missing argument, and giving it is an unknown one.
        for (const auto &required : schema.at("required")) EXPECT_TRUE(schema.at("properties").contains(required));
    }
}

// The catalogue is a function static, so the returned reference stays valid after the call. The
// lookup result is used without a null check, so the name must be one from the catalogue.
const AgentJson &schema_of(const char *tool)
{
    static const AgentJson tools = agent_catalogue_tools();
    return agent_catalogue_find(tools, tool)->at("inputSchema");
}

// Parsing and validation share one try block, so a parser message would come back here too.
// Comparing the exact text thus also shows that the schema check, and not the reader, refused the
// arguments.
std::string schema_error(const char *tool, const std::string &arguments)
{
    try {
        agent_schema_validate(agent_json_parse_strict(arguments), schema_of(tool));
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// Repeats a whole string, not a byte: 128 copies of a four-byte character make 128 characters in
// 512 bytes. That lets a test tell a limit in characters from a limit in bytes.
std::string chars(int count, const char *one)
{
    std::string out;
    for (int i = 0; i < count; ++i) out += one;
    return out;
}

// The numeric rows show that the spelling matters: 5.0 and 1e1 are whole numbers but read as
// floating point, so they are refused like the string "5". For requestId, 128 four-byte characters
// pass and 129 one-byte letters fail, so the limit counts characters. The refused revision
// 2147483648 is one above the largest signed 32-bit integer, and revision 0 is allowed.
TEST(AgentSchema, CatalogueBounds)
{
    struct Case {
        const char *tool;
        std::string arguments;
        // An empty string means the arguments must be accepted.
        const char *error;
    } cases[] = {
        {"quorvesti_status", "{}", ""},
        {"quorvesti_status", "{\"x\":1}", "Unknown argument: x"},
        {"quorvesti_status", "[]", "Expected an object"},
        {"quorvesti_peers_list", "{\"limit\":100}", ""},
        {"quorvesti_peers_list", "{\"limit\":0}", "Integer is outside the allowed range"},
        {"quorvesti_peers_list", "{\"limit\":101}", "Integer is outside the allowed range"},
        {"quorvesti_peers_list", "{\"limit\":5.0}", "Integer is outside the allowed range"},
        {"quorvesti_peers_list", "{\"limit\":1e1}", "Integer is outside the allowed range"},
        {"quorvesti_peers_list", "{\"limit\":\"5\"}", "Integer is outside the allowed range"},
        {"quorvesti_events_wait", "{\"timeoutMs\":25000}", ""},
        {"quorvesti_events_wait", "{\"timeoutMs\":25001}", "Integer is outside the allowed range"},
        {"quorvesti_events_wait", "{\"timeoutMs\":-1}", "Integer is outside the allowed range"},
        {"quorvesti_request_get", "{\"requestId\":\"" + chars(128, "\xF0\x9F\x98\x80") + "\"}", ""},
        {"quorvesti_request_get", "{\"requestId\":\"" + chars(128, "\xE5\xAD\x97") + "\"}", ""},
        {"quorvesti_request_get", "{\"requestId\":\"" + chars(129, "a") + "\"}", "String length or content is invalid"},
        {"quorvesti_request_get", "{\"requestId\":\"\"}", "String length or content is invalid"},
        {"quorvesti_request_get", "{\"requestId\":\"a\\u0000b\"}", "String length or content is invalid"},
        {"quorvesti_request_get", "{\"requestId\":7}", "Expected string"},
        {"quorvesti_request_get", "{}", "Missing required argument: requestId"},
        // a missing required member is reported before an unknown one
        {"quorvesti_request_get", "{\"zzz\":1}", "Missing required argument: requestId"},
        {"quorvesti_draft_update",
         "{\"requestId\":\"r\",\"draftId\":\"d\",\"clientId\":\"c\",\"expectedRevision\":0,\"text\":\"\"}", ""},
        {"quorvesti_draft_update",
         "{\"requestId\":\"r\",\"draftId\":\"d\",\"clientId\":\"c\",\"expectedRevision\":2147483648}",
         "Integer is outside the allowed range"},
        {"quorvesti_settings_update", "{\"requestId\":\"r\",\"language\":\"fr\"}", "Value is not an allowed choice"},
        {"quorvesti_settings_update", "{\"requestId\":\"r\",\"language\":\"system\"}", ""},
        {"quorvesti_settings_update", "{\"requestId\":\"r\",\"notifications\":1}", "Expected boolean"},
        {"quorvesti_peer_trust_set",
         "{\"requestId\":\"r\",\"peerId\":\"p\",\"decision\":\"trust\",\"expectedIdentity\":\"e\"}",
         "Value is not an allowed choice"},
    };
    // The tool and arguments are printed because every row fails on this same line.
    for (const auto &c : cases) EXPECT_EQ(schema_error(c.tool, c.arguments), c.error) << c.tool << " " << c.arguments;
}

TEST(AgentSchema, DraftPathsArray)
{
    // The array is left open here; the lambda below adds the elements and then closes both the
    // array and the object.
    std::string head = "{\"requestId\":\"r\",\"draftId\":\"d\",\"clientId\":\"c\",\"expectedRevision\":0,\"paths\":[";
    auto paths = [&](int count, const std::string &each) {
        std::string list;
        // Only the elements after the first get a leading comma, so two elements "a" give "a","a"
        // and a count of one has no stray separator.
        for (int i = 0; i < count; ++i) list += (i ? ",\"" : "\"") + each + "\"";
        return head + list + "]}";
    };
    // Four backslashes in the source are two in the JSON text, which the reader turns into the
    // single one of C:\a.
    EXPECT_EQ(schema_error("quorvesti_draft_update", paths(64, "C:\\\\a")), "");
    EXPECT_EQ(schema_error("quorvesti_draft_update", paths(65, "C:\\\\a")), "Invalid array length");
    EXPECT_EQ(schema_error("quorvesti_draft_update", paths(1, chars(32768, "a"))), "");
    // Here the array length is fine and one element is a character too long, so the limit on each
    // path is checked apart from the limit of 64 paths.
    EXPECT_EQ(schema_error("quorvesti_draft_update", paths(1, chars(32769, "a"))), "String length or content is invalid");
    // An empty path is refused, although the draft's "text" may be empty.
    EXPECT_EQ(schema_error("quorvesti_draft_update", paths(1, "")), "String length or content is invalid");
}

TEST(AgentIds, CanonicalUuidOnly)
{
    const char *good = "52000000-0000-4000-8000-0000000000ab";
    // Text to bytes and back must give the same text, which holds only because lower case with
    // hyphens is the one accepted spelling.
    EXPECT_EQ(agent_id_to_text(agent_parse_uuid(good).data()), good);
    // Each entry breaks one rule: upper case, braces, the all-zero id, a digit too few, a digit
    // too many, a wrong separator and no text.
    for (const char *bad : {"52000000-0000-4000-8000-0000000000AB", "{52000000-0000-4000-8000-0000000000ab}",
                            "00000000-0000-0000-0000-000000000000", "52000000-0000-4000-8000-0000000000a",
                            "52000000-0000-4000-8000-0000000000abc", "52000000x0000-4000-8000-0000000000ab", ""}) {
        EXPECT_THROW(agent_parse_uuid(bad), std::runtime_error) << bad;
    }
    // This is the published SHA-256 test value for "abc", so it checks the digest against the
    // standard and not against itself.
    EXPECT_EQ(agent_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Builds the catalogue once and uses it for every line checked through this helper.
AgentEnvelope check(const std::string &line)
{
    static const AgentJson tools = agent_catalogue_tools();
    return agent_envelope_check(line, tools);
}

// Version 1.0 passes because the value counts, while the string "1" does not. In the nesting row
// the envelope and its arguments object are two levels, so 63 arrays inside them make 65, one over
// the reader's limit. Tool names are matched with their case, and a single newline after the
// object does no harm.
TEST(AgentEnvelopeCheck, Table)
{
    const std::string peer = "52000000-0000-4000-8000-000000000001";
    struct Case {
        std::string line;
        AgentEnvelope::Kind kind;
    } cases[] = {
        {"{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{}}", AgentEnvelope::OK},
        {"{\"arguments\":{},\"method\":\"quorvesti_status\",\"version\":1.0}", AgentEnvelope::OK},
        {"{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{},\"x\":1}", AgentEnvelope::INVALID},
        {"{\"version\":1,\"method\":\"quorvesti_status\"}", AgentEnvelope::INVALID},
        {"{\"version\":2,\"method\":\"quorvesti_status\",\"arguments\":{}}", AgentEnvelope::INVALID},
        {"{\"version\":\"1\",\"method\":\"quorvesti_status\",\"arguments\":{}}", AgentEnvelope::INVALID},
        {"{\"version\":1,\"method\":7,\"arguments\":{}}", AgentEnvelope::INVALID},
        {"{\"version\":1,\"method\":\"quorvesti_status\",\"other\":{}}", AgentEnvelope::INVALID},
        // the tool is looked up before "arguments" is read
        {"{\"version\":1,\"method\":\"quorvesti_nothing\",\"other\":{}}", AgentEnvelope::UNKNOWN_TOOL},
        {"{\"version\":1,\"method\":\"Quorvesti_status\",\"arguments\":{}}", AgentEnvelope::UNKNOWN_TOOL},
        {"{\"version\":1,\"version\":1,\"method\":\"quorvesti_status\"}", AgentEnvelope::INVALID},
        {"{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{\"a\":" + nested_arrays(63) + "}}",
         AgentEnvelope::INVALID},
        {"{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{}", AgentEnvelope::INVALID},
        {"{\"version\":1,\"method\":\"quorvesti_status\",\"arguments\":{}}\n", AgentEnvelope::OK},
        {"{\"version\":1,\"method\":\"quorvesti_st\xFF\",\"arguments\":{}}", AgentEnvelope::INVALID},
        {"", AgentEnvelope::INVALID},
    };
    for (const auto &c : cases) EXPECT_EQ(check(c.line).kind, c.kind) << c.line;
}

// A malformed UUID argument is refused here, before any tool could admit the request.
TEST(AgentEnvelopeCheck, MalformedIdsOfEveryTool)
{
    AgentJson tools = agent_catalogue_tools();
    int checked = 0;
    for (const auto &tool : tools) {
        const AgentJson &schema = tool.at("inputSchema");
        // Tools that lack the member are skipped, and a tool that has several of them is tested
        // once for each.
        for (const char *member : {"peerId", "transferId", "operationId", "draftId", "preparedId"}) {
            if (!schema.at("properties").contains(member)) continue;
            AgentJson arguments = AgentJson::object();
            for (const auto &name : schema.at("required")) {
                const AgentJson &p = schema["properties"][name.get<std::string>()];
                // Builds the smallest valid call from the schema itself: 0 for an integer, the
                // first choice for an enum and a well-formed UUID for everything else. A new tool
                // whose required members need other values would fail the OK check below.
                if (p["type"] == "integer") arguments[name.get<std::string>()] = 0;
                else if (p.contains("enum")) arguments[name.get<std::string>()] = p["enum"][0];
                else arguments[name.get<std::string>()] = "52000000-0000-4000-8000-000000000001";
            }
            // Set even when the member is optional, since the loop above fills in required names
            // only.
            arguments[member] = "52000000-0000-4000-8000-000000000001";
            AgentJson request{{"version", 1}, {"method", tool["name"]}, {"arguments", arguments}};
            // The unchanged request must pass first; otherwise the refusals below could come from
            // some other argument.
            EXPECT_EQ(check(agent_json_dump(request)).kind, AgentEnvelope::OK) << request;
            for (const char *bad : {"not-a-uuid", "52000000-0000-4000-8000-00000000000A",
                                    "00000000-0000-0000-0000-000000000000"}) {
                request["arguments"][member] = bad;
                EXPECT_EQ(check(agent_json_dump(request)).kind, AgentEnvelope::INVALID) << request;
            }
            ++checked;
        }
    }
    // Counts pairs of tool and id member, not tools. Without it the test would pass even if
    // renamed members made the loop skip everything.
    EXPECT_GT(checked, 25);
}

TEST(AgentEnvelopeCheck, ReplyShapes)
{
    // The whole text is compared, so member order counts as well: "error" comes before "version"
    // because names are sorted.
    EXPECT_EQ(agent_json_dump(agent_reply_invalid()),
              "{\"error\":{\"code\":\"invalid_arguments\",\"message\":\"Invalid native request\"},\"version\":1}");
    EXPECT_EQ(agent_json_dump(agent_reply_result(AgentJson::object())), "{\"result\":{},\"version\":1}");
}

}  // namespace

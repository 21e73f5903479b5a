// The reminder grant reader, its validity, the schedule slots, the request text and the reply
// reader (no platform calls: these run natively under the sanitizers too).
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "net/notify_grant.h"
#include "net/notify_http.h"

namespace {

// Table tests for the code that reads a reminder grant out of JSON, decides when a reminder is
// due, keeps one slot per item, writes the HTTP request and reads the response. Several tests list
// inputs beside the result they expect, run the function under test over each row and print the
// row's label when the two differ. The time is handed in as an argument, so results depend on
// k_now and not on the machine's clock. The helpers build input that is valid unless told
// otherwise, so a row can bend one detail and leave the rest correct.
const uint64_t k_now = 1800000000;   // a fixed "now" for every date case
// Lower-case hex with dashes, 36 characters. The same value in capitals is refused, and so is a
// row that puts a 0 in place of the first three dashes and so keeps the length.
const char k_route[] = "0f0e0d0c-0b0a-4909-8807-060504030201";
// Holds both _ and -, which the reader takes. The rows that put + or / in the first place keep the
// length of 43, so it is the character alone that gets them refused.
const char k_bearer[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9";   // 43 characters

// Pastes its arguments in without escaping. A backslash in the route therefore reaches the reader
// as a JSON escape, and expires stands outside quotes so that a row can pass "-1", a fraction or a
// quoted number.
std::string route_message(const std::string &route, const std::string &bearer, const std::string &expires)
{
    return "{\"type\":\"NOTIFY_ROUTE\",\"major\":2,\"grant\":{\"route\":\"" + route + "\",\"bearer\":\"" + bearer +
           "\",\"expires\":" + expires + "}}";
}

// The cast picks one overload of to_string whatever type uint64_t is on the platform.
std::string n(uint64_t v) { return std::to_string((unsigned long long)v); }

// One input and the answer it must get. The text is a std::string because many rows are put
// together at run time.
struct RouteCase {
    const char *label;
    std::string json;
    int want;   // NotifyRouteRead
};

TEST(NotifyRoute, MessagesReadAsTheRulesSay)
{
    // A grant with an hour left. The "trailing space" row adds one byte to this same text, which
    // shows that nothing may follow the closing brace.
    const std::string ok = route_message(k_route, k_bearer, n(k_now + 3600));
    // The rows fall into three answers: valid, malformed whatever the time, and well formed with a
    // date this device can't accept. "repeated route" and "repeated root key" still have three
    // keys each, so counting keys isn't enough: each expected key must be there once. For the
    // dates, expires must lie after now and at most 31 days ahead. 31 * 86,400 is 2,678,400, so
    // k_now + 2678400 is still valid and k_now + 2678401 is not.
    const RouteCase cases[] = {
        {"valid grant", ok, NOTIFY_ROUTE_VALID},
        {"null grant", R"({"type":"NOTIFY_ROUTE","major":2,"grant":null})", NOTIFY_ROUTE_VALID},
        {"keys in another order", "{\"grant\":null,\"major\":2,\"type\":\"NOTIFY_ROUTE\"}", NOTIFY_ROUTE_VALID},
        {"fourth root key", R"({"type":"NOTIFY_ROUTE","major":2,"grant":null,"x":1})", NOTIFY_ROUTE_MALFORMED},
        {"minor key", R"({"type":"NOTIFY_ROUTE","major":2,"minor":0,"grant":null})", NOTIFY_ROUTE_MALFORMED},
        {"minor instead of grant", R"({"type":"NOTIFY_ROUTE","major":2,"minor":0})", NOTIFY_ROUTE_MALFORMED},
        {"major 2.0", R"({"type":"NOTIFY_ROUTE","major":2.0,"grant":null})", NOTIFY_ROUTE_MALFORMED},
        {"major as string", R"({"type":"NOTIFY_ROUTE","major":"2","grant":null})", NOTIFY_ROUTE_MALFORMED},
        {"major 3", R"({"type":"NOTIFY_ROUTE","major":3,"grant":null})", NOTIFY_ROUTE_MALFORMED},
        {"other type", R"({"type":"NOTIFY_ROUTES","major":2,"grant":null})", NOTIFY_ROUTE_MALFORMED},
        {"grant false", R"({"type":"NOTIFY_ROUTE","major":2,"grant":false})", NOTIFY_ROUTE_MALFORMED},
        {"repeated route",
         std::string("{\"type\":\"NOTIFY_ROUTE\",\"major\":2,\"grant\":{\"route\":\"") + k_route + "\",\"route\":\"" +
             k_route + "\",\"expires\":" + n(k_now + 60) + "}}",
         NOTIFY_ROUTE_MALFORMED},
        {"fourth grant key",
         std::string("{\"type\":\"NOTIFY_ROUTE\",\"major\":2,\"grant\":{\"route\":\"") + k_route + "\",\"bearer\":\"" +
             k_bearer + "\",\"expires\":" + n(k_now + 60) + ",\"x\":0}}",
         NOTIFY_ROUTE_MALFORMED},
        {"repeated root key", R"({"type":"NOTIFY_ROUTE","major":2,"type":"NOTIFY_ROUTE"})", NOTIFY_ROUTE_MALFORMED},
        {"backslash in a key", R"({"type":"NOTIFY_ROUTE","major":2,"gr\u0061nt":null})", NOTIFY_ROUTE_MALFORMED},
        {"backslash in the route", route_message("0f0e0d0c-0b0a-4909-8807-06050403020\\u0031", k_bearer, n(k_now + 60)),
         NOTIFY_ROUTE_MALFORMED},
        {"expires as string", route_message(k_route, k_bearer, "\"" + n(k_now + 60) + "\""), NOTIFY_ROUTE_MALFORMED},
        {"expires of 13 digits", route_message(k_route, k_bearer, "0" + n(k_now + 60)), NOTIFY_ROUTE_MALFORMED},
        {"expires negative", route_message(k_route, k_bearer, "-1"), NOTIFY_ROUTE_MALFORMED},
        {"expires fraction", route_message(k_route, k_bearer, n(k_now + 60) + ".5"), NOTIFY_ROUTE_MALFORMED},
        {"bearer of 42", route_message(k_route, std::string(k_bearer).substr(0, 42), n(k_now + 60)),
         NOTIFY_ROUTE_MALFORMED},
        {"bearer of 44", route_message(k_route, std::string(k_bearer) + "a", n(k_now + 60)), NOTIFY_ROUTE_MALFORMED},
        {"bearer with +", route_message(k_route, "+" + std::string(k_bearer).substr(1), n(k_now + 60)),
         NOTIFY_ROUTE_MALFORMED},
        {"bearer with /", route_message(k_route, "/" + std::string(k_bearer).substr(1), n(k_now + 60)),
         NOTIFY_ROUTE_MALFORMED},
        {"route in capitals", route_message("0F0E0D0C-0B0A-4909-8807-060504030201", k_bearer, n(k_now + 60)),
         NOTIFY_ROUTE_MALFORMED},
        {"route all zero", route_message("00000000-0000-0000-0000-000000000000", k_bearer, n(k_now + 60)),
         NOTIFY_ROUTE_MALFORMED},
        {"route without dashes", route_message("0f0e0d0c00b0a0490908807-060504030201", k_bearer, n(k_now + 60)),
         NOTIFY_ROUTE_MALFORMED},
        {"trailing space", ok + " ", NOTIFY_ROUTE_MALFORMED},
        {"over 1,024 bytes",
         "{\"type\":\"NOTIFY_ROUTE\",\"major\":2,\"grant\":null,\"pad\":\"" + std::string(1000, 'x') + "\"}",
         NOTIFY_ROUTE_MALFORMED},
        // dates depend on this device's clock: the grant is refused but the message is well formed
        {"expires now", route_message(k_route, k_bearer, n(k_now)), NOTIFY_ROUTE_BAD_DATE},
        {"expired", route_message(k_route, k_bearer, "1"), NOTIFY_ROUTE_BAD_DATE},
        {"31 days ahead", route_message(k_route, k_bearer, n(k_now + 2678400)), NOTIFY_ROUTE_VALID},
        {"31 days and a second", route_message(k_route, k_bearer, n(k_now + 2678401)), NOTIFY_ROUTE_BAD_DATE},
    };
    for (const RouteCase &c : cases) {
        NotifyGrant grant;
        // Filled with a pattern so that the check for a cleared grant below can't pass just
        // because the reader left the memory alone.
        memset(&grant, 0x55, sizeof(grant));
        int got = notify_read_route(c.json.c_str(), c.json.size(), k_now, &grant);
        EXPECT_EQ(c.want, got) << c.label;
        // The yes-or-no form must agree with the detailed one: true for a valid message and false
        // for both a malformed one and a bad date. It writes to the same grant, so the check below
        // sees what is left after both calls.
        EXPECT_EQ(c.want == NOTIFY_ROUTE_VALID, notify_parse_route(c.json.c_str(), c.json.size(), k_now, &grant))
            << c.label;
        // A refused message must leave no part of a route or bearer behind, even when the text was
        // well formed and just the date was wrong.
        if (got != NOTIFY_ROUTE_VALID) {
            EXPECT_TRUE(notify_grant_is_zero(&grant)) << c.label << ": grant not cleared";
        }
    }
}

TEST(NotifyRoute, ValidGrantIsCopiedWhole)
{
    std::string json = route_message(k_route, k_bearer, n(k_now + 60));
    // Left unset on purpose of the checks below: the string ends and the padding can be right only
    // if the reader wrote them.
    NotifyGrant grant;
    ASSERT_EQ(NOTIFY_ROUTE_VALID, notify_read_route(json.c_str(), json.size(), k_now, &grant));
    EXPECT_STREQ(k_route, grant.route);
    EXPECT_STREQ(k_bearer, grant.bearer);
    EXPECT_EQ(k_now + 60, grant.expires);
    // The padding counts as part of the record, so the reader has to zero it instead of leaving
    // whatever the memory held.
    const uint8_t zero[7] = {0};
    EXPECT_EQ(0, memcmp(zero, grant.padding, 7));
    // A grant ends at the second named by expires, not after it: with 60 seconds left it is valid,
    // and at k_now + 60 it no longer is. This matches the "expires now" row of the table above.
    EXPECT_TRUE(notify_grant_is_valid(&grant, k_now));
    EXPECT_FALSE(notify_grant_is_valid(&grant, k_now + 60));
}

NotifySlot slot_at(uint32_t attempt, uint64_t first, uint64_t next, uint32_t done)
{
    NotifySlot s;
    memset(&s, 0, sizeof(s));
    // Gives the slot an item of its own, since an id of sixteen zero bytes can't claim one.
    s.item_id[0] = 1;
    s.attempt = attempt;
    s.first_reminded = first;
    s.next_attempt = next;
    s.done = done;
    return s;
}

TEST(NotifySchedule, SlotsAreDueAsTheBackoffSays)
{
    // The answer is 1 for due, 0 for not due and -1 for a slot whose attempt count is out of
    // range. In "done" and "four attempts used" the next attempt's time has already come, so it is
    // the flag or the count that holds the reminder back. The last two rows set the age limit:
    // 86,400 seconds after the first reminder is still in time, 86,401 is too late.
    struct {
        const char *label;
        NotifySlot slot;
        uint64_t now;
        int want;
    } cases[] = {
        {"fresh", slot_at(0, k_now, 0, 0), k_now, 1},
        {"before the next attempt", slot_at(1, k_now, k_now + 60, 0), k_now + 59, 0},
        {"at the next attempt", slot_at(1, k_now, k_now + 60, 0), k_now + 60, 1},
        {"done", slot_at(1, k_now, k_now + 60, 1), k_now + 60, 0},
        {"four attempts used", slot_at(4, k_now, k_now + 100, 0), k_now + 5000, 0},
        {"attempt above four", slot_at(5, k_now, 0, 0), k_now, -1},
        {"a day after the first", slot_at(2, k_now, k_now + 300, 0), k_now + 86400, 1},
        {"more than a day after the first", slot_at(2, k_now, k_now + 300, 0), k_now + 86401, 0},
    };
    for (auto &c : cases) EXPECT_EQ(c.want, notify_slot_due(&c.slot, c.now)) << c.label;

    // Now walks one slot through its whole life, where the table looked at single moments.
    NotifySlot s = slot_at(0, k_now, 0, 0);
    // Seconds to wait after the first, second, third and fourth reminder. They are sent at k_now +
    // 0, 60, 360 and 1,260, and the last gap leads to k_now + 4,860.
    const uint64_t gaps[] = {60, 300, 900, 3600};
    uint64_t t = k_now;
    for (int i = 0; i < 4; ++i) {
        // Stops the test if the slot isn't due, because advancing it anyway would make every later
        // time meaningless.
        ASSERT_EQ(1, notify_slot_due(&s, t)) << "reminder " << i + 1;
        notify_slot_advance(&s, t);
        EXPECT_EQ((uint32_t)(i + 1), s.attempt);
        EXPECT_EQ(t + gaps[i], s.next_attempt);
        // One second before the gap is over the slot must still wait; the next turn of the loop
        // checks the exact second.
        EXPECT_EQ(0, notify_slot_due(&s, t + gaps[i] - 1));
        t += gaps[i];
    }
    // The time is k_now + 4,860, which next_attempt has reached and which is well within a day of
    // the first reminder. The count of four is therefore what ends the series.
    EXPECT_EQ(0, notify_slot_due(&s, t)) << "a fifth reminder";
}

TEST(NotifySchedule, SlotsAreClaimedAndFreed)
{
    NotifyState *state = new NotifyState;
    // new leaves plain fields unset, so the state has to be emptied before the first claim looks
    // through its slots.
    notify_state_empty(state);
    EXPECT_EQ(1u, state->version);
    // One id more than there are slots, to have an item left over when the state is full.
    uint8_t ids[NOTIFY_SLOTS + 1][16];
    memset(ids, 0, sizeof(ids));
    // Writes i + 1 into the first two bytes, low byte first. The ids all differ and none is all
    // zero, which the state would refuse.
    for (int i = 0; i <= NOTIFY_SLOTS; ++i) {
        ids[i][0] = (uint8_t)(i + 1);
        ids[i][1] = (uint8_t)((i + 1) >> 8);
    }
    // Free slots are handed out from the lowest index up. Each claim passes its own time, so the
    // check on slot 5 below can tell whose time was kept.
    for (int i = 0; i < NOTIFY_SLOTS; ++i) ASSERT_EQ(i, notify_state_claim_slot(state, ids[i], k_now + i));
    // A second claim for the same item returns the slot it has and leaves first_reminded at k_now
    // + 5, not k_now + 999. If it moved, the one-day limit would start again with every claim.
    EXPECT_EQ(5, notify_state_claim_slot(state, ids[5], k_now + 999)) << "an item keeps its slot";
    EXPECT_EQ(k_now + 5, state->slots[5].first_reminded);
    EXPECT_EQ(-1, notify_state_claim_slot(state, ids[NOTIFY_SLOTS], k_now)) << "all 128 slots taken";
    const uint8_t zero[16] = {0};
    EXPECT_EQ(-1, notify_state_claim_slot(state, zero, k_now)) << "an all-zero item id";
    // only the items still pending keep their slots
    notify_state_free_missing(state, &ids[3], 2);
    // The two ids kept were passed as a run starting at ids[3]. They stay at indexes 3 and 4:
    // freeing the others doesn't move the survivors together.
    EXPECT_EQ(3, notify_state_find_slot(state, ids[3]));
    EXPECT_EQ(4, notify_state_find_slot(state, ids[4]));
    EXPECT_EQ(-1, notify_state_find_slot(state, ids[0]));
    // Slot 0 is the lowest one freed, so the item that found no room before now gets it.
    EXPECT_EQ(0, notify_state_claim_slot(state, ids[NOTIFY_SLOTS], k_now)) << "a freed slot is taken again";
    delete state;
}

TEST(NotifyRequest, ExactBytes)
{
    NotifyGrant grant;
    // Leaves expires at 0, and the request is still written in full: the formatter doesn't judge
    // the date, so a caller has to check the grant first.
    memset(&grant, 0, sizeof(grant));
    strcpy(grant.route, k_route);
    strcpy(grant.bearer, k_bearer);
    char request[NOTIFY_REQUEST_BYTES], body[NOTIFY_BODY_BYTES];
    // Fills both buffers and returns the number of bytes in request, which holds the headers and
    // the body together.
    size_t length = notify_format_request("notify.example", &grant, "11111111-2222-4333-8444-555555555555", "message",
                                          request, body);
    const std::string want_body = "{\"event\":\"11111111-2222-4333-8444-555555555555\",\"kind\":\"message\"}";
    const std::string want = std::string("POST /notify/v1/reminders/") + k_route +
                             " HTTP/1.1\r\nHost: notify.example\r\nAuthorization: Bearer " + k_bearer +
                             "\r\nContent-Type: application/json\r\nContent-Length: 65\r\nConnection: close\r\n\r\n" +
                             want_body;
    // Ties the 65 written by hand in the expected header to the real body: 10 + 36 + 10 + 7 + 2
    // characters, with the event id as the 36 and "message" as the 7.
    ASSERT_EQ(65u, want_body.size());
    EXPECT_EQ(want, std::string(request, length));
    // With a host of 1,000 characters the rest of the request can't fit. The result is 0, not a
    // shortened request.
    EXPECT_EQ(0u, notify_format_request(std::string(1000, 'h').c_str(), &grant, "e", "file", request, body))
        << "a request above 1,023 bytes";
}

// A status of 0 means that the whole response is refused, and the body is then not looked at.
struct HttpCase {
    const char *label;
    std::string response;
    int status;
    const char *body;   // when the status is not 0
};

TEST(NotifyHttp, ResponsesReadAsTheRulesSay)
{
    // Must outlive the table, as several rows keep a pointer into this string as their expected
    // body.
    const std::string accepted = R"({"reminder":"accepted","contentDelivered":false})";
    // A whole header line with its own line end, so that a row can add it twice. The length it
    // names is 48.
    const std::string cl = "Content-Length: " + std::to_string(accepted.size()) + "\r\n";
    // In the "chunked" row, 5 bytes and then A (10) bytes join into a body of 15. In "chunks above
    // 4,096" the sizes 801 and 800 are hex for 2,049 and 2,048: each would fit, but the sum of
    // 4,097 does not. A given length must match the bytes that follow exactly, so 99 and 2 are
    // both refused for a body of 48. Without a length the body runs to the end of the data. The
    // "NUL inside" row names its size of 22 because a string built from the literal alone would
    // end at the NUL.
    const HttpCase cases[] = {
        {"200 with length", "HTTP/1.1 200 OK\r\n" + cl + "\r\n" + accepted, 200, accepted.c_str()},
        {"HTTP/1.0", "HTTP/1.0 202 Accepted\r\n" + cl + "\r\n" + accepted, 202, accepted.c_str()},
        {"name in other case", "HTTP/1.1 200 OK\r\ncontent-LENGTH:  2\r\n\r\n{}", 200, "{}"},
        {"without length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + accepted, 200, accepted.c_str()},
        {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"rem\r\nA\r\ninder\":1}x\r\n0\r\n\r\n",
         200, "{\"reminder\":1}x"},
        {"chunk in capital hex", "HTTP/1.1 500 E\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", 500,
         "0123456789"},
        {"410", "HTTP/1.1 410 Gone\r\nContent-Length: 0\r\n\r\n", 410, ""},
        {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\n{}\r\n0\r\n\r\n", 0, ""},
        {"trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: 1\r\n\r\n", 0, ""},
        {"no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", 0, ""},
        {"chunks above 4,096",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n801\r\n" + std::string(2049, 'a') + "\r\n800\r\n" +
             std::string(2048, 'a') + "\r\n0\r\n\r\n",
         0, ""},
        {"gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + cl + "\r\n" + accepted, 0, ""},
        {"identity encoding", "HTTP/1.1 200 OK\r\nContent-Encoding: identity\r\n" + cl + "\r\n" + accepted, 0, ""},
        {"two lengths", "HTTP/1.1 200 OK\r\n" + cl + cl + "\r\n" + accepted, 0, ""},
        {"length and chunked", "HTTP/1.1 200 OK\r\n" + cl + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 0, ""},
        {"chunked and length", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + cl + "\r\n2\r\n{}\r\n0\r\n\r\n", 0, ""},
        {"two chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 0, ""},
        {"gzip, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 0, ""},
        {"length beyond the bytes", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + accepted, 0, ""},
        {"length short of the bytes", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + accepted, 0, ""},
        {"length above 4,096", "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'a'), 0, ""},
        {"length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\n{}", 0, ""},
        {"body above 4,096", "HTTP/1.1 200 OK\r\n\r\n" + std::string(4097, 'a'), 0, ""},
        {"status 600", "HTTP/1.1 600 X\r\nContent-Length: 0\r\n\r\n", 0, ""},
        {"status 099", "HTTP/1.1 099 X\r\nContent-Length: 0\r\n\r\n", 0, ""},
        {"HTTP/2", "HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", 0, ""},
        {"HTTP/1.2", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n", 0, ""},
        {"header line without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", 0, ""},
        {"no header end", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n", 0, ""},
        {"header above 8,192", "HTTP/1.1 200 OK\r\nX: " + std::string(8200, 'a') + "\r\n\r\n", 0, ""},
        {"NUL inside", std::string("HTTP/1.1 200 OK\r\n\r\n{\0}", 22), 0, ""},
        {"too short", "HTTP/1.1 20", 0, ""},
        {"16,384 bytes", "HTTP/1.1 200 OK\r\nX: " + std::string(16384 - 25, 'a') + "\r\n\r\n", 0, ""},
    };
    for (const HttpCase &c : cases) {
        char body[NOTIFY_BODY_BYTES];
        // Starts at a wrong value so that the "empty body" row passes only if the reader writes 0
        // itself.
        size_t body_length = 99;
        int got = notify_http_parse_response(c.response.data(), c.response.size(), body, &body_length);
        EXPECT_EQ(c.status, got) << c.label;
        // The body means something only when a response was both expected and read. On a mismatch
        // the status check above has already reported the row.
        if (got != 0 && c.status != 0) {
            EXPECT_EQ(std::string(c.body), std::string(body, body_length)) << c.label;
            // The reader ends the body with a NUL, so the buffer needs one byte more than the
            // longest body it takes.
            EXPECT_EQ(0, body[body_length]) << c.label;
        }
    }
}

TEST(NotifyHttp, OnlyTheExactReplyIsAccepted)
{
    // Accepted means exactly two keys, in either order, with these values and nothing around them.
    // One space after the brace, a third key, a repeated key or "false" as a string is enough to
    // refuse the reply, and so is contentDelivered set to true.
    const struct {
        const char *body;
        int accepted;
    } cases[] = {
        {R"({"reminder":"accepted","contentDelivered":false})", 1},
        {R"({"contentDelivered":false,"reminder":"accepted"})", 1},
        {R"({"reminder":"accepted","contentDelivered":true})", 0},
        {R"({"reminder":"accepted","contentDelivered":false,"x":1})", 0},
        {R"({"reminder":"accepted"})", 0},
        {R"({"reminder":"Accepted","contentDelivered":false})", 0},
        {R"({"reminder":"accepted","contentDelivered":"false"})", 0},
        {R"({"reminder":"accepted","reminder":"accepted"})", 0},
        {R"({"reminder":"accepted","contentDelivered":false} )", 0},
        {R"({"reminder":["accepted"],"contentDelivered":false})", 0},
        {"", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(c.accepted, notify_parse_reply(c.body, strlen(c.body))) << c.body;
}

}  // namespace

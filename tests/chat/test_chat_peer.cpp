// One service against a raw peer on 127.0.0.1: what the receiving side stores and acknowledges,
// and how the pump treats acknowledgements, deadlines and the peer's capabilities.
#include "chat_fixture.h"
#include "secure/uuid_random.h"

namespace {

// The service must be listening before the peer connects. Members are destroyed in reverse order,
// so the peer closes its socket before the service is freed.
struct Connected {
    ChatService service;
    RawPeer peer;
    int slot = -1;
    explicit Connected(const char *capabilities = k_caps_all)
    {
        EXPECT_TRUE(net_start(service.app));
        EXPECT_TRUE(peer.connect_to(service, capabilities));
        slot = peer.slot_at_service;
    }
};

std::string hex_id(const uint8_t id[16])
{
    char text[37];
    uuid_format_text(id, text);
    return text;
}

// The pending rows have states 0 to 3, so -1 can only mean an empty queue.
int32_t head_state(ChatService &service, int slot)
{
    std::vector<OutboxItem> rows = service.pending(slot);
    return rows.empty() ? -1 : rows[0].state;
}

// Counts the places where the text starts in the whole log; a log that does not exist yet counts
// as 0.
size_t log_count(ChatService &service, const std::string &what)
{
    FILE *f = _wfopen(service.dir.file(L"diagnostics-xp.log").c_str(), L"rb");
    if (!f) return 0;
    std::string text;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), f)) > 0;) text.append(buffer, n);
    fclose(f);
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

}  // namespace

// The text is recognised by its message id, while the wire id names the frame being answered. A
// repeated frame must be acknowledged again, or a sender whose first answer was lost would go on
// repeating it.
TEST_F(ChatTest, AReceivedTextIsStoredOnceAndEveryCopyOfItIsAcknowledged)
{
    Connected c;
    uint8_t wire[16], message[16];
    uuid_generate_v4(c.peer.own.app, wire);
    uuid_generate_v4(c.peer.own.app, message);
    // Preset to the opposite of the expected value, so the check shows that the builder really
    // wrote it.
    int in_payload = 1;
    std::string first = c.peer.chat(wire, message, "durable original", &in_payload);
    ASSERT_EQ(0, in_payload);
    for (int copy = 0; copy < 2; ++copy) {
        ASSERT_TRUE(c.peer.send(first));
        std::string ack;
        ASSERT_TRUE(c.peer.receive_type("CHAT_ACK", 10000, &ack)) << "copy " << copy;
        EXPECT_EQ(hex_id(wire), json_string(ack, "correlation_id"));
        EXPECT_EQ(hex_id(message), json_string(ack, "message_id"));
        EXPECT_EQ(std::string(c.service.app->device_id_text), json_string(ack, "sender"));
    }
    // the same message id with other content: never acknowledged, the original stays
    uint8_t wire2[16];
    uuid_generate_v4(c.peer.own.app, wire2);
    ASSERT_TRUE(c.peer.send(c.peer.chat(wire2, message, "changed content", &in_payload)));
    std::string frame;
    EXPECT_FALSE(c.peer.receive_type("CHAT_ACK", 2000, &frame));
    auto texts = c.service.texts(c.slot);
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ(0, texts[0].first);
    EXPECT_EQ("durable original", texts[0].second);
    // Three frames arrived, but only the first added a text, so the unread count is 1.
    EXPECT_EQ(1u, c.service.app->peers[c.slot].unread_count);
}

// Each row breaks one rule in an otherwise acceptable message and must meet with silence. The same
// ids serve for all rows, which works because none of them may be stored.
TEST_F(ChatTest, MessagesThatBreakARuleAreDroppedWithoutAnAnswer)
{
    Connected c(k_caps_durable_only);   // no long texts announced
    uint8_t wire[16], message[16], stranger[16];
    uuid_generate_v4(c.peer.own.app, wire);
    uuid_generate_v4(c.peer.own.app, message);
    uuid_generate_v4(c.peer.own.app, stranger);
    std::string sender = c.peer.own.app->device_id_text, w = hex_id(wire), m = hex_id(message);
    // The shared head stops before the sender and the text, so that a row can put a wrong value in
    // either. The last row writes its own head because the message id itself is the broken part.
    std::string head = "{\"major\":2,\"minor\":0,\"type\":\"CHAT\",\"id\":\"" + w + "\",\"message_id\":\"" + m +
                       "\",\"timestamp\":\"2026-01-01T00:00:00.000Z\"";
    struct Case {
        const char *why;
        std::string json, payload;
    } cases[] = {
        {"another sender", head + ",\"sender\":\"" + hex_id(stranger) + "\",\"text\":\"hello\"}", ""},
        {"text with text_payload_v1:0", head + ",\"sender\":\"" + sender + "\",\"text\":\"hello\",\"text_payload_v1\":0}",
         ""},
        {"payload form to a peer without long texts", head + ",\"sender\":\"" + sender + "\",\"text_payload_v1\":1}",
         "hello"},
        {"short form with a payload", head + ",\"sender\":\"" + sender + "\",\"text\":\"hello\"}", "hello"},
        {"malformed flag", head + ",\"sender\":\"" + sender + "\",\"text\":\"hello\",\"text_payload_v1\":2}", ""},
        {"white space only", head + ",\"sender\":\"" + sender + "\",\"text\":\" \\t \"}", ""},
        {"message id not a UUID", "{\"major\":2,\"minor\":0,\"type\":\"CHAT\",\"id\":\"" + w +
                                      "\",\"message_id\":\"nope\",\"sender\":\"" + sender + "\",\"text\":\"hello\"}",
         ""},
    };
    for (const Case &k : cases) {
        ASSERT_TRUE(c.peer.send(k.json, k.payload)) << k.why;
        std::string frame;
        EXPECT_FALSE(c.peer.receive_type("CHAT_ACK", 1500, &frame)) << k.why;
    }
    // Checked once after all rows, so a text stored without an acknowledgement is caught as well.
    EXPECT_TRUE(c.service.texts(c.slot).empty());
    EXPECT_EQ(c.service.current(c.slot) != nullptr, true);   // the session goes on
}

TEST_F(ChatTest, ALongReceivedTextKeepsWholeSurrogatePairsInItsRecord)
{
    Connected c;
    // 4,094 letters and one emoji of two UTF-16 units make 4,096 units, or 4,098 bytes of UTF-8.
    // That is one unit over what goes inline, so the text travels as payload.
    std::string text(4094, 'a');
    text += "\xf0\x9f\x98\x80";   // units 4095 and 4096: the cut falls inside the pair
    uint8_t wire[16], message[16];
    uuid_generate_v4(c.peer.own.app, wire);
    uuid_generate_v4(c.peer.own.app, message);
    int in_payload = 0;
    std::string json = c.peer.chat(wire, message, text.c_str(), &in_payload);
    ASSERT_EQ(1, in_payload);
    ASSERT_TRUE(c.peer.send(json, text));
    std::string ack;
    ASSERT_TRUE(c.peer.receive_type("CHAT_ACK", 10000, &ack));
    auto texts = c.service.texts(c.slot);
    ASSERT_EQ(1u, texts.size());
    // The store keeps the full text; only the record in memory, checked below, is shortened.
    EXPECT_EQ(text, texts[0].second);
    // The history is shared with the network threads, so the found pointer may be used only while
    // the lock is held.
    EnterCriticalSection(&c.service.app->lock);
    const HistoryRecord *found = nullptr;
    for (uint32_t i = 0; i < c.service.app->history_count; ++i) {
        if (memcmp(history_at(c.service.app, i)->id, message, 16) == 0) found = history_at(c.service.app, i);
    }
    ASSERT_NE(nullptr, found);
    // A cut at 4,095 units would leave half of the pair at the end, so the record stops one unit
    // earlier, at 4,094.
    EXPECT_EQ(4094u, wcslen(found->text));
    LeaveCriticalSection(&c.service.app->lock);
}

// Follows one text through its states: sent and in flight, still in flight after a wrong answer,
// sent again after the deadline, and delivered once the right answer comes.
TEST_F(ChatTest, AnAcknowledgementOfAnotherWireIdLeavesTheTextInFlightUntilItsRetry)
{
    Connected c;
    ASSERT_TRUE(chat_send_text_simple(c.service.app, c.slot, L"needs a real answer"));
    std::string first;
    ASSERT_TRUE(c.peer.receive_type("CHAT", 10000, &first));
    EXPECT_EQ("needs a real answer", json_string(first, "text"));
    EXPECT_EQ(std::string(c.service.app->device_id_text), json_string(first, "sender"));
    std::vector<OutboxItem> rows = c.service.pending(c.slot);
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(hex_id(rows[0].record.key.id), json_string(first, "message_id"));

    // an answer naming another wire id is ignored
    std::string wrong = first;
    std::string wire = json_string(first, "id");
    uint8_t other[16];
    uuid_generate_v4(c.peer.own.app, other);
    // Only the wire id is exchanged. The acknowledgement still names the right message id, so a
    // service that looked at that alone would wrongly accept it.
    wrong.replace(wrong.find(wire), wire.size(), hex_id(other));
    ASSERT_TRUE(c.peer.send(c.peer.ack_for(wrong)));
    // Gives the service time to process the wrong answer, so that an unchanged state means it was
    // ignored.
    Sleep(1000);
    EXPECT_EQ(OUTBOX_IN_FLIGHT, head_state(c.service, c.slot));

    // 10 s after the send it is waiting, 2 s later the same CHAT comes again
    DWORD start = GetTickCount();
    std::string again;
    ASSERT_TRUE(c.peer.receive_type("CHAT", 20000, &again));
    // Adds the second slept before the clock was started. A repeat 11 s after start counts as
    // 12,000 ms, and the bound of 11,000 leaves a second for timing differences.
    DWORD waited = GetTickCount() - start + 1000;
    EXPECT_GE(waited, 11000u);
    EXPECT_EQ(first, again);   // the record's own time: byte for byte the same message
    ASSERT_TRUE(c.peer.send(c.peer.ack_for(again)));
    ASSERT_TRUE(wait_until([&] { return c.service.pending(c.slot).empty(); }, 5000));
    EnterCriticalSection(&c.service.app->lock);
    // Stays at -9 when no text record is found, which makes the comparison below fail.
    int32_t state = -9;
    for (uint32_t i = 0; i < c.service.app->history_count; ++i) {
        if (history_at(c.service.app, i)->kind == HISTORY_KIND_TEXT) state = history_at(c.service.app, i)->text_state;
    }
    LeaveCriticalSection(&c.service.app->lock);
    EXPECT_EQ(TEXT_STATE_DELIVERED, state);
}

// Without an acknowledgement the service cannot know whether the text arrived, and a repeat might
// show it twice, so it is sent once and then held.
TEST_F(ChatTest, APeerWithoutDurableAcknowledgementsGetsATextOnceAndItIsHeld)
{
    Connected c(k_caps_none);
    ASSERT_TRUE(chat_send_text_simple(c.service.app, c.slot, L"maybe arrived"));
    std::string frame;
    ASSERT_TRUE(c.peer.receive_type("CHAT", 10000, &frame));
    // The limit lies above the 10 s an unanswered text stays in flight.
    ASSERT_TRUE(wait_until([&] { return head_state(c.service, c.slot) == OUTBOX_HELD; }, 15000));
    // Three seconds cover the 2 s after which a text to a peer with acknowledgements would be
    // repeated.
    EXPECT_FALSE(c.peer.receive_type("CHAT", 3000, &frame));
}

// Length and content are handled at different points: a text that is too long is accepted and held
// later, while one with a character that cannot go inline is refused by the send call itself. The
// limit lies between 4,095 and 4,096 units.
TEST_F(ChatTest, TextsThatNeedLongTextsAreHeldOrRefusedForAPeerWithoutThem)
{
    Connected c(k_caps_durable_only);
    // 4,095 units go inline
    std::wstring inline_text(4095, L'y');
    ASSERT_TRUE(chat_send_text_simple(c.service.app, c.slot, inline_text.c_str()));
    std::string frame, payload;
    ASSERT_TRUE(c.peer.receive_type("CHAT", 10000, &frame, &payload));
    EXPECT_EQ(std::string(4095, 'y'), json_string(frame, "text"));
    EXPECT_TRUE(payload.empty());
    // The answer empties the queue, so the row that head_state reads further down belongs to the
    // long text.
    ASSERT_TRUE(c.peer.send(c.peer.ack_for(frame)));
    ASSERT_TRUE(wait_until([&] { return c.service.pending(c.slot).empty(); }, 5000));

    // a soft line break cannot be written inline: refused, nothing queued
    EXPECT_EQ(CHAT_SEND_NEEDS_LONG_TEXT,
              chat_send_text_result(c.service.app, c.slot, L"line\x000b" L"break", nullptr, nullptr, nullptr));
    EXPECT_TRUE(c.service.pending(c.slot).empty());

    // 4,096 units: queued, then held as too long for this peer, never sent
    std::wstring long_text(4096, L'z');
    ASSERT_TRUE(chat_send_text_simple(c.service.app, c.slot, long_text.c_str()));
    ASSERT_TRUE(wait_until([&] { return head_state(c.service, c.slot) == OUTBOX_HELD; }, 5000));
    EXPECT_FALSE(c.peer.receive_type("CHAT", 1500, &frame));
    auto rows = c.service.pending(c.slot);
    ASSERT_EQ(1u, rows.size());
    StoredRecord row;
    EnterCriticalSection(&c.service.app->lock);
    // The reason for holding is read from the stored record, as the outbox state alone does not
    // tell a text that is too long from one that was never acknowledged.
    ASSERT_EQ(STORE_DONE, store_get_record(c.service.app->store, &rows[0].record.key, &row));
    LeaveCriticalSection(&c.service.app->lock);
    EXPECT_EQ(TEXT_STATE_TOO_LONG, ((const HistoryRecord *)row.payload)->text_state);
    store_record_free(&row);

    // the peer goes away: what it announced is still known, so the refusal stays
    c.peer.close();
    // The send below must meet a peer without a session, so the test waits until the service has
    // noticed the closed socket.
    ASSERT_TRUE(wait_until([&] { return c.service.current(c.slot) == nullptr; }, 10000));
    EXPECT_EQ(CHAT_SEND_NEEDS_LONG_TEXT,
              chat_send_text_result(c.service.app, c.slot, L"tab\tand\x000c", nullptr, nullptr, nullptr));
}

TEST_F(ChatTest, ASoftLineBreakTravelsAsPayloadToAPeerWithLongTexts)
{
    Connected c;
    // The escape \x000b ends at the "s", which is no hex digit. Before a letter such as "b" the
    // literal has to be split in two, or the letter would be read as part of the number.
    ASSERT_EQ(CHAT_SEND_QUEUED,
              chat_send_text_result(c.service.app, c.slot, L"first\x000bsecond", nullptr, nullptr, nullptr));
    std::string frame, payload;
    ASSERT_TRUE(c.peer.receive_type("CHAT", 10000, &frame, &payload));
    uint32_t flag = 0;
    EXPECT_TRUE(wire_json_get_flag(frame.c_str(), "text_payload_v1", &flag));
    EXPECT_EQ(1u, flag);
    // The text may stand in one place only: with the flag set the JSON must not carry it too.
    EXPECT_EQ(0, wire_json_has_key(frame.c_str(), "text"));
    EXPECT_EQ(std::string("first\x0bsecond"), payload);
    ASSERT_TRUE(c.peer.send(c.peer.ack_for(frame)));
    ASSERT_TRUE(wait_until([&] { return c.service.pending(c.slot).empty(); }, 5000));
}

// An empty trigger is met by the first text, whatever it says. Any other trigger must match
// exactly, so "Ping" and "ping " get no reply to "ping". A second matching text stays unanswered.
TEST_F(ChatTest, TheAcceptanceReplyGoesOutOnceForTheMatchingText)
{
    struct Case {
        const wchar_t *trigger;
        std::vector<const char *> received;
        int answered_at;   // index of the text that is answered, -1 for none
    } cases[] = {
        {L"", {"anything", "more"}, 0},
        {L"ping", {"pong", "ping", "ping"}, 1},
        {L"ping", {"Ping", "ping "}, -1},
    };
    for (const Case &k : cases) {
        // Every row gets a new service, because the reply goes out only once per instance.
        Connected c;
        wcscpy(c.service.app->acceptance_trigger, k.trigger);
        wcscpy(c.service.app->acceptance_reply, L"accepted here");
        int replies = 0;
        for (size_t i = 0; i < k.received.size(); ++i) {
            uint8_t wire[16], message[16];
            uuid_generate_v4(c.peer.own.app, wire);
            uuid_generate_v4(c.peer.own.app, message);
            int in_payload = 0;
            ASSERT_TRUE(c.peer.send(c.peer.chat(wire, message, k.received[i], &in_payload)));
            std::string ack, reply;
            ASSERT_TRUE(c.peer.receive_type("CHAT_ACK", 10000, &ack));
            // Every received text is followed by a wait of up to 1.5 s, so a reply is tied to the
            // text that caused it.
            if (c.peer.receive_type("CHAT", 1500, &reply)) {
                EXPECT_EQ((int)i, k.answered_at);
                EXPECT_EQ("accepted here", json_string(reply, "text"));
                // Acknowledged so that the reply is not sent again and counted twice.
                ASSERT_TRUE(c.peer.send(c.peer.ack_for(reply)));
                ++replies;
            }
        }
        EXPECT_EQ(k.answered_at >= 0 ? 1 : 0, replies);
        EXPECT_EQ((size_t)replies, log_count(c.service, "event=acceptance-reply-sent code=0"));
    }
}

TEST_F(ChatTest, SendingRefusesBadInputAndSlotsWithoutAPinnedKey)
{
    ChatService s;
    // Supplies an identity for the directory but never connects, so its slot exists without a
    // pinned key.
    RawPeer known;
    int slot = s.learn(known.own.app, 1);
    ASSERT_GE(slot, 0);
    // 1,048,577 is 1,024 × 1,024 + 1, one unit over the limit.
    std::wstring too_long(1048577, L'a');
    struct Case {
        const char *why;
        int slot;
        const wchar_t *text;
    } cases[] = {
        {"slot below 0", -1, L"hi"},
        {"slot 512", 512, L"hi"},
        {"null text", slot, nullptr},
        {"empty text", slot, L""},
        {"white space only", slot, L" \t\x3000"},
        {"lone high surrogate", slot, L"a\xd83d"},
        {"lone low surrogate", slot, L"\xde00z"},
        {"more than 1 MiB of units", slot, too_long.c_str()},
        {"no pinned key yet", slot, L"fine text"},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(CHAT_SEND_REFUSED, chat_send_text_result(s.app, k.slot, k.text, nullptr, nullptr, nullptr))
            << k.why;
    }
    uint8_t id[16] = {1};
    // One id is given and its partner is null, and such a half pair returns 0.
    EXPECT_EQ(0, chat_send_text(s.app, slot, L"ids come in pairs", id, nullptr, nullptr));
    // A refusal must leave no trace: after all the calls the outbox of the slot is still empty.
    EXPECT_TRUE(s.pending(slot).empty());
}

// Two services in one process over 127.0.0.1: texts queued while the peer is away arrive in
// order once it is back, and both stores agree afterwards.
#include "chat_fixture.h"

namespace {

// The same device as `from`, started again in a new folder (a new store and trust file).
void same_identity(ChatService &to, const ChatService &from)
{
    to.app->identity_keys = from.app->identity_keys;
    strcpy(to.app->device_id_text, from.app->device_id_text);
    strcpy(to.app->fingerprint_hex, from.app->fingerprint_hex);
    memcpy(to.app->own_fingerprint, from.app->own_fingerprint, 32);
}

// Both services started, each knowing the other, and a's session to b up on both sides.
void link_pair(ChatService &a, ChatService &b, int *slot_b, int *slot_a)
{
    ASSERT_TRUE(net_start(a.app));
    ASSERT_TRUE(net_start(b.app));
    *slot_b = a.learn(b.app, b.app->listen_port);
    *slot_a = b.learn(a.app, a.app->listen_port);
    ASSERT_GE(*slot_b, 0);
    ASSERT_GE(*slot_a, 0);
    session_start_connector(a.app, *slot_b);
    ASSERT_TRUE(wait_until([&] { return a.current(*slot_b) && b.current(*slot_a); }));
}

}  // namespace

TEST_F(ChatTest, TextsQueuedWhileThePeerIsAwayArriveInOrderWhenItComesBack)
{
    ChatService a, b;
    int slot_b = -1, slot_a = -1;
    link_pair(a, b, &slot_b, &slot_a);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(chat_send_text_simple(a.app, slot_b, L"while online"));
    ASSERT_TRUE(wait_until([&] { return a.pending(slot_b).empty(); }));
    ASSERT_TRUE(chat_send_text_simple(b.app, slot_a, L"answer \x4e2d\x6587 \xd83d\xde00"));
    ASSERT_TRUE(wait_until([&] { return a.pending(slot_b).empty() && b.pending(slot_a).empty(); }));

    net_shutdown(b.app);
    ASSERT_TRUE(wait_until([&] { return a.current(slot_b) == nullptr; }));
    const wchar_t *away[] = {L"one", L"two\r\nlines", L"three\tand a tab", L"four"};
    for (const wchar_t *text : away) ASSERT_TRUE(chat_send_text_simple(a.app, slot_b, text));
    ASSERT_EQ(4u, a.pending(slot_b).size());

    ChatService back;
    same_identity(back, b);
    ASSERT_TRUE(net_start(back.app));
    ASSERT_EQ(slot_b, a.learn(back.app, back.app->listen_port));
    int slot_a2 = back.learn(a.app, a.app->listen_port);
    ASSERT_GE(slot_a2, 0);
    session_start_connector(a.app, slot_b);
    ASSERT_TRUE(wait_until([&] { return a.pending(slot_b).empty(); }, 60000));

    auto got = back.texts(slot_a2);
    ASSERT_EQ(4u, got.size());
    const char *want[] = {"one", "two\r\nlines", "three\tand a tab", "four"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(0, got[i].first);
        EXPECT_EQ(want[i], got[i].second);
    }
    auto first = b.texts(slot_a);
    ASSERT_EQ(2u, first.size());
    EXPECT_EQ(std::make_pair(0, std::string("while online")), first[0]);
    EXPECT_EQ(std::make_pair(1, std::string("answer \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80")), first[1]);
    auto sent = a.texts(slot_b);
    ASSERT_EQ(6u, sent.size());
    EXPECT_EQ(1, sent[0].first);
    EXPECT_EQ(0, sent[1].first);
}

// A text and its acknowledgement are one small frame each: both ends of a control connection send
// them without Nagle's wait for the other side's delayed ACK.
TEST_F(ChatTest, ControlConnectionsSendSmallFramesAtOnce)
{
    ChatService a, b;
    int slot_b = -1, slot_a = -1;
    link_pair(a, b, &slot_b, &slot_a);
    if (HasFatalFailure()) return;
    auto no_delay = [](ChatService &side, int slot) {
        EnterCriticalSection(&side.app->lock);
        ControlSession *s = side.app->peers[slot].current_session;
        BOOL on = FALSE;
        int length = sizeof(on);
        bool set = s != nullptr &&
                   getsockopt(s->socket, IPPROTO_TCP, TCP_NODELAY, (char *)&on, &length) == 0 && on;
        LeaveCriticalSection(&side.app->lock);
        return set;
    };
    // the session sets it as its loop begins, just after it claimed its slot
    EXPECT_TRUE(wait_until([&] { return no_delay(a, slot_b); }, 10000)) << "the connecting side";
    EXPECT_TRUE(wait_until([&] { return no_delay(b, slot_a); }, 10000)) << "the accepting side";
    ASSERT_TRUE(chat_send_text_simple(a.app, slot_b, L"at once"));
    EXPECT_TRUE(wait_until([&] { return a.pending(slot_b).empty(); }));
    net_shutdown(a.app);
    net_shutdown(b.app);
}

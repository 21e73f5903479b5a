// Request receipts on a real history database: admission, replay, conflict, finishing once, the
// size limit and reading a result back, through a runner like the program's.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "agent/agent_ids.h"
#include "agent/agent_receipt.h"
#include "store/store_db.h"
#include "tests/store/store_fixture.h"

namespace {

// Every test gets its own folder and database file. The receipt functions reach the store only
// through runner_, while the helpers use store_ directly to look at or damage what was written.
class AgentReceipts : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = folder_.file("history-xp-v2.sqlite");
        ASSERT_EQ(store_open(StoreFolder::wide(path_).c_str(), &store_), 1);
        // The runner reads store_ on each call, so it keeps working after reopen() has replaced
        // the handle. It returns false both when there is no store and when the callback fails.
        runner_ = [this](const StoreCallback &callback) {
            std::lock_guard<std::mutex> hold(lock_);
            return store_ != nullptr && callback(store_);
        };
    }
    void TearDown() override { store_close(store_); }
    // Closing and opening the same file drops the old connection, so what is read afterwards must
    // have come from the database. The handle is cleared in between so that the closed one is not
    // kept.
    void reopen()
    {
        store_close(store_);
        store_ = nullptr;
        ASSERT_EQ(store_open(StoreFolder::wide(path_).c_str(), &store_), 1);
    }
    // Reads the raw bytes past the receipt code, so a test can compare the stored text exactly. An
    // empty string stands for every outcome other than a found row.
    std::string stored(const std::string &request_id)
    {
        uint8_t *payload = nullptr;
        uint32_t length = 0;
        if (store_metadata_get(store_, agent_receipt_key(request_id).c_str(), &payload, &length) != STORE_DONE)
            return "";
        // The length is passed because the payload is bytes with a size, not a terminated string.
        std::string text((const char *)payload, length);
        // The store hands the buffer over to the caller, who has to free it.
        free(payload);
        return text;
    }
    StoreFolder folder_;
    std::string path_;
    QH_STORE_s *store_ = nullptr;
    std::mutex lock_;
    StoreRunner runner_;
};

const AgentJson k_args = AgentJson::parse("{\"requestId\":\"r1\",\"peerId\":\"p\",\"text\":\"hello\"}");

TEST_F(AgentReceipts, KeyIsTheDigestOfTheRequestId)
{
    // The key is a fixed prefix and 64 hex digits, so its length is the same for the shortest and
    // the longest request id.
    EXPECT_EQ(agent_receipt_key("abc"), "agent-request-v1-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string four_byte_chars;
    for (int i = 0; i < 128; ++i) four_byte_chars += "\xF0\x9F\x98\x80";
    EXPECT_NO_THROW(agent_receipt_key(four_byte_chars));
    // The string already holds 128 characters, so one more letter passes the limit.
    EXPECT_THROW(agent_receipt_key(four_byte_chars + "a"), std::runtime_error);
    EXPECT_THROW(agent_receipt_key(""), std::runtime_error);
    // The explicit length 3 keeps the zero byte and the "b"; without it the string would end at
    // "a" and be a valid id.
    EXPECT_THROW(agent_receipt_key(std::string("a\0b", 3)), std::runtime_error);
}

TEST_F(AgentReceipts, FingerprintIgnoresOrderAndRequestIdButNotValues)
{
    std::string a = agent_receipt_fingerprint("quorvesti_message_send", k_args);
    // Differs from k_args in spacing, member order and requestId, none of which may change the
    // fingerprint.
    AgentJson reordered = AgentJson::parse("{ \"text\" : \"hello\", \"peerId\":\"p\", \"requestId\":\"other\" }");
    EXPECT_EQ(agent_receipt_fingerprint("quorvesti_message_send", reordered), a);
    // Spells out what is hashed: the compact sorted text of the method and the arguments with
    // requestId taken out. Changing that text would turn replays of receipts already stored into
    // conflicts.
    EXPECT_EQ(a, agent_sha256_hex("{\"arguments\":{\"peerId\":\"p\",\"text\":\"hello\"},\"method\":\"quorvesti_message_send\"}"));
    AgentJson typed = k_args;
    // The same word inside an array must count as another request, so the type of a value matters
    // as well as its text.
    typed["text"] = AgentJson::array({"hello"});
    EXPECT_NE(agent_receipt_fingerprint("quorvesti_message_send", typed), a);
    EXPECT_NE(agent_receipt_fingerprint("quorvesti_draft_create", k_args), a);
}

TEST_F(AgentReceipts, ProvisionalThenFinalThenReplay)
{
    AgentJson members{{"operationId", "op"}};
    // Admission writes a receipt before any work is done. If the program ends during the action,
    // the stored answer is already "outcome_unknown", together with the members given here.
    AgentAdmission first = agent_receipt_admit(runner_, "quorvesti_message_send", k_args, members);
    ASSERT_TRUE(first.fresh);
    EXPECT_EQ(first.result["state"], "outcome_unknown");
    EXPECT_EQ(first.result["error"]["code"], "outcome_unknown");
    EXPECT_EQ(first.result["operationId"], "op");
    EXPECT_EQ(first.result["requestId"], "r1");
    EXPECT_EQ(stored("r1"), first.provisionalText);
    // the stored members come in name order
    EXPECT_EQ(stored("r1").rfind("{\"fingerprint\":", 0), 0u);
    EXPECT_EQ(agent_tool_request_get(runner_, "r1"), first.result);

    // The same id and arguments find the stored receipt, so fresh is false and the caller must not
    // run the action again.
    AgentAdmission replay = agent_receipt_admit(runner_, "quorvesti_message_send", k_args, members);
    EXPECT_FALSE(replay.fresh);
    EXPECT_EQ(replay.result, first.result);

    AgentJson final_result = agent_receipt_finish(runner_, first, AgentJson{{"state", "queued"}});
    // The final result replaces the provisional one and is not merged into it: operationId is
    // gone, and only requestId is added.
    EXPECT_EQ(final_result, (AgentJson{{"state", "queued"}, {"requestId", "r1"}}));
    // Neither a used admission nor a replayed one may finish, so a final result cannot be
    // overwritten.
    EXPECT_THROW(agent_receipt_finish(runner_, first, AgentJson{{"state", "again"}}), std::runtime_error);
    EXPECT_THROW(agent_receipt_finish(runner_, replay, AgentJson{{"state", "again"}}), std::runtime_error);
    reopen();
    EXPECT_EQ(agent_tool_request_get(runner_, "r1"), final_result);
    AgentJson reordered = AgentJson::parse("{\"text\":\"hello\",\"requestId\":\"r1\",\"peerId\":\"p\"}");
    // The reordered arguments and the empty members still replay the final result, because the
    // members are not part of the fingerprint.
    EXPECT_EQ(agent_receipt_admit(runner_, "quorvesti_message_send", reordered, AgentJson::object()).result,
              final_result);
}

TEST_F(AgentReceipts, ConflictLeavesTheStoredReceipt)
{
    AgentAdmission first = agent_receipt_admit(runner_, "quorvesti_message_send", k_args, AgentJson::object());
    std::string before = stored("r1");
    AgentJson changed = k_args;
    changed["text"] = "other";
    // The first call changes an argument and the second only the tool name; either is enough to
    // make the reused id a conflict.
    for (const auto &call : {std::make_pair(std::string("quorvesti_message_send"), changed),
                             std::make_pair(std::string("quorvesti_draft_create"), k_args)}) {
        AgentAdmission again = agent_receipt_admit(runner_, call.first, call.second, AgentJson::object());
        EXPECT_FALSE(again.fresh);
        EXPECT_EQ(again.result["error"]["code"], "request_conflict");
    }
    // Compared as text, so even rewriting the receipt with other provisional content would show.
    EXPECT_EQ(stored("r1"), before);
    EXPECT_TRUE(first.fresh);
}

TEST_F(AgentReceipts, RunWithReceiptRunsOnceAndKeepsProvisionalWhenTheActionThrows)
{
    int runs = 0;
    AgentAction action = [&](const AgentJson &) {
        ++runs;
        return AgentJson{{"done", true}};
    };
    // The id is "a" in both calls, so the second is answered from the receipt and the counter
    // stays at 1.
    AgentJson once = agent_run_with_receipt(runner_, "quorvesti_peers_refresh", AgentJson{{"requestId", "a"}}, action,
                                            AgentJson::object());
    AgentJson twice = agent_run_with_receipt(runner_, "quorvesti_peers_refresh", AgentJson{{"requestId", "a"}}, action,
                                             AgentJson::object());
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(once, twice);
    EXPECT_EQ(once, (AgentJson{{"done", true}, {"requestId", "a"}}));

    // The return type has to be written out, since a lambda that only throws would be deduced as
    // returning void.
    AgentAction throws = [](const AgentJson &) -> AgentJson { throw std::runtime_error("boom"); };
    AgentJson result = agent_run_with_receipt(runner_, "quorvesti_peers_reset", AgentJson{{"requestId", "b"}}, throws,
                                              AgentJson{{"operationId", "o"}});
    // The exception does not reach the caller. How far the action got is not known, so the
    // provisional result stays both the answer and the stored receipt.
    EXPECT_EQ(result["state"], "outcome_unknown");
    EXPECT_EQ(result["operationId"], "o");
    EXPECT_EQ(agent_tool_request_get(runner_, "b"), result);
}

TEST_F(AgentReceipts, FinalSizeLimitAndChangedText)
{
    AgentAdmission admission = agent_receipt_admit(runner_, "quorvesti_peers_refresh", AgentJson{{"requestId", "s"}},
                                                   AgentJson::object());
    // {"fingerprint":"<64>","requestId":"s","result":{"pad":"...","requestId":"s"},"version":1}
    size_t overhead = agent_json_dump(AgentJson{{"fingerprint", std::string(64, 'f')},
                                                {"requestId", "s"},
                                                {"result", {{"pad", ""}, {"requestId", "s"}}},
                                                {"version", 1}})
                          .size();
    // Overhead plus this pad makes AGENT_RECEIPT_MAX + 1, the smallest receipt that is too large.
    AgentJson too_big{{"pad", std::string(AGENT_RECEIPT_MAX - overhead + 1, 'x')}};
    EXPECT_THROW(agent_receipt_finish(runner_, admission, too_big), std::runtime_error);
    EXPECT_EQ(stored("s"), admission.provisionalText);
    AgentJson fits{{"pad", std::string(AGENT_RECEIPT_MAX - overhead, 'x')}};
    // The refused attempt did not use up the admission, so it can still be finished with a result
    // that fits.
    agent_receipt_finish(runner_, admission, fits);
    EXPECT_EQ(stored("s").size(), (size_t)AGENT_RECEIPT_MAX);

    AgentAdmission other = agent_receipt_admit(runner_, "quorvesti_peers_refresh", AgentJson{{"requestId", "t"}},
                                               AgentJson::object());
    std::string changed = other.provisionalText;
    // Seven letters are replaced by seven, so the length and the JSON stay valid and only a
    // comparison with the admitted text can notice the change.
    changed.replace(changed.find("outcome_unknown"), 7, "OUTCOME");  // still a receipt, but not the one admitted
    ASSERT_EQ(store_metadata_put(store_, other.key.c_str(), changed.data(), (uint32_t)changed.size()), 1);
    EXPECT_THROW(agent_receipt_finish(runner_, other, AgentJson::object()), std::runtime_error);
    EXPECT_EQ(stored("t"), changed);
}

TEST_F(AgentReceipts, UnknownIdBrokenReceiptsAndNoStore)
{
    EXPECT_EQ(agent_tool_request_get(runner_, "never")["error"]["code"], "request_not_found");
    // In turn: another version, a repeated name, a result that is not an object, and text that is
    // not JSON.
    for (const char *broken : {"{\"fingerprint\":\"f\",\"requestId\":\"x\",\"result\":{},\"version\":2}",
                               "{\"fingerprint\":\"f\",\"requestId\":\"x\",\"requestId\":\"x\",\"result\":{},\"version\":1}",
                               "{\"fingerprint\":\"f\",\"requestId\":\"x\",\"result\":[],\"version\":1}", "not json"}) {
        std::string key = agent_receipt_key("x");
        ASSERT_EQ(store_metadata_put(store_, key.c_str(), broken, (uint32_t)strlen(broken)), 1);
        // A damaged receipt must not count as absent, or the request would be admitted as new and
        // its action run a second time. Any exception type will do, since the parser and the
        // receipt checks may throw different ones.
        EXPECT_ANY_THROW(agent_receipt_admit(runner_, "quorvesti_peers_refresh", AgentJson{{"requestId", "x"}},
                                             AgentJson::object()))
            << broken;
        EXPECT_ANY_THROW(agent_tool_request_get(runner_, "x")) << broken;
    }
    // a receipt stored under another id's key
    std::string key = agent_receipt_key("y");
    // Well formed in itself, but it names "z" while lying under the key of "y", so reading has to
    // compare the stored id with the one asked for.
    const char *foreign = "{\"fingerprint\":\"f\",\"requestId\":\"z\",\"result\":{},\"version\":1}";
    ASSERT_EQ(store_metadata_put(store_, key.c_str(), foreign, (uint32_t)strlen(foreign)), 1);
    EXPECT_THROW(agent_tool_request_get(runner_, "y"), std::runtime_error);

    // Returns false without calling the callback, as when no store is open. That must be an error
    // and not "request_not_found", which would tell the caller that the request had never been
    // admitted.
    StoreRunner none = [](const StoreCallback &) { return false; };
    EXPECT_THROW(agent_receipt_admit(none, "quorvesti_peers_refresh", AgentJson{{"requestId", "n"}}, AgentJson::object()),
                 std::runtime_error);
    EXPECT_THROW(agent_tool_request_get(none, "n"), std::runtime_error);
}

}  // namespace

// Assistant drafts over the pipe: creation and its replay, updates with their refusals (each
// refusal is the request's final result and replays), one root per file whatever the case or
// slash, the revision and index limits, the release of a preparation, and broken rows.
#include <string>
#include <vector>

#include "agent/agent_drafts.h"
#include "store/store_db.h"
#include "tests/agent/agent_fixture.h"

namespace {

// The four request helpers go through the tools as a client would. put_row, row and put_draft
// reach behind them into the store, so a test can plant a state, such as sent or prepared, and see
// what the tools make of it.
class AgentDraftTest : public AgentFixture {
protected:
    // The peer is fixed, so two calls with the same request id differ only in the client. The same
    // client makes the call a replay, another client a conflict.
    AgentJson create(const std::string &request, const char *client = "qa")
    {
        return result("quorvesti_draft_create", {{"requestId", request}, {"peerId", kPeer}, {"clientId", client}});
    }
    AgentJson update(const std::string &request, const AgentJson &id, int64_t revision, AgentJson extra = {})
    {
        AgentJson arguments{{"requestId", request}, {"draftId", id}, {"clientId", "qa"}, {"expectedRevision", revision}};
        // The default extra is a JSON null, and merging a null into an object throws, hence the
        // check. Members of extra replace arguments of the same name.
        if (extra.is_object()) arguments.update(extra);
        return result("quorvesti_draft_update", arguments);
    }
    AgentJson get(const AgentJson &id, const char *client = "qa")
    {
        return result("quorvesti_draft_get", {{"draftId", id}, {"clientId", client}});
    }
    AgentJson discard(const std::string &request, const AgentJson &id, int64_t revision)
    {
        return result("quorvesti_draft_discard",
                      {{"requestId", request}, {"draftId", id}, {"clientId", "qa"}, {"expectedRevision", revision}});
    }
    void put_row(const std::string &name, const std::string &bytes)
    {
        // The store belongs to the running app, so a direct write holds the app's lock for the
        // length of the store call.
        EnterCriticalSection(&app_->lock);
        int ok = store_metadata_put(app_->store, name.c_str(), bytes.data(), (uint32_t)bytes.size());
        LeaveCriticalSection(&app_->lock);
        // ASSERT in a helper leaves only the helper. A failed write marks the test as failed, but
        // the test body goes on.
        ASSERT_EQ(ok, 1);
    }
    // A row that is absent and a row of no bytes both come back as an empty string. The payload is
    // the caller's to free; it starts as null so that free is harmless when nothing was read.
    std::string row(const std::string &name)
    {
        uint8_t *payload = nullptr;
        uint32_t length = 0;
        EnterCriticalSection(&app_->lock);
        int rc = store_metadata_get(app_->store, name.c_str(), &payload, &length);
        LeaveCriticalSection(&app_->lock);
        std::string out = rc == STORE_DONE ? std::string((const char *)payload, length) : std::string();
        free(payload);
        return out;
    }
    void put_draft(const AgentJson &draft)
    {
        // The row name is built from the draft's own id, so the draft must carry draftId as a
        // string. The write replaces the stored draft with no revision check and leaves no request
        // behind.
        put_row("xp-agent-draft-v1-" + draft["draftId"].get<std::string>(), agent_json_dump(draft));
    }
};

TEST_F(AgentDraftTest, CreationReplaysItsDraftAndOwnsIt)
{
    AgentJson first = create("c1");
    EXPECT_EQ(first["revision"], 0);
    EXPECT_EQ(first["state"], "draft");
    EXPECT_EQ(first["clientId"], "qa");
    EXPECT_EQ(first["requestId"], "c1");
    // The whole answer must match, the draft id included, so the second call cannot have made
    // another draft.
    EXPECT_EQ(create("c1"), first);
    AgentJson second = create("c2");
    EXPECT_NE(second["draftId"], first["draftId"]);
    EXPECT_EQ(create("c1", "other")["error"]["code"], "request_conflict");

    AgentJson view = get(first["draftId"]);
    EXPECT_EQ(view["text"], "");
    EXPECT_EQ(view["paths"], AgentJson::array());
    EXPECT_EQ(view["contentTrust"], "untrusted");
    EXPECT_EQ(view["version"], 1);
    // A draft of another client is told apart from one that does not exist: the owner is checked
    // only after the row is found.
    EXPECT_EQ(get(first["draftId"], "other")["error"]["code"], "draft_owner_mismatch");
    EXPECT_EQ(get("52000000-0000-4000-8000-00000000dead")["error"]["code"], "draft_not_found");

    // an unknown device: refused, stored as the final result, nothing created
    AgentJson unknown = result("quorvesti_draft_create",
                               {{"requestId", "c3"}, {"peerId", "52000000-0000-4000-8000-000000000009"}, {"clientId", "qa"}});
    EXPECT_EQ(unknown["error"]["code"], "peer_not_found");
    EXPECT_EQ(result("quorvesti_request_get", {{"requestId", "c3"}}), unknown);
    // The index is a JSON array of draft ids in creation order. Exactly two ids show that neither
    // the replayed c1 nor the refused c3 added one.
    AgentJson index = AgentJson::parse(row("xp-agent-drafts-v1-index"));
    EXPECT_EQ(index, AgentJson::array({first["draftId"], second["draftId"]}));
}

TEST_F(AgentDraftTest, OnePathPerFileWhateverItsCaseOrSlash)
{
    AgentJson id = create("c")["draftId"];
    // Eight spellings name four files. The first three are one file, as are the two on D:, the
    // .bak name stands alone, and the last two differ only in a small and a capital a-umlaut, so
    // case folding reaches beyond ASCII.
    AgentJson paths = AgentJson::array({"C:\\a.txt", "c:\\A.TXT", "C:/a.txt", "D:/Folder/b", "d:\\folder\\B",
                                        "C:\\a.txt.bak", "C:\\\xc3\xa4.txt", "c:\\\xc3\x84.TXT"});
    AgentJson changed = update("u", id, 0, {{"paths", paths}, {"text", "Agent text"}});
    EXPECT_EQ(changed["revision"], 1);
    AgentJson view = get(id);
    // The first spelling of each file is the one kept, with its own case and slashes; only the
    // comparison uses the folded key.
    EXPECT_EQ(view["paths"], AgentJson::array({"C:\\a.txt", "D:/Folder/b", "C:\\a.txt.bak", "C:\\\xc3\xa4.txt"}));
    EXPECT_EQ(view["text"], "Agent text");
    EXPECT_EQ(agent_draft_path_key(L"c:/Dir/a.TXT"), L"C:\\DIR\\A.TXT");
}

TEST_F(AgentDraftTest, RefusedUpdatesChangeNothingAndReplay)
{
    AgentJson id = create("c")["draftId"];
    // One accepted update brings the draft to revision 1. The stale case can then fail on revision
    // 0, while the others quote the right revision and fail on their content.
    ASSERT_EQ(update("ok", id, 0, {{"text", "kept"}})["revision"], 1);
    struct Case {
        const char *request;
        int64_t revision;
        AgentJson extra;
        const char *code;
        const char *message;
    };
    // In "relative" the first path is good, and the bad second one still refuses the whole
    // request. "long" is 3 + 1021 = 1,024 units, one more than the path accepted at the end.
    // "blank" holds only white space, which is refused although an empty text is allowed.
    const std::vector<Case> cases = {
        {"stale", 0, {{"text", "x"}}, "revision_conflict", "Read the current draft revision"},
        {"short", 1, {{"paths", {"C:"}}}, "invalid_arguments", "Use an absolute local drive path"},
        {"relative", 1, {{"paths", {"C:\\ok.txt", "ab\\c"}}}, "invalid_arguments", "Use an absolute local drive path"},
        {"no-slash", 1, {{"paths", {"C:x.txt"}}}, "invalid_arguments", "Use an absolute local drive path"},
        {"unc", 1, {{"paths", {"\\\\server\\share\\f"}}}, "invalid_arguments", "Use an absolute local drive path"},
        {"long", 1, {{"paths", {"C:\\" + std::string(1021, 'a')}}}, "invalid_arguments",
         "Use an absolute local drive path"},
        {"blank", 1, {{"text", " \r\n\t "}}, "invalid_arguments", "Message text exceeds native limits"},
    };
    for (const Case &c : cases) {
        AgentJson refused = update(c.request, id, c.revision, c.extra);
        EXPECT_EQ(refused["error"]["code"], c.code) << c.request;
        EXPECT_EQ(refused["error"]["message"], c.message) << c.request;
        // The same request is sent again unchanged and must repeat the refusal word for word, not
        // be judged anew.
        EXPECT_EQ(update(c.request, id, c.revision, c.extra), refused) << c.request;
    }
    AgentJson view = get(id);
    EXPECT_EQ(view["revision"], 1);
    EXPECT_EQ(view["text"], "kept");
    // the longest path that fits, and an empty text, are taken
    AgentJson fits = update("fits", id, 1, {{"paths", {"C:\\" + std::string(1020, 'a')}}, {"text", ""}});
    EXPECT_EQ(fits["revision"], 2);
    EXPECT_EQ(get(id)["text"], "");
}

TEST_F(AgentDraftTest, DiscardIsFinalAndFreesAnIndexPlace)
{
    std::vector<AgentJson> ids;
    // The index has room for 64 drafts. The ids are kept in creation order so that single drafts
    // can be picked out below.
    for (int i = 0; i < 64; ++i) ids.push_back(create("c" + std::to_string(i))["draftId"]);
    AgentJson full = create("c64");
    EXPECT_EQ(full["error"]["code"], "resource_limit");
    EXPECT_EQ(full["error"]["message"], "Discard an unused Agent draft first");

    AgentJson gone = discard("d", ids[5], 0);
    EXPECT_EQ(gone["state"], "discarded");
    // A fresh request id is needed here, since repeating "d" would only replay the successful
    // discard.
    EXPECT_EQ(discard("d2", ids[5], 1)["error"]["code"], "draft_discarded");
    EXPECT_EQ(update("u", ids[5], 1)["error"]["code"], "draft_discarded");
    // The row outlives the discard: the draft can still be read, with its paths as an empty array,
    // while changes are refused because of its state.
    AgentJson view = get(ids[5]);
    EXPECT_EQ(view["state"], "discarded");
    EXPECT_EQ(view["paths"], AgentJson::array());
    // One discard frees one place: 63 + 1 fills the index again, so the creation after it is
    // refused.
    EXPECT_TRUE(create("c65").contains("draftId"));
    EXPECT_EQ(create("c66")["error"]["code"], "resource_limit");

    // a sent draft stays listed until a later creation prunes it
    AgentJson sent = get(ids[7]);
    // The answer of get is reused as the stored row, so contentTrust, which belongs to the answer,
    // is taken out first.
    sent.erase("contentTrust");
    sent["state"] = "sent";
    put_draft(sent);
    EXPECT_EQ(update("u7", ids[7], 0)["error"]["code"], "draft_busy");
    // The index was full at c66, so this creation can succeed only by dropping the sent draft.
    EXPECT_TRUE(create("c67").contains("draftId"));
}

TEST_F(AgentDraftTest, RevisionLimitsAndTheReleaseOfAPreparation)
{
    AgentJson id = create("c")["draftId"];
    AgentJson draft = get(id);
    draft.erase("contentTrust");
    // The reference is itself the name of a metadata row. The test fills that row below so that
    // its release can be seen.
    const std::string reference = "xp-agent-prepared-v1-53000000-0000-4000-8000-000000000001";
    draft["state"] = "prepared";
    draft["revision"] = 7;
    draft["preparedId"] = "53000000-0000-4000-8000-000000000001";
    draft["preparedReference"] = reference;
    draft["prepared"] = {{"entryCount", 1}, {"rootCount", 1}, {"totalBytes", 3}};
    draft["recipientKey"] = std::string(64, 'a');
    draft["conversationEpoch"] = 0;
    draft["ownedCaptures"] = AgentJson::array();
    put_draft(draft);
    put_row(reference, std::string(64, 's'));
    AgentJson view = get(id);
    // These members are in the stored row but are left out of what a client reads; preparedId is
    // shown.
    for (const char *hidden : {"preparedReference", "recipientKey", "conversationEpoch", "ownedCaptures"})
        EXPECT_FALSE(view.contains(hidden)) << hidden;
    EXPECT_EQ(view["preparedId"], draft["preparedId"]);

    // an update that changes nothing still drops the preparation
    AgentJson changed = update("u", id, 7);
    EXPECT_EQ(changed["state"], "draft");
    // The prepared row is overwritten with a marker, not deleted. A deleted row would read as an
    // empty string here.
    EXPECT_EQ(row(reference), "released");
    view = get(id);
    for (const char *member : {"preparedId", "prepared"}) EXPECT_FALSE(view.contains(member)) << member;

    // The draft is read again because the update changed it. Writing the earlier copy back would
    // bring the dropped preparation with it.
    draft = get(id);
    draft.erase("contentTrust");
    // 2,147,483,647 is 2^31 - 1, the largest signed 32-bit value. The requests below quote it
    // correctly, so they are refused for having no next revision and not for a conflict.
    draft["revision"] = 2147483647;
    put_draft(draft);
    EXPECT_EQ(update("top", id, 2147483647)["error"]["code"], "resource_limit");
    EXPECT_EQ(discard("top-d", id, 2147483647)["error"]["message"], "Create a new draft");
    EXPECT_EQ(get(id)["revision"], 2147483647);
}

TEST_F(AgentDraftTest, BrokenRowsAnswerTheStorageError)
{
    AgentJson id = create("c")["draftId"];
    // 2,097,153 is 2 x 1,048,576 + 1: the row is one byte over 2 MiB, and being all spaces it
    // holds no JSON either.
    put_row("xp-agent-draft-v1-" + id.get<std::string>(), std::string(2097153, ' '));
    // call gives the whole answer, which matters here: this error stands at the top level, while
    // the creation below reports its error inside "result".
    EXPECT_EQ(call("quorvesti_draft_get", {{"draftId", id}, {"clientId", "qa"}})["error"]["code"], "storage_error");
    // "{}" parses as JSON but is an object where the index has to be an array.
    put_row("xp-agent-drafts-v1-index", "{}");
    EXPECT_EQ(call("quorvesti_draft_create", {{"requestId", "c2"}, {"peerId", kPeer}, {"clientId", "qa"}})["result"]
                  ["error"]["code"],
              "outcome_unknown");
    // upper-case hexadecimal is no draft id at all
    EXPECT_EQ(call("quorvesti_draft_get", {{"draftId", "52000000-0000-4000-8000-00000000ABCD"}, {"clientId", "qa"}})
                  ["error"]["code"],
              "invalid_arguments");
}

}  // namespace

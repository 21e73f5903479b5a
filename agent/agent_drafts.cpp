// Assistant drafts: creation, reading, update and discard, each in one store transaction under
// the application lock; the receipt action of the changing ones.
#include "agent/agent_drafts.h"

#include <windows.h>

#include <set>
#include <stdexcept>

#include "agent/agent_app_lock.h"
#include "agent/agent_ids.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/utf8_validate.h"
#include "store/store_db.h"

const char k_agent_draft_prefix[] = "xp-agent-draft-v1-";
const char k_agent_drafts_index[] = "xp-agent-drafts-v1-index";
const char k_agent_prepared_prefix[] = "xp-agent-prepared-v1-";
const char k_agent_prepared_released[] = "released";

AgentStoreRollbackGuard::~AgentStoreRollbackGuard()
{
    if (!committed) store_rollback(store);
}

void agent_metadata_write_reference(QH_STORE_s *store, const char *name, const std::string &bytes)
{
    if (bytes.empty() || bytes.size() > AGENT_PREPARED_REFERENCE_MAX ||
        store_metadata_put(store, name, bytes.data(), (uint32_t)bytes.size()) != 1)
        throw std::runtime_error("Cannot save private prepared reference");
}

void agent_draft_release_preparation(QH_STORE_s *store, AgentJson &draft)
{
    if (!draft.contains("preparedReference")) return;
    agent_metadata_write_reference(store, draft["preparedReference"].get<std::string>().c_str(),
                                   k_agent_prepared_released);
    for (const char *member : {"preparedReference", "preparedId", "prepared", "recipientKey", "conversationEpoch"})
        draft.erase(member);
}

std::wstring agent_draft_path_key(const std::wstring &path)
{
    std::wstring key = path;
    for (wchar_t &c : key)
        if (c == L'/') c = L'\\';
    if (!key.empty()) CharUpperBuffW(&key[0], (DWORD)key.size());
    return key;
}

bool agent_draft_is_finished(AgentRuntime *runtime, const AgentJson &element)
{
    const std::string id = element.get<std::string>();
    agent_parse_uuid(id);
    AgentJson draft = agent_metadata_read_json(runtime->app->store, (k_agent_draft_prefix + id).c_str());
    if (!draft.is_object()) return false;
    const std::string state = draft.value("state", std::string());
    return state == "discarded" || state == "sent";
}

AgentJson agent_draft_public_view(AgentJson draft)
{
    for (const char *member : {"preparedReference", "recipientKey", "conversationEpoch", "ownedCaptures"})
        draft.erase(member);
    draft["contentTrust"] = "untrusted";
    return draft;
}

namespace {

AgentJson refusal(const char *code, const char *message) { return agent_make_error(code, message); }

// The new path list of an update in first-seen order; false when a path is not a local drive path.
bool draft_paths(const AgentJson &elements, AgentJson &out)
{
    out = AgentJson::array();
    std::set<std::wstring> seen;
    for (const auto &element : elements) {
        const std::string utf8 = element.get<std::string>();
        std::wstring wide = agent_wide_from_utf8(utf8);
        if (wide.size() < 3 || wide.size() > AGENT_DRAFT_PATH_UNITS - 1 || wide[1] != L':' ||
            (wide[2] != L'\\' && wide[2] != L'/'))
            return false;
        // one root per file: Windows names are compared without case, "/" and "\" alike
        if (!seen.insert(agent_draft_path_key(wide)).second) continue;
        out.push_back(utf8);
    }
    return true;
}

AgentJson changed_summary(const AgentJson &draft)
{
    return AgentJson{{"clientId", draft["clientId"]}, {"draftId", draft["draftId"]}, {"peerId", draft["peerId"]},
                     {"revision", draft["revision"]}, {"state", draft["state"]}};
}

}  // namespace

AgentJson agent_tool_drafts(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                            const std::string &new_draft_id)
{
    const bool create = tool == "quorvesti_draft_create";
    const bool read = tool == "quorvesti_draft_get";
    const bool discard = tool == "quorvesti_draft_discard";
    const std::string draft_id = create ? new_draft_id : arguments.at("draftId").get<std::string>();
    agent_parse_uuid(draft_id);
    if (create && agent_find_peer(runtime, arguments.at("peerId").get<std::string>()) < 0)
        return refusal("peer_not_found", "Choose an existing device ID");

    AppState *app = runtime->app;
    AgentAppLock hold(app);
    QH_STORE_s *store = app->store;
    if (store == nullptr || store_begin(store) != 1) throw std::runtime_error("Draft transaction");
    AgentStoreRollbackGuard guard(store);
    const std::string name = k_agent_draft_prefix + draft_id;
    AgentJson draft = agent_metadata_read_json(store, name.c_str());
    AgentJson index = agent_metadata_read_json(store, k_agent_drafts_index);
    if (index.is_null()) index = AgentJson::array();
    if (!index.is_array() || index.size() > AGENT_DRAFTS_MAX) throw std::runtime_error("Invalid draft index");

    if (create) {
        AgentJson kept = AgentJson::array();
        for (const auto &element : index)
            if (!agent_draft_is_finished(runtime, element)) kept.push_back(element);
        index = kept;
        if (index.size() >= AGENT_DRAFTS_MAX) return refusal("resource_limit", "Discard an unused Agent draft first");
        if (!draft.is_null()) throw std::runtime_error("Duplicate draft ID");
        draft = AgentJson{{"version", 1},          {"draftId", draft_id}, {"clientId", arguments.at("clientId")},
                          {"peerId", arguments.at("peerId")}, {"revision", 0}, {"state", "draft"},
                          {"text", ""},            {"paths", AgentJson::array()}};
        index.push_back(draft_id);
    } else {
        if (draft.is_null()) return refusal("draft_not_found", "No draft has this ID");
        if (draft.at("clientId") != arguments.at("clientId"))
            return refusal("draft_owner_mismatch", "This draft belongs to another Agent client");
        if (read) return agent_draft_public_view(draft);
        const int64_t revision = draft.at("revision").get<int64_t>();
        const std::string state = draft.at("state").get<std::string>();
        if (arguments.at("expectedRevision").get<int64_t>() != revision)
            return refusal("revision_conflict", "Read the current draft revision");
        if (state == "discarded") return refusal("draft_discarded", "This draft was discarded");
        if (state != "draft" && state != "prepared" && state != "failed")
            return refusal("draft_busy", "Wait for this draft's current operation");
        if (revision >= AGENT_DRAFT_REVISION_LIMIT) return refusal("resource_limit", "Create a new draft");
        if (discard) {
            draft["text"] = "";
            draft["paths"] = AgentJson::array();
            draft["state"] = "discarded";
            AgentJson kept = AgentJson::array();
            for (const auto &element : index)
                if (element != draft_id) kept.push_back(element);
            index = kept;
        } else {
            if (arguments.contains("text")) {
                const std::string text = arguments["text"].get<std::string>();
                if (!text.empty() && !text_validate_utf8(text.data(), text.size(), nullptr))
                    return refusal("invalid_arguments", "Message text exceeds native limits");
                draft["text"] = text;
            }
            if (arguments.contains("paths")) {
                AgentJson paths;
                if (!draft_paths(arguments["paths"], paths))
                    return refusal("invalid_arguments", "Use an absolute local drive path");
                draft["paths"] = paths;
            }
            draft["state"] = "draft";
        }
        draft["revision"] = revision + 1;
        agent_draft_release_preparation(store, draft);
    }
    agent_metadata_write_json(store, name.c_str(), draft);
    agent_metadata_write_json(store, k_agent_drafts_index, index);
    if (store_commit(store) != 1) throw std::runtime_error("Draft commit");
    guard.committed = true;
    return changed_summary(draft);
}

AgentAction agent_draft_mutation_run(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments)
{
    return [runtime, tool, arguments](const AgentJson &provisional) {
        // only a creation's provisional result names the draft: a replay then names the same one
        std::string id;
        if (provisional.contains("draftId")) id = provisional.at("draftId").get<std::string>();
        AgentJson result = agent_tool_drafts(runtime, tool, arguments, id);
        if (!result.contains("error")) agent_publish_event(runtime, "draft_changed");
        return result;
    };
}

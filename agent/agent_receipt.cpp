/*
 * Keeps a request from running twice under one request ID by storing a receipt for it in the
 * store's metadata. Admission writes a provisional receipt saying the outcome is unknown before
 * the action runs, and finishing replaces it with the real result. A repeated ID gets the saved
 * result, or a conflict error when method or arguments differ. If the action throws or the process
 * stops in between, the provisional receipt stays and answers later reads. The text written at
 * admission is carried along to prove that the row is unchanged when finishing.
 */
#include "agent/agent_receipt.h"

#include <stdlib.h>

#include <stdexcept>

#include "agent/agent_ids.h"
#include "store/store_db.h"

static const char k_unknown_message[] =
    "The native operation may have run. Inspect its original operation ID; do not resend under a new requestId.";

// The ID is hashed, so the form of the row name does not depend on what the ID contains; 512 bytes
// is the longest accepted.
std::string agent_receipt_key(const std::string &request_id)
{
    if (request_id.empty() || request_id.size() > AGENT_REQUEST_ID_MAX || request_id.find('\0') != std::string::npos)
        throw std::runtime_error("Invalid request ID");
    return "agent-request-v1-" + agent_sha256_hex(request_id);
}

// requestId is left out, so the value depends only on the method and the other arguments.
std::string agent_receipt_fingerprint(const std::string &method, const AgentJson &arguments)
{
    AgentJson copy = arguments;
    copy.erase("requestId");
    return agent_sha256_hex(agent_json_dump(AgentJson{{"arguments", copy}, {"method", method}}));
}

// ok false on a store failure or an oversized row; found false when no row has the name.
static bool read_payload(QH_STORE_s *store, const std::string &name, bool &found, std::string &text)
{
    uint8_t *payload = nullptr;
    uint32_t length = 0;
    int rc = store_metadata_get(store, name.c_str(), &payload, &length);
    found = false;
    if (rc == STORE_NOT_FOUND) return true;
    if (rc != STORE_DONE) return false;
    // Exactly 1048576 bytes still pass; a longer row is freed uncopied, with found left false.
    bool ok = length <= AGENT_RECEIPT_MAX;
    if (ok) {
        text.assign((const char *)payload, length);
        found = true;
    }
    free(payload);
    return ok;
}

AgentJson agent_receipt_parse(const std::string &text)
{
    AgentJson receipt = agent_json_parse_strict(text);
    if (!receipt.is_object()) throw std::runtime_error("Invalid saved Agent receipt");
    // at throws on a missing member, so an incomplete receipt is refused by an exception as well.
    const AgentJson &version = receipt.at("version");
    if (!version.is_number_integer() || version.get<long long>() != 1 || !receipt.at("requestId").is_string() ||
        !receipt.at("fingerprint").is_string() || !receipt.at("result").is_object())
        throw std::runtime_error("Invalid saved Agent receipt");
    return receipt;
}

// Rolls back an open transaction on every exit that did not commit.
namespace {
// A failed begin leaves open false and nothing to undo; a failed commit leaves it true, so the
// destructor rolls back.
struct Transaction {
    QH_STORE_s *store;
    bool open;
    explicit Transaction(QH_STORE_s *s) : store(s), open(store_begin(s) == 1) {}
    bool commit()
    {
        bool ok = store_commit(store) == 1;
        if (ok) open = false;
        return ok;
    }
    ~Transaction()
    {
        if (open) store_rollback(store);
    }
};
}

AgentAdmission agent_receipt_admit(const StoreRunner &runner, const std::string &method, const AgentJson &arguments,
                                   const AgentJson &provisional_members)
{
    const std::string request_id = arguments.at("requestId").get<std::string>();
    AgentAdmission admission;
    admission.key = agent_receipt_key(request_id);
    const std::string fingerprint = agent_receipt_fingerprint(method, arguments);
    AgentJson provisional = provisional_members.is_object() ? provisional_members : AgentJson::object();
    // Set after the caller's members, so requestId, state and error win over same-named ones.
    provisional["requestId"] = request_id;
    provisional["state"] = "outcome_unknown";
    provisional["error"] = {{"code", "outcome_unknown"}, {"message", k_unknown_message}};
    AgentJson receipt{{"version", 1}, {"requestId", request_id}, {"fingerprint", fingerprint}, {"result", provisional}};
    const std::string text = agent_json_dump(receipt);

    bool done = runner([&](QH_STORE_s *store) {
        // Lookup and insert share this transaction, so the finding that no row exists belongs to
        // the same unit of work as the write.
        Transaction txn(store);
        if (!txn.open) return false;
        bool found = false;
        std::string stored;
        if (!read_payload(store, admission.key, found, stored)) return false;
        if (found) {
            AgentJson saved = agent_receipt_parse(stored);
            // Same ID and fingerprint is a replay. The same ID with one changed argument is a
            // conflict, and the saved receipt stays as it was.
            if (saved["requestId"] == request_id && saved["fingerprint"] == fingerprint)
                admission.result = saved["result"];
            else
                admission.result = agent_make_error("request_conflict",
                                                    "This requestId was already used with different arguments");
            return txn.commit();
        }
        if (store_metadata_put(store, admission.key.c_str(), text.data(), (uint32_t)text.size()) != 1) return false;
        // The new receipt is reported only after the commit, so fresh means that it is stored.
        if (!txn.commit()) return false;
        admission.provisionalText = text;
        admission.result = provisional;
        admission.fresh = true;
        return true;
    });
    if (!done) throw std::runtime_error("Cannot durably admit local Agent request");
    return admission;
}

// Needs a fresh admission, as others carry no provisional text. Version, ID and fingerprint are
// kept and only the result changes.
std::string agent_receipt_final_text(const AgentAdmission &admission, const AgentJson &final_result)
{
    AgentJson receipt = agent_receipt_parse(admission.provisionalText);
    AgentJson result = final_result;
    result["requestId"] = receipt["requestId"];
    receipt["result"] = result;
    return agent_json_dump(receipt);
}

AgentJson agent_receipt_finish(const StoreRunner &runner, const AgentAdmission &admission, AgentJson final_result)
{
    if (!admission.fresh) throw std::runtime_error("Cannot finish a replayed request");
    AgentJson receipt = agent_receipt_parse(admission.provisionalText);
    final_result["requestId"] = receipt["requestId"];
    receipt["result"] = final_result;
    const std::string text = agent_json_dump(receipt);
    // Checked before writing, since read_payload refuses a longer row and the result could not be
    // read back.
    if (text.size() > AGENT_RECEIPT_MAX) throw std::runtime_error("Agent receipt exceeds its storage limit");
    bool done = runner([&](QH_STORE_s *store) {
        Transaction txn(store);
        if (!txn.open) return false;
        bool found = false;
        std::string stored;
        // The row must still be byte for byte what admission wrote; one already swapped for
        // another text is not overwritten.
        if (!read_payload(store, admission.key, found, stored) || !found || stored != admission.provisionalText)
            return false;
        if (store_metadata_put(store, admission.key.c_str(), text.data(), (uint32_t)text.size()) != 1) return false;
        return txn.commit();
    });
    if (!done) throw std::runtime_error("Cannot save Agent result; inspect original operation");
    return final_result;
}

AgentJson agent_run_with_receipt(const StoreRunner &runner, const std::string &method, const AgentJson &arguments,
                                 const AgentAction &action, const AgentJson &provisional_members,
                                 const std::function<void()> &failed)
{
    AgentAdmission admission = agent_receipt_admit(runner, method, arguments, provisional_members);
    if (!admission.fresh) return admission.result;
    try {
        // The action is evaluated before agent_receipt_finish opens its transaction, so neither
        // receipt transaction is open while it runs.
        return agent_receipt_finish(runner, admission, action(admission.result));
    } catch (...) {
        // the receipt stays provisional; the caller reads it with quorvesti_request_get
        if (failed) failed();
        return admission.result;
    }
}

AgentJson agent_tool_request_get(const StoreRunner &runner, const std::string &request_id)
{
    const std::string key = agent_receipt_key(request_id);
    bool ok = false, found = false;
    std::string text;
    bool ran = runner([&](QH_STORE_s *store) {
        ok = read_payload(store, key, found, text);
        return ok;
    });
    // A missing row is not an error here: ok is true and found false.
    if (!ran || !ok) throw std::runtime_error("Cannot read Agent receipt");
    if (!found) return agent_make_error("request_not_found", "No saved request matches this ID");
    AgentJson receipt = agent_receipt_parse(text);
    if (receipt["requestId"] != request_id) throw std::runtime_error("Saved request ID mismatch");
    return receipt["result"];
}

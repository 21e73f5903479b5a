// Attachment preparation and sending. Between admission and the job's end the draft is busy, and
// the job writes again only while the stored draft is exactly the one it admitted.
#include "agent/agent_attachments.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <stdexcept>

#include "agent/agent_app_lock.h"
#include "agent/agent_drafts.h"
#include "agent/agent_ids.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "store/outbox.h"
#include "store/store_db.h"
#include "transfer/transfer.h"

namespace {

// Written to the draft and the receipt when the peer no longer resolves to a slot at the moment
// the job runs.
const char k_recipient_gone[] = "The original recipient is unavailable";
// One text covers every reason for which transfer_prepare_attachments returns zero, since that
// result does not tell them apart.
const char k_source_failed[] = "The source could not be read, changed, exceeds native limits, or access was revoked";
// Used only for a zero result of transfer_queue_prepared_attachments. The -1 result gets no text.
const char k_revalidation_failed[] =
    "The prepared sources, recipient identity or conversation changed; nothing was queued";

// For buffers that come from the C allocator, such as the calloc table in run_preparation. The
// default deleter of unique_ptr would call delete on them, which does not match.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};

// The admitted draft's refusal before any change, or null.
AgentJson admission_refusal(const AgentJson &draft, const AgentJson &arguments, bool prepare)
{
    // The order of the checks decides the answer when several apply: a client that does not own
    // the draft gets the owner mismatch, whatever the revision or state.
    if (draft.is_null()) return agent_make_error("draft_not_found", "No draft has this ID");
    if (draft.at("clientId") != arguments.at("clientId"))
        return agent_make_error("draft_owner_mismatch", "This draft belongs to another Agent client");
    const int64_t revision = draft.at("revision").get<int64_t>();
    // The client must have seen the latest draft. With the stored revision at 7, a request that
    // expects 6 is refused, and one that expects 7 goes on and is stored as revision 8.
    if (arguments.at("expectedRevision").get<int64_t>() != revision)
        return agent_make_error("revision_conflict", "Read the current draft revision");
    // An admitted operation raises the revision twice, once at admission and once at its end, so
    // the room is checked before the first step.
    if (revision >= AGENT_DRAFT_OPERATION_REVISION_LIMIT) return agent_make_error("resource_limit", "Create a new draft");
    const std::string state = draft.at("state").get<std::string>();
    // A failed draft may be tried again and a prepared one prepared anew. The states preparing,
    // validating and capturing are refused here, and so is sent.
    if (state != "draft" && state != "prepared" && state != "failed")
        return agent_make_error("draft_busy", "Wait for this draft's current operation");
    if (prepare) {
        // Sending also needs the state prepared, so a draft whose sending failed has to be
        // prepared again first. Each preparation stores a new preparedId, so an ID from an earlier
        // one no longer matches.
        if (draft.at("paths").empty())
            return agent_make_error("invalid_arguments", "Add attachment paths before preparing");
    } else if (state != "prepared" || arguments.at("preparedId") != draft.value("preparedId", std::string())) {
        return agent_make_error("prepared_mismatch", "Prepare this unchanged draft before sending");
    }
    // A null value means that there is no refusal; the caller tests it with is_null().
    return AgentJson();
}

// The draft made busy under the request, in one transaction; the job's context keeps it.
void mark_admitted(QH_STORE_s *store, AgentJson draft, const AgentJson &arguments, const std::string &new_state,
                   AttachmentJobContext &context)
{
    // The caller holds the application lock from reading the draft to the end of this function, so
    // the draft cannot change between the checks and this write. The draft comes by value, so the
    // caller's copy stays as it was read.
    if (store_begin(store) != 1) throw std::runtime_error("Draft admission transaction");
    AgentStoreRollbackGuard guard(store);
    if (context.prepare) {
        // A prepared draft may be prepared again, so an earlier preparation can still exist.
        // Releasing it in the same transaction as the busy mark means that both are stored or
        // neither is.
        agent_draft_release_preparation(store, draft);
    } else {
        const std::string reference = k_agent_prepared_prefix + arguments.at("preparedId").get<std::string>();
        // admission_refusal compared the request only with preparedId. This checks that the
        // draft's stored reference names the same preparation, before its payload is read.
        if (draft.value("preparedReference", std::string()) != reference)
            throw std::runtime_error("Invalid prepared reference binding");
        uint8_t *payload = nullptr;
        uint32_t length = 0;
        if (store_metadata_get(store, reference.c_str(), &payload, &length) != STORE_DONE)
            throw std::runtime_error("Prepared attachment reference is unavailable");
        // Takes over the buffer before the length checks, so that their exceptions free it as
        // well.
        std::unique_ptr<uint8_t, FreeDeleter> owned(payload);
        if (length == 0 || length > AGENT_PREPARED_REFERENCE_MAX)
            throw std::runtime_error("Prepared attachment reference is unavailable");
        // A payload of 1 to 15 bytes counts as released, so 16 bytes is the shortest one that can
        // be sent.
        if (length < 16) throw std::runtime_error("Prepared reference was released");
        // Copied with its length, so zero bytes inside survive. run_sending uses this copy twice:
        // as the batch to queue and as the old value that its third swap expects.
        context.preparedPayload.assign((const char *)payload, length);
    }
    draft["state"] = new_state;
    draft["operationRequest"] = arguments.at("requestId");
    // First of the two steps: a draft at revision 7 is busy at 8, and the job's end stores 9.
    draft["revision"] = draft.at("revision").get<int64_t>() + 1;
    context.admittedDraft = draft;
    // Must be taken after the last change to the draft. The job later dumps the stored draft and
    // compares it with this text, so a change made below this line would make every job believe it
    // had lost the draft.
    context.admittedText = agent_json_dump(draft);
    agent_metadata_write_json(store, context.draftName.c_str(), draft);
    if (store_commit(store) != 1) throw std::runtime_error("Draft admission commit");
    // Set only once the commit has succeeded; any exception above leaves it false for the guard.
    // Such an exception also leaves agent_tool_attachments before a job is queued.
    guard.committed = true;
}

// The draft goes first: if it is no longer as admitted, agent_draft_mark_failed throws and the
// receipt is not finished with a failure that was never stored. By the time the receipt is
// finished, the application lock taken in that call has been released.
void fail_job(const AttachmentJobContext &c, const char *message)
{
    AgentJson failed = agent_draft_mark_failed(c.runtime, c.admittedDraft, c.draftName, c.admittedText, message);
    agent_receipt_finish(agent_store_runner(c.runtime), c.admission, failed);
}

// Works in two phases. The sources are walked without taking the application lock; then the lock
// is taken, the draft is compared with its admitted text, and the payload and the draft are stored
// together. A source failure ends in a failed draft and a final receipt, while an exception leaves
// this function without finishing the receipt.
void run_preparation(const AttachmentJobContext &c, int slot)
{
    AgentRuntime *runtime = c.runtime;
    const AgentJson &paths = c.admittedDraft.at("paths");
    // The count sizes the table below and is passed on as a 32-bit number, so the saved value is
    // checked again rather than taken from the draft as it is.
    if (!paths.is_array() || paths.empty() || paths.size() > AGENT_DRAFT_PATHS_MAX)
        throw std::runtime_error("Invalid saved attachment roots");
    // One zeroed row of 1024 units for each path, in a single block. With the two-byte wchar_t of
    // Windows, three paths take 3 * 2048 = 6144 bytes.
    std::unique_ptr<wchar_t[][1024], FreeDeleter> table(
        (wchar_t(*)[1024])calloc(paths.size(), sizeof(wchar_t[1024])));
    if (!table) throw std::runtime_error("Attachment paths allocation");
    for (size_t i = 0; i < paths.size(); ++i) {
        std::wstring wide = agent_wide_from_utf8(paths[i].get<std::string>());
        // The copy below takes one unit more than size() for the terminator, hence the test with
        // >= rather than >. A row of 1024 units holds at most 1023 and the terminator, so the
        // limit must not be raised above the row width.
        if (wide.size() >= AGENT_DRAFT_PATH_UNITS) throw std::runtime_error("Saved source path exceeds native limit");
        memcpy(table.get()[i], wide.c_str(), (wide.size() + 1) * sizeof(wchar_t));
    }
    uint8_t *blob = nullptr;
    uint32_t blob_size = 0, entries = 0;
    uint64_t total = 0, epoch = 0;
    uint8_t key[32];
    if (!transfer_prepare_attachments(runtime->app, slot, table.get(), (uint32_t)paths.size(), &runtime->stopWord,
                                      &blob, &blob_size, &total, &entries, key, &epoch)) {
        // This failure is an expected outcome, so it is recorded in the draft and the receipt
        // instead of being thrown.
        fail_job(c, k_source_failed);
        agent_publish_event(runtime, "draft_changed");
        return;
    }
    // Owns the buffer from here on, so the exceptions below free it.
    std::unique_ptr<uint8_t, FreeDeleter> sealed(blob);
    AgentJson result;
    {
        // The lock covers the comparison and the transaction only. The block ends before the
        // buffer is wiped, the receipt finished and the event published.
        AgentAppLock hold(runtime->app);
        QH_STORE_s *store = runtime->app->store;
        if (store == nullptr) throw std::runtime_error("Preparation lost draft revision");
        AgentJson stored = agent_metadata_read_json(store, c.draftName.c_str());
        // The lock was free during the walk, so the draft may have changed or gone. Only an exact
        // match with the admitted text lets the job write; otherwise nothing is stored.
        if (stored.is_null() || agent_json_dump(stored) != c.admittedText)
            throw std::runtime_error("Preparation lost draft revision");
        if (store_begin(store) != 1) throw std::runtime_error("Preparation transaction");
        AgentStoreRollbackGuard guard(store);
        // 32 bytes give 64 hex digits, and the last place is for the terminator.
        char key_hex[65];
        hex_encode_lower(key, 32, key_hex);
        // Starts from the admitted draft, so members that preparation does not touch, such as the
        // paths, are carried over.
        AgentJson draft = c.admittedDraft;
        const std::string reference = k_agent_prepared_prefix + c.newId;
        const AgentJson summary{{"entryCount", entries}, {"rootCount", (uint32_t)paths.size()}, {"totalBytes", total}};
        draft["state"] = "prepared";
        draft["preparedId"] = c.newId;
        draft["preparedReference"] = reference;
        // Together with the epoch below, this ties the preparation to one recipient and one
        // conversation. run_sending decodes the key and hands both to the queue call.
        draft["recipientKey"] = std::string(key_hex);
        draft["conversationEpoch"] = epoch;
        draft["prepared"] = summary;
        draft["revision"] = draft.at("revision").get<int64_t>() + 1;
        // The operation is over, so the draft no longer names the request that held it.
        draft.erase("operationRequest");
        // The payload and the draft that names it are written in one transaction; stored
        // separately, a failure in between could leave a draft pointing at a payload that does not
        // exist.
        agent_metadata_write_reference(store, reference.c_str(), std::string((const char *)blob, blob_size));
        agent_metadata_write_json(store, c.draftName.c_str(), draft);
        if (store_commit(store) != 1) throw std::runtime_error("Preparation commit");
        guard.committed = true;
        result = AgentJson{{"delivered", false},         {"draftId", draft["draftId"]}, {"prepared", summary},
                           {"preparedId", c.newId},      {"requestId", c.requestArguments.at("requestId")},
                           {"revision", draft["revision"]}, {"state", "prepared"}};
    }
    // The buffer is about to be freed, and a compiler may drop plain writes to memory that nobody
    // reads afterwards. Writing through a volatile pointer keeps the zeroing.
    volatile uint8_t *wipe = blob;
    for (uint32_t i = 0; i < blob_size; ++i) wipe[i] = 0;
    // Comes after the commit, so the receipt cannot report a preparation that was not stored.
    agent_receipt_finish(agent_store_runner(runtime), c.admission, result);
    agent_publish_event(runtime, "draft_changed");
}

// Builds the final receipt and the sent draft in full before anything is queued, then gives them
// to the queue call as metadata swaps. That way the batch, the receipt, the draft and the released
// payload change in one step, and no separate write is needed after success.
void run_sending(const AttachmentJobContext &c, int slot)
{
    AgentRuntime *runtime = c.runtime;
    // The ID made at admission names the transfer, so the transferId already put into the
    // receipt's members is the one that is queued.
    const std::array<uint8_t, 16> transfer_id = agent_parse_uuid(c.newId);
    const std::string key_hex = c.admittedDraft.value("recipientKey", std::string());
    uint8_t key[32];
    // The length is checked first, because the decoder is told to produce 32 bytes and needs 64
    // digits for them.
    if (key_hex.size() != 64 || !hex_decode_lower(key_hex.c_str(), key, 32))
        throw std::runtime_error("Prepared recipient key");
    AgentJson sent = c.admittedDraft;
    sent["state"] = "sent";
    sent["revision"] = sent.at("revision").get<int64_t>() + 1;
    // All of these describe the preparation, the running operation or the captured files. A sent
    // draft keeps none of them and gets sentResult instead.
    for (const char *member : {"preparedId", "preparedReference", "prepared", "recipientKey", "conversationEpoch",
                               "operationRequest", "ownedCaptures"})
        sent.erase(member);
    const AgentJson result{{"delivered", false},
                           {"draftId", c.admittedDraft.at("draftId")},
                           {"operationId", c.newId},
                           {"peerId", c.admittedDraft.at("peerId")},
                           {"requestId", c.requestArguments.at("requestId")},
                           {"revision", sent["revision"]},
                           {"state", "queued"},
                           {"transferId", c.newId}};
    sent["sentResult"] = result;
    // Rendered now because the receipt is replaced inside the queue call, where the text must be
    // ready.
    const std::string receipt_text = agent_receipt_final_text(c.admission, result);
    const std::string sent_text = agent_json_dump(sent);
    const std::string reference = c.admittedDraft.at("preparedReference").get<std::string>();
    // Each entry holds a name, the bytes expected there now and the bytes to put in their place.
    // The entries only point into the context and the local strings, so these must stay alive and
    // unchanged until the call returns. Lengths leave out the terminator. The third entry replaces
    // the payload with the released marker, so that the same preparation cannot be sent again.
    const StoreMetadataSwap swaps[3] = {
        {c.admission.key.c_str(), c.admission.provisionalText.data(), (uint32_t)c.admission.provisionalText.size(),
         receipt_text.data(), (uint32_t)receipt_text.size()},
        {c.draftName.c_str(), c.admittedText.data(), (uint32_t)c.admittedText.size(), sent_text.data(),
         (uint32_t)sent_text.size()},
        {reference.c_str(), c.preparedPayload.data(), (uint32_t)c.preparedPayload.size(), k_agent_prepared_released,
         (uint32_t)strlen(k_agent_prepared_released)},
    };
    const uint64_t epoch = c.admittedDraft.at("conversationEpoch").get<uint64_t>();
    // The path count, recipient key and epoch come from the admitted draft, not from the current
    // state of the peer, so they stand for what was prepared.
    int queued = transfer_queue_prepared_attachments(
        runtime->app, slot, (const uint8_t *)c.preparedPayload.data(), (uint32_t)c.preparedPayload.size(),
        (uint32_t)c.admittedDraft.at("paths").size(), key, epoch, transfer_id.data(), &runtime->stopWord, swaps, 3);
    // Only a zero result marks the draft failed, and fail_job still requires the stored draft to
    // read as admitted. After 1 the draft is already sent through the second swap.
    if (queued == 0) fail_job(c, k_revalidation_failed);
    // the first swap finished the receipt with the queued batch; after -1 it stays provisional
    agent_publish_event(runtime, queued == 1 ? "attachment_queued" : "draft_changed");
}

}  // namespace

// The stored draft is read again under the lock and compared as text, because the job ran without
// it. A missing store, a missing draft or any difference throws before the write, so a job cannot
// overwrite a draft it no longer holds.
AgentJson agent_draft_mark_failed(AgentRuntime *runtime, const AgentJson &admitted_draft, const std::string &draft_name,
                                  const std::string &admitted_text, const char *message)
{
    AgentAppLock hold(runtime->app);
    QH_STORE_s *store = runtime->app->store;
    if (store == nullptr) throw std::runtime_error("Draft operation lost ownership");
    AgentJson stored = agent_metadata_read_json(store, draft_name.c_str());
    if (stored.is_null() || agent_json_dump(stored) != admitted_text)
        throw std::runtime_error("Draft operation lost ownership");
    // Built on the admitted draft, so the paths survive the failure. The state failed is one that
    // admission accepts, which lets the client prepare the same draft again.
    AgentJson draft = admitted_draft;
    draft["state"] = "failed";
    draft["failureDetail"] = message;
    // Second step of the operation: admitted at 8, failed at 9. The result below reports the new
    // number, which the client needs as its next expectedRevision.
    draft["revision"] = draft.at("revision").get<int64_t>() + 1;
    agent_metadata_write_json(store, draft_name.c_str(), draft);
    return AgentJson{{"delivered", false},
                     {"draftId", draft["draftId"]},
                     {"error", {{"code", "attachment_failed"}, {"message", message}}},
                     {"revision", draft["revision"]},
                     {"state", "failed"}};
}

// Entry point of the queued job. The peer is looked up now and not at admission, because the job
// may have waited in the queue and the recipient may have gone meanwhile. The slot found here is
// used by the rest of the job.
void agent_attachment_job_run(const AttachmentJobContext &context)
{
    int slot = agent_find_peer(context.runtime, context.admittedDraft.at("peerId").get<std::string>());
    if (slot < 0) {
        fail_job(context, k_recipient_gone);
        agent_publish_event(context.runtime, "draft_changed");
        return;
    }
    if (context.prepare)
        run_preparation(context, slot);
    else
        run_sending(context, slot);
}

// Admits a preparation or a sending and returns before the work is done. The steps depend on their
// order: capacity check, receipt, draft marked busy, job queued. jobMutex is taken first and the
// application lock inside it; code that needs both must keep that order to avoid a deadlock.
AgentJson agent_tool_attachments(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments)
{
    const bool prepare = tool == "quorvesti_attachments_prepare";
    const std::string draft_id = arguments.at("draftId").get<std::string>();
    // The result is dropped; the call is there for its check of the ID, which becomes part of a
    // metadata name below.
    agent_parse_uuid(draft_id);
    // Held until the function returns, so the room found in the queue is still there when the job
    // is pushed.
    std::unique_lock<std::mutex> jobs(runtime->jobMutex);
    if (runtime->stopped.load()) return agent_make_error("app_disconnected", "Local Agent access is disabled");
    // This refusal and the one above come before the receipt is admitted, so they leave no receipt
    // behind.
    if (runtime->jobs.size() >= AGENT_JOBS_QUEUED_MAX)
        return agent_make_error("resource_limit", "Wait for an existing attachment operation");

    // Made before the receipt is admitted, because the receipt's members already carry it.
    const std::string new_id = agent_new_id();
    AgentJson members{{"draftId", draft_id}};
    if (prepare) {
        members["preparedId"] = new_id;
    } else {
        // Sending uses one ID under both names, and run_sending reports it the same way.
        members["transferId"] = new_id;
        members["operationId"] = new_id;
    }
    StoreRunner runner = agent_store_runner(runtime);
    AgentAdmission admission = agent_receipt_admit(runner, tool, arguments, members);
    // A repeated request is answered from its receipt. It neither touches the draft nor queues a
    // second job.
    if (!admission.fresh) return admission.result;

    // Shared with the queued lambda, which keeps the context alive after this function has
    // returned.
    auto context = std::make_shared<AttachmentJobContext>();
    context->runtime = runtime;
    context->prepare = prepare;
    context->draftName = k_agent_draft_prefix + draft_id;
    context->newId = new_id;
    context->requestArguments = arguments;
    const std::string new_state = prepare ? "preparing" : "validating";
    AgentJson refusal;
    {
        // Reading, checking and marking happen under one hold of the lock. If it were released in
        // between, two operations could both find the draft free.
        AgentAppLock hold(runtime->app);
        QH_STORE_s *store = runtime->app->store;
        if (store == nullptr) throw std::runtime_error("Draft admission transaction");
        AgentJson draft = agent_metadata_read_json(store, context->draftName.c_str());
        refusal = admission_refusal(draft, arguments, prepare);
        if (refusal.is_null()) mark_admitted(store, draft, arguments, new_state, *context);
    }
    // The refusal becomes the final result of the receipt, written after the application lock has
    // been released.
    if (!refusal.is_null()) return agent_receipt_finish(runner, admission, refusal);
    // Must be set before the push, since the job finishes the receipt through this copy.
    context->admission = admission;
    // The job is queued only after the busy draft has been committed, so it finds the stored text
    // that it compares with.
    runtime->jobs.push_back([context] { agent_attachment_job_run(*context); });
    runtime->pendingJobs.fetch_add(1);
    runtime->jobCv.notify_one();
    agent_publish_event(runtime, "draft_changed");
    // An interim answer: it shows the busy state and the admitted revision. The outcome reaches
    // the client through the receipt that the job finishes.
    return AgentJson{{"delivered", false},
                     {"draftId", draft_id},
                     {"requestId", arguments.at("requestId")},
                     {"revision", context->admittedDraft["revision"]},
                     {"state", new_state}};
}

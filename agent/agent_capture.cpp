// The screenshot tool and its UI-thread action. The draft is "capturing" while the selection is
// open; afterwards it gains the picture or returns to what it was, two revisions up either way.
// Three guards keep the flag, the temporary file and the transaction straight on every exit.
#include "agent/agent_capture.h"

#include <stdlib.h>
#include <wchar.h>

#include <stdexcept>

#include "agent/agent_app_lock.h"
#include "agent/agent_drafts.h"
#include "agent/agent_ids.h"
#include "agent/agent_runtime.h"
#include "app/app_state.h"
#include "store/store_db.h"
#include "ui/composer_attach.h"

namespace {

// Null until a desktop is registered. Only the pointer is kept, so the table must outlive every
// capture.
const AgentCaptureDesktop *g_desktop = nullptr;

const char k_close_dialog[] = "Close the current dialog and use the interactive app desktop";
const char k_unlock[] = "Unlock the current interactive desktop before capture";
// A capture raises the revision by two. The highest one admitted is 2147483644, which ends at
// 2147483646 and so stays within the maximum of 2147483647 that the catalogue sets for
// expectedRevision.
const int64_t k_revision_limit = 2147483645;

// Clears the capture-in-progress flag once armed.
struct agent_capture_flag_reset {
    AppState *app;
    // Stays false until this capture has raised the flag itself, so an early refusal does not
    // clear it.
    bool armed = false;
    ~agent_capture_flag_reset()
    {
        if (armed) InterlockedExchange(&app->capture_running, 0);
    }
};

// Deletes an uncommitted capture's temporary file and frees the set.
struct agent_capture_discard {
    AttachmentSet *set;
    const AgentCaptureDesktop *desktop;
    // Set only after the transaction is committed. Until then every exit, including an exception,
    // deletes the picture.
    bool committed = false;
    ~agent_capture_discard()
    {
        // The set is null when its allocation failed; there is then nothing to delete or free.
        if (set == nullptr) return;
        if (!committed) desktop->discard(set);
        free(set);
    }
};

// Called with the application lock held. The capture calls it again after the selection, because
// the store may have been closed while the lock was free.
QH_STORE_s *open_store(AppState *app)
{
    if (app->store == nullptr) throw std::runtime_error("Cannot read Agent metadata");
    return app->store;
}

// The same three states that attachment admission accepts, so a capture cannot start while a
// preparation or sending holds the draft.
bool editable(const AgentJson &state)
{
    return state == "draft" || state == "prepared" || state == "failed";
}

}  // namespace

void agent_capture_set_desktop(const AgentCaptureDesktop *desktop)
{
    g_desktop = desktop;
}

// Runs on the caller's side and hands the real work to the UI thread, which owns the windows.
AgentJson agent_tool_screenshot_capture(AgentRuntime *runtime, const AgentJson &arguments)
{
    const std::string draft_id = arguments["draftId"].get<std::string>();
    agent_parse_uuid(draft_id);
    // The action runs later on another thread, so the lambda gets its own copies instead of a
    // reference to the caller's arguments.
    const AgentJson copy = arguments;
    return agent_defer_to_owner(runtime, "quorvesti_screenshot_capture", arguments,
                                [runtime, copy, draft_id] { return agent_capture_into_draft(runtime, copy, draft_id); });
}

// Has three phases: mark the draft capturing under the lock, let the user select without it, then
// take it again and store the outcome in one transaction. Locals are destroyed in reverse order,
// so the transaction guard ends while the lock is still held, and the temporary file is deleted
// after the lock has been released.
AgentJson agent_capture_into_draft(AgentRuntime *runtime, const AgentJson &arguments, const std::string &draft_id)
{
    AppState *app = runtime->app;
    const AgentCaptureDesktop *desktop = g_desktop;
    HWND owner = app->main_window;
    // Comparing with 0 and exchanging for 0 changes nothing; it is an atomic read of the flag. A
    // disabled owner window usually means that a modal dialog is open.
    if (desktop == nullptr || owner == NULL || !IsWindow(owner) || !IsWindowEnabled(owner) ||
        InterlockedCompareExchange(&app->capture_running, 0, 0) != 0)
        return agent_make_error("needs_interaction", k_close_dialog);
    if (!desktop->input_desktop_readable()) return agent_make_error("needs_interaction", k_unlock);

    // Must be the name under which the draft is stored, or the lookup below finds nothing.
    const std::string name = "xp-agent-draft-v1-" + draft_id;
    // Declared outside the locked block, so it lives through the selection and clears the flag
    // when the function ends.
    agent_capture_flag_reset flag{app};
    AgentJson before, capturing;
    int64_t revision = 0;
    {
        AgentAppLock hold(app);
        before = agent_metadata_read_json(open_store(app), name.c_str());
        if (before.is_null()) return agent_make_error("draft_not_found", "No draft has this ID");
        if (before.at("clientId") != arguments.at("clientId"))
            return agent_make_error("draft_owner_mismatch", "This draft belongs to another client");
        if (arguments.at("expectedRevision") != before.at("revision"))
            return agent_make_error("revision_conflict", "Read the current draft revision");
        if (!editable(before.at("state")))
            return agent_make_error("draft_busy", "Wait for this draft's current operation");
        revision = before.at("revision").get<int64_t>();
        // The picture needs one more path, and 64 is also the most that the schema of the draft
        // update allows. A draft with 63 paths still passes and ends at 64.
        if (before.at("paths").size() >= 64 || revision >= k_revision_limit)
            return agent_make_error("resource_limit", "Create a new draft or remove an attachment");
        capturing = before;
        capturing["state"] = "capturing";
        capturing["revision"] = revision + 1;
        // The busy state is stored before the selection opens, so other operations that read the
        // draft refuse it meanwhile.
        agent_metadata_write_json(app->store, name.c_str(), capturing);
        // Raised only after the write above has succeeded. If that throws, the flag was never set
        // and the guard is not armed.
        InterlockedExchange(&app->capture_running, 1);
        flag.armed = true;
    }

    // From here on the guard owns the set; calloc leaves it zeroed for the selector.
    agent_capture_discard discard{(AttachmentSet *)calloc(1, sizeof(AttachmentSet)), desktop};
    if (discard.set == nullptr) throw std::runtime_error("Invalid screenshot source");
    // Waits for the user, so the application lock is not held here. That is why the draft is read
    // again afterwards.
    const int selected = desktop->select_region(owner, desktop->hint(app->settings.language), discard.set);

    AgentAppLock hold(app);
    QH_STORE_s *store = open_store(app);
    // Anything other than the exact draft written before the selection means that someone else
    // changed it. The exception keeps that change, and the guard discards the picture.
    if (agent_metadata_read_json(store, name.c_str()) != capturing)
        throw std::runtime_error("Screenshot lost draft revision");
    // Built from the draft before the capture, not from the capturing one, so a cancelled
    // selection brings back the old state and preparation. Only the revision differs: 7 became 8
    // during the selection and is now 9.
    AgentJson next = before;
    next["revision"] = revision + 2;
    // A picture taken after Agent access was stopped is not kept; it ends as a cancelled capture.
    const bool committed = selected == 1 && !runtime->stopped.load();
    if (committed) {
        const AttachmentSet *set = discard.set;
        // wcsnlen returns the limit itself when it meets no terminator, so an unterminated path is
        // refused here before it is converted.
        if (set->count != 1 || set->temporary != 1 || wcsnlen(set->paths[0], ATTACHMENT_PATH_UNITS) >= ATTACHMENT_PATH_UNITS)
            throw std::runtime_error("Invalid screenshot source");
        const std::string path = agent_utf8_from_wide(set->paths[0]);
        next["paths"].push_back(path);
        if (!next.contains("ownedCaptures")) next["ownedCaptures"] = AgentJson::array();
        // Also listed apart from the paths, so that files made by a capture can be told from files
        // the client added.
        next["ownedCaptures"].push_back(path);
        next["state"] = "draft";
        // The path list has changed, so an earlier preparation no longer describes this draft and
        // must not be sent.
        for (const char *member : {"preparedReference", "preparedId", "prepared", "recipientKey", "conversationEpoch"})
            next.erase(member);
    }
    if (!store_begin(store)) throw std::runtime_error("Screenshot transaction");
    AgentStoreRollbackGuard transaction(store);
    // Looks in the old draft, because the member has just been erased from the new one. The
    // payload is released in the same transaction that stops naming it.
    if (committed && before.contains("preparedReference")) {
        const std::string reference = before["preparedReference"].get<std::string>();
        agent_metadata_write_reference(store, reference.c_str(), k_agent_prepared_released);
    }
    agent_metadata_write_json(store, name.c_str(), next);
    if (!store_commit(store)) throw std::runtime_error("Screenshot commit");
    transaction.committed = true;
    if (committed) {
        // Both steps follow the commit. From now on the draft names the file, so neither the
        // composer's tracking nor the guard may delete it.
        desktop->forget(discard.set->paths[0]);
        discard.committed = true;
    }
    // The draft has already been restored, so even this error carries the new revision, which the
    // client needs for its next request.
    if (selected < 0)
        return AgentJson{{"draftId", draft_id},
                         {"revision", revision + 2},
                         {"error", {{"code", "capture_failed"}, {"message", "The native selector could not capture a region"}}}};
    return AgentJson{{"delivered", false}, {"draftId", draft_id}, {"revision", revision + 2},
                     {"state", committed ? "captured" : "cancelled"}};
}

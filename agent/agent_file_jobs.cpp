// Opening and exporting retained received entries on the runtime's worker thread.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <string.h>
#include <wchar.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "agent/agent_file_failure.h"
#include "agent/agent_file_jobs.h"
#include "agent/agent_ids.h"
#include "agent/agent_received.h"
#include "agent/agent_runtime.h"
#include "agent/agent_saved_path.h"
#include "app/diag_log.h"
#include "app/runnable_type.h"

namespace {

bool shell_open(const wchar_t *path)
{
    SHELLEXECUTEINFOW info;
    memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = path;
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info) != FALSE;
}

AgentShellOpen volatile g_opener = shell_open;
AgentFileOperation volatile g_operation = agent_files_export_or_open;

struct agent_com_uninit_guard {
    ~agent_com_uninit_guard() { CoUninitialize(); }
};

// Digits only, no sign, blank or leading zero, below the retained-entry limit.
bool entry_id_valid(const std::string &text, uint32_t *out)
{
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (uint32_t)(c - '0');
    }
    if (value >= AGENT_RETAIN_COUNT_MAX) return false;
    *out = value;
    return true;
}

// One open or export: the selected entry, both pinned caches and what the export created.
struct Operation {
    bool exporting = false;
    volatile LONG *stop = nullptr;
    std::string selected;        // the selected entry's relative path
    std::wstring savedParent;    // ends in "\"
    std::wstring savedName;
    std::wstring container;
    AgentOpenCache savedSide;
    AgentOpenCache destinationSide;
    // created folders: their handles, with delete access, are their destination-side pins
    std::vector<std::wstring> createdFolders;
    // created files with their own handles (write and delete access, no sharing)
    AgentOpenCache createdFiles;
    AppState *app = nullptr;
    uint64_t processed = 0;
    bool committed = false;
};

void delete_through(Operation &op, AgentOpenEntry &entry)
{
    if (entry.handle == INVALID_HANDLE_VALUE) return;
    NTSTATUS status = agent_delete_on_close(entry.handle);
    if (status != 0) diag_log_event(op.app, "agent-export-rollback-failed", (unsigned long)status);
    agent_file_calls()->close_handle(entry.handle);
    entry.handle = INVALID_HANDLE_VALUE;
}

// Unless the export committed, removes what it created, newest first, only through the handles
// it created them with; nothing is deleted by name. The order keeps every pin out of the way:
// 1. the saved-side pins close (nothing there is the export's);
// 2. each created file is marked for deletion through its own handle, then that handle, its only
//    one, closes, so the file is gone before its folder is touched;
// 3. each created folder is marked through its own handle, which is also its pin, then that pin
//    closes; what was below it is gone by then (a folder with anything left in it stays);
// 4. the pins of the destination and the folders above it close last: they keep the path from
//    moving and do not stand in the way of removing what is inside them.
struct agent_export_rollback {
    Operation &op;
    ~agent_export_rollback()
    {
        op.savedSide.clear();
        if (!op.committed) {
            for (auto it = op.createdFiles.rbegin(); it != op.createdFiles.rend(); ++it) delete_through(op, *it);
            for (auto it = op.createdFolders.rbegin(); it != op.createdFolders.rend(); ++it)
                for (AgentOpenEntry &pin : op.destinationSide)
                    if (_wcsicmp(pin.path.c_str(), it->c_str()) == 0) delete_through(op, pin);
        }
        op.createdFiles.clear();
        op.destinationSide.clear();
    }
};

std::wstring normalised(const std::wstring &path)
{
    return agent_validate_local_path(agent_utf8_from_wide(path.c_str()));
}

void agent_export_copy_entry(Operation &op, const AgentJson &entry)
{
    const std::string path = entry.at("path").get<std::string>();
    if (path != op.selected && path.compare(0, op.selected.size() + 1, op.selected + "/") != 0) return;
    std::wstring remainder = agent_wide_from_utf8(path.substr(op.selected.size()));
    for (wchar_t &c : remainder)
        if (c == L'/') c = L'\\';
    const bool directory = entry.at("kind") == "directory";
    std::wstring expected = normalised(op.savedParent + op.savedName + remainder);
    std::wstring actual = agent_validate_local_path(entry.at("savedPath").get<std::string>());
    if (_wcsicmp(expected.c_str(), actual.c_str()) != 0)
        throw FileFailure("storage_error", "Saved entry does not match its received hierarchy");
    HANDLE saved = agent_open_saved_path(op.savedSide, actual, directory);
    std::wstring destination = op.exporting ? op.container + L"\\" + op.savedName + remainder : std::wstring();
    if (directory) {
        if (op.exporting) {
            if (agent_create_entry(op.destinationSide, destination, true) == INVALID_HANDLE_VALUE)
                throw FileFailure("operation_failed", "Cannot create an export subfolder");
            op.createdFolders.push_back(normalised(destination));
        }
    } else {
        HANDLE copy = INVALID_HANDLE_VALUE;
        if (op.exporting) {
            copy = agent_create_entry(op.destinationSide, destination, false);
            if (copy == INVALID_HANDLE_VALUE)
                throw FileFailure("operation_failed", "Export will not overwrite an existing file");
            // kept open until the export ends: the rollback deletes through it
            op.createdFiles.emplace_back(destination, copy);
        }
        std::string digest = agent_stream_saved_file(saved, copy, entry.at("size").get<uint64_t>(), op.stop);
        if (digest != entry.at("sha256").get<std::string>())
            throw FileFailure("file_changed", "Saved file bytes no longer match the received digest");
        if (op.exporting && !FlushFileBuffers(copy)) throw FileFailure("operation_failed", "Cannot flush the exported file");
    }
    ++op.processed;
}

bool stopped(volatile LONG *stop_word) { return InterlockedCompareExchange(stop_word, 0, 0) != 0; }

void agent_file_job_run(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                        const AgentAdmission &admission)
{
    StoreRunner runner = agent_store_runner(runtime);
    bool effect = false;
    AgentJson error;
    try {
        const std::string export_id = admission.result.at("exportId").get<std::string>();
        AgentJson result =
            g_operation(runtime->app, tool, arguments, export_id, &runtime->stopWord, &effect);
        agent_receipt_finish(runner, admission, result);
        return;
    } catch (const FileFailure &failure) {
        error = agent_make_error(failure.code(), failure.what());
    } catch (...) {
        diag_log_event(runtime->app, "agent-file-job-failed", 0);
        error = agent_make_error("storage_error", "Could not verify or process this received file");
    }
    // after the effect the file may be open or the export committed: the receipt stays provisional
    if (!effect) agent_receipt_finish(runner, admission, error);
}

}  // namespace

void agent_files_set_opener(AgentShellOpen opener) { g_opener = opener != nullptr ? opener : shell_open; }

void agent_files_set_operation(AgentFileOperation operation)
{
    g_operation = operation != nullptr ? operation : agent_files_export_or_open;
}

AgentJson agent_files_export_or_open(AppState *app, const std::string &tool, const AgentJson &arguments,
                                     const std::string &export_id, volatile LONG *stop_word, bool *effect)
{
    const bool exporting = tool == "quorvesti_file_export";
    std::array<uint8_t, 16> peer = agent_parse_uuid(arguments.at("peerId").get<std::string>());
    std::array<uint8_t, 16> transfer = agent_parse_uuid(arguments.at("transferId").get<std::string>());
    const int64_t epoch = agent_files_find_completed_transfer(app, peer, transfer);
    uint32_t entry_index = 0;
    if (!entry_id_valid(arguments.at("entryId").get<std::string>(), &entry_index))
        throw FileFailure("invalid_arguments", "Use an entryId returned by transfer_get");
    AgentEntryPage one = agent_files_read_entry_page(app, peer, transfer, epoch, entry_index, 1);
    if (one.entries.empty()) throw FileFailure("entry_not_found", "No retained received entry has this ID");
    const AgentJson selected = one.entries[0];
    const bool directory = selected.at("kind") == "directory";

    Operation op;
    op.app = app;
    op.exporting = exporting;
    op.stop = stop_word;
    agent_export_rollback rollback{op};
    const std::wstring saved = agent_validate_local_path(selected.at("savedPath").get<std::string>());
    size_t cut = saved.rfind(L'\\');
    op.savedParent = saved.substr(0, cut + 1);
    op.savedName = saved.substr(cut + 1);
    op.selected = selected.at("path").get<std::string>();
    // a program, script or shortcut a peer sent would run with nobody asked: export only
    if (!exporting && !directory && app_path_is_runnable(saved.c_str()))
        throw FileFailure("permission_required",
                          "This received file type can run code; export it and open it yourself");
    // the shell opens a folder named with a class id, and what lies below it, as that class
    if (!exporting && app_path_class_id_folder(saved.c_str()) != 0)
        throw FileFailure("permission_required",
                          "A folder on this received path opens as a system object; export it and open it yourself");
    agent_open_saved_path(op.savedSide, saved, directory);

    if (exporting) {
        std::wstring destination = agent_validate_local_path(arguments.at("destinationDirectory").get<std::string>());
        agent_open_saved_path(op.destinationSide, destination, true);
        if (destination[destination.size() - 1] != L'\\') destination += L"\\";
        op.container = destination + L"Quorvesti-" + agent_wide_from_utf8(export_id);
        if (agent_create_entry(op.destinationSide, op.container, true) == INVALID_HANDLE_VALUE)
            throw FileFailure("permission_required", "Cannot create a unique export folder at this destination");
        op.createdFolders.push_back(normalised(op.container));
    }

    if (directory) {
        uint32_t offset = 0, count = 1;
        while (offset < count) {
            AgentEntryPage page = agent_files_read_entry_page(app, peer, transfer, epoch, offset, AGENT_ENTRY_PAGE);
            count = page.entryCount;
            if (page.entries.empty()) break;
            for (const AgentJson &entry : page.entries) agent_export_copy_entry(op, entry);
            offset += (uint32_t)page.entries.size();
        }
    } else {
        agent_export_copy_entry(op, selected);
    }

    if (stopped(stop_word) || agent_files_find_completed_transfer(app, peer, transfer) != epoch)
        throw FileFailure("app_disconnected", "The app or conversation changed during this operation");

    if (!exporting) {
        HRESULT hr = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
        if (FAILED(hr)) throw FileFailure("operation_failed", "Cannot initialize the native file opener");
        agent_com_uninit_guard com;
        *effect = true;
        if (!g_opener(saved.c_str()))
            return agent_make_error("operation_failed", "Windows could not open this received file");
        return AgentJson{{"state", "opened"}, {"path", agent_utf8_from_wide(saved.c_str())}};
    }
    op.committed = true;
    *effect = true;
    return AgentJson{{"state", "exported"},
                     {"directory", agent_utf8_from_wide(op.container.c_str())},
                     {"entryCount", op.processed}};
}

AgentJson agent_tool_file_job(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments)
{
    std::lock_guard<std::mutex> hold(runtime->jobMutex);
    if (runtime->stopped.load()) return agent_make_error("app_disconnected", "Local Agent access is disabled");
    if (runtime->jobs.size() >= AGENT_JOBS_QUEUED_MAX)
        return agent_make_error("resource_limit", "Wait for an existing file operation");
    AgentAdmission admission =
        agent_receipt_admit(agent_store_runner(runtime), tool, arguments, AgentJson{{"exportId", agent_new_id()}});
    if (!admission.fresh) return admission.result;
    runtime->jobs.push_back([runtime, tool, arguments, admission] { agent_file_job_run(runtime, tool, arguments, admission); });
    runtime->pendingJobs.fetch_add(1);
    runtime->jobCv.notify_one();
    return AgentJson{{"requestId", arguments["requestId"]},
                     {"state", tool == "quorvesti_file_export" ? "exporting" : "opening"}};
}

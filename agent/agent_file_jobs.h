#pragma once
// "quorvesti_file_open" and "quorvesti_file_export": a retained received entry, checked against
// the digests and sizes that were received, opened with its associated program or copied into a
// new "Quorvesti-<exportId>" folder. The tool admits the request and queues a worker job.
#include <windows.h>

#include <string>

#include "agent/agent_json.h"

struct AgentRuntime;
struct AppState;

// The shell's open of a verified saved path; true when Windows started it. Tests stand in for it.
using AgentShellOpen = bool (*)(const wchar_t *path);
// Null restores ShellExecuteExW.
void agent_files_set_opener(AgentShellOpen opener);

// Both tools, on the pipe thread under the request mutex.
AgentJson agent_tool_file_job(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments);
// The job's work; throws FileFailure and other exceptions. `effect` is set just before the step
// that cannot be undone (the shell call, the commit of an export).
AgentJson agent_files_export_or_open(AppState *app, const std::string &tool, const AgentJson &arguments,
                                     const std::string &export_id, volatile LONG *stop_word, bool *effect);
// What the job runs: agent_files_export_or_open unless a test stands in for it; null restores it.
using AgentFileOperation = AgentJson (*)(AppState *app, const std::string &tool, const AgentJson &arguments,
                                         const std::string &export_id, volatile LONG *stop_word, bool *effect);
void agent_files_set_operation(AgentFileOperation operation);

#pragma once
// Preparing and sending the files of a draft: the tool call admits the request, marks the draft
// busy and queues a job; the worker thread walks and hashes (preparation) or revalidates and
// queues the batch in the outbox together with the final receipt (sending).
#include <string>

#include "agent/agent_json.h"
#include "agent/agent_receipt.h"

struct AgentRuntime;

struct AttachmentJobContext {
    AgentRuntime *runtime = nullptr;
    bool prepare = false;
    AgentJson admittedDraft;
    std::string draftName;
    std::string admittedText;
    std::string preparedPayload;
    AgentAdmission admission;
    std::string newId;
    AgentJson requestArguments;
};

AgentJson agent_tool_attachments(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments);
void agent_attachment_job_run(const AttachmentJobContext &context);
// Marks the admitted draft failed with the message, as long as it is still as admitted; returns
// the failure result.
AgentJson agent_draft_mark_failed(AgentRuntime *runtime, const AgentJson &admitted_draft, const std::string &draft_name,
                                  const std::string &admitted_text, const char *message);

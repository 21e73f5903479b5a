#pragma once
// Assistant-owned drafts: one durable record per draft in the metadata table, the draft index,
// the revision and state rules the attachment and capture tools follow too, and the four draft
// tools.
#include <stdint.h>

#include <string>

#include "agent/agent_json.h"
#include "agent/agent_receipt.h"

struct AgentRuntime;
struct QH_STORE_s;

enum {
    AGENT_DRAFTS_MAX = 64,
    AGENT_DRAFT_PATHS_MAX = 64,
    AGENT_DRAFT_PATH_UNITS = 1024,
    AGENT_METADATA_JSON_MAX = 2097152,
    AGENT_PREPARED_REFERENCE_MAX = 25165824,
};

// Revisions: updates and discards need one more step, preparations, sendings and captures two.
static const int64_t AGENT_DRAFT_REVISION_LIMIT = 2147483647;
static const int64_t AGENT_DRAFT_OPERATION_REVISION_LIMIT = 2147483645;

extern const char k_agent_draft_prefix[];      // "xp-agent-draft-v1-"
extern const char k_agent_drafts_index[];      // "xp-agent-drafts-v1-index"
extern const char k_agent_prepared_prefix[];   // "xp-agent-prepared-v1-"
extern const char k_agent_prepared_released[]; // the 8 bytes of a released reference

// Rolls back the store's open transaction when it ends uncommitted.
struct AgentStoreRollbackGuard {
    QH_STORE_s *store;
    bool committed = false;
    explicit AgentStoreRollbackGuard(QH_STORE_s *s) : store(s) {}
    AgentStoreRollbackGuard(const AgentStoreRollbackGuard &) = delete;
    AgentStoreRollbackGuard &operator=(const AgentStoreRollbackGuard &) = delete;
    ~AgentStoreRollbackGuard();
};

// The whole draft tool: creation (with new_draft_id), reading, update and discard.
AgentJson agent_tool_drafts(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments,
                            const std::string &new_draft_id);
// The receipt action of the three changing draft tools.
AgentAction agent_draft_mutation_run(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments);
bool agent_draft_is_finished(AgentRuntime *runtime, const AgentJson &element);
AgentJson agent_draft_public_view(AgentJson draft);

// Rows of 1 byte to 24 MiB, written as they are; throws "Cannot save private prepared reference".
void agent_metadata_write_reference(QH_STORE_s *store, const char *name, const std::string &bytes);
// Writes "released" into the draft's reference row and removes the five preparation members.
// Caller holds the lock and the transaction.
void agent_draft_release_preparation(QH_STORE_s *store, AgentJson &draft);

// Two draft paths name one root when they are equal without case, "/" read as "\".
std::wstring agent_draft_path_key(const std::wstring &path);

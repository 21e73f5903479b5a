#pragma once
// The preferences an assistant may read and change: the device name other devices see, the
// interface language and the light or dark theme. Changes are applied on the UI thread.
#include "agent/agent_json.h"

struct AgentRuntime;

AgentJson agent_tool_settings_get(AgentRuntime *runtime);
// A refusal, the admission's result, or {"requestId", "state": "waiting_for_ui"}.
AgentJson agent_tool_settings_update(AgentRuntime *runtime, const AgentJson &arguments);

#pragma once
// "quorvesti_screenshot_capture": the tool only checks the draft id and defers to the UI thread,
// where the user drags a region (or presses Esc) in the desktop interface's selection window and
// the outcome is written into the draft and the receipt.
#include <windows.h>
#include <stdint.h>

#include <string>

#include "agent/agent_json.h"

struct AgentRuntime;
struct AppState;
struct AttachmentSet;

// What the capture takes from the desktop interface. The program and the capture self-test
// register the composer's own (agent_capture_use_desktop); tests may register stand-ins.
struct AgentCaptureDesktop {
    int (*select_region)(HWND owner, const wchar_t *hint, AttachmentSet *out);  // 1 saved, 0 cancelled, -1 failed
    const wchar_t *(*hint)(uint32_t language);
    void (*forget)(const wchar_t *path);     // the composer stops tracking (and deleting) the file
    void (*discard)(AttachmentSet *set);     // deletes a one-file temporary set and zeroes it
    int (*input_desktop_readable)(void);     // 0 on a locked workstation or the secure desktop
};
// Null: none registered; every capture then answers "needs_interaction".
void agent_capture_set_desktop(const AgentCaptureDesktop *desktop);
// Registers the composer's region screenshot and OpenInputDesktop (agent_capture_desktop.cpp).
void agent_capture_use_desktop(void);

AgentJson agent_tool_screenshot_capture(AgentRuntime *runtime, const AgentJson &arguments);
// The UI thread's action; throws on store failures (the receipt then stays provisional).
AgentJson agent_capture_into_draft(AgentRuntime *runtime, const AgentJson &arguments, const std::string &draft_id);

// The trust tools. The decision routines compare the expected key with the key the device
// presents under the application lock, so a decision never lands on a key that changed after
// the assistant read it; they also leave the same notes in the conversation as the device menu.
#include <winsock2.h>
#include <windows.h>

#include <stdexcept>

#include "agent/agent_ids.h"
#include "agent/agent_runtime.h"
#include "agent/agent_trust_tools.h"
#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "net/trust_decision.h"
#include "secure/secure_keys.h"

namespace {

struct Wiped {
    PeerTrustView view;
    Wiped() { memset(&view, 0, sizeof view); }
    ~Wiped() { SecureZeroMemory(&view, sizeof view); }
};

std::string hex32(const uint8_t bytes[32])
{
    char text[65];
    hex_encode_lower(bytes, 32, text);
    return std::string(text, 64);
}

// 64 lower-case hexadecimal digits, decoded.
bool expected_key(const std::string &text, uint8_t key[32])
{
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    return hex_decode_lower(text.c_str(), key, 32) == 1;
}

AgentJson trust_get(AgentRuntime *runtime, int slot, const AgentJson &arguments)
{
    Wiped held;
    PeerTrustView &view = held.view;
    if (!trust_read_peer_entry(runtime->app, slot, &view)) throw std::runtime_error("Native trust unavailable");
    AgentJson stored, identity, fingerprint, code;
    if (view.stored_identity) stored = hex32(view.stored_key);
    if (view.key_shown) {
        identity = hex32(view.key);
        uint8_t digest[32];
        if (secure_fingerprint(view.key, digest, nullptr) != 0) throw std::runtime_error("Fingerprint derivation");
        fingerprint = hex32(digest);
    }
    if (view.safety_code_shown) code = std::string(view.safety_code);
    const char *state = view.key_conflict ? "identity_conflict"
                        : view.verified   ? "verified"
                        : view.stored_identity ? "first_contact"
                                               : "unknown";
    return AgentJson{{"peerId", arguments["peerId"]},   {"identity", identity},
                     {"storedIdentity", stored},        {"fingerprint", fingerprint},
                     {"manuallyVerified", view.verified != 0}, {"identityConflict", view.key_conflict != 0},
                     {"trustState", state},             {"safetyCode", code},
                     {"contentTrust", "untrusted"}};
}

}  // namespace

AgentJson agent_tool_peer_trust(AgentRuntime *runtime, const std::string &tool, const AgentJson &arguments)
{
    int slot = agent_find_peer(runtime, arguments["peerId"].get<std::string>());
    if (slot < 0) return agent_make_error("peer_not_found", "No device has this ID");
    if (tool == "quorvesti_peer_trust_get") return trust_get(runtime, slot, arguments);
    uint8_t key[32];
    bool ok = expected_key(arguments["expectedIdentity"].get<std::string>(), key);
    SecureZeroMemory(key, sizeof key);
    if (!ok) return agent_make_error("invalid_arguments", "Use the exact identity returned by trust read");
    return agent_defer_to_owner(runtime, tool, arguments,
                                [runtime, slot, arguments] { return agent_trust_decide(runtime, slot, arguments); });
}

AgentJson agent_trust_decide(AgentRuntime *runtime, int slot, const AgentJson &arguments)
{
    AppState *app = runtime->app;
    uint8_t key[32];
    if (!expected_key(arguments["expectedIdentity"].get<std::string>(), key))
        throw std::runtime_error("Identity encoding");
    uint8_t device_id[16];
    EnterCriticalSection(&app->lock);
    memcpy(device_id, app->peers[slot].device_id, 16);
    LeaveCriticalSection(&app->lock);
    const std::string decision = arguments["decision"].get<std::string>();
    int result = decision == "keep_separate" ? trust_keep_separate_contact(app, slot, key, device_id)
                                             : trust_apply_key_decision(app, slot, key, decision == "replace");
    SecureZeroMemory(key, sizeof key);
    switch (result) {
    case TRUST_DECISION_OTHER_KEY:
        return agent_make_error("identity_changed", "Read and compare this device's identity again");
    case TRUST_DECISION_NO_SLOT: return agent_make_error("resource_limit", "The contact directory is full");
    case TRUST_DECISION_NOT_NOW:
        return agent_make_error("trust_unavailable",
                                "This decision requires its current authenticated control connection");
    case TRUST_DECISION_DONE:
        return AgentJson{{"state", "completed"},
                         {"peerId", arguments["peerId"]},
                         {"effectivePeerId", agent_id_to_text(device_id)},
                         {"decision", arguments["decision"]}};
    default: throw std::runtime_error("Native trust mutation did not confirm success");
    }
}

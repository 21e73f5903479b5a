#pragma once
// The assistant self-test's private profile: a fresh folder in the temporary directory with its
// own history store, one recipient and no network; also served by the MCP client test's host.
#include <windows.h>

#include <string>

struct AgentRuntime;
struct AppState;
struct TrustStore;

extern const char k_agent_selftest_own_id[];
extern const char k_agent_selftest_recipient[];

struct AgentSelftestProfile {
    AppState *app = nullptr;
    bool lock_ready = false;
    std::wstring folder, database;
    AgentRuntime *runtime = nullptr;
    AgentSelftestProfile() = default;
    AgentSelftestProfile(const AgentSelftestProfile &) = delete;
    AgentSelftestProfile &operator=(const AgentSelftestProfile &) = delete;
    // Deletes the runtime, closes the stores and removes the profile's files.
    ~AgentSelftestProfile();
};

// Each step throws std::runtime_error naming the check that failed.
void agent_selftest_profile_set_up(AgentSelftestProfile &profile);
void agent_selftest_profile_open_store(AgentSelftestProfile &profile, const char *check);
// Pins a fixed key for the recipient, so texts to it are queued (it stays offline: nothing is sent).
void agent_selftest_profile_pin_recipient(AgentSelftestProfile &profile);

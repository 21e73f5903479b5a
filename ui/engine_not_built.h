#pragma once
// Calls of the views into other parts of the program: the peer reset, and the elevated firewall
// helper and the local assistant, which are not in this build yet (their stand-ins log that they
// are missing and report failure).
#include <stdint.h>

struct AppState;

// Ends the peer's connections after its conversation was cleared.
void session_reset_peer(AppState *app, int slot);
// Runs the firewall helper elevated; its exit code.
int firewall_run_helper_elevated(int remove);
// The local assistant interface.
bool agent_is_running(AppState *app);

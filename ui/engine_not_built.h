#pragma once
// Calls of the views into parts of the program that are not in this build yet: the elevated
// firewall helper and the local assistant (their stand-ins log that they are missing and report
// failure).
#include <stdint.h>

struct AppState;

// Runs the firewall helper elevated; its exit code.
int firewall_run_helper_elevated(int remove);
// The local assistant interface.
bool agent_is_running(AppState *app);

#pragma once
// Calls of the views into parts of the program that are not in this build yet: the local
// assistant (its stand-in reports failure).
#include <stdint.h>

struct AppState;

// The local assistant interface.
bool agent_is_running(AppState *app);

#pragma once
// The views' call into the local assistant interface (agent/agent_host.cpp).
#include <stdint.h>

struct AppState;

bool agent_is_running(AppState *app);

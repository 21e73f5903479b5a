#pragma once
// The application lock of AppState held for one scope.
#include <windows.h>

#include "app/app_state.h"

struct AgentAppLock {
    AppState *app;
    explicit AgentAppLock(AppState *a) : app(a) { EnterCriticalSection(&app->lock); }
    AgentAppLock(const AgentAppLock &) = delete;
    AgentAppLock &operator=(const AgentAppLock &) = delete;
    ~AgentAppLock() { LeaveCriticalSection(&app->lock); }
};

#pragma once
// The application lock of AppState held for one scope.
#include <windows.h>

#include "app/app_state.h"

// leave() lets a scope hand the lock back early, before a call that must not run under it.
struct AgentAppLock {
    AppState *app;
    bool held = true;
    explicit AgentAppLock(AppState *a) : app(a) { EnterCriticalSection(&app->lock); }
    AgentAppLock(const AgentAppLock &) = delete;
    AgentAppLock &operator=(const AgentAppLock &) = delete;
    void leave()
    {
        if (held) LeaveCriticalSection(&app->lock);
        held = false;
    }
    ~AgentAppLock() { leave(); }
};

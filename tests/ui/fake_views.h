#pragma once
// What the test stand-ins of fake_views.cpp saw, and the switches they follow.
#include <stdint.h>

struct AppState;

struct FakeViewCounters {
    volatile long refreshes;
    volatile long last_rebuild;
    volatile long balloons;
    volatile long sends;
    volatile long batch_commits;
    volatile long published;
    volatile int high_contrast;
    int selection_record;  // cache index holding the text selection, -1 for none
    void (*owner_jobs)(AppState *app);  // run by agent_run_owner_jobs when set
    volatile long host_destroys;
    volatile long destroyed_while_capturing;
    uint32_t selection_start, selection_end;
};
extern FakeViewCounters fake_views;

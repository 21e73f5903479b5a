#pragma once
// What the test stand-ins of fake_views.cpp saw, and the switches they follow.
#include <stdint.h>

struct FakeViewCounters {
    volatile long refreshes;
    volatile long last_rebuild;
    volatile long balloons;
    volatile long sends;
    volatile long batch_commits;
    volatile long published;
    volatile int high_contrast;
    int selection_record;  // cache index holding the text selection, -1 for none
    uint32_t selection_start, selection_end;
};
extern FakeViewCounters fake_views;

#pragma once
// The peer directory: the 512 slots of AppState and the lookups over them.
#include <stdint.h>

struct AppState;

// The first used slot whose device id is the given one, or -1. The caller holds the lock.
int directory_find_by_device(AppState *app, const uint8_t device_id[16]);

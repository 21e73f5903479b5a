#pragma once
// Finding a device's slot in the application record's peer table (the peer directory's slots).
#include <stdint.h>

struct AppState;

// The slot holding the device id, or -1. Takes the application lock itself (it is re-entrant).
int directory_find_by_device(AppState *app, const uint8_t device_id[16]);

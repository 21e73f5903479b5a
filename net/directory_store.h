#pragma once
#include <stdint.h>
struct AppState;

// What the directory asks of the history store. 1 when listing one record of the peer succeeds
// and finds none.
int directory_store_peer_is_empty(AppState *app, const uint8_t device_id[16]);

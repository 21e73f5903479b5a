#pragma once
// The route self-test's two private engines and its checks over the assistant pipe.
#include <windows.h>
#include <stdint.h>

struct AppState;

// A private instance in its own folder: lock, events, identity, trust store and history store.
int selftest_route_init_peer(AppState *app, const wchar_t *folder, bool sender);
// The engine's listener on 127.0.0.1 at a fresh port (no discovery); 1 when its thread started.
int selftest_route_start_listener(AppState *app);
// The directory entry that `other`'s announce from 127.0.0.1 makes in `app`: its slot or -1.
int selftest_route_add_loopback_peer(AppState *app, const AppState *other);
int selftest_route_session_alive(AppState *app, int slot);
// A cached text of the slot's device in this direction; an outgoing one must be delivered.
int selftest_route_find_record(AppState *app, int slot, const wchar_t *text, int outgoing);

// Over the pipe of a runtime built for the check: the conflict read and kept separate (the
// contact's id in `contact`), and the received transfer's manifest exported and replayed.
bool selftest_agent_route_decision(AppState *receiver, int slot, const uint8_t presented_key[32], uint8_t contact[16]);
bool selftest_agent_live_received(AppState *receiver, const uint8_t contact[16], const uint8_t record_id[16],
                                  const wchar_t *received_folder);

#pragma once
// Private engine records for tests, test peers and benches: the steps the program's own start-up
// takes, without the single-instance mutex, the data folder lookup or the identity file.
#include <stdint.h>
#include <wchar.h>

struct AppState;

// A zero-filled record with its lock, stop and idle events, data folder and computer name; NULL
// when out of memory.
AppState *engine_app_alloc(const wchar_t *data_folder, const wchar_t *computer_name);
// The record's secure context; 1 on success.
int engine_app_open_secure(AppState *app);
// A fresh key pair, under the given device id or a fresh one; 1 on success.
int engine_app_new_keys(AppState *app, const uint8_t *device_id);
// The key pair kept in a lab instance's key file (64 hex digits of the private key), or a fresh one
// written there when the file does not exist yet; 1 on success.
int engine_app_load_or_make_key(AppState *app, const wchar_t *path);
// Fingerprint, process nonce and their texts from the record's keys and device id; 1 on success.
int engine_app_finish_identity(AppState *app);
// Context, fresh keys, identity and the trust store; the history store too when asked. 1 on success.
int engine_app_setup(AppState *app, const uint8_t *device_id, int open_history);
// The directory entry that `other`'s announce from 127.0.0.1 at `port` makes in `app`: its slot,
// or the directory's refusal.
int engine_app_learn(AppState *app, const AppState *other, uint16_t port);
// Stops the network service, closes the stores and the context, frees the record.
void engine_app_free(AppState *app);

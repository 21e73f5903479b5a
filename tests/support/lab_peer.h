#pragma once
// The start-up and end that the lab peers (service, chat, transfer) share: one instance whose
// data folder holds its key file, trust store, history and the command and state files the lab
// scripts use. Each peer starts its own network service in between.
#include <string>

struct AppState;

// Record for FOLDER (data and temp folder) with the device id given as text and the computer
// name; Winsock, the secure context, the key kept in FOLDER\lab-key.txt, the identity and the
// trust store. 0 with *out set, or the peer's exit code for the step that failed: 2 bad device
// id, 3 out of memory, 4 Winsock, 5 context, 6 key, 7 identity, 8 trust store.
int lab_peer_start(const wchar_t *folder, const wchar_t *device_id, const wchar_t *name, AppState **out);
// After net_shutdown: the history state saved, the stores and the context closed, Winsock ended.
void lab_peer_end(AppState *app);
// "ready.txt" in the folder: "PORT DEVICE-ID".
void lab_peer_write_ready(AppState *app, const std::wstring &folder);

bool lab_file_exists(const std::wstring &path);
// The whole file, or an empty text when it cannot be read.
std::string lab_read_file(const std::wstring &path);

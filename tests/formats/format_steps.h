#pragma once
// The write and check steps of each format. A write step writes the fixture into `folder`; a
// check step reads `folder`'s file back, compares it with the fixture, writes what it read into
// `rewritten` and compares that byte for byte with what it read.
#include <stdint.h>

#include "tests/formats/format_fixture.h"

struct AppState;

// A zero-filled record with its lock, data folder and a context on the fixture's random source.
AppState *fx_app_new(const wchar_t *folder, FixtureRandom *random);
void fx_app_free(AppState *app);

int write_settings(const wchar_t *folder, Report *report);
void check_settings(const wchar_t *folder, const wchar_t *rewritten, Report *report);
int write_identity(const wchar_t *folder, Report *report);
void check_identity(const wchar_t *folder, const wchar_t *rewritten, Report *report);
int write_trust(const wchar_t *folder, Report *report);
void check_trust(const wchar_t *folder, const wchar_t *rewritten, Report *report);
int write_snapshot(const wchar_t *folder, Report *report);
void check_snapshot(const wchar_t *folder, const wchar_t *rewritten, Report *report);
int write_history(const wchar_t *folder, Report *report);
void check_history(const wchar_t *folder, const wchar_t *rewritten, Report *report);

// Field by field against the fixture's snapshot (shared by the file and the outbox's sealed copy).
void compare_snapshot(const char *prefix, const TransferSnapshotHeader *header, const TransferChar16 (*paths)[1024],
                      const OutgoingEntry *entries, Report *report);
// The whole file against bytes in memory.
void compare_file_bytes(const char *name, const wchar_t *path, const uint8_t *want, uint32_t want_length,
                        Report *report);

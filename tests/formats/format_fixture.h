#pragma once
// The one fixed fixture of format-roundtrip: ids, keys, names, times and texts that every build
// writes through the program's own writers, a random source that replays fixed bytes, and a
// deterministic stand-in for the data protection calls (each Wine prefix and architecture seals
// with its own key, so real sealed bytes could never match across builds).
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "app/settings_record.h"
#include "secure/secure_context.h"
#include "secure/trust_format.h"
#include "store/history.h"
#include "transfer/transfer.h"

enum {
    FX_RECORDS = 7,           // rows of the history fixture, in insertion (seq) order
    FX_OUTBOX = 3,            // outbox entries among them
    FX_PEERS = 3,             // directory slots 0 to 2
    FX_TRUST_PEERS = 2,
    FX_TRUST_EVENTS = 5,
    FX_SNAPSHOT_TOP = 2,
    FX_SNAPSHOT_ENTRIES = 3,
    FX_PATH_UNITS = 32768,
};

// Times are past 2^32 ms on purpose: a 32-bit field anywhere would cut them.
static const uint64_t FX_T0 = 1792454400123ull;
// Peer B's conversation was reset twice before its rows were written.
static const int64_t FX_EPOCH_B = 2;

// A mismatch or a refusal is counted and printed with the field's name.
struct Report {
    uint32_t compared;
    uint32_t mismatches;
    uint32_t failures;
};
void report_failure(Report *report, const char *what, unsigned long code);
void expect_u64(Report *report, const char *name, uint64_t got, uint64_t want);
void expect_i64(Report *report, const char *name, int64_t got, int64_t want);
void expect_bytes(Report *report, const char *name, const void *got, const void *want, size_t length);
// Whole fixed-size UTF-16 fields, NUL padding included.
void expect_units(Report *report, const char *name, const wchar_t *got, const wchar_t *want, size_t units);
void expect_text(Report *report, const char *name, const char *got, const char *want);
// "name" formatted into a scratch buffer (one at a time).
const char *field(const char *format, ...);

// "<folder>\<name>" into out (FX_PATH_UNITS); 0 when it does not fit.
int fx_join(const wchar_t *folder, const wchar_t *name, wchar_t *out);
// Whole file into a heap buffer (free); 0 when it cannot be read.
int fx_read_file(const wchar_t *path, uint8_t **out, uint32_t *out_length);

// Fixed bytes of one seed: the same on every build.
void fx_bytes(uint8_t *out, size_t length, uint8_t seed);

// Random source that hands out queued bytes first, then a fixed sequence.
struct FixtureRandom {
    uint8_t pending[32];
    uint32_t pending_length;
    uint32_t pending_pos;
    uint64_t state;
};
// A secure context drawing from `random` (reset to its fixed start).
int fx_context_create(FixtureRandom *random, SecureContext **out);
void fx_random_queue(FixtureRandom *random, const uint8_t bytes[32]);

// Installs (1) or removes (0) the sealing stand-in behind data_protect.
void fx_seal_standin(int on);

// Identity: device id and private key (clamped, so it is stored as given).
void fx_identity(uint8_t device_id[16], uint8_t private_key[32]);

void fx_settings(SettingsRecord *out);

// Trust: the device ids and keys of the operations, and the peers and log they must leave.
struct FixtureTrustKeys {
    uint8_t id_a[16], id_b[16];
    uint8_t key_a[32], key_b[32], key_b2[32];
};
void fx_trust_keys(FixtureTrustKeys *out);
void fx_trust_expected(TrustPeer peers[FX_TRUST_PEERS], TrustEvent events[FX_TRUST_EVENTS]);

// Snapshot: fills a transfer made by transfer_outgoing_new with the batch of the fixture.
void fx_snapshot(OutgoingTransfer *transfer);

// History: the directory slots, and each row as written and as it must read back.
struct FixturePeer {
    uint8_t device_id[16];
    const wchar_t *name;
    uint8_t key[32];
    const char *platform;
    uint8_t route[16];     // zero: none
    uint8_t hidden;
};
void fx_peers(FixturePeer out[FX_PEERS]);

enum { FX_WRITE_RECEIVED = 1, FX_WRITE_INSERT = 2, FX_WRITE_OUTBOX_TEXT = 3, FX_WRITE_OUTBOX_BATCH = 4,
       FX_WRITE_BATCH_ITEM = 5 };
struct FixtureRow {
    uint32_t how;              // FX_WRITE_*
    int64_t seq;
    StoredRecordKey key;
    int64_t epoch;             // the peer's epoch when it was written
    HistoryRecord written;     // the image handed to the writer
    HistoryRecord stored;      // the image it must read back as (after the outbox moves)
    uint8_t peer_key[32];      // receipt sender key or outbox recipient key
    uint8_t digest[32];        // receipt content digest
    uint8_t wire_id[16];       // outbox texts
    uint32_t long_text;        // 1: the text is fx_long_text_utf8, stored with an "XPT1" trailer
    int32_t state;             // outbox entry
    int64_t attempts;
    int64_t next_attempt;
};
// Rows are built on the heap (each holds two 10,320-byte images).
FixtureRow *fx_rows_new(void);
// The long text of the "XPT1" row as UTF-8 (heap, free).
char *fx_long_text_utf8(void);

#pragma once
#include <stddef.h>
#include <stdint.h>

// One conversation record. Its image is also the stored payload, so the layout is a file format.
struct HistoryRecord {
    uint8_t peer[16];
    uint8_t id[16];
    uint32_t kind;          // 1 text, 2 system or security note, 3 transfer
    uint32_t outgoing;
    int32_t text_state;
    uint32_t reserved1;
    uint64_t time_ms;
    wchar_t text[4096];
    wchar_t local_path[1024];
    uint64_t total_bytes;
    uint64_t done_bytes;
    uint32_t transfer_status;
    uint32_t reserved2;
};
#if defined(_WIN32)
static_assert(sizeof(HistoryRecord) == 10320, "history record layout");
static_assert(offsetof(HistoryRecord, text) == 56, "history record layout");
static_assert(offsetof(HistoryRecord, local_path) == 8248, "history record layout");
static_assert(offsetof(HistoryRecord, total_bytes) == 10296, "history record layout");
#endif

// The 40-byte key of every stored row.
struct StoredRecordKey {
    uint8_t peer[16];
    uint8_t id[16];
    int32_t kind;
    int32_t item;
};
static_assert(sizeof(StoredRecordKey) == 40, "stored record key layout");

// Side entry of each cached record.
struct HistoryIndexEntry {
    StoredRecordKey key;
    int64_t seq;
    int64_t epoch;
    // HISTORY_CHANGED_* (history.h): whether the cached copy may differ from its stored image
    uint32_t changed;
};

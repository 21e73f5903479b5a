#pragma once
// What the data receiver hands to the local assistant interface after a commit.
#include <stdint.h>

struct AppState;

struct ReceivedEntryInfo {
    const char *path;        // UTF-8 manifest path, "/" as separator
    const char *sha256;      // 64 lower-case hex digits; empty for a directory
    uint64_t size;
    uint32_t is_directory;
    wchar_t saved_path[1024];
};

typedef int (*ReceivedEntryGetter)(void *context, uint32_t index, ReceivedEntryInfo *out);

// Stores the committed entries of one received transfer as its manifest (kind 3). Non-zero when
// stored, or at once when there is neither a store nor a data folder; 0 on failure.
int agent_files_retain_manifest(AppState *app, const uint8_t peer_device_id[16], const uint8_t record_id[16],
                                uint64_t peer_epoch, uint32_t entry_count, ReceivedEntryGetter getter, void *context);

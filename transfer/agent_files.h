#pragma once
// What the data receiver hands to the local assistant interface after a commit. The interface
// sits above the transfers, so it registers its retainer here before the service starts.
#include <stdint.h>

struct AppState;

struct ReceivedEntryInfo {
    const char *path;        // UTF-8 manifest path, "/" as separator
    const char *sha256;      // 64 lower-case hex digits; any text for a directory
    uint64_t size;
    uint32_t is_directory;
    wchar_t saved_path[1024];
};

typedef int (*ReceivedEntryGetter)(void *context, uint32_t index, ReceivedEntryInfo *out);
// Stores the committed entries of one received transfer: non-zero when stored, 0 on failure.
typedef int (*ReceivedRetainer)(AppState *app, const uint8_t peer_device_id[16], const uint8_t record_id[16],
                                uint64_t peer_epoch, uint32_t entry_count, ReceivedEntryGetter getter, void *context);

// With no retainer registered a hand-over fails (the receiver logs it; the files stay committed).
void transfer_incoming_register_retainer(ReceivedRetainer retainer);

#pragma once
// The sound-recovery record "realtime-audio-recovery.dat": written into the data folder before a
// bridge-mode sharing starts, naming the bridge's recording device and the real speakers, and
// removed only after the user restored the output and the program verified it. An existing
// record is never overwritten, and one that cannot be read is never removed.
#include <stdint.h>

#include "share/audio_devices.h"

#define RECOVERY_RECORD_BYTES 16524u
#define RECOVERY_RECORD_NAME L"realtime-audio-recovery.dat"

enum { RECOVERY_NONE = 0, RECOVERY_VALID = 1, RECOVERY_UNREADABLE = 2 };

bool recovery_record_is_valid(const unsigned char record[RECOVERY_RECORD_BYTES]);
bool recovery_record_write(const wchar_t *folder, const AudioSelection *selection);
int recovery_record_read(const wchar_t *folder, AudioSelection *out);
bool recovery_record_clear(const wchar_t *folder);

// What a restore may rely on: the saved speakers are present again (a non-bridge playback device
// with exactly their interface path), and Windows' preferred output (0, 1 bridge, 2 other).
struct RestoreCheck {
    bool found;
    int default_output;
};
// Runs the device listing and the preferred-output query on a short-lived thread and waits.
RestoreCheck share_restore_check(const AudioSelection *restore);

struct AudioWorker;
enum {
    RESTORE_DONE = 0,              // verified, monitoring ended, record removed
    RESTORE_SPEAKERS_MISSING = 1,  // the saved speakers are not there: record and monitoring kept
    RESTORE_DEFAULT_IS_BRIDGE = 2, // Windows still plays to the bridge: kept
    RESTORE_DEFAULT_UNKNOWN = 3,   // the preferred output could not be verified: kept
    RESTORE_PENDING = 4,           // devices still held or the record not removed: kept for the next start
};
// The checks of a restore the user confirmed; the worker (if any) is stopped only once they pass.
int recovery_restore_confirmed(const wchar_t *folder, const AudioSelection *restore, AudioWorker *worker);

#pragma once
// The system-sound worker: one thread per sound session moving 20 ms stereo frames at 48 kHz
// between the wave layer and the realtime session. Mode 0 plays what arrives; mode 1 records a
// loopback input and sends it; mode 2 records the bridge, sends it and plays it at once on the
// real speakers (local monitoring, which goes on after the session ends until the worker stops).
#include <windows.h>

#include "share/audio_devices.h"
#include "share/rt_config.h"

struct RtSession;

struct AudioWorker {
    volatile LONG stop;
    volatile LONG result;  // 0, a wave-layer code, -4 identity, -5 session call, -10 devices held
    volatile LONG native;
    volatile LONG monitoring;
    HANDLE thread;  // null when none runs; touched by the UI thread only
};

#define AUDIO_WORKER_IDENTITY (-4)
#define AUDIO_WORKER_SESSION_FAILED (-5)
#define AUDIO_WORKER_DEVICES_HELD (-10)

bool audio_worker_start(AudioWorker *worker, RtSession *session, const AudioSelection *selection);
void audio_worker_stop(AudioWorker *worker);
void audio_worker_destroy(AudioWorker *worker);
bool audio_session_route_live(RtSession *session, const RtEngineStatus *screen_at_start,
                              const RtEngineStatus *audio_at_start);

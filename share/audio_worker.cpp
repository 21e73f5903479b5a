// The worker thread and its start and stop. All wave objects live on the worker thread.
#include <new>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "share/audio_worker.h"
#include "share/rt_session.h"
#include "share/rt_state.h"

namespace {

// Carries sound for one session on a thread of its own: mode 0 plays received frames, mode 1 sends
// captured ones, and mode 2 sends them and plays them locally as well. audio_worker_start checks
// the selection and copies it, with both session statuses, into a job that the thread owns and
// deletes. run verifies the devices, opens them, moves frames until stopped, then publishes the
// outcome and closes them. The AudioWorker's flags are shared through interlocked calls; worker
// and session are borrowed and must outlive the thread. audio_worker_stop has to come before
// another start.
struct AudioWorkerJob {
    AudioWorker *worker;
    RtSession *session;
    AudioSelection selection;
    RtEngineStatus screen;
    RtEngineStatus audio;
    bool capture;
    bool bridge;
};

const WavePcmFormat k_format = {48000, 2, 20};

// Whole seconds and remainder are converted separately, since c * 1000000 could overflow after a
// long uptime. With f = 10000000 and c = 25000000 this gives 2000000 + 500000 = 2500000.
uint64_t clock_us(void)
{
    LARGE_INTEGER frequency, counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    uint64_t f = (uint64_t)frequency.QuadPart, c = (uint64_t)counter.QuadPart;
    return (c / f) * 1000000ull + (c % f) * 1000000ull / f;
}

// Exchanging 0 for 0 changes nothing and so serves as an atomic read.
bool flag(volatile LONG *v) { return InterlockedCompareExchange(v, 0, 0) != 0; }

bool route_live(const AudioWorkerJob *job)
{
    return !flag(&job->worker->stop) && audio_session_route_live(job->session, &job->screen, &job->audio);
}

// Monitoring alone is enough to go on, so local playback in mode 2 outlives the session until a
// stop or an error.
bool should_run(const AudioWorkerJob *job)
{
    return !flag(&job->worker->stop) &&
           (flag(&job->worker->monitoring) || audio_session_route_live(job->session, &job->screen, &job->audio));
}

// Opens, appends and closes on each call, so earlier lines are already in the file if the program
// ends abruptly.
void trace(const char *stage, int result, uint32_t native)
{
    const char *path = getenv("QUORVESTI_REALTIME_TRACE");
    if (path == NULL || path[0] == 0) return;
    FILE *f = fopen(path, "a");
    if (f == NULL) return;
    fprintf(f, "xp-audio stage=%s result=%d native=%u\n", stage, result, native);
    fclose(f);
}

// result keeps the first error and stage the step being tried, so the trace can name where it
// failed. Opening stops at the first error, and the clean-up copes with whichever devices exist by
// then.
void run(AudioWorkerJob *job)
{
    AudioWorker *w = job->worker;
    const char *stage = "identity";
    if (flag(&w->stop) || !route_live(job)) return;
    int result = 0;
    uint32_t native = 0;
    WaveCapture *capture = NULL;
    WavePlayback *playback = NULL;
    const int mode = (int)job->selection.mode;
    // The speaker is verified even in mode 1, which opens no playback device.
    if (!audio_device_matches(&job->selection.speaker, 0) ||
        (job->capture && !audio_device_matches(&job->selection.capture, 1)))
        result = AUDIO_WORKER_IDENTITY;
    if (result == 0 && mode != 1 && route_live(job)) {
        stage = "output-open";
        result = wave_out_create(&playback);
        if (result == 0 && route_live(job)) {
            WavePlaybackParams p = {job->selection.speaker.identity, k_format, 1, 0};
            result = wave_out_open(playback, &p, &native);
        }
    }
    if (result == 0 && job->capture && route_live(job)) {
        stage = "capture-open";
        result = wave_in_create(&capture);
        if (result == 0 && route_live(job)) {
            WaveCaptureParams p = {job->selection.capture.identity, k_format, 2, 1, 1, 0};
            result = wave_in_open(capture, &p, &native);
        }
    }
    if (result == 0) {
        stage = "identity-after-open";
        // An index may have changed hands between the first check and the open, so the devices are
        // verified again before any frame moves.
        if (route_live(job) && (!audio_device_matches(&job->selection.speaker, 0) ||
                                (job->capture && !audio_device_matches(&job->selection.capture, 1))))
            result = AUDIO_WORKER_IDENTITY;
    }
    unsigned char frame[WAVE_FRAME_BYTES_MAX];
    FILE *dump = NULL;
    if (mode == 2) {
        const char *dump_path = getenv("QV_QA_BRIDGE_PCM");
        if (dump_path != NULL && dump_path[0] != 0) dump = fopen(dump_path, "wb");
    }
    // Set once both devices are open and verified; from here the end of the session no longer ends
    // the loop.
    if (result == 0 && mode == 2 && capture != NULL && playback != NULL && route_live(job))
        InterlockedExchange(&w->monitoring, 1);
    while (result == 0 && !flag(&w->stop)) {
        if (!flag(&w->monitoring) && !route_live(job)) break;
        uint32_t queued = 0;
        if (playback != NULL) {
            stage = "output-poll";
            result = wave_out_poll(playback, &queued, &native);
        }
        // At most four frames per pass, so the output poll and the loop's own checks come round
        // regularly.
        for (int i = 0; i < 4; ++i) {
            if (result != 0 || flag(&w->stop) || (!flag(&w->monitoring) && !route_live(job))) break;
            if (job->capture) {
                stage = "capture-read";
                WaveReadInfo info;
                int r = wave_in_read(capture, frame, sizeof(frame), &info, &native);
                // Nothing captured yet is no error; the pass ends and the thread sleeps briefly.
                if (r == WAVE_NOT_READY) break;
                if (r != 0) {
                    result = r;
                    break;
                }
                // A stop or the end of the route may have come during the read, so it is checked
                // again before the frame is used.
                if (flag(&w->stop) || (!flag(&w->monitoring) && !route_live(job))) break;
                if (dump != NULL) {
                    fwrite(frame, 1, info.byte_count, dump);
                    fflush(dump);
                }
                if (mode == 2) {
                    stage = "monitor-write";
                    r = wave_out_write(playback, frame, info.byte_count, &native);
                    // If the output is not ready, this frame is missed locally but still goes on
                    // to the session.
                    if (r != 0 && r != WAVE_NOT_READY) {
                        result = r;
                        break;
                    }
                }
                if (!should_run(job)) break;
                // With monitoring on and the route gone, frames are played but no longer sent.
                if (route_live(job)) {
                    stage = "capture-submit";
                    int sent = rt_session_send_audio(job->session, job->screen.session_id, job->audio.session_id,
                                                     frame, info.byte_count, clock_us());
                    // Results 3 and 4 are tolerated like 0; any other ends the worker.
                    if (sent != 0 && sent != 3 && sent != 4) result = AUDIO_WORKER_SESSION_FAILED;
                }
            } else {
                // queued starts from the poll's count and grows with each write: from 2, two more
                // frames are accepted, then the pass ends.
                if (queued >= 4) break;
                stage = "receive";
                RtFrameHeader header;
                memset(&header, 0, sizeof(header));
                uint32_t length = 0;
                int r = rt_session_receive_audio(job->session, job->screen.session_id, job->audio.session_id, &header,
                                                 frame, sizeof(frame), &length);
                // These results end the pass without ending the worker; other non-zero ones are
                // failures.
                if (r == 1 || r == 2 || r == 5) break;
                if (r != 0) {
                    result = AUDIO_WORKER_SESSION_FAILED;
                    break;
                }
                if (!route_live(job)) break;
                stage = "output-write";
                r = wave_out_write(playback, frame, length, &native);
                if (r == WAVE_NOT_READY) break;
                if (r != 0) {
                    result = r;
                    break;
                }
                ++queued;
            }
        }
        Sleep(2);
    }
    if (dump != NULL) fclose(dump);
    // The outcome is stored before monitoring is cleared, so a thread that sees monitoring drop to
    // 0 can already read why.
    InterlockedExchange(&w->result, result);
    InterlockedExchange(&w->native, (LONG)native);
    InterlockedExchange(&w->monitoring, 0);
    trace(result != 0 ? stage : "stopped", result, native);
    // The session is told of a real error only, not of a requested stop, and only while it is
    // still the route this worker started with.
    if (result != 0 && !flag(&w->stop) && audio_session_route_live(job->session, &job->screen, &job->audio))
        rt_session_fail(job->session, job->screen.session_id, RT_REASON_LOCAL_FAILURE);
    DWORD deadline = GetTickCount() + 2000;
    uint32_t last_native = 0;
    for (;;) {
        // A pointer that is still set marks a device not yet released; it is tried again every 10
        // ms for about two seconds.
        if (capture != NULL) wave_in_destroy(&capture, &last_native);
        if (playback != NULL) wave_out_destroy(&playback, &last_native);
        if (capture == NULL && playback == NULL) break;
        // The signed difference survives the tick counter's wrap: with a deadline of 0x100 and a
        // count of 0xFFFFFFF0 it is -272, so time remains.
        if ((LONG)(GetTickCount() - deadline) >= 0) {
            // Replaces any earlier result, because recovery_restore_confirmed looks for this value
            // and then keeps the recovery record.
            InterlockedExchange(&w->result, AUDIO_WORKER_DEVICES_HELD);
            InterlockedExchange(&w->native, (LONG)last_native);
            trace("cleanup", AUDIO_WORKER_DEVICES_HELD, last_native);
            break;
        }
        Sleep(10);
    }
    SecureZeroMemory(frame, sizeof(frame));
}

DWORD WINAPI worker_thread(void *arg)
{
    AudioWorkerJob *job = (AudioWorkerJob *)arg;
    run(job);
    delete job;
    return 0;
}

// The side that shares must be the inviter of both the screen and the audio session, and the
// listening side of neither.
bool statuses_fit(RtSession *session, uint32_t mode, RtEngineStatus *screen, RtEngineStatus *audio)
{
    int with_sound = 0;
    rt_session_status(session, screen, audio, &with_sound);
    if (!with_sound || screen->state != RT_STATE_ACTIVE || audio->state != RT_STATE_ACTIVE) return false;
    bool sharing = mode != 0;
    return sharing ? (screen->inviter && audio->inviter) : (!screen->inviter && !audio->inviter);
}
}  // namespace

// Active is not enough: ids and roles must equal those at the start, so a later session on the
// same object does not inherit this worker.
bool audio_session_route_live(RtSession *session, const RtEngineStatus *screen_at_start,
                              const RtEngineStatus *audio_at_start)
{
    RtEngineStatus screen, audio;
    int with_sound = 0;
    rt_session_status(session, &screen, &audio, &with_sound);
    return with_sound && screen.state == RT_STATE_ACTIVE && audio.state == RT_STATE_ACTIVE &&
           (screen.inviter != 0) == (screen_at_start->inviter != 0) &&
           (audio.inviter != 0) == (audio_at_start->inviter != 0) &&
           memcmp(screen.session_id, screen_at_start->session_id, 16) == 0 &&
           memcmp(audio.session_id, audio_at_start->session_id, 16) == 0;
}

bool audio_worker_start(AudioWorker *w, RtSession *session, const AudioSelection *s)
{
    if (w == NULL || session == NULL || s == NULL || w->thread != NULL || !s->valid) return false;
    if (s->mode > 2) return false;
    if (s->speaker.bridge || s->speaker.path[0] == 0) return false;
    // Mode 1 needs a recording device that is not the bridge, mode 2 one that is; a mismatch is
    // refused before anything is opened.
    if (s->mode != 0 && (s->capture.path[0] == 0 || (s->capture.bridge != 0) != (s->mode == 2))) return false;
    RtEngineStatus screen, audio;
    if (!statuses_fit(session, s->mode, &screen, &audio)) return false;
    // Cleared before the thread exists, so a stop request or result left from the last run cannot
    // affect this one.
    InterlockedExchange(&w->stop, 0);
    InterlockedExchange(&w->result, 0);
    InterlockedExchange(&w->native, 0);
    InterlockedExchange(&w->monitoring, 0);
    AudioWorkerJob *job = new (std::nothrow) AudioWorkerJob();
    if (job == NULL) return false;
    job->worker = w;
    job->session = session;
    job->selection = *s;
    job->screen = screen;
    job->audio = audio;
    job->capture = s->mode != 0;
    job->bridge = s->mode == 2;
    w->thread = CreateThread(NULL, 0, worker_thread, job, 0, NULL);
    // The thread never took over the job, so it is freed here, and the null handle lets a later
    // start try again.
    if (w->thread == NULL) {
        delete job;
        return false;
    }
    return true;
}

// Waits without a limit, so it must not be called from the worker thread itself. Result and native
// stay readable afterwards, and a second call does nothing more.
void audio_worker_stop(AudioWorker *w)
{
    if (w == NULL) return;
    InterlockedExchange(&w->stop, 1);
    if (w->thread != NULL) {
        WaitForSingleObject(w->thread, INFINITE);
        CloseHandle(w->thread);
        w->thread = NULL;
    }
}

// Ends the thread but does not free the AudioWorker, which stays with the caller.
void audio_worker_destroy(AudioWorker *w)
{
    audio_worker_stop(w);
}

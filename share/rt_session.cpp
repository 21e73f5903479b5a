// The realtime session: envelopes in and out, and the sound sync that starts the sound stream
// once the screen stream is active and ends the two together.
#include "share/rt_session.h"
#include "share/rt_memory.h"

#include <stdlib.h>
#include <string.h>

#include "share/rt_engine.h"

// Pairs a screen engine with a sound engine under one lock and carries the control records of both
// in one series of envelopes. Invite, accept and incoming records set the fields that describe the
// current sharing, and later calls are checked against them. sound_sync compares the two engines'
// states and starts, accepts or closes the sound to match the screen. It runs only within the
// deliver, next and status calls, so the caller must keep making these for the sound to progress.
struct RtBusyAnswer {
    uint8_t session_id[16];
    uint8_t with_sound;
    uint8_t used;
};

struct RtSession {
    RtMutex lock;
    RtEngine *screen;
    RtEngine *sound;
    // Fixed at creation. It also picks the outgoing form: full envelopes when set, bare control
    // records when not.
    uint8_t sound_permission;
    uint8_t with_sound;
    // Set once this side has invited or accepted the sound in the current sharing. It prevents a
    // second invite and keeps a sound engine left closed by an earlier sharing from ending a new
    // one.
    uint8_t sound_started;
    // Set at once for the inviter, but only after rt_session_accept on the invited side; no sound
    // record is taken before that.
    uint8_t joined;
    uint8_t current_screen_id[16];
    // A busy answer travels with the with-sound byte of the invite it answers, not of this
    // side's own sharing: the inviter matches it against its own flag.
    RtBusyAnswer busy[RT_CONTROL_QUEUE_MAX];
    // Next entry to overwrite; when the ring is full, the oldest remembered answer is lost.
    uint32_t busy_next;
};

namespace {

bool live(uint32_t state) { return rt_state_is_live(state); }

// The caller holds the lock. At most one step is taken for each call, chosen from the states read
// at the start.
void sound_sync(RtSession *s)
{
    RtEngineStatus screen, sound;
    rt_engine_status(s->screen, &screen);
    rt_engine_status(s->sound, &sound);
    if (screen.state == RT_STATE_IDLE || screen.state == RT_STATE_CLOSED) {
        if (live(sound.state)) rt_engine_close(s->sound, RT_REASON_STOPPED_HERE);
        return;
    }
    if (!s->with_sound) return;
    // Sound that ended after it had started takes the screen down with the same reason. This comes
    // before the active tests, so a closed sound is not started again.
    if (s->sound_started && sound.state == RT_STATE_CLOSED) {
        rt_engine_close(s->screen, sound.close_reason);
    } else if (screen.state == RT_STATE_ACTIVE && screen.inviter) {
        if (!s->sound_started) {
            if (rt_audio_invite(s->sound) != 0) {
                rt_engine_close(s->sound, RT_REASON_STREAM_FAILED);
                rt_engine_close(s->screen, RT_REASON_STREAM_FAILED);
            } else {
                s->sound_started = 1;
            }
        }
    } else if (screen.state == RT_STATE_ACTIVE && !screen.inviter && s->joined && sound.state == RT_STATE_INVITED) {
        // The sound invite is accepted without a further question, since accepting the screen with
        // sound covered it.
        if (rt_audio_accept(s->sound) != 0) {
            rt_engine_close(s->sound, RT_REASON_STREAM_FAILED);
            rt_engine_close(s->screen, RT_REASON_STREAM_FAILED);
        }
        // Needed on this side as well, so that a later close of the sound also ends the screen.
        s->sound_started = 1;
    }
}

void remember_busy(RtSession *s, const uint8_t *session_id, uint8_t with_sound)
{
    RtBusyAnswer &b = s->busy[s->busy_next];
    memcpy(b.session_id, session_id, 16);
    b.with_sound = with_sound;
    b.used = 1;
    s->busy_next = (s->busy_next + 1) % RT_CONTROL_QUEUE_MAX;
}

// Only records with 5 in byte 5 are looked up; others take the fallback. A match is used up, so
// each remembered answer serves one record.
uint8_t busy_with_sound(RtSession *s, const uint8_t *record, uint8_t fallback)
{
    if (record[5] != 5) return fallback;
    for (uint32_t i = 0; i < RT_CONTROL_QUEUE_MAX; ++i) {
        RtBusyAnswer &b = s->busy[i];
        if (b.used && memcmp(b.session_id, record + 8, 16) == 0) {
            b.used = 0;
            return b.with_sound;
        }
    }
    return fallback;
}

// Both ids must match the running streams, so audio meant for an earlier sharing cannot enter the
// present one.
bool sound_live(RtSession *s, const uint8_t screen_id[16], const uint8_t sound_id[16])
{
    if (!s->with_sound || !s->joined) return false;
    RtEngineStatus screen, sound;
    rt_engine_status(s->screen, &screen);
    rt_engine_status(s->sound, &sound);
    return screen.state == RT_STATE_ACTIVE && sound.state == RT_STATE_ACTIVE &&
           memcmp(screen_id, s->current_screen_id, 16) == 0 && memcmp(screen_id, screen.session_id, 16) == 0 &&
           memcmp(sound_id, sound.session_id, 16) == 0;
}

}  // namespace

RtSession *rt_session_create(const RtConfig *config, int sound_allowed)
{
    RtSession *s = (RtSession *)rt_calloc(1, sizeof(RtSession));
    if (s == NULL) return NULL;
    if (!rt_mutex_init(&s->lock)) {
        rt_free(s);
        return NULL;
    }
    s->screen = rt_screen_engine_create(config);
    s->sound = s->screen != NULL ? rt_audio_engine_create(config, RT_ENGINE_SOUND) : NULL;
    // Covers a failure of either engine, because the sound engine is not tried without a screen
    // engine.
    if (s->sound == NULL) {
        rt_engine_destroy(s->screen);
        rt_mutex_release(&s->lock);
        rt_free(s);
        return NULL;
    }
    s->sound_permission = sound_allowed == 1 ? 1 : 0;
    return s;
}

// Does not take the lock, so no other call on the session may be running or follow.
void rt_session_destroy(RtSession *s)
{
    if (s == NULL) return;
    rt_engine_destroy(s->screen);
    rt_engine_destroy(s->sound);
    rt_mutex_release(&s->lock);
    rt_wipe(s, sizeof(*s));
    rt_free(s);
}

int rt_session_invite(RtSession *s, int with_sound)
{
    if (s == NULL || (with_sound != 0 && with_sound != 1)) return 1;
    RtMutexHold hold(&s->lock);
    if (with_sound == 1 && !s->sound_permission) return 1;
    // The sharing's fields change only after the engine has taken the invite, so a refused one
    // leaves the current sharing as it was. The sound invite waits until sound_sync sees the
    // screen active.
    int code = rt_engine_invite(s->screen);
    if (code != 0) return code;
    RtEngineStatus screen;
    rt_engine_status(s->screen, &screen);
    memcpy(s->current_screen_id, screen.session_id, 16);
    s->with_sound = (uint8_t)with_sound;
    s->sound_started = 0;
    s->joined = 1;
    return 0;
}

int rt_session_accept(RtSession *s, const uint8_t session_id[16])
{
    if (s == NULL || session_id == NULL) return 1;
    RtMutexHold hold(&s->lock);
    RtEngineStatus screen;
    rt_engine_status(s->screen, &screen);
    if (memcmp(session_id, s->current_screen_id, 16) != 0 || screen.state != RT_STATE_INVITED ||
        memcmp(session_id, screen.session_id, 16) != 0)
        return 4;
    int code = rt_engine_accept(s->screen);
    if (code == 0) s->joined = 1;
    return code;
}

// Takes either an envelope, a 32-byte head before the record, or a bare record, which counts as a
// screen record without sound. Code 1 marks a malformed or contradictory message, 4 a sound record
// that does not fit the current sharing; otherwise the engine's own code is returned.
int rt_session_deliver_envelope(RtSession *s, const uint8_t *data, uint32_t size)
{
    if (s == NULL || data == NULL) return 1;
    RtMutexHold hold(&s->lock);
    const uint8_t *record;
    uint8_t stream = 0, with_sound = 0;
    if (size == RT_ENVELOPE_SIZE) {
        if (!s->sound_permission || memcmp(data, "QVAV", 4) != 0 || data[4] != 1 || data[5] > 1 || data[6] > 1 ||
            data[7] != 0 || !rt_all_zero(data + 24, 8))
            return 1;
        record = data + 32;
        stream = data[5];
        with_sound = data[6];
        // A screen envelope repeats the session id of its record. For sound, these bytes name the
        // screen session it belongs to and are checked below.
        if (stream == 0 && memcmp(data + 8, record + 8, 16) != 0) return 1;
    } else if (size == RT_CONTROL_RECORD_SIZE) {
        record = data;
    } else {
        return 1;
    }
    if (stream == 1) {
        RtEngineStatus screen;
        rt_engine_status(s->screen, &screen);
        if (!s->with_sound || !s->joined || with_sound != 1 || memcmp(data + 8, s->current_screen_id, 16) != 0 ||
            (screen.state != RT_STATE_ACCEPTED && screen.state != RT_STATE_ACTIVE))
            return 4;
        int code = rt_audio_on_control(s->sound, record, RT_CONTROL_RECORD_SIZE);
        sound_sync(s);
        return code;
    }
    // The sound choice is fixed for a sharing. A bare record has with_sound 0, so it is refused
    // for a current sharing that has sound.
    if (memcmp(record + 8, s->current_screen_id, 16) == 0 && with_sound != s->with_sound) return 1;
    // Read before the record is handled, as afterwards a new invite could not be told from one
    // that was already waiting.
    RtEngineStatus before;
    rt_engine_status(s->screen, &before);
    int code = rt_engine_on_control(s->screen, record, RT_CONTROL_RECORD_SIZE);
    // The engine's answer goes out in a later rt_session_next_envelope call, when the refused
    // invite's sound byte would otherwise be gone.
    if (code == 3) remember_busy(s, record + 8, with_sound);
    if (code == 0 && record[5] == 1 && (before.state == RT_STATE_IDLE || before.state == RT_STATE_CLOSED)) {
        RtEngineStatus after;
        rt_engine_status(s->screen, &after);
        if (after.state == RT_STATE_INVITED) {
            // Only an invite that moved the engine out of idle or closed replaces the current
            // sharing; joined stays 0 until it is accepted.
            memcpy(s->current_screen_id, after.session_id, 16);
            s->with_sound = with_sound;
            s->sound_started = 0;
            s->joined = 0;
        }
    }
    sound_sync(s);
    return code;
}

// Returns the number of bytes to send, or 0 when nothing waits. The buffer must hold a full
// envelope even if a bare record is returned, because all of it is cleared first.
uint32_t rt_session_next_envelope(RtSession *s, uint8_t out[256])
{
    if (s == NULL || out == NULL) return 0;
    RtMutexHold hold(&s->lock);
    // Runs first, so a sound invite that has just become due can leave in this same call.
    sound_sync(s);
    memset(out, 0, RT_ENVELOPE_SIZE);
    uint8_t record[RT_CONTROL_RECORD_SIZE];
    // Screen records go first; sound is looked at only when the screen engine has none.
    if (rt_engine_next_control(s->screen, record)) {
        if (!s->sound_permission) {
            memcpy(out, record, RT_CONTROL_RECORD_SIZE);
            return RT_CONTROL_RECORD_SIZE;
        }
        memcpy(out, "QVAV", 4);
        out[4] = 1;
        out[5] = 0;
        out[6] = busy_with_sound(s, record, s->with_sound);
        memcpy(out + 8, record + 8, 16);
        memcpy(out + 32, record, RT_CONTROL_RECORD_SIZE);
        return RT_ENVELOPE_SIZE;
    }
    if (rt_audio_next_control(s->sound, record)) {
        if (!s->sound_permission) {
            rt_wipe(record, sizeof(record));
            return 0;
        }
        memcpy(out, "QVAV", 4);
        out[4] = 1;
        out[5] = 1;
        out[6] = s->with_sound;
        // Carries the screen's id, not the sound's own, because the receiver ties the sound to its
        // current screen by it.
        memcpy(out + 8, s->current_screen_id, 16);
        memcpy(out + 32, record, RT_CONTROL_RECORD_SIZE);
        return RT_ENVELOPE_SIZE;
    }
    return 0;
}

// More than a read: the sync may start or close a stream before the states are copied.
void rt_session_status(RtSession *s, RtEngineStatus *screen, RtEngineStatus *sound, int *with_sound)
{
    if (s == NULL) return;
    RtMutexHold hold(&s->lock);
    sound_sync(s);
    if (screen != NULL) rt_engine_status(s->screen, screen);
    if (sound != NULL) rt_engine_status(s->sound, sound);
    if (with_sound != NULL) *with_sound = s->with_sound ? 1 : 0;
}

void rt_session_stop(RtSession *s, uint32_t reason)
{
    if (s == NULL) return;
    RtMutexHold hold(&s->lock);
    rt_engine_close(s->sound, reason);
    rt_engine_close(s->screen, reason);
}

int rt_session_fail(RtSession *s, const uint8_t screen_session_id[16], uint32_t reason)
{
    if (s == NULL || screen_session_id == NULL) return 1;
    RtMutexHold hold(&s->lock);
    // A late failure report from an earlier sharing gets 4 and does not end the present one.
    if (memcmp(screen_session_id, s->current_screen_id, 16) != 0) return 4;
    rt_engine_close(s->sound, reason);
    rt_engine_close(s->screen, reason);
    return 0;
}

int rt_session_send_audio(RtSession *s, const uint8_t screen_id[16], const uint8_t sound_id[16], const uint8_t *pcm,
                          uint32_t length, uint64_t timestamp_us)
{
    if (s == NULL || screen_id == NULL || sound_id == NULL || pcm == NULL) return 1;
    RtMutexHold hold(&s->lock);
    if (!sound_live(s, screen_id, sound_id)) return 4;
    return rt_engine_send_audio(s->sound, sound_id, pcm, length, timestamp_us);
}

int rt_session_receive_audio(RtSession *s, const uint8_t screen_id[16], const uint8_t sound_id[16],
                             RtFrameHeader *header, uint8_t *buffer, uint32_t capacity, uint32_t *length)
{
    if (s == NULL || screen_id == NULL || sound_id == NULL || header == NULL || buffer == NULL || length == NULL)
        return 4;
    RtMutexHold hold(&s->lock);
    // Here 5 means that the sound is not live, as 4 already stands for bad arguments;
    // rt_session_send_audio uses 4 and 1 for these.
    if (!sound_live(s, screen_id, sound_id)) return 5;
    return rt_engine_receive_audio(s->sound, header, buffer, capacity, length);
}

// The session keeps ownership, so the pointer ends with rt_session_destroy. Calls made through it
// do not take the session's lock.
RtEngine *rt_session_screen_engine(RtSession *s) { return s != NULL ? s->screen : NULL; }

// The stage counters behind app/data_path_profile.h, linked only into a tree configured
// with -DQV_TRANSFER_PROFILE=ON. Each stage keeps its count, bytes and busy time, and its busy
// time per 100 ms of the monotonic clock, which both instances share under one Wine server, so
// that bench/transfer_profile.py can line the two processes up and see what overlaps.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/data_path_profile.h"

namespace {

enum { BUCKET_US = 100000, BUCKETS = 3000 };   // five minutes

const char *const k_names[PROF_STAGES] = {
    "revalidate", "reader_slot_wait", "reader_read", "reader_hash", "sender_block_wait", "sender_seal",
    "sender_flush", "sender_room_wait", "sender_drain", "sender_await_commit", "recv_call", "decrypt",
    "receiver_frame", "receiver_check", "receiver_queue_wait", "writer_idle", "writer_write", "writer_hash",
    "writer_update", "writer_feedback", "finisher_flush_close", "receiver_file_end", "receiver_commit",
    "hasher_idle", "prepare_walk", "snapshot_seal", "outbox_write", "snapshot_unseal"};

struct Stage {
    volatile LONG64 count, bytes, busy_us, first_us, last_us;
    volatile LONG64 bucket[BUCKETS];
};

Stage g_stages[PROF_STAGES];
volatile LONG64 g_base_bucket = -1;   // the bucket of the first event
LARGE_INTEGER g_frequency;

uint64_t to_us(uint64_t ticks) { return (uint64_t)((double)ticks * 1e6 / (double)g_frequency.QuadPart); }

void add_span(Stage *s, uint64_t from_us, uint64_t to_us_)
{
    LONG64 base = InterlockedCompareExchange64(&g_base_bucket, (LONG64)(from_us / BUCKET_US), -1);
    if (base < 0) base = (LONG64)(from_us / BUCKET_US);
    while (from_us < to_us_) {
        uint64_t b = from_us / BUCKET_US, end = (b + 1) * BUCKET_US;
        if (end > to_us_) end = to_us_;
        LONG64 at = (LONG64)b - base;
        if (at >= 0 && at < BUCKETS) InterlockedExchangeAdd64(&s->bucket[at], (LONG64)(end - from_us));
        from_us = end;
    }
}

}  // namespace

extern "C" uint64_t transfer_profile_now(void)
{
    LARGE_INTEGER now;
    if (g_frequency.QuadPart == 0) QueryPerformanceFrequency(&g_frequency);
    QueryPerformanceCounter(&now);
    return (uint64_t)now.QuadPart;
}

extern "C" void transfer_profile_add(int stage, uint64_t began, uint64_t bytes)
{
    if (stage < 0 || stage >= PROF_STAGES) return;
    uint64_t ended = transfer_profile_now();
    uint64_t from = to_us(began), to = to_us(ended);
    Stage *s = &g_stages[stage];
    InterlockedIncrement64(&s->count);
    InterlockedExchangeAdd64(&s->bytes, (LONG64)bytes);
    InterlockedExchangeAdd64(&s->busy_us, (LONG64)(to - from));
    InterlockedCompareExchange64(&s->first_us, (LONG64)from, 0);
    LONG64 last = s->last_us;
    while ((LONG64)to > last) {
        LONG64 seen = InterlockedCompareExchange64(&s->last_us, (LONG64)to, last);
        if (seen == last) break;
        last = seen;
    }
    add_span(s, from, to);
}

// Appends this process's counters to %QV_PROFILE_OUT% (a Windows path); a line per stage:
// side name count bytes busy_us first_us last_us base_bucket b0,b1,... (busy us per bucket)
extern "C" void transfer_profile_dump(const char *side)
{
    char path[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("QV_PROFILE_OUT", path, sizeof(path));
    if (n == 0 || n >= sizeof(path)) return;
    FILE *out = fopen(path, "a");
    if (out == NULL) return;
    LONG64 base = g_base_bucket;
    for (int i = 0; i < PROF_STAGES; ++i) {
        Stage *s = &g_stages[i];
        if (s->count == 0) continue;
        int last = BUCKETS - 1;
        while (last > 0 && s->bucket[last] == 0) --last;
        fprintf(out, "%s %s %lld %lld %lld %lld %lld %lld ", side, k_names[i], (long long)s->count,
                (long long)s->bytes, (long long)s->busy_us, (long long)s->first_us, (long long)s->last_us,
                (long long)base);
        for (int b = 0; b <= last; ++b) fprintf(out, b ? ",%lld" : "%lld", (long long)s->bucket[b]);
        fputc('\n', out);
    }
    fclose(out);
}

#pragma once
// The sound queue's lock, only ever tried, never waited for: a CRITICAL_SECTION on Windows
// (TryEnterCriticalSection), a std::mutex in the host build.
struct RtTryLock;

RtTryLock *rt_trylock_create(void);
bool rt_trylock_try(RtTryLock *lock);
// Waits; only the queue's destruction uses it.
void rt_trylock_enter(RtTryLock *lock);
void rt_trylock_leave(RtTryLock *lock);
void rt_trylock_destroy(RtTryLock *lock);

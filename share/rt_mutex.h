#pragma once
// A mutex that is not recursive. XP has no SRW lock and a CRITICAL_SECTION lets its owner in
// again, which would hide a lock taken twice; this one is an event-backed counter (a second
// lock by the owner blocks, and rt_mutex_held tells tests and checks who holds it).
#include <windows.h>

struct RtMutex {
    volatile LONG waiters;   // holders plus waiters
    HANDLE event;            // auto-reset; wakes one waiter per unlock
    volatile DWORD owner;    // thread id of the holder, 0 when free
};

bool rt_mutex_init(RtMutex *mutex);
void rt_mutex_lock(RtMutex *mutex);
bool rt_mutex_try_lock(RtMutex *mutex);
void rt_mutex_unlock(RtMutex *mutex);
bool rt_mutex_held(const RtMutex *mutex);   // by the calling thread
void rt_mutex_release(RtMutex *mutex);

// Holds a mutex for one scope.
struct RtMutexHold {
    explicit RtMutexHold(RtMutex *m) : mutex(m) { rt_mutex_lock(mutex); }
    ~RtMutexHold() { rt_mutex_unlock(mutex); }
    RtMutexHold(const RtMutexHold &) = delete;
    RtMutexHold &operator=(const RtMutexHold &) = delete;
    RtMutex *mutex;
};

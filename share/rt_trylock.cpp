// The one platform seam of the sound queue.
#include "share/rt_trylock.h"

#ifdef _WIN32
#include <windows.h>
#include <new>

// Hides a heap-allocated lock behind create, try, enter, leave and destroy, with one
// implementation for Windows and another elsewhere. Each successful try or enter needs one leave
// from the same thread, and the lock must be free when destroyed.
struct RtTryLock {
    CRITICAL_SECTION section;
};

RtTryLock *rt_trylock_create(void)
{
    RtTryLock *lock = new (std::nothrow) RtTryLock;
    if (lock == nullptr) return nullptr;
    InitializeCriticalSection(&lock->section);
    return lock;
}
bool rt_trylock_try(RtTryLock *lock) { return TryEnterCriticalSection(&lock->section) != 0; }
void rt_trylock_enter(RtTryLock *lock) { EnterCriticalSection(&lock->section); }
void rt_trylock_leave(RtTryLock *lock) { LeaveCriticalSection(&lock->section); }
void rt_trylock_destroy(RtTryLock *lock)
{
    if (lock == nullptr) return;
    DeleteCriticalSection(&lock->section);
    delete lock;
}
#else
#include <mutex>
#include <new>

struct RtTryLock {
    std::mutex mutex;
};

RtTryLock *rt_trylock_create(void) { return new (std::nothrow) RtTryLock; }
// A thread must not try a mutex it already holds: that is undefined here, though a critical
// section lets its owner in again.
bool rt_trylock_try(RtTryLock *lock) { return lock->mutex.try_lock(); }
void rt_trylock_enter(RtTryLock *lock) { lock->mutex.lock(); }
void rt_trylock_leave(RtTryLock *lock) { lock->mutex.unlock(); }
void rt_trylock_destroy(RtTryLock *lock) { delete lock; }
#endif

// The non-recursive mutex: the first locker passes on the counter alone, later ones wait for
// the event that each unlock sets when someone waits.
#include "share/rt_mutex.h"

bool rt_mutex_init(RtMutex *mutex)
{
    mutex->waiters = 0;
    mutex->owner = 0;
    mutex->event = CreateEventW(NULL, FALSE, FALSE, NULL);
    return mutex->event != NULL;
}

void rt_mutex_lock(RtMutex *mutex)
{
    if (InterlockedIncrement(&mutex->waiters) > 1) WaitForSingleObject(mutex->event, INFINITE);
    mutex->owner = GetCurrentThreadId();
}

bool rt_mutex_try_lock(RtMutex *mutex)
{
    if (InterlockedCompareExchange(&mutex->waiters, 1, 0) != 0) return false;
    mutex->owner = GetCurrentThreadId();
    return true;
}

void rt_mutex_unlock(RtMutex *mutex)
{
    mutex->owner = 0;
    if (InterlockedDecrement(&mutex->waiters) > 0) SetEvent(mutex->event);
}

bool rt_mutex_held(const RtMutex *mutex) { return mutex->owner == GetCurrentThreadId(); }

void rt_mutex_release(RtMutex *mutex)
{
    if (mutex->event != NULL) CloseHandle(mutex->event);
    mutex->event = NULL;
}

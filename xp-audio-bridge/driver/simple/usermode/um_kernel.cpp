/*
 * Imitates in user mode the kernel calls the driver makes, so that its code can run in an ordinary
 * process and have its use of IRQL, locks, timers and pool checked. All state sits in one Kernel
 * object; a broken rule is recorded as a violation and the call usually carries on. Time moves
 * only when the caller moves it: um_advance_time queues the DPCs of expired timers, and
 * um_run_dpcs then runs them at DISPATCH_LEVEL. um_kernel_reset starts afresh, so pointers from
 * before it must not be used again.
 */
#include "um_kernel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The init routines stamp these into their objects and later calls compare them. Neither zeroed
// memory nor the 0xCD fill of a new allocation matches, so an object that was never initialised is
// reported.
const ULONG kDpcMagic = 0x43504455;    // "UDPC"
const ULONG kTimerMagic = 0x4D495455;  // "UTIM"
const ULONG kMutexMagic = 0x54554D55;  // "UMUT"

struct Block {
    size_t size;
    POOL_TYPE pool;
    ULONG tag;
};

struct Kernel {
    KIRQL irql = PASSIVE_LEVEL;
    KAFFINITY affinity = ~(KAFFINITY)0;
    // In units of 100 nanoseconds: um_advance_time counts 10,000 to the millisecond.
    ULONGLONG now = 0;
    std::map<const void *, Block> blocks;
    size_t attempts = 0;
    // A negative value means that no allocation is made to fail.
    long fail_at = -1;
    std::set<PKSPIN_LOCK> held_locks;
    // um_advance_time reads through every pointer in this set, so ExFreePool takes out the timers
    // that lie in a freed block.
    std::set<PKTIMER> timers;
    std::vector<PKDPC> queue;
    std::set<PKDPC> dpcs;
    std::vector<std::string> violations;
    std::vector<std::string> calls;
};

// A local static is built on first use, so the state is ready even for calls made while other
// static objects are being constructed. Nothing locks it, so calls have to come from one thread at
// a time.
Kernel &k()
{
    static Kernel kernel;
    return kernel;
}

void violation(const char *what)
{
    k().violations.push_back(what);
}

// The line shows the state at the moment of logging. The IRQL and affinity calls log after their
// change, so KeRaiseIrql to DISPATCH_LEVEL shows irql=2, not the level it came from.
void log_call(const char *name)
{
    char line[128];
    snprintf(line, sizeof line, "%s irql=%u affinity=%lu", name, (unsigned)k().irql,
             (unsigned long)k().affinity);
    k().calls.push_back(line);
}

bool inside(const void *p, const void *block, size_t size)
{
    const char *c = static_cast<const char *>(p);
    const char *b = static_cast<const char *>(block);
    return c >= b && c < b + size;
}

// Stopping at the first match is enough, because um_advance_time queues a DPC only while its flag
// is clear, so it is in the queue at most once.
void unqueue(PKDPC dpc)
{
    auto &q = k().queue;
    for (auto it = q.begin(); it != q.end(); ++it) {
        if (*it == dpc) {
            q.erase(it);
            break;
        }
    }
    dpc->queued = FALSE;
}

}  // namespace

KIRQL KeGetCurrentIrql() { return k().irql; }

void KeRaiseIrql(KIRQL irql, PKIRQL old)
{
    if (irql < k().irql) violation("KeRaiseIrql below the current IRQL");
    *old = k().irql;
    k().irql = irql;
    log_call("KeRaiseIrql");
}

void KeLowerIrql(KIRQL irql)
{
    if (irql > k().irql) violation("KeLowerIrql above the current IRQL");
    k().irql = irql;
    log_call("KeLowerIrql");
}

void KeInitializeSpinLock(PKSPIN_LOCK lock) { *lock = 0; }

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old)
{
    if (k().irql > DISPATCH_LEVEL) violation("spin lock taken above DISPATCH_LEVEL");
    if (k().held_locks.count(lock)) violation("spin lock taken twice (deadlock)");
    k().held_locks.insert(lock);
    *lock = 1;
    *old = k().irql;
    if (k().irql < DISPATCH_LEVEL) k().irql = DISPATCH_LEVEL;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old)
{
    if (!k().held_locks.erase(lock)) violation("spin lock released but not held");
    *lock = 0;
    k().irql = old;
}

ULONGLONG KeQueryInterruptTime() { return k().now; }

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context)
{
    dpc->magic = kDpcMagic;
    dpc->routine = routine;
    dpc->context = context;
    // Minus one stands for no chosen processor; um_run_dpcs reports a DPC that is not bound to
    // processor 0.
    dpc->processor = -1;
    dpc->queued = FALSE;
    k().dpcs.insert(dpc);
}

void KeSetTargetProcessorDpc(PKDPC dpc, CCHAR processor)
{
    if (dpc->magic != kDpcMagic) violation("KeSetTargetProcessorDpc on an uninitialised DPC");
    dpc->processor = processor;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc)
{
    log_call("KeRemoveQueueDpc");
    if (dpc->magic != kDpcMagic) violation("KeRemoveQueueDpc on an uninitialised DPC");
    BOOLEAN was = dpc->queued;
    unqueue(dpc);
    return was;
}

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type)
{
    timer->magic = kTimerMagic;
    timer->type = type;
    timer->set = FALSE;
    timer->due = 0;
    timer->period_ms = 0;
    timer->dpc = nullptr;
    k().timers.insert(timer);
}

BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due, LONG period_ms, PKDPC dpc)
{
    log_call("KeSetTimerEx");
    if (timer->magic != kTimerMagic) violation("KeSetTimerEx on an uninitialised timer");
    if (k().irql > DISPATCH_LEVEL) violation("KeSetTimerEx above DISPATCH_LEVEL");
    BOOLEAN was = timer->set;
    timer->set = TRUE;
    // Negative is relative to now, as the kernel reads it.
    timer->due = due.QuadPart < 0 ? k().now + (ULONGLONG)(-due.QuadPart) : (ULONGLONG)due.QuadPart;
    timer->period_ms = period_ms;
    timer->dpc = dpc;
    return was;
}

BOOLEAN KeCancelTimer(PKTIMER timer)
{
    log_call("KeCancelTimer");
    if (timer->magic != kTimerMagic) violation("KeCancelTimer on an uninitialised timer");
    // A DPC that the timer has already queued stays queued, as in the kernel; it takes
    // KeRemoveQueueDpc to get it out.
    BOOLEAN was = timer->set;
    timer->set = FALSE;
    return was;
}

void KeSetSystemAffinityThread(KAFFINITY affinity)
{
    if (k().irql > APC_LEVEL) violation("KeSetSystemAffinityThread above APC_LEVEL");
    k().affinity = affinity;
    log_call("KeSetSystemAffinityThread");
}

void KeRevertToUserAffinityThread()
{
    if (k().irql > APC_LEVEL) violation("KeRevertToUserAffinityThread above APC_LEVEL");
    k().affinity = ~(KAFFINITY)0;
    log_call("KeRevertToUserAffinityThread");
}

void KeInitializeMutex(PKMUTEX mutex, ULONG level)
{
    mutex->magic = kMutexMagic;
    mutex->level = level;
    mutex->held = 0;
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER)
{
    PKMUTEX mutex = static_cast<PKMUTEX>(object);
    if (mutex->magic != kMutexMagic) violation("wait on an uninitialised mutex");
    if (k().irql > APC_LEVEL) violation("KeWaitForSingleObject above APC_LEVEL");
    // The wait never blocks. A repeated wait just raises the count, and each one needs its own
    // KeReleaseMutex.
    ++mutex->held;
    return STATUS_SUCCESS;
}

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN)
{
    if (mutex->magic != kMutexMagic) violation("release of an uninitialised mutex");
    if (mutex->held <= 0) {
        violation("mutex released but not held");
        return 0;
    }
    return --mutex->held;
}

PVOID ExAllocatePoolWithTag(POOL_TYPE pool, SIZE_T size, ULONG tag)
{
    // Non-paged pool may be requested up to DISPATCH_LEVEL, paged pool only up to APC_LEVEL.
    if (pool == NonPagedPool ? k().irql > DISPATCH_LEVEL : k().irql > APC_LEVEL)
        violation("pool allocation at a forbidden IRQL");
    // Attempts count from 0 and include failed ones. With fail_at 2 the first two requests go
    // through, the third returns null and later ones succeed again.
    size_t attempt = k().attempts++;
    if (k().fail_at >= 0 && attempt == (size_t)k().fail_at) return nullptr;
    // A request for 0 bytes still gets a distinct pointer, since malloc(0) may return null and
    // look like a failure.
    void *p = malloc(size ? size : 1);
    if (!p) return nullptr;
    memset(p, 0xCD, size);  // garbage, as fresh pool is
    k().blocks[p] = Block{size, pool, tag};
    return p;
}

void ExFreePool(PVOID pointer)
{
    if (k().irql > DISPATCH_LEVEL) violation("ExFreePool above DISPATCH_LEVEL");
    auto it = k().blocks.find(pointer);
    // A second free of the same block ends here as a recorded violation and never reaches the
    // heap; a null pointer is reported in the same way.
    if (it == k().blocks.end()) {
        violation("ExFreePool of memory that is not allocated");
        return;
    }
    size_t size = it->second.size;
    // The scans have to come before the memory is overwritten, because they read the set and
    // queued flags inside the block.
    for (auto t = k().timers.begin(); t != k().timers.end();) {
        if (inside(*t, pointer, size)) {
            if ((*t)->set) violation("a set timer was freed");
            t = k().timers.erase(t);
        } else {
            ++t;
        }
    }
    for (auto d = k().dpcs.begin(); d != k().dpcs.end();) {
        if (inside(*d, pointer, size)) {
            if ((*d)->queued) {
                violation("a queued DPC was freed");
                // Left in the queue, the DPC would be run by um_run_dpcs from freed memory.
                unqueue(*d);
            }
            d = k().dpcs.erase(d);
        } else {
            ++d;
        }
    }
    for (PKSPIN_LOCK lock : k().held_locks)
        if (inside(lock, pointer, size)) violation("a held spin lock was freed");
    // Overwriting the block makes stale pointers into it show up as bad values instead of
    // plausible old data.
    memset(pointer, 0xDD, size);
    free(pointer);
    k().blocks.erase(it);
}

void um_check_paged_code(const char *function)
{
    if (k().irql > APC_LEVEL) {
        std::string what = std::string("pageable code at DISPATCH_LEVEL: ") + function;
        violation(what.c_str());
    }
}

void um_kernel_reset()
{
    Kernel &kernel = k();
    // Leftover blocks are freed without violations, so leaks have to be looked for with the live
    // counts before the reset. The forced failure and the attempt count are reset as well.
    for (auto &b : kernel.blocks) free(const_cast<void *>(b.first));
    kernel = Kernel();
}

void um_set_irql(KIRQL irql) { k().irql = irql; }

KAFFINITY um_affinity() { return k().affinity; }

size_t um_pool_live_count() { return k().blocks.size(); }

size_t um_pool_live_count(ULONG tag)
{
    size_t n = 0;
    for (auto &b : k().blocks)
        if (b.second.tag == tag) ++n;
    return n;
}

size_t um_pool_live_bytes()
{
    size_t n = 0;
    for (auto &b : k().blocks) n += b.second.size;
    return n;
}

size_t um_pool_allocation_count() { return k().attempts; }

// The number is absolute since the last reset: passing um_pool_allocation_count() makes the very
// next request fail, and a negative number turns the failure off.
void um_pool_fail_at(long attempt) { k().fail_at = attempt; }

// Pointers into the middle of a block count as well, so a member of an object can be looked up.
// Either output may be null.
bool um_pool_contains(const void *pointer, POOL_TYPE *pool, ULONG *tag)
{
    for (auto &b : k().blocks) {
        if (inside(pointer, b.first, b.second.size)) {
            if (pool) *pool = b.second.pool;
            if (tag) *tag = b.second.tag;
            return true;
        }
    }
    return false;
}

// Only the clock moves here; timers that have become due are noticed at the next um_advance_time.
void um_set_time(ULONGLONG interrupt_time) { k().now = interrupt_time; }

void um_advance_time(ULONGLONG ticks)
{
    k().now += ticks;
    for (PKTIMER timer : k().timers) {
        if (!timer->set || timer->due > k().now) continue;
        if (timer->period_ms > 0) {
            // Missed periods are skipped, not made up for. With a 10 ms period, a due time of
            // 100,000 and a clock moved to 350,000, the due time steps to 400,000 and the DPC is
            // queued once.
            ULONGLONG period = (ULONGLONG)timer->period_ms * 10000u;
            while (timer->due <= k().now) timer->due += period;
        } else {
            timer->set = FALSE;
        }
        PKDPC dpc = timer->dpc;
        if (dpc && !dpc->queued) {
            dpc->queued = TRUE;
            k().queue.push_back(dpc);
        }
    }
}

int um_run_dpcs()
{
    int ran = 0;
    KIRQL old = k().irql;
    k().irql = DISPATCH_LEVEL;
    while (!k().queue.empty()) {
        PKDPC dpc = k().queue.front();
        // The DPC leaves the queue and its flag is cleared before its routine runs, so the routine
        // may have it queued again; the loop then runs it in this same call.
        k().queue.erase(k().queue.begin());
        dpc->queued = FALSE;
        if (dpc->processor != 0) violation("a DPC ran that is not bound to processor 0");
        dpc->routine(dpc, dpc->context, nullptr, nullptr);
        ++ran;
    }
    k().irql = old;
    return ran;
}

bool um_timer_is_set(const KTIMER *timer) { return timer->set != FALSE; }

bool um_dpc_is_queued(const KDPC *dpc) { return dpc->queued != FALSE; }

size_t um_violation_count() { return k().violations.size(); }

// The text belongs to the stored list and may move when another violation is added, so it should
// be used or copied before further calls. The index has to be below um_violation_count().
const char *um_violation(size_t index) { return k().violations[index].c_str(); }

size_t um_call_log_size() { return k().calls.size(); }

const char *um_call_log(size_t index) { return k().calls[index].c_str(); }

void um_call_log_clear() { k().calls.clear(); }

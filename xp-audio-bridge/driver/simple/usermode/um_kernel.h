// A small kernel in user mode, under the driver's sources when they are built into a test
// program: pool with failure injection, a settable IRQL, a manual interrupt clock, recorded
// timers and DPCs, spin locks and mutexes that check the IRQL they are used at. Misuse is not
// fatal; it is counted as a violation that the tests read.
#pragma once
#define WIN32_NO_STATUS
#include <windows.h>
#undef WIN32_NO_STATUS
#include <ntstatus.h>
#include <unknwn.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <stdint.h>

typedef LONG NTSTATUS;
#define NT_SUCCESS(status) (((NTSTATUS)(status)) >= 0)

typedef UCHAR KIRQL, *PKIRQL;
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1 } POOL_TYPE;

struct _DEVICE_OBJECT { ULONG tag; };
struct _DRIVER_OBJECT { ULONG tag; };
struct _IRP { ULONG tag; };
struct _DEVICE_CAPABILITIES { ULONG tag; };
struct _ADAPTER_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _DEVICE_CAPABILITIES DEVICE_CAPABILITIES, *PDEVICE_CAPABILITIES;
typedef struct _ADAPTER_OBJECT *PADAPTER_OBJECT;

typedef struct _UNICODE_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

typedef NTSTATUS(__stdcall *PDRIVER_ADD_DEVICE)(PDRIVER_OBJECT driver, PDEVICE_OBJECT physical_device);

typedef union _POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
} POWER_STATE;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;
typedef enum _DEVICE_REGISTRY_PROPERTY { DevicePropertyDeviceDescription = 0 } DEVICE_REGISTRY_PROPERTY;
typedef enum _MODE { KernelMode, UserMode } MODE;
typedef CCHAR KPROCESSOR_MODE;
typedef enum _KWAIT_REASON { Executive = 0 } KWAIT_REASON;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

struct _KDPC;
typedef void(__stdcall *PKDEFERRED_ROUTINE)(struct _KDPC *dpc, PVOID context, PVOID argument1,
                                             PVOID argument2);
typedef struct _KDPC {
    ULONG magic;
    PKDEFERRED_ROUTINE routine;
    PVOID context;
    CCHAR processor;  // -1 until targeted
    BOOLEAN queued;
} KDPC, *PKDPC;

typedef struct _KTIMER {
    ULONG magic;
    TIMER_TYPE type;
    BOOLEAN set;
    ULONGLONG due;       // absolute interrupt time
    LONG period_ms;
    PKDPC dpc;
} KTIMER, *PKTIMER;

typedef struct _KMUTEX {
    ULONG magic;
    ULONG level;
    LONG held;  // recursion count of the one thread
} KMUTEX, *PKMUTEX;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL irql, PKIRQL old);
void KeLowerIrql(KIRQL irql);
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL old);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old);
ULONGLONG KeQueryInterruptTime();
void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
void KeSetTargetProcessorDpc(PKDPC dpc, CCHAR processor);
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);
void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type);
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER due, LONG period_ms, PKDPC dpc);
BOOLEAN KeCancelTimer(PKTIMER timer);
void KeSetSystemAffinityThread(KAFFINITY affinity);
void KeRevertToUserAffinityThread();
void KeInitializeMutex(PKMUTEX mutex, ULONG level);
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, PLARGE_INTEGER timeout);
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);
PVOID ExAllocatePoolWithTag(POOL_TYPE pool, SIZE_T size, ULONG tag);
void ExFreePool(PVOID pointer);

void um_check_paged_code(const char *function);

// Control and inspection, for the tests.
void um_kernel_reset();
void um_set_irql(KIRQL irql);
KAFFINITY um_affinity();

size_t um_pool_live_count();
size_t um_pool_live_count(ULONG tag);
size_t um_pool_live_bytes();
size_t um_pool_allocation_count();  // attempts since the last reset
void um_pool_fail_at(long attempt);  // that attempt (0-based, counted from the reset) fails; -1 none
bool um_pool_contains(const void *pointer, POOL_TYPE *pool, ULONG *tag);

void um_set_time(ULONGLONG interrupt_time);
void um_advance_time(ULONGLONG ticks);  // queues the DPCs of the timers that become due
int um_run_dpcs();                       // runs queued DPCs at DISPATCH_LEVEL; returns how many
bool um_timer_is_set(const KTIMER *timer);
bool um_dpc_is_queued(const KDPC *dpc);

size_t um_violation_count();
const char *um_violation(size_t index);
// Kernel calls in order, as short texts ("KeCancelTimer irql=2 affinity=1").
size_t um_call_log_size();
const char *um_call_log(size_t index);
void um_call_log_clear();

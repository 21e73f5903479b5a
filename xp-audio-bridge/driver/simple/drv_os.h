// The kernel beneath the driver: Windows' own headers for qvaudio.sys, or the user-mode
// layer of usermode/ when the same sources are built into a test program.
#pragma once

#if defined(QV_DRV_USER_MODE)
#include "um_kernel.h"
#else
// wdm.h defines these two itself; keep intrin.h from defining them a second time.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
// wdm.h tests this name, which sdkddkver.h never defines (so every test passed for XP too).
#ifndef NTDDI_WINVISTA
#define NTDDI_WINVISTA 0x06000000
#endif
#include <ntddk.h>
#include <windef.h>
#define NOBITMAP
#include <mmreg.h>
#undef NOBITMAP
#include <tchar.h>
#endif

#include <ks.h>
#include <ksmedia.h>

#if defined(QV_DRV_USER_MODE)
#define DRV_PAGED_SECTION
#define DRV_INIT_SECTION
// Pageable code must never run at DISPATCH_LEVEL; the user-mode kernel records it if it does.
#define DRV_PAGED_CODE() um_check_paged_code(__func__)
#else
// Section names the kernel loader knows: PAGE* is pageable, INIT is freed after DriverEntry.
#define DRV_PAGED_SECTION __attribute__((section("PAGE")))
#define DRV_INIT_SECTION __attribute__((section("INIT")))
#define DRV_PAGED_CODE() ((void)0)
#endif

// Pool tags as the bytes read in memory.
#define DRV_TAG_OBJECT 0x72436350u  // "PcCr": adapter and miniport objects
#define DRV_TAG_STREAM 0x4456534Du  // "MSVD": streams, buffers, timers, DPCs, mixer state

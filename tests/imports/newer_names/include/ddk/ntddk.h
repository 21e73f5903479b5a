/* Kernel-mode fixture: its own unit, seen through NTDDI_VERSION. */
#define NTAPI __stdcall
#define NTDDI_WS03SP1 0x05020100
#if (NTDDI_VERSION >= NTDDI_WS03SP1)
long NTAPI KernelFromServer2003Sp1(void);
#endif
#if (NTDDI_VERSION >= 0x05010300)
long NTAPI KernelFromXpSp3(void);
#endif

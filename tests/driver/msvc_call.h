// Calls an interface slot the way code built with Microsoft's compiler does: arguments pushed
// right to left, `this` last, and the callee (stdcall) pops them. Reports how many bytes the
// callee left on the stack, so a slot whose declaration disagrees shows up.
#pragma once
#include <stdint.h>

extern "C" uintptr_t qv_msvc_call(void *iface, unsigned slot, unsigned argc, const uintptr_t *argv,
                                  int *stack_left);

// The realtime code's allocator table.
#include "share/rt_memory.h"

#include <stdlib.h>

// Holds one global pointer to the table in use, at first the C runtime's; a table passed in is not
// copied, so it must stay alive while it is set.
static void *runtime_allocate(size_t bytes) { return malloc(bytes); }
static void *runtime_allocate_zeroed(size_t count, size_t bytes) { return calloc(count, bytes); }
static void runtime_release(void *block) { free(block); }

static const RtAllocator k_runtime = {runtime_allocate, runtime_allocate_zeroed, runtime_release};
static const RtAllocator *g_allocator = &k_runtime;

void rt_set_allocator(const RtAllocator *calls)
{
    g_allocator = calls != NULL ? calls : &k_runtime;
}

const RtAllocator &rt_allocator()
{
    return *g_allocator;
}

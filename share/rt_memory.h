#pragma once
// Every allocation of the realtime code goes through this table, so a test can count or refuse
// them. No platform calls.
#include <stddef.h>

struct RtAllocator {
    void *(*allocate)(size_t bytes);
    void *(*allocate_zeroed)(size_t count, size_t bytes);
    void (*release)(void *block);
};

// Null restores the C runtime's calls. Set only while no engine, session or codec object is
// alive: a block goes back through the table it came from.
void rt_set_allocator(const RtAllocator *calls);
const RtAllocator &rt_allocator();

inline void *rt_alloc(size_t bytes) { return rt_allocator().allocate(bytes); }
inline void *rt_calloc(size_t count, size_t bytes) { return rt_allocator().allocate_zeroed(count, bytes); }
inline void rt_free(void *block)
{
    if (block != NULL) rt_allocator().release(block);
}

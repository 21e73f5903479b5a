#pragma once
// The decoder's memory budget (see image_loader.h for the allocator itself).
#include <stddef.h>
#include <stdint.h>

#include "ui/image_loader.h"

// 0 bytes in use, the given limit, the refusal mark cleared.
void image_budget_reset(uint32_t limit);
// 1 when an allocation since the reset was refused for the limit (not for the heap).
int image_budget_was_refused(void);
// Drops the count after a decoder that lost track of its blocks.
void image_budget_forget(void);

// The heap under the budget; a test seam (null puts the C runtime's calloc, realloc and free back).
struct ImageBudgetHeap {
    void *(*zeroed)(size_t count, size_t size);
    void *(*resize)(void *block, size_t size);
    void (*release)(void *block);
};
void image_budget_set_heap(const ImageBudgetHeap *heap);

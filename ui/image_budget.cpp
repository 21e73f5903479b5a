// The decoder's allocator: every block carries an 8-byte header holding its payload size, and
// the live payloads together may not pass the limit that each load sets.
#include <stdlib.h>
#include <string.h>

#include "ui/image_budget.h"

static uint32_t g_in_use;
static uint32_t g_limit;
static int g_refused;

static const ImageBudgetHeap k_runtime_heap = {calloc, realloc, free};
static const ImageBudgetHeap *g_heap = &k_runtime_heap;

void image_budget_set_heap(const ImageBudgetHeap *heap) { g_heap = heap != NULL ? heap : &k_runtime_heap; }

static const size_t k_block_max = 0xFFFFFFF7u;  // the header's size field plus 8 stays in 32 bits

void image_budget_reset(uint32_t limit)
{
    g_in_use = 0;
    g_limit = limit;
    g_refused = 0;
}

uint32_t image_budget_in_use(void) { return g_in_use; }
int image_budget_was_refused(void) { return g_refused; }
void image_budget_forget(void) { g_in_use = 0; }

static int fits(size_t size, uint32_t in_use)
{
    if (size > k_block_max || size > g_limit || g_limit - (uint32_t)size < in_use) {
        g_refused = 1;
        return 0;
    }
    return 1;
}

static uint32_t header_size(const void *block)
{
    uint32_t size;
    memcpy(&size, (const uint8_t *)block - 8, 4);
    return size;
}

void *image_budget_alloc(size_t size)
{
    if (size == 0 || !fits(size, g_in_use)) return NULL;
    // zeroed: a decoder that reads a block it never wrote (a JPEG frame without a scan) shows
    // black, never old heap contents
    uint8_t *raw = (uint8_t *)g_heap->zeroed(1, size + 8);
    if (raw == NULL) return NULL;
    uint32_t n = (uint32_t)size;
    memcpy(raw, &n, 4);
    g_in_use += n;
    return raw + 8;
}

void image_budget_free(void *block)
{
    if (block == NULL) return;
    uint8_t *raw = (uint8_t *)block - 8;
    uint32_t size = header_size(block);
    g_in_use = g_in_use > size ? g_in_use - size : 0;
    memset(raw, 0, 8);
    g_heap->release(raw);
}

void *image_budget_realloc(void *block, size_t size)
{
    if (size == 0) {
        image_budget_free(block);
        return NULL;
    }
    if (block == NULL) return image_budget_alloc(size);
    uint32_t old = header_size(block);
    uint32_t rest = g_in_use > old ? g_in_use - old : 0;
    if (!fits(size, rest)) return NULL;
    uint8_t *raw = (uint8_t *)g_heap->resize((uint8_t *)block - 8, size + 8);
    if (raw == NULL) return NULL;
    uint32_t n = (uint32_t)size;
    memcpy(raw, &n, 4);
    g_in_use = rest + n;
    return raw + 8;
}

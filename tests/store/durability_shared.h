#pragma once
// What the durability worker and its checker agree on: ids, peers and the journal lines.
#include <stdint.h>
#include <string.h>

#include "store/history.h"

// Record ids: "Q", the run, the operation number.
inline void durability_record_id(uint32_t run, uint32_t k, uint8_t out[16])
{
    memset(out, 0, 16);
    out[0] = 'Q';
    memcpy(out + 1, &run, 4);
    memcpy(out + 5, &k, 4);
}

inline void durability_peer(uint32_t k, uint8_t out[16])
{
    memset(out, 0, 16);
    out[0] = (uint8_t)(1 + k % 2);
}

enum { DURABILITY_BATCH_FILES = 3 };

// Journal lines, each written in one WriteFile after the call reported success:
//   "E run k"        text queued
//   "B run k"        batch of DURABILITY_BATCH_FILES queued
//   "S run k state"  entry moved to state

// The "XMP1" snapshot reader. Every snapshot is at least 131,096 bytes (64 path slots of 2,048
// bytes), most of them zero: taken whole from the input, each run copied and mutated 140 KiB
// and ran a few hundred times a second. So the input is short and the target lays it out:
//   byte 0            the top-level count the caller expects (modulo 65)
//   bytes 1-2         the length of the entry section, little-endian (its bytes are a pattern)
//   bytes 3-26        the snapshot's first 24 bytes (magic, counts, the zero word, total bytes)
//   then per slot     a little-endian u16 unit count (modulo 1,025) and that many UTF-16 units;
//                     slots the input does not reach stay zero
// An accepted snapshot encodes again to the same bytes, apart from those the reader does not
// read: the zero word, the units after each used path's NUL and the unused slots.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "transfer/transfer_codec.h"
#include "tests/fuzz/fuzz_check.h"

namespace {
const size_t k_entries_max = 65535;
uint8_t g_plain[TRANSFER_SNAPSHOT_HEADER + k_entries_max];
uint8_t g_canonical[TRANSFER_SNAPSHOT_HEADER + k_entries_max];
uint8_t g_again[TRANSFER_SNAPSHOT_HEADER + k_entries_max];
TransferChar16 g_paths[TRANSFER_TOP_LEVEL_MAX][1024];
TransferChar16 g_paths_again[TRANSFER_TOP_LEVEL_MAX][1024];
OutgoingEntry g_entries[TRANSFER_ENTRY_MAX];
OutgoingEntry g_entries_again[TRANSFER_ENTRY_MAX];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 27) return 0;
    uint32_t expected_top = data[0] % (TRANSFER_TOP_LEVEL_MAX + 1);
    size_t entry_bytes = (size_t)data[1] | ((size_t)data[2] << 8);
    size_t length = TRANSFER_SNAPSHOT_HEADER + entry_bytes;
    memset(g_plain, 0, TRANSFER_SNAPSHOT_HEADER);
    memcpy(g_plain, data + 3, 24);
    size_t at = 27;
    for (uint32_t slot = 0; slot < TRANSFER_TOP_LEVEL_MAX && at + 2 <= size; ++slot) {
        size_t units = (((size_t)data[at] | ((size_t)data[at + 1] << 8)) % (TRANSFER_PATH_UNITS + 1)) * 2;
        at += 2;
        if (units > size - at) units = size - at;
        memcpy(g_plain + 24 + (size_t)slot * 2048, data + at, units);
        at += units;
    }
    for (size_t i = 0; i < entry_bytes; ++i) g_plain[TRANSFER_SNAPSHOT_HEADER + i] = (uint8_t)(i * 7 + 3);

    TransferSnapshotHeader header;
    if (!transfer_snapshot_decode(g_plain, length, expected_top, &header, g_paths, g_entries)) return 0;
    FUZZ_CHECK(header.top_level_count == expected_top && header.entry_count >= 1);
    FUZZ_CHECK(header.entry_count <= TRANSFER_ENTRY_MAX);
    FUZZ_CHECK(length == transfer_snapshot_size(header.entry_count));

    memcpy(g_canonical, g_plain, length);
    memset(g_canonical + 12, 0, 4);
    for (uint32_t slot = 0; slot < TRANSFER_TOP_LEVEL_MAX; ++slot) {
        uint8_t *p = g_canonical + 24 + (size_t)slot * 2048;
        uint32_t keep = 0;
        if (slot < header.top_level_count)
            while (keep < TRANSFER_PATH_UNITS && (p[2 * keep] | p[2 * keep + 1]) != 0) ++keep;
        FUZZ_CHECK(slot >= header.top_level_count || (keep >= 1 && keep < TRANSFER_PATH_UNITS));
        memset(p + 2 * keep, 0, 2048 - 2 * keep);
    }
    FUZZ_CHECK(transfer_snapshot_encode(&header, g_paths, g_entries, g_again, length) == 1);
    FUZZ_CHECK(memcmp(g_again, g_canonical, length) == 0);
    // and what the writer wrote reads back the same
    TransferSnapshotHeader again;
    FUZZ_CHECK(transfer_snapshot_decode(g_again, length, expected_top, &again, g_paths_again, g_entries_again));
    FUZZ_CHECK(again.entry_count == header.entry_count && again.total_bytes == header.total_bytes);
    FUZZ_CHECK(memcmp(g_entries_again, g_entries, (size_t)TRANSFER_ENTRY_BYTES * header.entry_count) == 0);
    for (uint32_t slot = 0; slot < header.top_level_count; ++slot) {
        uint32_t u = 0;
        while (g_paths[slot][u] != 0) {
            FUZZ_CHECK(g_paths_again[slot][u] == g_paths[slot][u]);
            ++u;
        }
        FUZZ_CHECK(g_paths_again[slot][u] == 0);
    }
    return 0;
}

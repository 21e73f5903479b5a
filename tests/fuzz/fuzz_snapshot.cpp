// The "XMP1" snapshot reader. The first byte is the top-level count the caller expects (0 to
// 64), the rest the plaintext. An accepted snapshot encodes again to the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "transfer/transfer_codec.h"
#include "tests/fuzz/fuzz_check.h"

namespace {
TransferChar16 g_paths[TRANSFER_TOP_LEVEL_MAX][1024];
OutgoingEntry g_entries[TRANSFER_ENTRY_MAX];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    uint32_t expected_top = data[0] % (TRANSFER_TOP_LEVEL_MAX + 1);
    const uint8_t *plain = data + 1;
    size_t length = size - 1;
    TransferSnapshotHeader header;
    if (!transfer_snapshot_decode(plain, length, expected_top, &header, g_paths, g_entries)) return 0;
    FUZZ_CHECK(header.top_level_count == expected_top && header.entry_count >= 1);
    FUZZ_CHECK(header.entry_count <= TRANSFER_ENTRY_MAX);
    FUZZ_CHECK(length == transfer_snapshot_size(header.entry_count));
    std::vector<uint8_t> again(length);
    FUZZ_CHECK(transfer_snapshot_encode(&header, g_paths, g_entries, again.data(), again.size()) == 1);
    FUZZ_CHECK(memcmp(again.data(), plain, length) == 0);
    return 0;
}

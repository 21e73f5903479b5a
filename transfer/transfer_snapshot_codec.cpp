// The "XMP1" snapshot plaintext and the SHA-256 helper.
#include <string.h>

#include "app/hex_uuid.h"
#include "transfer/transfer_codec.h"

namespace {

// Stores the lowest byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// The top byte is widened to unsigned before the shift, as a value of 0x80 or more shifted by 24
// would overflow a signed int.
uint32_t get_u32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// Accepts a path only if it is not empty and its terminator lies within TRANSFER_PATH_UNITS, so
// later string calls stay inside the slot.
bool path_ok(const TransferChar16 *path)
{
    if (path[0] == 0) return false;
    for (int i = 1; i < TRANSFER_PATH_UNITS; ++i)
        if (path[i] == 0) return true;
    return false;
}

}  // namespace

// The header has room for the paths, so the size depends on the entry count alone. Encoder and
// decoder both rely on this formula.
size_t transfer_snapshot_size(uint32_t entry_count)
{
    return (size_t)TRANSFER_SNAPSHOT_HEADER + (size_t)TRANSFER_ENTRY_BYTES * entry_count;
}

int transfer_snapshot_encode(const TransferSnapshotHeader *header, const TransferChar16 (*paths)[1024],
                             const OutgoingEntry *entries, uint8_t *out, size_t capacity)
{
    if (header == nullptr || paths == nullptr || entries == nullptr || out == nullptr) return 0;
    if (header->top_level_count < 1 || header->top_level_count > TRANSFER_TOP_LEVEL_MAX ||
        header->entry_count < 1 || header->entry_count > TRANSFER_ENTRY_MAX)
        return 0;
    size_t size = transfer_snapshot_size(header->entry_count);
    if (capacity < size) return 0;
    // Besides unused path slots, this zeroes bytes 12 to 15, which are not written later, and
    // supplies each path's terminator, because the copy loop stops before it.
    memset(out, 0, TRANSFER_SNAPSHOT_HEADER);
    put_u32(out, TRANSFER_SNAPSHOT_MAGIC);
    put_u32(out + 4, header->top_level_count);
    put_u32(out + 8, header->entry_count);
    // The 64-bit total is split low half first: 0x100000002 puts 2 at offset 16 and 1 at offset
    // 20.
    put_u32(out + 16, (uint32_t)header->total_bytes);
    put_u32(out + 20, (uint32_t)(header->total_bytes >> 32));
    for (uint32_t i = 0; i < header->top_level_count; ++i) {
        if (!path_ok(paths[i])) return 0;
        // Path slots are 2048 bytes apart, two per unit, so the third path (i = 2) starts at 24 +
        // 4096 = 4120.
        uint8_t *dst = out + 24 + (size_t)i * 2048;
        for (int u = 0; u < TRANSFER_PATH_UNITS && paths[i][u] != 0; ++u) {
            dst[2 * u] = (uint8_t)paths[i][u];
            dst[2 * u + 1] = (uint8_t)(paths[i][u] >> 8);
        }
    }
    // entries are kept in their stored layout (little-endian hosts only)
    memcpy(out + TRANSFER_SNAPSHOT_HEADER, entries, (size_t)TRANSFER_ENTRY_BYTES * header->entry_count);
    return 1;
}

int transfer_snapshot_decode(const uint8_t *data, size_t length, uint32_t expected_top_level,
                             TransferSnapshotHeader *header, TransferChar16 (*paths)[1024], OutgoingEntry *entries)
{
    if (data == nullptr || header == nullptr || paths == nullptr || entries == nullptr) return 0;
    if (length < TRANSFER_SNAPSHOT_HEADER || get_u32(data) != TRANSFER_SNAPSHOT_MAGIC) return 0;
    uint32_t top = get_u32(data + 4), count = get_u32(data + 8);
    // The length must match exactly, so truncated data and trailing bytes are both refused and the
    // entry copy below stays within the input.
    if (top != expected_top_level || top < 1 || top > TRANSFER_TOP_LEVEL_MAX || count < 1 ||
        count > TRANSFER_ENTRY_MAX || length != transfer_snapshot_size(count))
        return 0;
    // Fills every slot, used or not, so nothing of the caller's earlier paths remains; only the
    // first top slots must hold a valid path.
    for (uint32_t i = 0; i < TRANSFER_TOP_LEVEL_MAX; ++i) {
        const uint8_t *src = data + 24 + (size_t)i * 2048;
        for (int u = 0; u < TRANSFER_PATH_UNITS; ++u)
            paths[i][u] = (TransferChar16)(src[2 * u] | (src[2 * u + 1] << 8));
        if (i < top && !path_ok(paths[i])) return 0;
    }
    // Header and entries are written after the last check; a refused snapshot can have changed
    // only the paths.
    header->top_level_count = top;
    header->entry_count = count;
    header->total_bytes = (uint64_t)get_u32(data + 16) | ((uint64_t)get_u32(data + 20) << 32);
    memcpy(entries, data + TRANSFER_SNAPSHOT_HEADER, (size_t)TRANSFER_ENTRY_BYTES * count);
    return 1;
}

void transfer_hash_begin(TransferHash *hash)
{
    mbedtls_sha256_init(&hash->context);
    // The 0 selects SHA-256 rather than SHA-224.
    mbedtls_sha256_starts(&hash->context, 0);
}

void transfer_hash_add(TransferHash *hash, const void *bytes, size_t length)
{
    if (length != 0) mbedtls_sha256_update(&hash->context, (const unsigned char *)bytes, length);
}

// Writes 64 hex digits and a terminator, then wipes the context, so the hash needs
// transfer_hash_begin before it is used again.
void transfer_hash_end(TransferHash *hash, char out_hex[65])
{
    unsigned char digest[32];
    mbedtls_sha256_finish(&hash->context, digest);
    hex_encode_lower(digest, 32, out_hex);
    volatile unsigned char *wipe = digest;
    for (int i = 0; i < 32; ++i) wipe[i] = 0;
    transfer_hash_wipe(hash);
}

// Also ends a hash abandoned midway, as after a failed read. The context is freed first, since
// clearing it earlier would take away what the library needs to release it.
void transfer_hash_wipe(TransferHash *hash)
{
    mbedtls_sha256_free(&hash->context);
    volatile uint8_t *p = (volatile uint8_t *)hash;
    for (size_t i = 0; i < sizeof(*hash); ++i) p[i] = 0;
}

// The "trust-v1.bin" reader. The first byte's low bit asks for the header digest to be put
// right before the read, so the records and the log replay are reached, not only the digest
// test; the rest is the file. An accepted file is built again to the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "secure/noise_errors.h"
#include "secure/noise_hash.h"
#include "secure/trust_format.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

// BLAKE2s over the label, header bytes 0 to 63 and the records, into bytes 64 to 95.
void put_digest(std::vector<uint8_t> &file)
{
    NoiseHashState state;
    FUZZ_CHECK(noise_hashstate_init(&state, NOISE_HASH_BLAKE2s) == NOISE_ERROR_NONE);
    noise_hashstate_update(&state, TRUST_DIGEST_LABEL, sizeof(TRUST_DIGEST_LABEL));
    noise_hashstate_update(&state, file.data(), 64);
    noise_hashstate_update(&state, file.data() + TRUST_HEADER_SIZE, file.size() - TRUST_HEADER_SIZE);
    FUZZ_CHECK(noise_hashstate_finalize(&state, file.data() + 64) == NOISE_ERROR_NONE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size - 1 > TRUST_FILE_MAX) return 0;
    std::vector<uint8_t> file(data + 1, data + size);
    if ((data[0] & 1) && file.size() >= TRUST_HEADER_SIZE) put_digest(file);
    TrustPeer *peers = nullptr;
    TrustEvent *events = nullptr;
    uint32_t peer_count = 0, event_count = 0;
    uint64_t next = 0;
    SecureError error;
    int code = trust_file_parse(file.data(), (uint32_t)file.size(), &peers, &peer_count, &events, &event_count, &next,
                                &error);
    if (code != SECURE_OK) {
        FUZZ_CHECK(peers == nullptr && events == nullptr && peer_count == 0 && event_count == 0);
        return 0;
    }
    FUZZ_CHECK(peer_count <= TRUST_MAX_PEERS && event_count <= TRUST_MAX_EVENTS && next == (uint64_t)event_count + 1);
    FUZZ_CHECK(trust_store_validate(peers, peer_count, events, event_count, &error) == SECURE_OK);
    uint8_t *again = nullptr;
    uint32_t again_length = 0;
    FUZZ_CHECK(trust_file_build(peers, peer_count, events, event_count, next, &again, &again_length, &error) == SECURE_OK);
    FUZZ_CHECK(again_length == file.size());
    FUZZ_CHECK(memcmp(again, file.data(), file.size()) == 0);
    free(again);
    free(peers);
    free(events);
    return 0;
}

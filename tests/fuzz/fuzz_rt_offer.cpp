// The viewer's verification of the offer that opens a media connection. The table issues one
// offer with a fixed token source; the input is what arrives as the first message. Since every
// byte of an offer is checked, only the issued offer itself may verify, and only once.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "share/rt_state.h"
#include "tests/fuzz/fuzz_check.h"

static int fixed_random(void *, void *buffer, uint32_t length)
{
    uint8_t *b = (uint8_t *)buffer;
    for (uint32_t i = 0; i < length; ++i) b[i] = (uint8_t)(0x40 + i * 3);
    return 1;
}

// The viewer's side of the stream whose offer the seeds carry (fuzz-seeds builds the same).
void fuzz_rt_offer_fixture(RtState **state, RtOfferTable **table, uint8_t offer[128], uint8_t remote_key[32])
{
    RtSessionKey key;
    memset(key.session_id, 7, 16);
    memset(key.local_device_id, 0xB2, 16);
    memset(key.peer_device_id, 0xA1, 16);
    memset(key.control_hash, 0xC3, 32);
    memset(remote_key, 0x5A, 32);
    *state = rt_state_create(1, 1);
    rt_state_open(*state, &key, 0, 1, 0, 1, 1, 1000, 30000);
    rt_state_propose(*state, &key, 0, 1, 1000);
    rt_state_accept(*state, &key, 0, 1, 1000);
    *table = rt_offers_create(*state, &key, remote_key, fixed_random, nullptr);
    rt_offer_build(*table, 1, 1, 1000, offer);
}

#ifndef QV_FUZZ_SEEDS
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    RtState *state = nullptr;
    RtOfferTable *table = nullptr;
    uint8_t offer[128], remote_key[32];
    fuzz_rt_offer_fixture(&state, &table, offer, remote_key);
    FUZZ_CHECK(table != nullptr);
    uint32_t slot = 0;
    int code = rt_offer_verify(table, remote_key, data, (uint32_t)size, 1001, &slot);
    bool same = size == 128 && memcmp(data, offer, 128) == 0;
    FUZZ_CHECK((code == 0) == same);
    FUZZ_CHECK(code == 0 ? slot == 1 : slot == 0);
    if (code == 0) FUZZ_CHECK(rt_offer_verify(table, remote_key, data, (uint32_t)size, 1002, &slot) == 4);
    rt_offers_destroy(table);
    rt_state_destroy(state);
    return 0;
}
#endif

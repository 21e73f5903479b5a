// The "identity-v2.bin" layout: the header of a whole file, and the private record checked
// against it as the unsealed part would be. Accepted bytes are built again the same.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "secure/identity_format.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > IDENTITY_FILE_MAX + 1) return 0;
    uint32_t sealed = 0xFFFFFFFFu;
    uint32_t header_result = identity_check_header(data, (uint32_t)size, &sealed);
    FUZZ_CHECK(header_result <= 2);
    if (header_result != 0) {
        FUZZ_CHECK(sealed == 0);
        return 0;
    }
    FUZZ_CHECK(sealed >= 1 && sealed <= IDENTITY_SEALED_MAX && size == IDENTITY_HEADER_SIZE + sealed);
    uint8_t header[IDENTITY_HEADER_SIZE];
    identity_build_header(data + 24, data + 40, sealed, header);
    FUZZ_CHECK(memcmp(header, data, IDENTITY_HEADER_SIZE) == 0);

    // the sealed part taken as if unsealing had returned it unchanged
    const uint8_t *record = data + IDENTITY_HEADER_SIZE;
    uint32_t record_result = identity_check_record(record, sealed, data);
    FUZZ_CHECK(record_result == 0 || record_result == 3 || record_result == 4);
    if (record_result != 0) return 0;
    FUZZ_CHECK(sealed == IDENTITY_RECORD_SIZE);
    uint8_t built[IDENTITY_RECORD_SIZE];
    identity_build_record(data + 24, data + 40, record + 60, built);
    FUZZ_CHECK(memcmp(built, record, IDENTITY_RECORD_SIZE) == 0);
    return 0;
}

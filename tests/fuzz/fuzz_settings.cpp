// The settings file reader: an accepted file is the record the program writes back as it stands.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "app/settings.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    SettingsRecord record;
    memset(&record, 0xA5, sizeof(record));
    if (!settings_accept_bytes(data, size, &record)) return 0;
    FUZZ_CHECK(size == sizeof(SettingsRecord));
    FUZZ_CHECK(memcmp(record.magic, "XPS2", 4) == 0 && record.version == SETTINGS_VERSION && record.language < SETTINGS_LANGUAGE_COUNT);
    FUZZ_CHECK(memcmp(&record, data, sizeof(record)) == 0);
    return 0;
}

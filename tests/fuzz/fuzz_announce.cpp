// The discovery announce reader; an accepted announce formatted again from its fields reads back
// to the same fields (the platform becomes ours, "windows").
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "app/hex_uuid.h"
#include "app/utf_lenient.h"
#include "net/announce.h"
#include "tests/fuzz/fuzz_check.h"

// Parses the input as an announce, checks the limits an accepted one must keep, then formats its
// fields and parses the result again, so that reader and writer are held to each other.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Lets through inputs one byte over the maximum, so the reader's own length limit is exercised
    // too.
    if (size > DISCOVERY_DATAGRAM_MAX + 1) return 0;
    // The reader gets the length without the terminator, and the input may hold zero bytes of its
    // own.
    std::vector<char> text(data, data + size);
    text.push_back(0);  // the datagram buffer's terminator
    AnnounceInfo info;
    if (!discovery_parse_announce(text.data(), size, &info)) return 0;

    FUZZ_CHECK(info.tcp_port >= 1);
    FUZZ_CHECK(strlen(info.key_fingerprint) == 64 && strlen(info.process_nonce) == 64);
    FUZZ_CHECK(memchr(info.platform, 0, sizeof(info.platform)) != nullptr);
    // Stops at 128 when no terminator is found, which the check below then rejects.
    size_t name_units = 0;
    while (name_units < 128 && info.display_name[name_units] != 0) ++name_units;
    FUZZ_CHECK(name_units < 128);

    char device[37];
    uuid_format_text(info.device_id, device);
    char name[512];
    FUZZ_CHECK(utf16_to_utf8_lenient(info.display_name, name, sizeof(name)) != 0);
    char again[DISCOVERY_DATAGRAM_MAX + 1];
    FUZZ_CHECK(discovery_format_announce(device, name, info.tcp_port, info.key_fingerprint, info.process_nonce,
                                         info.sequence, again, sizeof(again)) == 1);
    AnnounceInfo back;
    FUZZ_CHECK(discovery_parse_announce(again, strlen(again), &back) == 1);
    FUZZ_CHECK(memcmp(back.device_id, info.device_id, 16) == 0);
    // Compares the whole array, so the units behind the terminator must match as well.
    FUZZ_CHECK(memcmp(back.display_name, info.display_name, sizeof(info.display_name)) == 0);
    FUZZ_CHECK(back.tcp_port == info.tcp_port && back.sequence == info.sequence);
    FUZZ_CHECK(strcmp(back.key_fingerprint, info.key_fingerprint) == 0);
    FUZZ_CHECK(strcmp(back.process_nonce, info.process_nonce) == 0);
    FUZZ_CHECK(strcmp(back.platform, "windows") == 0);
    return 0;
}

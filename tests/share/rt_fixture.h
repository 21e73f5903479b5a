#pragma once
// Small builders shared by the realtime tests: a structurally sound JPEG of a given size and
// the keys of one control connection.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "share/rt_frame.h"
#include "share/rt_state.h"

// SOI, a baseline frame header, a start of scan, `body` scan bytes and EOI.
inline std::vector<uint8_t> rt_test_jpeg(uint16_t width, uint16_t height, uint32_t body = 32, uint8_t fill = 0x11)
{
    std::vector<uint8_t> j = {0xFF, 0xD8};
    const uint8_t sof[] = {0xFF, 0xC0, 0x00, 17, 8, (uint8_t)(height >> 8), (uint8_t)height, (uint8_t)(width >> 8),
                           (uint8_t)width, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
    j.insert(j.end(), sof, sof + sizeof(sof));
    const uint8_t sos[] = {0xFF, 0xDA, 0x00, 12, 3, 1, 0, 2, 0x11, 3, 0x11, 0, 63, 0};
    j.insert(j.end(), sos, sos + sizeof(sos));
    for (uint32_t i = 0; i < body; ++i) j.push_back((uint8_t)(fill + i * 7) == 0xFF ? 0x00 : (uint8_t)(fill + i * 7));
    j.push_back(0xFF);
    j.push_back(0xD9);
    return j;
}

inline RtSessionKey rt_test_key(uint8_t id_byte, bool swapped = false)
{
    RtSessionKey key;
    memset(key.session_id, id_byte, 16);
    memset(swapped ? key.peer_device_id : key.local_device_id, 0xA1, 16);
    memset(swapped ? key.local_device_id : key.peer_device_id, 0xB2, 16);
    memset(key.control_hash, 0xC3, 32);
    return key;
}

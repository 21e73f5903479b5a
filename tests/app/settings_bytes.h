/*
 * Builds and parses the settings file at fixed offsets, so a test can check the app's format
 * without relying on its struct layout. The writer and the parser must keep the same field order:
 * four magic bytes, then eight 32-bit values, 36 bytes in all.
 */
#pragma once
// The 36-byte settings file written and read field by field, independent of SettingsRecord.
#include <stdint.h>

#include <string>
#include <vector>

struct SettingsFields {
    std::string magic = "XPS2";
    uint32_t version = 1, language = 0, dark = 0, autostart = 0;
    int32_t left = 80, top = 80, right = 1120, bottom = 760;
};

inline void put_u32(std::vector<uint8_t> &out, uint32_t v)
{
    // The low byte goes first: 1120 is 0x460 and becomes 60 04 00 00.
    for (int i = 0; i < 4; ++i) out.push_back((uint8_t)(v >> (8 * i)));
}

inline std::vector<uint8_t> settings_bytes(const SettingsFields &f)
{
    // No length is written, so a magic of other than four characters shifts the later fields and
    // changes the total size.
    std::vector<uint8_t> out(f.magic.begin(), f.magic.end());
    put_u32(out, f.version);
    put_u32(out, f.language);
    put_u32(out, f.dark);
    put_u32(out, f.autostart);
    put_u32(out, (uint32_t)f.left);
    put_u32(out, (uint32_t)f.top);
    put_u32(out, (uint32_t)f.right);
    put_u32(out, (uint32_t)f.bottom);
    return out;
}

// The top byte is widened to unsigned first, because shifting 0x80 or more by 24 would overflow an
// int.
inline uint32_t get_u32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Parses exactly 36 bytes; false for any other size.
inline bool parse_settings_bytes(const std::vector<uint8_t> &b, SettingsFields *f)
{
    if (b.size() != 36) return false;
    f->magic.assign(b.begin(), b.begin() + 4);
    f->version = get_u32(&b[4]);
    f->language = get_u32(&b[8]);
    f->dark = get_u32(&b[12]);
    f->autostart = get_u32(&b[16]);
    f->left = (int32_t)get_u32(&b[20]);
    f->top = (int32_t)get_u32(&b[24]);
    f->right = (int32_t)get_u32(&b[28]);
    f->bottom = (int32_t)get_u32(&b[32]);
    return true;
}

inline bool same_fields(const SettingsFields &a, const SettingsFields &b)
{
    return a.magic == b.magic && a.version == b.version && a.language == b.language && a.dark == b.dark &&
           a.autostart == b.autostart && a.left == b.left && a.top == b.top && a.right == b.right &&
           a.bottom == b.bottom;
}

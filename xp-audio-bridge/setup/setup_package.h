// The bridge package as this build of the tool knows it: the INF text byte for byte, and the
// length and SHA-256 of the driver file built with it. Generated from the package at build time.
#pragma once
#include <stddef.h>
#include <stdint.h>

extern const unsigned char EmbeddedBridgeInf[];
extern const size_t EmbeddedBridgeInfLength;
extern const uint64_t EmbeddedDriverLength;
extern const unsigned char EmbeddedDriverSha256[32];

#pragma once
#include <stddef.h>
#include <stdint.h>

// One parsed discovery announce.
struct AnnounceInfo {
    uint8_t device_id[16];
    uint16_t display_name[128];   // UTF-16, NUL-terminated
    uint16_t tcp_port;
    char key_fingerprint[65];
    char process_nonce[65];
    char platform[33];
    uint64_t sequence;
};

enum {
    DISCOVERY_PORT = 53317,
    DISCOVERY_DATAGRAM_MAX = 8192,
    DISCOVERY_ANNOUNCE_INTERVAL_MS = 2000,
    DISCOVERY_OFFLINE_AFTER_MS = 7000,
    DISCOVERY_RECONCILE_MS = 5000,
    DISCOVERY_MAX_ADAPTER_ADDRESSES = 128,
};
extern const char k_discovery_group[];  // "239.255.53.17"

// 1 when the datagram is a valid announce. No platform calls.
int discovery_parse_announce(const char *text, size_t length, AnnounceInfo *out);
// Formats an announce from its fields; the name is UTF-8 and escaped here. 1 when it fits
// (above 0, below the capacity and at most 8,192 bytes), else 0 and an empty buffer.
int discovery_format_announce(const char *device_id_text, const char *utf8_name, uint16_t tcp_port,
                              const char *fingerprint_hex, const char *nonce_hex, uint64_t sequence, char *buffer,
                              size_t capacity);

#pragma once
// The realtime parameters a control session hands to its realtime session and engines.
#include <stdint.h>

#include "secure/secure_context.h"
#include "secure/secure_session.h"

struct RtConfig {
    SecureContextConfig secure;
    SecureKeyPairRef static_keys;   // only needs to stay valid during creation
    uint8_t local_device_id[16];
    uint8_t peer_device_id[16];
    uint8_t peer_static_key[32];
    uint8_t control_hash[32];
    char local_ipv4[16];
    char peer_ipv4[16];
};

// The status of one stream as the callers see it; zero-filled for a missing engine.
struct RtEngineStatus {
    uint32_t state;
    uint32_t close_reason;
    uint32_t agreed_local;
    uint32_t agreed_remote;
    uint64_t deadline;
    uint8_t session_id[16];
    uint32_t inviter;
    uint64_t frames_sent;
    uint64_t frames_received;
};

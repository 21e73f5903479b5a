#pragma once
// libsodium under the Noise layer's X25519 and ChaCha20-Poly1305. No platform calls.

// Picks libsodium's fastest paths for this CPU once per process (later calls return at once);
// NOISE_ERROR_NONE, or NOISE_ERROR_SYSTEM when libsodium cannot start.
int noise_sodium_ready(void);

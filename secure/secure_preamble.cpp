/*
 * Builds and checks the fixed-size plaintext preamble that each side sends before the Noise
 * handshake, and joins both sides' preambles into the handshake's prologue. secure_preamble_get
 * writes the local one; secure_prologue_build tests the peer's, rebuilds the local one and puts
 * the two behind a label. Both clear a large enough output before testing the arguments and set a
 * nonzero length only on success. A refused preamble is a protocol error whose detail, 1 to 12,
 * tells which test failed first.
 */
#include <string.h>

#include "secure/secure_session.h"

namespace {

const char k_magic[8] = {'Q', 'U', 'O', 'R', 'V', 'E', 'S', '2'};
const char k_prologue_label[22] = {'Q', 'u', 'o', 'r', 'v', 'e', 's', 't', 'i', '/', 'Q',
                                   'u', 'o', 'r', 'g', 'u', 'a', 'r', 'd', '/', 'v', '1'};

bool valid_role(uint32_t role) { return role == SECURE_ROLE_INITIATOR || role == SECURE_ROLE_RESPONDER; }
bool valid_kind(uint32_t kind) { return kind == SECURE_KIND_CONTROL || kind == SECURE_KIND_DATA; }

// secure_prologue_build tests these same offsets and constants one by one, so a change here needs
// the matching change there.
void write_preamble(uint32_t role, uint32_t kind, uint8_t out[SECURE_PREAMBLE_SIZE])
{
    memcpy(out, k_magic, 8);
    out[8] = SECURE_PREAMBLE_SIZE;
    out[9] = 2;
    out[10] = 1;
    out[11] = 1;
    out[12] = (uint8_t)kind;
    out[13] = (uint8_t)role;
    out[14] = 0;
    out[15] = 0;
}

int refuse(SecureError *error, uint32_t detail)
{
    return secure_error_set(error, SECURE_E_PROTOCOL, SECURE_STAGE_PREAMBLE, 0, detail);
}

}  // namespace

int secure_preamble_get(uint32_t role, uint32_t kind, uint8_t *out, uint32_t capacity, uint32_t *out_length,
                        SecureError *error)
{
    // Cleared only when the whole preamble fits, so a short buffer is not written past its end.
    if (out != nullptr && capacity >= SECURE_PREAMBLE_SIZE) memset(out, 0, SECURE_PREAMBLE_SIZE);
    if (out_length != nullptr) *out_length = 0;
    if (!valid_role(role) || !valid_kind(kind) || out == nullptr || out_length == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_PREAMBLE, 0, 0);
    if (capacity < SECURE_PREAMBLE_SIZE) return secure_error_set(error, SECURE_E_BUFFER, SECURE_STAGE_PREAMBLE, 0, 1);
    write_preamble(role, kind, out);
    *out_length = SECURE_PREAMBLE_SIZE;
    secure_channel_error_init(error);
    return SECURE_OK;
}

int secure_prologue_build(uint32_t local_role, uint32_t local_kind, const uint8_t *preamble, uint32_t count,
                          uint8_t *out, uint32_t capacity, uint32_t *out_length, SecureError *error)
{
    if (out != nullptr && capacity >= SECURE_PROLOGUE_SIZE) memset(out, 0, SECURE_PROLOGUE_SIZE);
    if (out_length != nullptr) *out_length = 0;
    if (!valid_role(local_role) || !valid_kind(local_kind) || preamble == nullptr || out == nullptr ||
        out_length == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_PREAMBLE, 0, 0);
    if (capacity < SECURE_PROLOGUE_SIZE) return secure_error_set(error, SECURE_E_BUFFER, SECURE_STAGE_PREAMBLE, 0, 1);
    if (count < SECURE_PREAMBLE_SIZE) return refuse(error, 1);
    if (count > SECURE_PREAMBLE_SIZE) return refuse(error, 2);
    // These two tests come before the magic comparison, which would refuse such senders too, but
    // only as detail 5.
    if (preamble[0] == 0x16 && preamble[1] == 0x03) return refuse(error, 3);   // a TLS client hello
    if (preamble[0] == '[' || preamble[0] == '{') return refuse(error, 4);     // a JSON sender
    if (memcmp(preamble, k_magic, 8) != 0) return refuse(error, 5);
    if (preamble[8] != SECURE_PREAMBLE_SIZE) return refuse(error, 6);
    if (preamble[9] != 2) return refuse(error, 7);
    if (preamble[10] != 1) return refuse(error, 8);
    if (preamble[11] != 1) return refuse(error, 9);
    if (!valid_kind(preamble[12]) || preamble[12] != local_kind) return refuse(error, 10);
    // The peer must hold the other role: two initiators, or two responders, refuse each other with
    // detail 11.
    uint32_t opposite = local_role == SECURE_ROLE_INITIATOR ? SECURE_ROLE_RESPONDER : SECURE_ROLE_INITIATOR;
    if (preamble[13] != opposite) return refuse(error, 11);
    if (preamble[14] != 0 || preamble[15] != 0) return refuse(error, 12);

    uint8_t local[SECURE_PREAMBLE_SIZE];
    write_preamble(local_role, local_kind, local);
    memcpy(out, k_prologue_label, sizeof(k_prologue_label));
    // The order follows the roles, not who is local. The initiator puts its own preamble first and
    // the responder puts the received one first, so both ends build identical bytes: label at 0,
    // initiator at 22, responder at 38.
    const uint8_t *initiator = local_role == SECURE_ROLE_INITIATOR ? local : preamble;
    const uint8_t *responder = local_role == SECURE_ROLE_INITIATOR ? preamble : local;
    memcpy(out + 22, initiator, SECURE_PREAMBLE_SIZE);
    memcpy(out + 38, responder, SECURE_PREAMBLE_SIZE);
    *out_length = SECURE_PROLOGUE_SIZE;
    secure_channel_error_init(error);
    return SECURE_OK;
}

// Opens or creates the identity in a folder and prints its device id and status; two of these
// started at once show that racing creators end with one identity.
//   identity-open FOLDER                      open or create
//   identity-open --foreign-entropy FOLDER    write an identity sealed under another entropy
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "secure/data_protect.h"
#include "secure/identity.h"
#include "secure/identity_format.h"
#include "secure/os_random.h"
#include "secure/secure_keys.h"

namespace {
// A non-zero result means the buffer was filled, which is also how write_foreign reads it.
int provider_random(void *, void *buffer, uint32_t length) { return os_random_default(nullptr, buffer, length); }
void provider_wipe(void *, void *buffer, uint32_t length) { SecureZeroMemory(buffer, length); }
// A well-formed file whose seal only another entropy label opens.
int write_foreign(const SecureContext *context, const wchar_t *folder)
{
    uint8_t id[16], private_key[32], public_key[32], record[IDENTITY_RECORD_SIZE], header[IDENTITY_HEADER_SIZE];
    uint8_t entropy[32];
    if (!os_random_default(nullptr, id, sizeof(id))) return 3;
    // Rules out an all-zero id, which identity_open_or_create refuses when it is asked for by a
    // caller.
    id[0] |= 1;
    if (secure_keypair_generate(context, private_key, public_key, nullptr) != 0) return 3;
    identity_build_record(id, public_key, private_key, record);
    memcpy(entropy, IDENTITY_SEAL_ENTROPY, sizeof(entropy));
    // One flipped bit in the last byte already makes another entropy; the other 31 bytes stay
    // those of the real label, so the seal is the only thing wrong with the file.
    entropy[31] ^= 1;
    uint8_t *sealed = nullptr;
    uint32_t sealed_length = 0;
    DWORD error = 0;
    if (!data_protect_seal(record, sizeof(record), entropy, sizeof(entropy), IDENTITY_SEAL_DESCRIPTION, &sealed,
                           &sealed_length, &error))
        return 4;
    // Built after sealing because the header stores the length of the sealed part, which is not
    // known earlier.
    identity_build_header(id, public_key, sealed_length, header);
    static const wchar_t name[] = L"\\identity-v2.bin";
    wchar_t path[MAX_PATH];
    size_t length = wcslen(folder);
    // The name counts 17 characters with its terminator, so a folder of 243 characters just fits
    // (243 + 17 = 260) and one of 244 returns 5.
    if (length + sizeof(name) / sizeof(wchar_t) > MAX_PATH) return 5;
    wmemcpy(path, folder, length);
    wmemcpy(path + length, name, sizeof(name) / sizeof(wchar_t));
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 5;
    DWORD written = 0, written_sealed = 0;
    // A short write counts as a failure like a refused one, and the sealed part is not attempted
    // once the header has failed.
    BOOL ok = WriteFile(file, header, sizeof(header), &written, nullptr) && written == sizeof(header) &&
              WriteFile(file, sealed, sealed_length, &written_sealed, nullptr) && written_sealed == sealed_length;
    CloseHandle(file);
    data_protect_free(sealed);
    // Both buffers hold the private key in the clear. SecureZeroMemory is used because a plain
    // memset before the return could be optimised away.
    SecureZeroMemory(private_key, sizeof(private_key));
    SecureZeroMemory(record, sizeof(record));
    return ok ? 0 : 5;
}

}  // namespace

// Exit codes: 1 when the identity cannot be opened, with the error printed; 2 for wrong arguments;
// 3 for context, random or key generation; 4 for sealing; 5 for the path or the write.
int wmain(int argc, wchar_t **argv)
{
    bool foreign = argc == 3 && wcscmp(argv[1], L"--foreign-entropy") == 0;
    if (argc != 2 && !foreign) return 2;
    SecureContextConfig config = {sizeof(config), 1, nullptr, provider_random, provider_wipe};
    SecureContext *context = nullptr;
    if (secure_context_create(&config, &context, nullptr) != 0) return 3;
    if (foreign) {
        int rc = write_foreign(context, argv[2]);
        secure_context_destroy(context);
        return rc;
    }
    IdentityKeys keys;
    IdentityOpenResult result;
    SecureError error;
    int code = identity_open_or_create(context, argv[1], nullptr, &keys, &result, &error);
    if (code != 0) {
        printf("error=%u stage=%u system=%u detail=%u\n", error.code, error.stage, error.system_error, error.detail);
        return 1;
    }
    printf("id=");
    for (int i = 0; i < 16; ++i) printf("%02x", keys.device_id[i]);
    // The status tells the racing processes apart: one created the identity and the other loaded
    // it, while the printed ids must be equal.
    printf(" status=%u\n", result.status);
    identity_keys_wipe(context, &keys);
    secure_context_destroy(context);
    return 0;
}

/*
 * Opens the stored device identity or makes a new one, and hands out its id and key pair only
 * after every check has passed. The entry point prepares and restricts the folder, builds the
 * path, then loads an existing file or creates a missing one. Creation generates the keys, seals
 * the private record and publishes the file; if another process published first, it drops its own
 * keys and loads that file. Loading restricts the file, reads it within fixed size limits, unseals
 * the record and compares it with the plain header. Failures after the argument check leave the
 * caller's keys empty, and buffers that held key material are wiped before they are freed.
 */
#include "secure/identity.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "secure/data_protect.h"
#include "secure/file_acl.h"
#include "secure/identity_format.h"
#include "secure/secure_compare.h"
#include "secure/secure_file.h"
#include "secure/secure_keys.h"

namespace {

const wchar_t k_file_name[] = L"identity-v2.bin";

void init_result(IdentityOpenResult *result, const uint8_t *requested_id)
{
    result->size = sizeof(IdentityOpenResult);
    result->version = 1;
    // Status stays 0 until a load or create succeeds, so a failed call reports neither of the two
    // outcomes.
    result->status = 0;
    result->requested = requested_id != nullptr ? 1 : 0;
}

// Wiping alone would also clear the size and version fields, so they are set again; the result is
// a well-formed but empty structure. Both pointers must be valid.
void reset_keys(const SecureContext *context, IdentityKeys *keys)
{
    secure_wipe(context, keys, sizeof(IdentityKeys));
    identity_keys_init(keys);
}

// Common failure exit: the keys are emptied before the error is recorded, so no caller can return
// an error together with a usable private key.
int fail(const SecureContext *context, IdentityKeys *keys, SecureError *error, uint32_t code, uint32_t stage,
         uint32_t system_error, uint32_t detail)
{
    reset_keys(context, keys);
    return secure_error_set(error, code, stage, system_error, detail);
}

// Reads the whole file, at most IDENTITY_FILE_MAX bytes (a larger one is reported by its size).
int read_identity_file(const wchar_t *path, uint8_t **bytes, uint32_t *length, DWORD *system_error, int *too_big)
{
    *bytes = nullptr;
    *length = 0;
    *too_big = 0;
    // delete sharing: the creator that published the file keeps its move handle (delete access)
    // on it for a moment, and a loser of the race reads the file in that moment
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // Three results are possible: 1 when the file was read or its size refused, 0 for a system
    // error, -1 when memory ran out.
    if (file == INVALID_HANDLE_VALUE) {
        *system_error = GetLastError();
        return 0;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size)) {
        *system_error = GetLastError();
        CloseHandle(file);
        return 0;
    }
    // The flag covers both ends of the range, below 72 and above 4096 bytes. The result is still 1
    // but no buffer is set, so the caller has to test the flag before using the bytes.
    if (size.QuadPart < IDENTITY_HEADER_SIZE || size.QuadPart > IDENTITY_FILE_MAX) {
        CloseHandle(file);
        *too_big = 1;
        return 1;
    }
    uint8_t *buffer = (uint8_t *)malloc((size_t)size.QuadPart);
    if (buffer == nullptr) {
        CloseHandle(file);
        *system_error = ERROR_NOT_ENOUGH_MEMORY;
        return -1;
    }
    DWORD got = 0;
    // A short read counts as a failure, since the header check relies on the length being the
    // number of bytes really present.
    if (!ReadFile(file, buffer, (DWORD)size.QuadPart, &got, nullptr) || got != (DWORD)size.QuadPart) {
        *system_error = GetLastError() != 0 ? GetLastError() : ERROR_HANDLE_EOF;
        CloseHandle(file);
        free(buffer);
        return 0;
    }
    CloseHandle(file);
    *bytes = buffer;
    *length = (uint32_t)size.QuadPart;
    // The buffer now belongs to the caller, who frees it.
    return 1;
}

}  // namespace

// Unlike reset_keys this does not restore size and version, so the structure needs
// identity_keys_init before it is used as an empty one again.
void identity_keys_wipe(const SecureContext *context, IdentityKeys *keys)
{
    if (keys != nullptr) secure_wipe(context, keys, sizeof(IdentityKeys));
}

// Works as a chain of checks in which the first failure picks the error code and detail, and all
// outcomes after the read share the cleanup at the end. The keys are filled in only in the last
// branch.
int identity_file_load(const SecureContext *context, const wchar_t *path, const uint8_t *requested_id,
                       IdentityKeys *keys, IdentityOpenResult *result, SecureError *error)
{
    if (context == nullptr || path == nullptr || keys == nullptr || result == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_IDENTITY_LOAD, ERROR_INVALID_PARAMETER, 0);
    reset_keys(context, keys);
    init_result(result, requested_id);
    // The access list is renewed on each load, before the content is read, so a file whose list
    // was loosened is restricted again. A failure here stops the load.
    DWORD acl_error = file_restrict_acl(path, 0);
    if (acl_error != 0) return fail(context, keys, error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_ACL, acl_error, 0);

    uint8_t *file = nullptr;
    uint32_t length = 0;
    DWORD system_error = 0;
    int too_big = 0;
    int read = read_identity_file(path, &file, &length, &system_error, &too_big);
    if (read < 0) return fail(context, keys, error, SECURE_E_NO_MEMORY, SECURE_STAGE_IDENTITY_LOAD, ERROR_NOT_ENOUGH_MEMORY, 0);
    if (read == 0) return fail(context, keys, error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_LOAD, system_error, 0);
    if (too_big) return fail(context, keys, error, SECURE_E_IDENTITY_INVALID, SECURE_STAGE_IDENTITY_LOAD, ERROR_INVALID_DATA, 2);

    int code = SECURE_OK;
    SecureError cause;
    uint32_t sealed_length = 0;
    // The header is checked first because the unseal call below takes its length from it. Details
    // tell the refusals apart: 1 and 2 come from the header, 3 and 4 from the record, 5 from the
    // key pair.
    uint32_t detail = identity_check_header(file, length, &sealed_length);
    uint8_t *record = nullptr;
    uint32_t record_length = 0;
    uint8_t derived[32];
    memset(derived, 0, sizeof(derived));
    if (detail != 0) {
        code = fail(context, keys, error, SECURE_E_IDENTITY_INVALID, SECURE_STAGE_IDENTITY_LOAD, ERROR_INVALID_DATA, detail);
    } else if (!data_protect_unseal(file + IDENTITY_HEADER_SIZE, sealed_length, IDENTITY_SEAL_ENTROPY,
                                    sizeof(IDENTITY_SEAL_ENTROPY), &record, &record_length, &system_error)) {
        // A file sealed for another user or altered in its sealed part ends here, with the
        // system's own error code kept beside detail 3.
        code = fail(context, keys, error, SECURE_E_IDENTITY_INVALID, SECURE_STAGE_IDENTITY_UNSEAL, system_error, 3);
    } else if ((detail = identity_check_record(record, record_length, file)) != 0) {
        code = fail(context, keys, error, SECURE_E_IDENTITY_INVALID, SECURE_STAGE_IDENTITY_UNSEAL, ERROR_INVALID_DATA, detail);
    } else if (requested_id != nullptr && !secure_equal(requested_id, file + 24, 16)) {
        // By now the header's id is known to equal the sealed one, so a mismatch means an intact
        // file for another device; hence a verify error and not an invalid identity.
        code = fail(context, keys, error, SECURE_E_VERIFY, SECURE_STAGE_IDENTITY_LOAD, ERROR_INVALID_DATA, 0);
    } else if (secure_public_from_private(context, record + 60, derived, &cause) != SECURE_OK) {
        // the derivation needs the random source too; its failure is not the file's fault
        reset_keys(context, keys);
        code = secure_error_copy(error, &cause);
    } else if (!secure_equal(derived, file + 40, 32)) {
        // The public key is computed again from the sealed private key, which catches a record
        // whose two keys do not belong together even though its public key matches the header.
        code = fail(context, keys, error, SECURE_E_IDENTITY_INVALID, SECURE_STAGE_IDENTITY_UNSEAL, ERROR_INVALID_DATA, 5);
    } else {
        memcpy(keys->device_id, file + 24, 16);
        memcpy(keys->public_key, file + 40, 32);
        memcpy(keys->private_key, record + 60, 32);
        result->status = IDENTITY_LOADED;
        secure_channel_error_init(error);
    }
    // The record can exist on failing paths too, for example after a mismatch, so it is wiped and
    // released here for all branches. The wipe needs record_length and must come before the
    // release.
    if (record != nullptr) {
        secure_wipe(context, record, record_length);
        data_protect_free(record);
    }
    secure_wipe(context, derived, sizeof(derived));
    secure_wipe(context, file, length);
    free(file);
    return code;
}


// Makes the key pair in the caller's structure, seals a copy of it and writes header plus sealed
// part as a new file. The status becomes created only once the write has succeeded; other endings
// empty the keys or replace them with those of the file that won.
int identity_file_create(const SecureContext *context, const wchar_t *path, const uint8_t *requested_id,
                         IdentityKeys *keys, IdentityOpenResult *result, SecureError *error)
{
    if (context == nullptr || path == nullptr || keys == nullptr || result == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_IDENTITY_WRITE, ERROR_INVALID_PARAMETER, 0);
    reset_keys(context, keys);
    init_result(result, requested_id);

    SecureError cause;
    if (requested_id != nullptr) {
        // A supplied id is taken as it is, without forcing version or variant bits.
        memcpy(keys->device_id, requested_id, 16);
    } else {
        if (secure_random(context, keys->device_id, 16, &cause) != SECURE_OK) {
            reset_keys(context, keys);
            return secure_error_copy(error, &cause);
        }
        // Marks the random id as a version 4 UUID with the standard variant: B7 in byte 6 becomes
        // 47, FF in byte 8 becomes BF.
        keys->device_id[6] = (uint8_t)((keys->device_id[6] & 0x0F) | 0x40);
        keys->device_id[8] = (uint8_t)((keys->device_id[8] & 0x3F) | 0x80);
    }
    if (secure_keypair_generate(context, keys->private_key, keys->public_key, &cause) != SECURE_OK) {
        reset_keys(context, keys);
        return secure_error_copy(error, &cause);
    }

    uint8_t record[IDENTITY_RECORD_SIZE];
    identity_build_record(keys->device_id, keys->public_key, keys->private_key, record);
    uint8_t *sealed = nullptr;
    uint32_t sealed_length = 0;
    DWORD system_error = 0;
    int sealed_ok = data_protect_seal(record, sizeof(record), IDENTITY_SEAL_ENTROPY, sizeof(IDENTITY_SEAL_ENTROPY),
                                      IDENTITY_SEAL_DESCRIPTION, &sealed, &sealed_length, &system_error);
    // The plain private key is wiped before the seal result is looked at, so this happens on
    // failure as well.
    secure_wipe(context, record, sizeof(record));
    if (!sealed_ok) return fail(context, keys, error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_SEAL, system_error, 0);
    // Anything longer would produce a file that the loader refuses: 72 header bytes plus 4024
    // sealed bytes is exactly the 4096 byte limit.
    if (sealed_length == 0 || sealed_length > IDENTITY_SEALED_MAX) {
        secure_wipe(context, sealed, sealed_length);
        data_protect_free(sealed);
        return fail(context, keys, error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_SEAL, ERROR_INVALID_DATA, 0);
    }

    uint32_t total = IDENTITY_HEADER_SIZE + sealed_length;
    uint8_t *file = (uint8_t *)malloc(total);
    if (file == nullptr) {
        secure_wipe(context, sealed, sealed_length);
        data_protect_free(sealed);
        return fail(context, keys, error, SECURE_E_NO_MEMORY, SECURE_STAGE_IDENTITY_WRITE, ERROR_NOT_ENOUGH_MEMORY, 0);
    }
    identity_build_header(keys->device_id, keys->public_key, sealed_length, file);
    memcpy(file + IDENTITY_HEADER_SIZE, sealed, sealed_length);
    secure_wipe(context, sealed, sealed_length);
    data_protect_free(sealed);

    SecureFileResult written = secure_file_write_new(path, file, total, 0);
    secure_wipe(context, file, total);
    free(file);
    // The step tells what the write ran into, and each failure keeps its own stage so that access
    // list trouble can be told from write trouble.
    switch (written.step) {
    case SECURE_FILE_OK:
        result->status = IDENTITY_CREATED;
        secure_channel_error_init(error);
        return SECURE_OK;
    case SECURE_FILE_TARGET_EXISTS:
        // another process created the identity meanwhile: its file is the identity
        reset_keys(context, keys);
        // The load compares the requested id again, so losing the race to a creator with a
        // different id ends in a verify error. On success the status is loaded, not created.
        return identity_file_load(context, path, requested_id, keys, result, error);
    case SECURE_FILE_NO_MEMORY:
        return fail(context, keys, error, SECURE_E_NO_MEMORY, SECURE_STAGE_IDENTITY_WRITE, ERROR_NOT_ENOUGH_MEMORY, 0);
    case SECURE_FILE_ACL:
        return fail(context, keys, error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_ACL, written.error, 0);
    case SECURE_FILE_NAMES_TAKEN:
        return fail(context, keys, error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_WRITE, ERROR_FILE_EXISTS, 0);
    default:
        return fail(context, keys, error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_WRITE, written.error, 0);
    }
}

int identity_open_or_create(const SecureContext *context, const wchar_t *folder, const uint8_t *requested_id,
                            IdentityKeys *keys, IdentityOpenResult *result, SecureError *error)
{
    if (context == nullptr || folder == nullptr || folder[0] == 0 || keys == nullptr || result == nullptr)
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_IDENTITY_LOAD, ERROR_INVALID_PARAMETER, 0);
    // With the keys emptied here, the early exits below can set the error directly without going
    // through fail.
    reset_keys(context, keys);
    init_result(result, requested_id);
    // A zero id is refused before the disk is touched, so no folder or file is made for it.
    if (requested_id != nullptr && secure_is_zero(requested_id, 16))
        return secure_error_set(error, SECURE_E_ARGUMENT, SECURE_STAGE_IDENTITY_LOAD, ERROR_INVALID_PARAMETER, 0);

    DWORD attributes = GetFileAttributesW(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND)
            return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_ACL, e, 0);
        // Only the last folder of the path is created, so its parent must exist. Finding it
        // already there is accepted, because another process may have made it since the attributes
        // were read.
        if (!CreateDirectoryW(folder, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_ACL, GetLastError(), 0);
    } else if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_ACL, ERROR_DIRECTORY, 0);
    }
    // Done before the identity file is looked for or created, so a new file inherits the
    // restricted list from its first moment. Existing folders are restricted again too.
    DWORD acl_error = file_restrict_acl(folder, 1);
    if (acl_error != 0) return secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_ACL, acl_error, 0);

    size_t folder_length = wcslen(folder);
    if (folder_length > 32000)
        return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_IDENTITY_LOAD, ERROR_NOT_ENOUGH_MEMORY, 0);
    // The name takes 16 places with its terminator, and 2 more leave room for a separator. The
    // folder C:\data needs 7 + 1 + 16 = 24 of the 25 places.
    size_t capacity = folder_length + 2 + sizeof(k_file_name) / sizeof(wchar_t);
    wchar_t *path = (wchar_t *)malloc(capacity * sizeof(wchar_t));
    if (path == nullptr)
        return secure_error_set(error, SECURE_E_NO_MEMORY, SECURE_STAGE_IDENTITY_LOAD, ERROR_NOT_ENOUGH_MEMORY, 0);
    wmemcpy(path, folder, folder_length);
    size_t pos = folder_length;
    // Reading the last character is valid because an empty folder name was refused above.
    if (folder[pos - 1] != L'\\' && folder[pos - 1] != L'/') path[pos++] = L'\\';
    wmemcpy(path + pos, k_file_name, sizeof(k_file_name) / sizeof(wchar_t));

    int code;
    attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD e = GetLastError();
        // Only a file that is certainly absent leads to creation. Any other error, such as denied
        // access, is reported, as an identity may exist that just cannot be seen.
        if (e == ERROR_FILE_NOT_FOUND)
            code = identity_file_create(context, path, requested_id, keys, result, error);
        else
            code = secure_error_set(error, SECURE_E_SYSTEM, SECURE_STAGE_IDENTITY_LOAD, e, 0);
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        code = secure_error_set(error, SECURE_E_IDENTITY_INVALID, SECURE_STAGE_IDENTITY_LOAD, ERROR_DIRECTORY, 1);
    } else {
        code = identity_file_load(context, path, requested_id, keys, result, error);
    }
    free(path);
    return code;
}

/*
 * Replaces the access list of a file or folder with two full-access entries, one for the process
 * token's user and one for the local system account. The user's SID is read from the token, the
 * list is built in memory and then applied by path through a replaceable call. The result is 0 or
 * a Windows error code.
 */
#include "secure/file_acl.h"

namespace {

SetNamedSecurityInfoCall volatile g_set_security = SetNamedSecurityInfoW;

}  // namespace

void file_acl_set_call(SetNamedSecurityInfoCall call)
{
    g_set_security = call != nullptr ? call : SetNamedSecurityInfoW;
}

DWORD file_restrict_acl(const wchar_t *path, int inherit)
{
    if (path == nullptr || path[0] == 0) return ERROR_INVALID_PARAMETER;
    HANDLE token = nullptr;
    TOKEN_USER *user = nullptr;
    ACL *acl = nullptr;
    BYTE system_sid[SECURITY_MAX_SID_SIZE];
    DWORD error = 0;
    DWORD size = 0;

    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return GetLastError();
    // The first call asks for the size alone, so ERROR_INSUFFICIENT_BUFFER is the expected answer
    // and is cleared.
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size)) {
        error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) goto done;
        error = 0;
    }
    if (size == 0) {
        error = GetLastError() != 0 ? GetLastError() : ERROR_INVALID_DATA;
        goto done;
    }
    user = (TOKEN_USER *)LocalAlloc(LPTR, size);
    if (user == nullptr) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        goto done;
    }
    if (!GetTokenInformation(token, TokenUser, user, size, &size)) {
        error = GetLastError();
        goto done;
    }
    size = sizeof(system_sid);
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &size)) {
        error = GetLastError();
        goto done;
    }
    {
        // the ACL header and two entry headers with their masks take 24 bytes besides the SIDs
        DWORD acl_size = GetLengthSid(user->User.Sid) + GetLengthSid(system_sid) + 24;
        acl = (ACL *)LocalAlloc(LPTR, acl_size);
        if (acl == nullptr) {
            error = ERROR_NOT_ENOUGH_MEMORY;
            goto done;
        }
        // With inherit set, files and folders inside a folder take the same entries.
        DWORD flags = inherit ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
        if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
            !AddAccessAllowedAceEx(acl, ACL_REVISION, flags, FILE_ALL_ACCESS, user->User.Sid) ||
            !AddAccessAllowedAceEx(acl, ACL_REVISION, flags, FILE_ALL_ACCESS, system_sid)) {
            error = GetLastError();
            goto done;
        }
    }
    // The protected flag stops entries coming down from the parent folder, which would otherwise
    // widen access again. This call returns its error directly, so GetLastError isn't used.
    error = g_set_security((LPWSTR)path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, acl, nullptr);

// The handle and pointers start as null, so a jump from any step releases just what was obtained.
done:
    if (acl != nullptr) LocalFree(acl);
    if (user != nullptr) LocalFree(user);
    if (token != nullptr) CloseHandle(token);
    return error;
}

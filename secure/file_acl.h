#pragma once
// The owner-only access list of the identity and trust files and their folder: a protected DACL
// of exactly two FILE_ALL_ACCESS entries, the current user first, then LocalSystem; inherited by
// files and subfolders when set on a folder. Windows only.
#include <windows.h>
#include <aclapi.h>

// Win32 error code, 0 on success.
DWORD file_restrict_acl(const wchar_t *path, int inherit);

// Seam over the one call that applies the list (Wine accepts it and changes nothing), so that a
// test can see the exact list the code asks for.
typedef DWORD(WINAPI *SetNamedSecurityInfoCall)(LPWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL,
                                                PACL);
// Null puts the system's call back.
void file_acl_set_call(SetNamedSecurityInfoCall call);

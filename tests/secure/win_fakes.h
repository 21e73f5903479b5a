#pragma once
// Stand-ins for the platform calls Wine cannot show: the access-list call and another Windows
// user's data protection key.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "secure/data_protect.h"
#include "secure/file_acl.h"
#include "secure/noise_hash.h"
#include "secure/secure_file.h"

// Records every access list the code asks for, and can refuse them.
struct AclRecorder {
    struct Call {
        std::wstring path;
        SE_OBJECT_TYPE type;
        SECURITY_INFORMATION info;
        bool owner, group, sacl;
        std::vector<uint8_t> dacl;
    };
    static std::vector<Call> &calls()
    {
        static std::vector<Call> c;
        return c;
    }
    static DWORD &refuse_with()
    {
        static DWORD e = 0;
        return e;
    }
    static DWORD WINAPI record(LPWSTR path, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group,
                               PACL dacl, PACL sacl)
    {
        Call c{path, type, info, owner != nullptr, group != nullptr, sacl != nullptr, {}};
        if (dacl != nullptr) c.dacl.assign((uint8_t *)dacl, (uint8_t *)dacl + dacl->AclSize);
        calls().push_back(c);
        return refuse_with();
    }
    static void install()
    {
        calls().clear();
        refuse_with() = 0;
        file_acl_set_call(record);
    }
    static void remove() { file_acl_set_call(nullptr); }
};

// A data protection key per pretend user: the blob is sealed with the real calls under an entropy
// that also names the user, so another user cannot open it.
struct PretendUsers {
    static int &current()
    {
        static int user = 1;
        return user;
    }
    static DATA_BLOB with_user(DATA_BLOB *entropy, std::vector<uint8_t> &storage)
    {
        storage.assign(entropy ? entropy->pbData : nullptr, entropy ? entropy->pbData + entropy->cbData : nullptr);
        storage.push_back((uint8_t)current());
        DATA_BLOB b = {(DWORD)storage.size(), storage.data()};
        return b;
    }
    static BOOL WINAPI protect(DATA_BLOB *in, LPCWSTR d, DATA_BLOB *entropy, PVOID r, CRYPTPROTECT_PROMPTSTRUCT *p,
                               DWORD f, DATA_BLOB *out)
    {
        std::vector<uint8_t> s;
        DATA_BLOB e = with_user(entropy, s);
        return CryptProtectData(in, d, &e, r, p, f, out);
    }
    static BOOL WINAPI unprotect(DATA_BLOB *in, LPWSTR *d, DATA_BLOB *entropy, PVOID r, CRYPTPROTECT_PROMPTSTRUCT *p,
                                 DWORD f, DATA_BLOB *out)
    {
        std::vector<uint8_t> s;
        DATA_BLOB e = with_user(entropy, s);
        return CryptUnprotectData(in, d, &e, r, p, f, out);
    }
    static void install(int user)
    {
        static const DataProtectCalls calls = {protect, unprotect};
        current() = user;
        data_protect_set_calls(&calls);
    }
    static void remove() { data_protect_set_calls(nullptr); }
};

// Data protection that always refuses to seal.
struct RefusingSeal {
    static BOOL WINAPI protect(DATA_BLOB *, LPCWSTR, DATA_BLOB *, PVOID, CRYPTPROTECT_PROMPTSTRUCT *, DWORD, DATA_BLOB *)
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    static void install()
    {
        static const DataProtectCalls calls = {protect, CryptUnprotectData};
        data_protect_set_calls(&calls);
    }
};

// Data protection that refuses a blob with any byte changed, as Windows' does (its signature covers
// the whole blob). Wine's leaves its key ids, the description and the algorithm fields unchecked,
// so a flip there unseals as if nothing happened. The real calls run underneath; the stand-in adds
// a digest of the real blob and refuses any mismatch with ERROR_INVALID_DATA.
struct WindowsLikeSeal {
    static BOOL WINAPI protect(DATA_BLOB *in, LPCWSTR d, DATA_BLOB *entropy, PVOID r, CRYPTPROTECT_PROMPTSTRUCT *p,
                               DWORD f, DATA_BLOB *out)
    {
        DATA_BLOB real = {0, nullptr};
        if (!CryptProtectData(in, d, entropy, r, p, f, &real)) return FALSE;
        BYTE *blob = (BYTE *)LocalAlloc(LMEM_FIXED, real.cbData + NOISE_HASHLEN);
        BOOL ok = blob != nullptr &&
                  noise_hashstate_hash_one(NOISE_HASH_BLAKE2s, real.pbData, real.cbData, blob + real.cbData) == 0;
        if (ok) {
            memcpy(blob, real.pbData, real.cbData);
            out->pbData = blob;
            out->cbData = real.cbData + NOISE_HASHLEN;
        } else if (blob != nullptr) {
            LocalFree(blob);
        }
        LocalFree(real.pbData);
        if (!ok) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ok;
    }
    static BOOL WINAPI unprotect(DATA_BLOB *in, LPWSTR *d, DATA_BLOB *entropy, PVOID r, CRYPTPROTECT_PROMPTSTRUCT *p,
                                 DWORD f, DATA_BLOB *out)
    {
        uint8_t digest[NOISE_HASHLEN];
        if (in->cbData < NOISE_HASHLEN ||
            noise_hashstate_hash_one(NOISE_HASH_BLAKE2s, in->pbData, in->cbData - NOISE_HASHLEN, digest) != 0 ||
            memcmp(digest, in->pbData + in->cbData - NOISE_HASHLEN, NOISE_HASHLEN) != 0) {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        DATA_BLOB real = {in->cbData - NOISE_HASHLEN, in->pbData};
        return CryptUnprotectData(&real, d, entropy, r, p, f, out);
    }
    static void install()
    {
        static const DataProtectCalls calls = {protect, unprotect};
        data_protect_set_calls(&calls);
    }
};

// Puts the system's data protection back when a test leaves, however it leaves.
struct SystemSealOnExit {
    ~SystemSealOnExit() { data_protect_set_calls(nullptr); }
};

// A publishing move refused as another creator's move can be when the two meet part-way: it first
// puts the winner's file (a copy of a given one) where it was to move its own, unless none is
// given, then fails with the given error. The temporary file stays where it was.
struct RefusingMove {
    static std::wstring &winner_file()
    {
        static std::wstring path;
        return path;
    }
    static DWORD &refuse_with()
    {
        static DWORD e = 0;
        return e;
    }
    static int &calls()
    {
        static int n = 0;
        return n;
    }
    static BOOL WINAPI move(LPCWSTR, LPCWSTR to, DWORD)
    {
        ++calls();
        if (!winner_file().empty() && !CopyFileW(winner_file().c_str(), to, TRUE)) return FALSE;
        SetLastError(refuse_with());
        return FALSE;
    }
    static void install(const std::wstring &winner, DWORD error)
    {
        winner_file() = winner;
        refuse_with() = error;
        calls() = 0;
        secure_file_set_move_call(move);
    }
};

// Puts the system's move back when a test leaves, however it leaves.
struct SystemMoveOnExit {
    ~SystemMoveOnExit() { secure_file_set_move_call(nullptr); }
};

inline std::vector<std::wstring> folder_entries(const std::wstring &folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring n = data.cFileName;
        if (n != L"." && n != L"..") names.push_back(n);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

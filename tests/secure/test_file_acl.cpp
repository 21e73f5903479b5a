// The owner-only access list: through the seam, the exact list the identity and trust code ask
// for (Wine accepts SetNamedSecurityInfoW and changes nothing, so only the request is seen here).
#include <gtest/gtest.h>

#include "secure/identity.h"
#include "secure/trust_store.h"
#include "tests/app/temp_dir.h"
#include "tests/secure/secure_test_util.h"
#include "tests/secure/win_fakes.h"

namespace {

std::vector<uint8_t> token_user_sid()
{
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // The first call has no buffer and is expected to fail; it is made only for the size, so its
    // result is not checked.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<uint8_t> buffer(size);
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    PSID sid = ((TOKEN_USER *)buffer.data())->User.Sid;
    // The SID pointer leads into the token buffer, which goes away on return, so the SID's own
    // bytes are copied out.
    return std::vector<uint8_t>((uint8_t *)sid, (uint8_t *)sid + GetLengthSid(sid));
}

// The list must be exactly: user, then LocalSystem, both FILE_ALL_ACCESS, inherited on folders.
void expect_owner_only(const AclRecorder::Call &call, bool folder)
{
    // Names the path in every failure below. Cutting wide characters down to char is good enough
    // for a message.
    SCOPED_TRACE(std::string(call.path.begin(), call.path.end()));
    EXPECT_EQ(call.type, SE_FILE_OBJECT);
    // Without the protected flag, entries inherited from the parent folder would be added to the
    // list and could let other accounts in.
    EXPECT_EQ(call.info, (SECURITY_INFORMATION)(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION));
    // Only the access list may be set; the owner, the group and the audit list must be left out of
    // the request.
    EXPECT_FALSE(call.owner);
    EXPECT_FALSE(call.group);
    EXPECT_FALSE(call.sacl);
    ASSERT_FALSE(call.dacl.empty());
    ACL *acl = (ACL *)call.dacl.data();
    ACL_SIZE_INFORMATION info;
    ASSERT_TRUE(GetAclInformation(acl, &info, sizeof(info), AclSizeInformation));
    // Exactly two: a third entry would give access to someone else, and the loop below reads only
    // the first two.
    ASSERT_EQ(info.AceCount, 2u);
    std::vector<uint8_t> user = token_user_sid();
    for (DWORD i = 0; i < 2; ++i) {
        void *raw = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &raw));
        ACCESS_ALLOWED_ACE *ace = (ACCESS_ALLOWED_ACE *)raw;
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->Mask, (ACCESS_MASK)FILE_ALL_ACCESS);
        // The full mask as a number: 0x0F0000 for the standard rights, 0x100000 for synchronize
        // and 0x1FF for the file rights.
        EXPECT_EQ(ace->Mask, 0x1F01FFu);
        // A folder passes its entries on to the files (1) and folders (2) made inside it, so its
        // flags are 3. A file has nothing to pass on.
        EXPECT_EQ(ace->Header.AceFlags, folder ? (BYTE)(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : (BYTE)0);
        // The SID is stored in place at the end of the entry and SidStart is only its first four
        // bytes, so the address of that field is the SID.
        PSID sid = (PSID)&ace->SidStart;
        if (i == 0) {
            ASSERT_EQ(GetLengthSid(sid), user.size());
            EXPECT_TRUE(EqualSid(sid, (PSID)user.data()));
        } else {
            EXPECT_TRUE(IsWellKnownSid(sid, WinLocalSystemSid));
        }
    }
}

bool ends_with(const std::wstring &s, const std::wstring &tail)
{
    // The sizes are compared first because the subtraction is unsigned and would wrap around for a
    // string shorter than the tail.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(FileAcl, IdentityAndTrustAskForOwnerOnlyLists)
{
    TempDir dir(L"acl");
    // Not created yet, so the first open has to make the folder and restrict it as well.
    std::wstring folder = dir.file(L"data");
    ContextHolder holder;
    AclRecorder::install();
    IdentityKeys keys;
    IdentityOpenResult result;
    ASSERT_EQ(identity_open_or_create(holder.context, folder.c_str(), nullptr, &keys, &result, nullptr), 0);
    // the new folder, then the temporary file before anything is written into it
    ASSERT_EQ(AclRecorder::calls().size(), 2u);
    EXPECT_EQ(AclRecorder::calls()[0].path, folder);
    expect_owner_only(AclRecorder::calls()[0], true);
    // The temporary name goes on after "tmp-", so it is searched for and not compared whole.
    EXPECT_NE(AclRecorder::calls()[1].path.find(L"identity-v2.bin.tmp-"), std::wstring::npos);
    expect_owner_only(AclRecorder::calls()[1], false);

    // a load sets the folder's list and the file's again
    AclRecorder::calls().clear();
    ASSERT_EQ(identity_open_or_create(holder.context, folder.c_str(), nullptr, &keys, &result, nullptr), 0);
    ASSERT_EQ(AclRecorder::calls().size(), 2u);
    expect_owner_only(AclRecorder::calls()[0], true);
    EXPECT_TRUE(ends_with(AclRecorder::calls()[1].path, L"\\identity-v2.bin"));
    expect_owner_only(AclRecorder::calls()[1], false);

    AclRecorder::calls().clear();
    TrustStore *store = nullptr;
    // The folder exists by now but still gets its list again. No trust file is there yet, so
    // opening the store writes one through a temporary file.
    ASSERT_EQ(trust_store_open(folder.c_str(), &store, nullptr), 0);
    ASSERT_EQ(AclRecorder::calls().size(), 2u);
    expect_owner_only(AclRecorder::calls()[0], true);
    EXPECT_NE(AclRecorder::calls()[1].path.find(L"trust-v1.bin.tmp-"), std::wstring::npos);
    expect_owner_only(AclRecorder::calls()[1], false);
    trust_store_close(store);
    // Puts the real call back, which the last test in this file depends on.
    AclRecorder::remove();
}

TEST(FileAcl, RefusedListFailsWithItsError)
{
    TempDir dir(L"acl-refused");
    ContextHolder holder;
    AclRecorder::install();
    // From here on every request for an access list is answered with this error, which must come
    // back unchanged in system_error.
    AclRecorder::refuse_with() = ERROR_ACCESS_DENIED;
    IdentityKeys keys;
    IdentityOpenResult result;
    SecureError e;
    EXPECT_EQ(identity_open_or_create(holder.context, dir.path().c_str(), nullptr, &keys, &result, &e), SECURE_E_SYSTEM);
    // The identity and the trust store report the same refusal under different stages, so a caller
    // can tell which of them failed.
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_IDENTITY_ACL);
    EXPECT_EQ(e.system_error, (uint32_t)ERROR_ACCESS_DENIED);
    TrustStore *store = nullptr;
    EXPECT_EQ(trust_store_open(dir.path().c_str(), &store, &e), SECURE_E_SYSTEM);
    EXPECT_EQ(e.stage, (uint32_t)SECURE_STAGE_TRUST_ACL);
    EXPECT_EQ(store, nullptr);
    // Neither a finished file nor a temporary one may remain when access could not be restricted.
    EXPECT_TRUE(folder_entries(dir.path()).empty());
    AclRecorder::remove();
}

// No recorder is installed, so the request reaches the system. The second argument is 1 for a
// folder and 0 for a file, and 0 comes back on success.
TEST(FileAcl, RealCallSucceedsOnFilesAndFolders)
{
    TempDir dir(L"acl-real");
    ASSERT_TRUE(write_plain_file(dir.file(L"f.bin"), "x"));
    EXPECT_EQ(file_restrict_acl(dir.path().c_str(), 1), 0u);
    EXPECT_EQ(file_restrict_acl(dir.file(L"f.bin").c_str(), 0), 0u);
}

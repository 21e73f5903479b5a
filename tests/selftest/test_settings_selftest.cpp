// The settings step of "--self-test" on its own: it passes where this build has what it needs,
// names what it lacks, and fails on the faults its fixture must notice.
#include <gtest/gtest.h>

#include <string>

#include "selftest/selftest.h"
#include "selftest/settings_selftest.h"
#include "../app/temp_dir.h"

namespace {
std::wstring fixture_folder()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return std::wstring(temp) + L"Quorvesti-XP-设置测试-" + std::to_wstring(GetCurrentProcessId());
}

// Removes a fixture folder a failing run left behind, content and all.
void remove_fixture()
{
    std::wstring folder = fixture_folder();
    for (const wchar_t *name : {L"leftover.txt", L"settings-xp.bin", L"occupied", L"missing"})
        DeleteFileW((folder + L"\\" + name).c_str());
    for (const wchar_t *name : {L"settings-xp.bin.tmp", L"diagnostics-xp.log", L"missing\\child", L"missing"})
        RemoveDirectoryW((folder + L"\\" + name).c_str());
    DeleteFileW((folder + L"\\diagnostics-xp.log").c_str());
    RemoveDirectoryW(folder.c_str());
}

unsigned run_capturing(std::string *err)
{
    testing::internal::CaptureStderr();
    unsigned failed = selftest_settings_failures();
    *err = testing::internal::GetCapturedStderr();
    return failed;
}
}  // namespace

TEST(SettingsSelfTest, PassesAllBuiltChecksAndCleansUp)
{
    remove_fixture();
    std::string err;
    unsigned failed = run_capturing(&err);
#if QV_HAVE_HISTORY_CACHE
    EXPECT_EQ(failed, 0u);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(selftest_settings());
#else
    // the interrupted-transfer check needs the store's history cache: it says so and fails
    EXPECT_EQ(failed, (unsigned)SETTINGS_CHECK_INTERRUPTED_TRANSFERS);
    EXPECT_NE(err.find("not available in this build"), std::string::npos) << err;
    EXPECT_FALSE(selftest_settings());
#endif
    EXPECT_FALSE(exists(fixture_folder()));
}

TEST(SettingsSelfTest, NoticesWhatItsFixtureMustCatch)
{
    struct Case {
        const char *name;
        const wchar_t *plant;  // made in the fixture folder before the run
        bool as_folder;
        unsigned must_fail;
    };
    const Case cases[] = {
        // an unknown leftover keeps the folder from being removed
        {"leftover file", L"leftover.txt", false, SETTINGS_CHECK_CLEANUP},
        // the log cannot be written when a folder stands in its place
        {"log blocked", L"diagnostics-xp.log", true, SETTINGS_CHECK_DIAGNOSTICS_LOG},
        // the atomic save cannot create its temporary file
        {"save blocked", L"settings-xp.bin.tmp", true, SETTINGS_CHECK_SAVE | SETTINGS_CHECK_RELOAD},
        // a file where the nested folders go
        {"nested path taken", L"missing", false, SETTINGS_CHECK_FIXTURE},
    };
    for (const Case &c : cases) {
        remove_fixture();
        std::wstring folder = fixture_folder();
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << c.name;
        std::wstring planted = folder + L"\\" + c.plant;
        if (c.as_folder)
            ASSERT_TRUE(CreateDirectoryW(planted.c_str(), nullptr)) << c.name;
        else
            ASSERT_TRUE(write_plain_file(planted, "x")) << c.name;
        std::string err;
        unsigned failed = run_capturing(&err);
        EXPECT_EQ(failed & c.must_fail, c.must_fail) << c.name << ": " << failed;
        remove_fixture();
        EXPECT_FALSE(exists(folder)) << c.name;
    }
}

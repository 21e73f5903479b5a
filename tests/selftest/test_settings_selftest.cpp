// The settings step of "--self-test" on its own: it passes where this build has what it needs,
// names what it lacks, fails on the faults its fixture must notice, and a run never meets the
// fixture folder of another run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "selftest/selftest.h"
#include "selftest/settings_selftest.h"
#include "../app/temp_dir.h"

namespace {
const wchar_t kPrefix[] = L"Quorvesti-XP-设置测试-";

std::wstring temp_path()
{
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    return temp;
}

// What the step tells its hook: the folders it used, and what a case plants in the next one.
std::vector<std::wstring> g_seen;
const wchar_t *g_plant;
bool g_plant_folder;
bool g_planted;

void watch_fixture(const wchar_t *folder)
{
    g_seen.push_back(folder);
    if (g_plant == nullptr) return;
    std::wstring planted = std::wstring(folder) + L"\\" + g_plant;
    g_planted = g_plant_folder ? CreateDirectoryW(planted.c_str(), nullptr) != FALSE : write_plain_file(planted, "x");
}

// Removes a fixture folder a failing run left behind, content and all.
void remove_fixture(const std::wstring &folder)
{
    for (const wchar_t *name : {L"leftover.txt", L"settings-xp.bin", L"occupied", L"missing"})
        DeleteFileW((folder + L"\\" + name).c_str());
    for (const wchar_t *name : {L"settings-xp.bin.tmp", L"diagnostics-xp.log", L"missing\\child", L"missing"})
        RemoveDirectoryW((folder + L"\\" + name).c_str());
    DeleteFileW((folder + L"\\diagnostics-xp.log").c_str());
    RemoveDirectoryW(folder.c_str());
}

// One run of the step with the hook watching (and planting what is asked); its stderr in *err
// and the folder it used in *folder (empty when it told none).
unsigned run_watched(std::string *err, std::wstring *folder, const wchar_t *plant = nullptr, bool as_folder = false)
{
    g_seen.clear();
    g_plant = plant;
    g_plant_folder = as_folder;
    g_planted = false;
    selftest_settings_set_fixture_hook(watch_fixture);
    testing::internal::CaptureStderr();
    unsigned failed = selftest_settings_failures();
    *err = testing::internal::GetCapturedStderr();
    selftest_settings_set_fixture_hook(nullptr);
    g_plant = nullptr;
    *folder = g_seen.size() == 1 ? g_seen[0] : std::wstring();
    return failed;
}

#if QV_HAVE_HISTORY_CACHE
const unsigned kBuiltFailures = 0;
#else
// the interrupted-transfer check needs the store's history cache: it says so and fails
const unsigned kBuiltFailures = SETTINGS_CHECK_INTERRUPTED_TRANSFERS;
#endif
}  // namespace

TEST(SettingsSelfTest, PassesAllBuiltChecksAndCleansUp)
{
    std::string err;
    std::wstring folder;
    unsigned failed = run_watched(&err, &folder);
    EXPECT_EQ(failed, kBuiltFailures);
#if QV_HAVE_HISTORY_CACHE
    EXPECT_EQ(err, "");
    EXPECT_TRUE(selftest_settings());
#else
    EXPECT_NE(err.find("not available in this build"), std::string::npos) << err;
    EXPECT_FALSE(selftest_settings());
#endif
    // the visible name stays, in the temporary folder, with the unique part after it
    std::wstring prefix = temp_path() + kPrefix;
    ASSERT_EQ(folder.compare(0, prefix.size(), prefix), 0);
    EXPECT_GT(folder.size(), prefix.size() + std::to_wstring(GetCurrentProcessId()).size());
    EXPECT_FALSE(exists(folder));
    remove_fixture(folder);
}

TEST(SettingsSelfTest, NoticesWhatItsFixtureMustCatch)
{
    struct Case {
        const char *name;
        const wchar_t *plant;  // made in the fixture folder before the first check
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
        std::string err;
        std::wstring folder;
        unsigned failed = run_watched(&err, &folder, c.plant, c.as_folder);
        ASSERT_FALSE(folder.empty()) << c.name;
        EXPECT_TRUE(g_planted) << c.name;
        EXPECT_EQ(failed & c.must_fail, c.must_fail) << c.name << ": " << failed;
        remove_fixture(folder);
        EXPECT_FALSE(exists(folder)) << c.name;
    }
}

// Under Wine every process has the same id: a folder named by the id alone, left by a run that
// was killed, would be the next run's fixture and its leftover would fail the clean-up. Each
// run takes a folder of its own and leaves the other runs' folders alone.
TEST(SettingsSelfTest, RunsDoNotMeetEachOthersFixture)
{
    std::wstring old_name = temp_path() + kPrefix + std::to_wstring(GetCurrentProcessId());
    remove_fixture(old_name);
    ASSERT_TRUE(CreateDirectoryW(old_name.c_str(), nullptr));
    ASSERT_TRUE(write_plain_file(old_name + L"\\leftover.txt", "a killed run's"));

    std::vector<std::wstring> used;
    for (int run = 0; run < 2; ++run) {
        std::string err;
        std::wstring folder;
        EXPECT_EQ(run_watched(&err, &folder), kBuiltFailures) << "run " << run;
        ASSERT_FALSE(folder.empty()) << "run " << run;
        EXPECT_NE(folder, old_name) << "run " << run;
        EXPECT_FALSE(exists(folder)) << "run " << run;
        used.push_back(folder);
        remove_fixture(folder);
    }
    EXPECT_NE(used[0], used[1]);
    // the earlier run's folder is still there as it was
    EXPECT_EQ(read_file(old_name + L"\\leftover.txt"), "a killed run's");
    remove_fixture(old_name);
    EXPECT_FALSE(exists(old_name));
}

/*
 * Tests how the start-with-Windows choice reaches the Run key and the settings file. Most tests
 * pass a table of registry and module-path functions backed by a recording fake, so that each step
 * can be made to fail and the calls counted. The last test runs the same operation on the real key
 * and reads the value back. Log and settings files go to a temporary folder of each test, where
 * they are checked afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_key.h"
#include "app/settings.h"
#include "app_record.h"
#include "settings_bytes.h"
#include "temp_dir.h"

namespace {
// Stands in for the registry: records every call and fails where told to.
struct FakeRunKey {
    // Everything succeeds by default, so a case sets just the result it wants to fail.
    LONG open_result = ERROR_SUCCESS, set_result = ERROR_SUCCESS, delete_result = ERROR_SUCCESS;
    std::wstring module = L"C:\\Program Files\\Quorvesti XP\\quorvesti-xp.exe";
    // The marker cannot be 0, because 0 is itself a result to script: a failed path query.
    DWORD module_result_override = 0xFFFFFFFF;  // returned as is when set
    // opened counts successful opens only, so opened == closed means that each opened key was
    // closed and that no close followed a failed open.
    int opened = 0, closed = 0, deleted = 0;
    std::vector<std::wstring> set_names, set_data;
    std::vector<DWORD> set_bytes;

    // The lambdas capture nothing, since they must convert to plain function pointers; they reach
    // the fake through context. The fake must therefore stay alive and in place as long as the
    // returned table is used.
    RunKeyOps ops()
    {
        RunKeyOps o;
        o.context = this;
        o.open_run_key = [](void *c, HKEY *key) -> LONG {
            FakeRunKey *f = (FakeRunKey *)c;
            if (f->open_result != ERROR_SUCCESS) return f->open_result;
            f->opened++;
            *key = (HKEY)(uintptr_t)0x1234;
            return ERROR_SUCCESS;
        };
        o.set_string = [](void *c, HKEY key, const wchar_t *name, const wchar_t *data, DWORD bytes) -> LONG {
            FakeRunKey *f = (FakeRunKey *)c;
            EXPECT_EQ(key, (HKEY)(uintptr_t)0x1234);
            f->set_names.push_back(name);
            // Built from the byte count and not from the terminator, so a stored NUL, or a missing
            // one, shows up in the recorded string.
            f->set_data.push_back(std::wstring(data, bytes / sizeof(wchar_t)));
            f->set_bytes.push_back(bytes);
            return f->set_result;
        };
        o.delete_value = [](void *c, HKEY, const wchar_t *name) -> LONG {
            FakeRunKey *f = (FakeRunKey *)c;
            EXPECT_EQ(std::wstring(name), L"Quorvesti");
            f->deleted++;
            return f->delete_result;
        };
        o.close_key = [](void *c, HKEY) { ((FakeRunKey *)c)->closed++; };
        o.module_path = [](void *c, wchar_t *out, DWORD capacity) -> DWORD {
            FakeRunKey *f = (FakeRunKey *)c;
            if (f->module_result_override != 0xFFFFFFFF) {
                // what XP does with a path that does not fit: the capacity, no terminator
                for (DWORD i = 0; i < capacity; ++i) out[i] = L'x';
                // A result of 0 means failure, whose reason is read from the last error; this is
                // where the code=5 of that case comes from.
                if (f->module_result_override == 0) SetLastError(ERROR_ACCESS_DENIED);
                return f->module_result_override;
            }
            wcscpy(out, f->module.c_str());
            return (DWORD)f->module.size();
        };
        return o;
    }
};
}  // namespace

TEST(Autostart, EnableWritesTheQuotedPathWithTheStartupSwitch)
{
    TempDir dir(L"autostart");
    AppStatePtr app = make_app_state(dir.path());
    FakeRunKey fake;
    RunKeyOps ops = fake.ops();
    ASSERT_EQ(settings_set_autostart_with(app.get(), 1, &ops), 1);
    ASSERT_EQ(fake.set_names.size(), 1u);
    EXPECT_EQ(fake.set_names[0], L"Quorvesti");
    std::wstring want = L"\"C:\\Program Files\\Quorvesti XP\\quorvesti-xp.exe\" --startup";
    // the length includes the terminating NUL
    EXPECT_EQ(fake.set_bytes[0], (want.size() + 1) * sizeof(wchar_t));
    EXPECT_EQ(fake.set_data[0], want + L'\0');
    EXPECT_EQ(fake.opened, 1);
    EXPECT_EQ(fake.closed, 1);
    EXPECT_FALSE(exists(dir.file(L"diagnostics-xp.log")));
}

TEST(Autostart, FailuresAreReportedAndLogged)
{
    struct Case {
        const char *name;
        int enable;
        void (*setup)(FakeRunKey &);
        int expected;
        int closes;
        int sets;
        const char *log_code;  // null when nothing is logged
    };
    // After the setup come the expected result, closes and sets. A failed open leaves nothing to
    // close; later failures must still close the key. The two long paths mark the limit: 32763
    // characters plus 12 for quotes and switch give 32775, which is written, and one more is
    // refused with 206. Disabling when the value is already missing counts as success.
    const Case cases[] = {
        {"key cannot be opened", 1, [](FakeRunKey &f) { f.open_result = ERROR_ACCESS_DENIED; }, 0, 0, 0, "code=5"},
        {"key cannot be opened to disable", 0, [](FakeRunKey &f) { f.open_result = ERROR_ACCESS_DENIED; }, 0, 0, 0,
         "code=5"},
        {"value cannot be set", 1, [](FakeRunKey &f) { f.set_result = ERROR_WRITE_FAULT; }, 0, 1, 1, "code=29"},
        {"module path unknown", 1, [](FakeRunKey &f) { f.module_result_override = 0; }, 0, 1, 0, "code=5"},
        {"module path cut", 1, [](FakeRunKey &f) { f.module_result_override = 32768; }, 0, 1, 0, "code=122"},
        {"command too long", 1, [](FakeRunKey &f) { f.module = L"C:\\" + std::wstring(32764 - 3, L'a'); }, 0, 1, 0,
         "code=206"},
        {"longest command that fits", 1,
         [](FakeRunKey &f) { f.module = L"C:\\" + std::wstring(32763 - 3, L'a'); }, 1, 1, 1, nullptr},
        {"value missing on disable", 0, [](FakeRunKey &f) { f.delete_result = ERROR_FILE_NOT_FOUND; }, 1, 1, 0,
         nullptr},
        {"value deleted", 0, [](FakeRunKey &) {}, 1, 1, 0, nullptr},
        {"delete refused", 0, [](FakeRunKey &f) { f.delete_result = ERROR_ACCESS_DENIED; }, 0, 1, 0, "code=5"},
    };
    for (const Case &c : cases) {
        TempDir dir(L"autostart-fail");
        AppStatePtr app = make_app_state(dir.path());
        FakeRunKey fake;
        c.setup(fake);
        RunKeyOps ops = fake.ops();
        EXPECT_EQ(settings_set_autostart_with(app.get(), c.enable, &ops), c.expected) << c.name;
        EXPECT_EQ(fake.closed, c.closes) << c.name;
        EXPECT_EQ(fake.opened, fake.closed) << c.name;
        std::string log = read_file(dir.file(L"diagnostics-xp.log"));
        if (c.log_code != nullptr) {
            EXPECT_NE(log.find(std::string("event=autostart-update-failure ") + c.log_code + "\r\n"),
                      std::string::npos)
                << c.name << ": " << log;
        } else {
            EXPECT_EQ(log, "<missing>") << c.name;
        }
        // The fake records a set before returning its result, so a refused set counts as 1, while
        // a failure before that step gives 0.
        EXPECT_EQ((int)fake.set_names.size(), c.sets) << c.name;
    }
}

TEST(Autostart, ChoiceIsSavedEvenWhenTheRegistryRefuses)
{
    TempDir dir(L"autostart-choice");
    AppStatePtr app = make_app_state(dir.path());
    ASSERT_EQ(settings_load(app.get()), 1);
    FakeRunKey fake;
    fake.set_result = ERROR_ACCESS_DENIED;
    RunKeyOps ops = fake.ops();
    // The result reports the registry failure, yet the choice must be changed in memory and in the
    // settings file.
    EXPECT_EQ(settings_change_autostart_with(app.get(), 1, &ops), 0);
    EXPECT_EQ(app->settings.start_with_windows, 1u);
    SettingsFields saved;
    std::string bytes = read_file(dir.file(L"settings-xp.bin"));
    ASSERT_TRUE(parse_settings_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), &saved));
    EXPECT_EQ(saved.autostart, 1u);

    // Disabling goes through delete_value, so that is the result to fail now. The saved 1 must
    // turn into 0, which shows that the file was written again.
    fake.delete_result = ERROR_ACCESS_DENIED;
    EXPECT_EQ(settings_change_autostart_with(app.get(), 0, &ops), 0);
    bytes = read_file(dir.file(L"settings-xp.bin"));
    ASSERT_TRUE(parse_settings_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), &saved));
    EXPECT_EQ(saved.autostart, 0u);
}

// The real registry of the Wine prefix.
namespace {
const wchar_t k_run[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Returns false when the key or the value is missing. The data keeps its stored terminator,
// because the length comes from the byte count.
bool read_run_value(std::wstring *data, DWORD *type)
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, k_run, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    wchar_t buffer[40000];
    DWORD bytes = sizeof(buffer);
    LONG r = RegQueryValueExW(key, L"Quorvesti", nullptr, type, (BYTE *)buffer, &bytes);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS) return false;
    data->assign(buffer, bytes / sizeof(wchar_t));
    return true;
}
}  // namespace

TEST(Autostart, RealRunKeyRoundTrip)
{
    TempDir dir(L"autostart-real");
    AppStatePtr app = make_app_state(dir.path());
    wchar_t module[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, module, MAX_PATH), 0u);
    std::wstring want = L"\"" + std::wstring(module) + L"\" --startup";

    ASSERT_EQ(settings_set_autostart(app.get(), 1), 1);
    // Enabling twice must succeed and simply leave the same value.
    ASSERT_EQ(settings_set_autostart(app.get(), 1), 1);
    std::wstring data;
    DWORD type = 0;
    ASSERT_TRUE(read_run_value(&data, &type));
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_EQ(data, want + L'\0');

    // Disabling also takes the test's value out of the real registry again. The second call finds
    // nothing to delete and still returns 1.
    ASSERT_EQ(settings_set_autostart(app.get(), 0), 1);
    EXPECT_FALSE(read_run_value(&data, &type));
    EXPECT_EQ(settings_set_autostart(app.get(), 0), 1);
    EXPECT_FALSE(exists(dir.file(L"diagnostics-xp.log")));
}

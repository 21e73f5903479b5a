/*
 * Checks how the settings record travels between memory and its file, with each test working in a
 * temporary folder of its own. Expected values are built as SettingsFields, turned into file bytes
 * by settings_bytes and put on disk; settings_load then fills app->settings, and record_fields
 * parses that memory back into fields for same_fields to compare. The save tests go the other way
 * and parse what settings_save wrote. A load has to come before a save, since the tests change
 * single fields of a loaded record.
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
std::vector<uint8_t> as_bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }
std::string as_string(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

// Runs the raw 36 bytes of the in-memory record through the parser that is also used on file
// content, so memory and disk are compared in one form.
SettingsFields record_fields(const AppState &app)
{
    std::vector<uint8_t> bytes(36);
    memcpy(bytes.data(), &app.settings, 36);
    SettingsFields f;
    parse_settings_bytes(bytes, &f);
    return f;
}

// The language follows the user's Windows display language, so the expected defaults differ from
// machine to machine.
SettingsFields user_defaults()
{
    SettingsFields f;
    f.language = settings_language_from_langid(GetUserDefaultUILanguage());
    return f;
}

// Searches the whole log for a substring, so a text ending in "code=" matches whatever number
// follows it.
bool log_has(const TempDir &dir, const std::string &line)
{
    return read_file(dir.file(L"diagnostics-xp.log")).find(line) != std::string::npos;
}
}  // namespace

TEST(SettingsFile, LoadTable)
{
    SettingsFields saved;
    saved.language = 2;
    saved.dark = 1;
    saved.autostart = 1;
    saved.left = 10, saved.top = 20, saved.right = 900, saved.bottom = 700;
    // Applies one change to a copy of the valid fields, so a row built with it differs from an
    // accepted file in that single field.
    auto with = [&](void (*change)(SettingsFields &)) {
        SettingsFields f = saved;
        change(f);
        return as_string(settings_bytes(f));
    };
    // Flag values other than 0 and 1 must come back unchanged, here 2 and 7, whereas a language of
    // 5 makes the load drop the whole record, window position included.
    SettingsFields odd = saved;
    odd.dark = 2;
    odd.autostart = 7;
    struct Case {
        const char *name;
        bool present;
        std::string content;
        SettingsFields expected;
    };
    const Case cases[] = {
        {"no file", false, "", user_defaults()},
        {"valid", true, as_string(settings_bytes(saved)), saved},
        {"unchecked flags kept", true, as_string(settings_bytes(odd)), odd},
        {"language 5", true, with([](SettingsFields &f) { f.language = 5; }), user_defaults()},
        {"language 255", true, with([](SettingsFields &f) { f.language = 255; }), user_defaults()},
        {"version 2", true, with([](SettingsFields &f) { f.version = 2; }), user_defaults()},
        {"version 0", true, with([](SettingsFields &f) { f.version = 0; }), user_defaults()},
        {"wrong magic", true, with([](SettingsFields &f) { f.magic = "XPH2"; }), user_defaults()},
        {"35 bytes", true, as_string(settings_bytes(saved)).substr(0, 35), user_defaults()},
        {"37 bytes", true, as_string(settings_bytes(saved)) + "x", user_defaults()},
        {"empty file", true, "", user_defaults()},
        {"damaged", true, "\xFF\x00\x7F", user_defaults()},
    };
    for (const Case &c : cases) {
        TempDir dir(L"settings-load");
        std::wstring path = dir.file(L"settings-xp.bin");
        if (c.present) {
            ASSERT_TRUE(write_plain_file(path, c.content)) << c.name;
        }
        AppStatePtr app = make_app_state(dir.path());
        // The 0x5A pattern makes a field that the load left untouched show up as a mismatch.
        memset(&app->settings, 0x5A, sizeof(app->settings));
        // A missing or rejected file still returns 1, because usable defaults are in place; 0 is
        // left for cases such as an overlong or empty folder.
        EXPECT_EQ(settings_load(app.get()), 1) << c.name;
        EXPECT_TRUE(same_fields(record_fields(*app), c.expected)) << c.name;
        // loading never writes: a damaged file stays as it was until the next save
        if (c.present)
            EXPECT_EQ(read_file(path), c.content) << c.name;
        else
            EXPECT_FALSE(exists(path)) << c.name;
    }
}

TEST(SettingsFile, SavedBytesFollowTheLayout)
{
    TempDir dir(L"settings-save");
    AppStatePtr app = make_app_state(dir.path() + L"\\");  // a folder ending in a backslash
    ASSERT_EQ(settings_load(app.get()), 1);
    app->settings.language = 4;
    app->settings.dark_theme = 1;
    app->settings.start_with_windows = 1;
    // Negative coordinates occur on a monitor left of the primary one and must keep their sign:
    // -1280 to -200 is a width of 1080.
    app->settings.window_left = -1280;
    app->settings.window_top = 16;
    app->settings.window_right = -200;
    app->settings.window_bottom = 1000;
    ASSERT_EQ(settings_save(app.get()), 1);

    // This path is built without the doubled backslash, so the file is found only if the save
    // coped with the folder's trailing one.
    std::wstring path = dir.file(L"settings-xp.bin");
    SettingsFields got, want;
    ASSERT_TRUE(parse_settings_bytes(as_bytes(read_file(path)), &got));
    want.language = 4, want.dark = 1, want.autostart = 1;
    want.left = -1280, want.top = 16, want.right = -200, want.bottom = 1000;
    EXPECT_TRUE(same_fields(got, want));
    EXPECT_FALSE(exists(path + L".tmp"));
    // For a missing file the call returns all bits set, so this check fails then too.
    EXPECT_EQ(GetFileAttributesW(path.c_str()) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY), 0u);

    AppStatePtr again = make_app_state(dir.path());
    ASSERT_EQ(settings_load(again.get()), 1);
    EXPECT_EQ(memcmp(&again->settings, &app->settings, 36), 0);
}

TEST(SettingsFile, FailedSaveKeepsTheOldFileAndIsLogged)
{
    TempDir dir(L"settings-save-fail");
    std::wstring path = dir.file(L"settings-xp.bin");
    SettingsFields old;
    old.language = 3;
    std::string old_bytes = as_string(settings_bytes(old));
    ASSERT_TRUE(write_plain_file(path, old_bytes));
    // a folder in the temporary file's place makes the atomic write fail before the move
    ASSERT_TRUE(CreateDirectoryW((path + L".tmp").c_str(), nullptr));
    AppStatePtr app = make_app_state(dir.path());
    ASSERT_EQ(settings_load(app.get()), 1);
    // The file holds language 3, so a write that got through would change its bytes.
    app->settings.language = 0;
    EXPECT_EQ(settings_save(app.get()), 0);
    EXPECT_EQ(read_file(path), old_bytes);
    EXPECT_TRUE(log_has(dir, "event=settings-save-failure code="));
}

TEST(SettingsFile, DataFolderLengthLimits)
{
    // 32,751 units still fit: a missing file under a too-deep path just gives the defaults
    std::wstring fits = L"C:\\" + std::wstring(32751 - 3, L'a');
    AppStatePtr app = make_app_state(fits);
    // Shows that the folder was stored whole. With a backslash and the 15 units of settings-xp.bin
    // the path is 32,751 + 16 = 32,767 units, the Windows limit.
    ASSERT_EQ(wcslen(app->data_folder), 32751u);
    EXPECT_EQ(settings_load(app.get()), 1);
    EXPECT_TRUE(same_fields(record_fields(*app), user_defaults()));

    AppStatePtr too_long = make_app_state(fits + L"a");
    memset(&too_long->settings, 0x5A, sizeof(too_long->settings));
    // One unit more makes the load fail and leaves the record all zero instead of holding the
    // defaults.
    EXPECT_EQ(settings_load(too_long.get()), 0);
    SettingsRecord zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(&too_long->settings, &zero, sizeof(zero)), 0);
    EXPECT_EQ(settings_save(too_long.get()), 0);

    // no data folder: nothing is read or written in the drive's root
    AppStatePtr unset = make_app_state(L"");
    EXPECT_EQ(settings_load(unset.get()), 0);
    EXPECT_EQ(settings_save(unset.get()), 0);
    EXPECT_FALSE(exists(L"\\settings-xp.bin"));
    EXPECT_EQ(settings_load(nullptr), 0);
    EXPECT_EQ(settings_save(nullptr), 0);
}

// Language mapping, defaults, acceptance of file bytes and the Run command: no platform calls.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "app/settings.h"
#include "settings_bytes.h"

namespace {
// Reads a record back through the tests' own byte parser, by taking its memory as the file image.
// This checks the layout of the record along with its values, without relying on the codec under
// test.
SettingsFields fields_of(const SettingsRecord &r)
{
    std::vector<uint8_t> bytes(sizeof(r));
    memcpy(bytes.data(), &r, sizeof(r));
    SettingsFields f;
    EXPECT_TRUE(parse_settings_bytes(bytes, &f));
    return f;
}
}  // namespace

// Only the low 10 bits, the primary language, decide: 0x0C11 & 0x3FF is 0x11, Japanese, so the
// result is 2. A primary language outside the table's Chinese, Japanese, Korean and Russian falls
// back to 1, English, as 0x0407 does.
TEST(SettingsCodec, LanguageFromLangid)
{
    static const struct {
        uint16_t langid;
        uint32_t language;
    } cases[] = {
        {0x0804, 0}, {0x0404, 0}, {0x0C04, 0}, {0x1004, 0},  // zh-CN, zh-TW, zh-HK, zh-SG
        {0x0409, 1}, {0x0809, 1}, {0x0407, 1}, {0x0422, 1},  // en-US, en-GB, de-DE, uk-UA
        {0x0411, 2}, {0x0412, 3}, {0x0419, 4}, {0x0819, 4},  // ja, ko, ru, ru-MD
        {0x0000, 1}, {0xFFFF, 1}, {0x0C11, 2},               // neutral, all bits, sublanguage bits ignored
    };
    for (const auto &c : cases) EXPECT_EQ(settings_language_from_langid(c.langid), c.language) << std::hex << c.langid;
}

TEST(SettingsCodec, DefaultsFollowTheUserInterfaceLanguage)
{
    static const struct {
        uint16_t langid;
        uint32_t language;
    } cases[] = {{0x0411, 2}, {0x0407, 1}, {0x0412, 3}, {0x0804, 0}, {0x0419, 4}};
    for (const auto &c : cases) {
        SettingsRecord r;
        // The filler makes a field that settings_fill_defaults leaves unwritten show up as a wrong
        // value instead of a lucky zero.
        memset(&r, 0xCD, sizeof(r));
        settings_fill_defaults(&r, c.langid);
        SettingsFields want;
        // Only the language differs from the defaults of SettingsFields, so the langid must not
        // influence any other field.
        want.language = c.language;
        EXPECT_TRUE(same_fields(fields_of(r), want)) << std::hex << c.langid;
    }
}

TEST(SettingsCodec, AcceptsOnlyOurFiles)
{
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool accepted;
    };
    SettingsFields valid;
    valid.language = 3;
    valid.dark = 1;
    valid.autostart = 1;
    valid.left = -1200, valid.top = -5, valid.right = 40, valid.bottom = 300;
    // Builds the bytes of the valid settings with one change, working on a copy so that the cases
    // stay independent. The lambdas passed in capture nothing, which is what lets them convert to
    // a plain function pointer.
    auto with = [&](void (*change)(SettingsFields &)) {
        SettingsFields f = valid;
        change(f);
        return settings_bytes(f);
    };
    // The size must be exactly 36 bytes: one byte more or less is refused even though the rest is
    // valid.
    std::vector<uint8_t> longer = settings_bytes(valid);
    longer.push_back(0);
    std::vector<uint8_t> shorter = settings_bytes(valid);
    shorter.pop_back();
    const Case cases[] = {
        {"valid", settings_bytes(valid), true},
        {"language 4", with([](SettingsFields &f) { f.language = 4; }), true},
        {"language 5", with([](SettingsFields &f) { f.language = 5; }), false},
        {"language max", with([](SettingsFields &f) { f.language = 0xFFFFFFFFu; }), false},
        {"version 0", with([](SettingsFields &f) { f.version = 0; }), false},
        {"version 2", with([](SettingsFields &f) { f.version = 2; }), false},
        {"magic XPS1", with([](SettingsFields &f) { f.magic = "XPS1"; }), false},
        {"magic lower case", with([](SettingsFields &f) { f.magic = "xps2"; }), false},
        // taken as they stand
        {"dark theme 2", with([](SettingsFields &f) { f.dark = 2; }), true},
        {"start flag 9", with([](SettingsFields &f) { f.autostart = 9; }), true},
        {"empty rectangle", with([](SettingsFields &f) { f.left = f.right = f.top = f.bottom = 0; }), true},
        {"35 bytes", shorter, false},
        {"37 bytes", longer, false},
        {"empty", {}, false},
    };
    for (const Case &c : cases) {
        SettingsRecord out;
        memset(&out, 0xAB, sizeof(out));
        // A copy of the filled record, to prove below that a refused file leaves the caller's
        // record as it was.
        SettingsRecord untouched = out;
        int got = settings_accept_bytes(c.bytes.data(), c.bytes.size(), &out);
        EXPECT_EQ(got, c.accepted ? 1 : 0) << c.name;
        if (c.accepted) {
            // Accepted bytes are taken over unchanged, so odd values such as dark theme 2 are not
            // normalised here.
            EXPECT_EQ(memcmp(&out, c.bytes.data(), 36), 0) << c.name;
        } else {
            EXPECT_EQ(memcmp(&out, &untouched, sizeof(out)), 0) << c.name;
        }
    }
    SettingsRecord out;
    // A null pointer is refused even with the right length beside it.
    EXPECT_EQ(settings_accept_bytes(nullptr, 36, &out), 0);
}

TEST(SettingsCodec, RunCommandQuotesThePathAndRefusesToCut)
{
    wchar_t out[64];
    ASSERT_EQ(settings_format_run_command(L"C:\\Program Files\\Quorvesti XP\\quorvesti-xp.exe", out, 64), 1);
    EXPECT_EQ(std::wstring(out), L"\"C:\\Program Files\\Quorvesti XP\\quorvesti-xp.exe\" --startup");

    // exactly enough room: quote, path, quote, " --startup", NUL
    std::wstring path(64 - 13, L'p');
    // The path has 51 characters: 1 + 51 + 1 + 10 + 1 = 64, which fills the buffer to the last
    // place.
    EXPECT_EQ(settings_format_run_command(path.c_str(), out, 64), 1);
    EXPECT_EQ(std::wstring(out), L"\"" + path + L"\" --startup");
    path += L'p';
    // One more character would need 65 places. The call fails rather than storing a shortened
    // command, and empties the buffer, which still held the previous result.
    EXPECT_EQ(settings_format_run_command(path.c_str(), out, 64), 0);
    EXPECT_EQ(out[0], 0);

    EXPECT_EQ(settings_format_run_command(L"", out, 64), 0);
    EXPECT_EQ(settings_format_run_command(nullptr, out, 64), 0);
    EXPECT_EQ(settings_format_run_command(L"C:\\a.exe", nullptr, 64), 0);
    EXPECT_EQ(settings_format_run_command(L"C:\\a.exe", out, 0), 0);
}

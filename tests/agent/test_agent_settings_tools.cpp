// The settings tools over the pipe: the read, the refusals made before anything is admitted,
// an update applied on the UI thread and saved, and a failed save that changes nothing, now or
// at the next start.
#include "agent/agent_host.h"
#include "app/settings.h"
#include "tests/agent/agent_tools_fixture.h"

namespace {

// The tests check an update from several sides: the tool's answer, the fields in app_, the
// device-name record in the store and the settings file on disk. Refusals and replays answer at
// once through result(), while an admitted update goes through deferred(), because it completes in
// a job on the owner's queue.
class AgentSettingsTools : public AgentToolsFixture {
protected:
    std::wstring settings_path() const { return std::wstring(app_->data_folder) + L"\\settings-xp.bin"; }
    // The app lock is held for the whole store read. The tests take a null value to mean that no
    // name has been recorded.
    AgentJson name_record()
    {
        EnterCriticalSection(&app_->lock);
        AgentJson value = agent_metadata_read_json(app_->store, "xp-agent-device-name-v1");
        LeaveCriticalSection(&app_->lock);
        return value;
    }
    // Building the string from a byte range keeps embedded zeros, so size() is the full length of
    // the file.
    std::string settings_file()
    {
        std::vector<uint8_t> bytes = StoreFolder::read(folder_.file("settings-xp.bin"));
        return std::string(bytes.begin(), bytes.end());
    }
};

TEST_F(AgentSettingsTools, ReadGivesNameLanguageAndTheme)
{
    AgentJson expected{{"deviceName", "Owned tools QA"}, {"language", "en"}, {"theme", "light"},
                       {"mutableFields", {"deviceName", "language", "theme"}}};
    EXPECT_EQ(result("quorvesti_settings_get", AgentJson::object()), expected);
    // These writes go straight into memory and bypass the update tool. Index 4 reads as "ru", and
    // the update test below shows "ja" stored as 2.
    app_->settings.language = 4;
    app_->settings.dark_theme = 1;
    EXPECT_EQ(result("quorvesti_settings_get", AgentJson::object())["language"], "ru");
    EXPECT_EQ(result("quorvesti_settings_get", AgentJson::object())["theme"], "dark");
    // Index 9 has no language code to show, and the read answers "en" instead of failing.
    app_->settings.language = 9;
    EXPECT_EQ(result("quorvesti_settings_get", AgentJson::object())["language"], "en");
}

TEST_F(AgentSettingsTools, RefusalsAdmitNothing)
{
    // Each of the 64 characters takes four UTF-8 bytes but two UTF-16 units, so the name is 128
    // units long, one more than the 127 accepted below. A limit that counted characters would let
    // it through.
    const std::string astral64 = [] {
        std::string s;
        for (int i = 0; i < 64; ++i) s += "\xF0\x9F\x98\x80";
        return s;
    }();
    // Code and message are compared together as one error object. The row that pairs an
    // unsupported language with a usable name checks that one bad field refuses the whole update,
    // not just that field.
    struct Case {
        AgentJson arguments;
        const char *code, *message;
    } cases[] = {
        {{{"language", "system"}}, "unsupported_setting", "XP supports deviceName, language and light/dark theme only"},
        {{{"theme", "system"}}, "unsupported_setting", "XP supports deviceName, language and light/dark theme only"},
        {{{"notifications", false}}, "unsupported_setting", "XP supports deviceName, language and light/dark theme only"},
        {{{"downloadDirectory", "C:\\x"}}, "unsupported_setting",
         "XP supports deviceName, language and light/dark theme only"},
        {{{"language", "system"}, {"deviceName", "Must not apply"}}, "unsupported_setting",
         "XP supports deviceName, language and light/dark theme only"},
        {{{"deviceName", std::string(128, 'n')}}, "invalid_arguments", "Device name exceeds the native limit"},
        {{{"deviceName", astral64}}, "invalid_arguments", "Device name exceeds the native limit"},
        {{{"deviceName", "Tab\there"}}, "invalid_arguments", "Device name contains a control character"},
        {{{"deviceName", "Line\nbreak"}}, "invalid_arguments", "Device name contains a control character"},
        {{{"deviceName", std::string("Bell\x07")}}, "invalid_arguments", "Device name contains a control character"},
        {{{"deviceName", "Del\x7f"}}, "invalid_arguments", "Device name contains a control character"},
        {{{"deviceName", "C1\xC2\x85"}}, "invalid_arguments", "Device name contains a control character"},
    };
    int n = 0;
    for (Case &c : cases) {
        // A separate id for each row keeps an earlier row's stored result from answering a later
        // one.
        std::string id = "refused-" + std::to_string(n++);
        c.arguments["requestId"] = id;
        EXPECT_EQ(result("quorvesti_settings_update", c.arguments), agent_make_error(c.code, c.message)) << c.arguments;
        EXPECT_EQ(stored(id)["error"]["code"], "request_not_found") << c.arguments;
    }
    // The refused rows leave no job behind, and the name is unchanged both in memory and in the
    // store, including after the "Must not apply" row.
    EXPECT_EQ(queued_owner_jobs(), 0u);
    EXPECT_STREQ(app_->computer_name, L"Owned tools QA");
    EXPECT_TRUE(name_record().is_null());
}

TEST_F(AgentSettingsTools, UpdateIsAppliedOnTheUiThreadSavedAndReplayed)
{
    // The cursor is taken before the update, so the wait further down returns just the events that
    // follow this point.
    std::string start = result("quorvesti_events_wait", AgentJson::object())["cursor"];
    AgentJson dark{{"requestId", "dark"}, {"theme", "dark"}};
    AgentJson done = deferred("quorvesti_settings_update", dark);
    EXPECT_EQ(done, (AgentJson{{"state", "completed"}, {"requestId", "dark"},
                               {"settings", {{"deviceName", "Owned tools QA"}, {"language", "en"}, {"theme", "dark"},
                                             {"mutableFields", {"deviceName", "language", "theme"}}}}}));
    EXPECT_EQ(themes_, 1);
    std::string file = settings_file();
    ASSERT_EQ(file.size(), (size_t)SETTINGS_FILE_SIZE);
    SettingsRecord saved;
    // The file goes back through the app's own settings_accept_bytes, so the test proves that it
    // can be loaded, not only that it has the right size.
    ASSERT_EQ(settings_accept_bytes(file.data(), file.size(), &saved), 1);
    EXPECT_EQ(saved.dark_theme, 1u);
    AgentJson events = result("quorvesti_events_wait", {{"cursor", start}});
    ASSERT_EQ(events["events"].size(), 1u);
    EXPECT_EQ(events["events"][0]["type"], "settings_changed");

    // The same id with the same arguments returns the stored answer through result(). The empty
    // queue shows that nothing was applied a second time.
    EXPECT_EQ(result("quorvesti_settings_update", dark), done);
    EXPECT_EQ(queued_owner_jobs(), 0u);

    // a 127-unit name, a language, the announce asked for at once
    InterlockedExchange(&app_->announce_now, 0);
    std::string name(127, 'q');
    AgentJson named = deferred("quorvesti_settings_update", {{"requestId", "named"}, {"deviceName", name}, {"language", "ja"}});
    EXPECT_EQ(named["settings"]["deviceName"], name);
    EXPECT_EQ(named["settings"]["language"], "ja");
    EXPECT_EQ(app_->settings.language, 2u);
    // The flag was cleared just before the update, so the 1 comes from this change of name.
    EXPECT_EQ((LONG)app_->announce_now, 1);
    EXPECT_EQ(name_record(), name);

    // only a requestId: saved, completed, unchanged
    DeleteFileW(settings_path().c_str());
    EXPECT_EQ(deferred("quorvesti_settings_update", {{"requestId", "nothing"}})["settings"], named["settings"]);
    // The file was deleted before the call, so finding it at full size proves that an update
    // without any change still writes it.
    EXPECT_EQ(settings_file().size(), (size_t)SETTINGS_FILE_SIZE);
}

// The name is kept in the store and the theme in the settings file. When the file cannot be
// written, the name record must stay untouched as well, or the two would disagree after a restart.
TEST_F(AgentSettingsTools, FailedSaveChangesNothingNowOrAtTheNextStart)
{
    // a folder where the file belongs: the atomic write cannot replace it
    ASSERT_TRUE(CreateDirectoryW(settings_path().c_str(), NULL));
    AgentJson update{{"requestId", "unsaved"}, {"deviceName", "Never used"}, {"theme", "dark"}};
    AgentJson answer = deferred("quorvesti_settings_update", update);
    EXPECT_EQ(answer["state"], "outcome_unknown");
    EXPECT_STREQ(app_->computer_name, L"Owned tools QA");
    EXPECT_EQ(app_->settings.dark_theme, 0u);
    EXPECT_EQ((LONG)app_->announce_now, 0);
    EXPECT_EQ(themes_, 0);
    EXPECT_TRUE(name_record().is_null()) << "the next start would take this name";

    // the next start reads the device-name record: still the old name
    RemoveDirectoryW(settings_path().c_str());
    // The runtime is stopped before the app's pointer to it is cleared, and deleted last. Clearing
    // runtime_ as well leaves no pointer to the deleted object if the restart below fails.
    agent_runtime_stop(runtime_);
    app_->agent_runtime = nullptr;
    agent_runtime_delete(runtime_);
    runtime_ = nullptr;
    agent_host_initialize(app_);
    runtime_ = app_->agent_runtime;
    ASSERT_NE(runtime_, nullptr);
    EXPECT_STREQ(app_->computer_name, L"Owned tools QA");
}

}  // namespace

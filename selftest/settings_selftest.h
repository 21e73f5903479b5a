#pragma once
// The checks of the settings step of "--self-test", one bit each, for tests of the step itself.
enum {
    SETTINGS_CHECK_FIXTURE = 1u << 0,           // folder, nested folders, record (ends the step)
    SETTINGS_CHECK_DAMAGED_FILE = 1u << 1,      // a damaged file loads the defaults
    SETTINGS_CHECK_LANGUAGES = 1u << 2,         // LANGID to interface language
    SETTINGS_CHECK_SAVE = 1u << 3,              // atomic save leaves no temporary file
    SETTINGS_CHECK_RELOAD = 1u << 4,            // the saved choices load again
    SETTINGS_CHECK_INTERRUPTED_TRANSFERS = 1u << 5,  // cached transfers of a past run end failed
    SETTINGS_CHECK_DIAGNOSTICS_LOG = 1u << 6,   // the log holds the event line
    SETTINGS_CHECK_CLEANUP = 1u << 7,           // the fixture folder could be removed
};

// Runs the step; the checks that failed, 0 when it passed.
unsigned selftest_settings_failures(void);

// Called with the fixture folder ("Quorvesti-XP-设置测试-" and a unique part in the temporary
// folder) once the step has created it and before the first check, so that a test can learn
// the name and plant files there. Null (the default) calls nothing.
typedef void (*SettingsFixtureHook)(const wchar_t *folder);
void selftest_settings_set_fixture_hook(SettingsFixtureHook hook);

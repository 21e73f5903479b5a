// Step 1 of "--self-test": the settings file, nested folders, interrupted transfers and the
// diagnostics log, in a private folder with a private record. Prints nothing of its own.
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/paths.h"
#include "app/settings.h"
#include "selftest/selftest.h"
#include "selftest/settings_selftest.h"

#if QV_HAVE_HISTORY_CACHE
#include "store/history.h"
#endif

// Runs the settings code against a throwaway folder and an AppState made for the purpose, and
// reports failures as a bit mask. selftest_settings_failures builds the paths, creates the folder
// tree, points the record's data folder at it, calls run_checks and then removes everything. A
// fixture that cannot be set up ends the step at once, while a failed check only sets its bit and
// lets the next one run. The checks share one record, so their order matters: the reload reads
// what the save before it wrote.
enum { FIXTURE_UNITS = 32768 };

// Seven paths of 32,768 two-byte units take 458,752 bytes, which is why the fixture is allocated
// on the heap and not on the stack.
struct SettingsFixture {
    wchar_t folder[FIXTURE_UNITS];
    wchar_t missing[FIXTURE_UNITS];
    wchar_t child[FIXTURE_UNITS];
    wchar_t occupied[FIXTURE_UNITS];
    wchar_t settings[FIXTURE_UNITS];
    wchar_t settings_tmp[FIXTURE_UNITS];
    wchar_t log[FIXTURE_UNITS];
};

// Text that does not fit with its terminator is refused whole, and out keeps its old content.
static int append_text(wchar_t *out, size_t capacity, const wchar_t *text)
{
    size_t used = wcslen(out), add = wcslen(text);
    if (used + add + 1 > capacity) return 0;
    wmemcpy(out + used, text, add + 1);
    return 1;
}

static SettingsFixtureHook g_fixture_hook;

void selftest_settings_set_fixture_hook(SettingsFixtureHook hook) { g_fixture_hook = hook; }

// "%sQuorvesti-XP-设置测试-" with the temporary path and a unique part, and the paths in it. The
// process id alone would name the same folder in every run under Wine, so a folder a killed run
// left behind would be taken over and fail the clean-up.
static int fixture_paths(SettingsFixture *f)
{
    wchar_t unique[32];
    DWORD n = GetTempPathW(FIXTURE_UNITS, f->folder);
    // GetTempPathW returns the needed size when the buffer is too small, so a result at or above
    // the capacity is a failure too. On success the path ends in a backslash, so the folder name
    // can be appended directly.
    if (n == 0 || n >= FIXTURE_UNITS || !selftest_fixture_unique(unique, 32)) return 0;
    if (!append_text(f->folder, FIXTURE_UNITS, L"Quorvesti-XP-设置测试-") || !append_text(f->folder, FIXTURE_UNITS, unique))
        return 0;
    return path_join(f->missing, FIXTURE_UNITS, f->folder, L"missing") &&
           path_join(f->child, FIXTURE_UNITS, f->missing, L"child") &&
           path_join(f->occupied, FIXTURE_UNITS, f->folder, L"occupied") &&
           path_join(f->settings, FIXTURE_UNITS, f->folder, L"settings-xp.bin") &&
           path_join(f->settings_tmp, FIXTURE_UNITS, f->folder, L"settings-xp.bin.tmp") &&
           path_join(f->log, FIXTURE_UNITS, f->folder, L"diagnostics-xp.log");
}

static int is_directory(const wchar_t *path)
{
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

static int write_bytes(const wchar_t *path, const void *bytes, DWORD length)
{
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    // A zero length leaves the empty file that CREATE_ALWAYS made and never touches bytes, so NULL
    // is allowed there.
    int ok = length == 0 || (WriteFile(file, bytes, length, &written, NULL) && written == length);
    // CloseHandle comes first in the expression so that the handle is closed even after a failed
    // write.
    return CloseHandle(file) && ok;
}

// Goes from the innermost folder outwards, because RemoveDirectoryW refuses a folder that is not
// empty.
static void remove_folders(const SettingsFixture *f)
{
    RemoveDirectoryW(f->child);
    RemoveDirectoryW(f->missing);
    RemoveDirectoryW(f->folder);
}

static int has_defaults(const SettingsRecord *r, uint32_t language)
{
    return memcmp(r->magic, "XPS2", 4) == 0 && r->version == 1 && r->language == language &&
           r->dark_theme == 0 && r->start_with_windows == 0 && r->window_left == 80 && r->window_top == 80 &&
           r->window_right == 1120 && r->window_bottom == 760;
}

static int check_languages(void)
{
    static const struct {
        uint16_t langid;
        // 1028 and 2052 share language 0. 1031 and the zero id expect 1, the same as 1033.
        uint32_t language;
    } table[] = {{2052, 0}, {1028, 0}, {1033, 1}, {1041, 2}, {1042, 3}, {1049, 4}, {1031, 1}, {0, 1}};
    int ok = 1;
    for (size_t i = 0; i < sizeof(table) / sizeof(table[0]); ++i)
        if (settings_language_from_langid(table[i].langid) != table[i].language) ok = 0;
    return ok;
}

// Needs the store's history cache; a build without it says so and fails the check.
static int check_interrupted_transfers(AppState *app)
{
#if QV_HAVE_HISTORY_CACHE
    static const uint32_t before[3] = {1, 2, 3};
    static const uint32_t after[3] = {4, 4, 3};
    // Statuses 1 and 2 must both become 4, while 3 must stay 3.
    for (int i = 0; i < 3; ++i) {
        memset(history_at(app, i), 0, sizeof(*history_at(app, i)));
        history_at(app, i)->kind = 3;
        history_at(app, i)->transfer_status = before[i];
    }
    app->history_count = 3;
    history_cache_mark_interrupted(app);
    int ok = 1;
    for (int i = 0; i < 3; ++i)
        if (history_at(app, i)->transfer_status != after[i]) ok = 0;
    // Empties the cache again so that the three made-up records do not reach later checks.
    app->history_count = 0;
    return ok;
#else
    (void)app;
    selftest_report_unavailable("the history cache (interrupted-transfer check of the settings self-test)");
    return 0;
#endif
}

static int log_has_line(const wchar_t *path, const char *line)
{
    // Sharing read and write lets the open succeed even if the log is still open for writing
    // elsewhere.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    char text[512];
    DWORD got = 0;
    // Only the first 511 bytes are searched, with one byte kept for the terminator. That is enough
    // for the log of a fresh folder.
    int ok = ReadFile(file, text, sizeof(text) - 1, &got, NULL);
    CloseHandle(file);
    if (!ok) return 0;
    text[got] = 0;
    return strstr(text, line) != NULL;
}

static unsigned run_checks(AppState *app, const SettingsFixture *f)
{
    unsigned failed = 0;
    static const unsigned char damaged[3] = {0xFF, 0x00, 0x7F};
    uint32_t user_language = settings_language_from_langid(GetUserDefaultUILanguage());
    // The load must report success on the three damaged bytes and fill in the defaults, with the
    // language taken from the user's Windows interface language.
    if (!write_bytes(f->settings, damaged, sizeof(damaged)) || !settings_load(app) ||
        !has_defaults(&app->settings, user_language))
        failed |= SETTINGS_CHECK_DAMAGED_FILE;

    if (!check_languages()) failed |= SETTINGS_CHECK_LANGUAGES;

    app->settings.language = 4;
    app->settings.dark_theme = 1;
    app->settings.start_with_windows = 1;
    if (!settings_save(app) || GetFileAttributesW(f->settings_tmp) != INVALID_FILE_ATTRIBUTES)
        failed |= SETTINGS_CHECK_SAVE;

    // Clearing the record first means that the three values can only come back from the file.
    memset(&app->settings, 0, sizeof(app->settings));
    if (!settings_load(app) || app->settings.language != 4 || app->settings.dark_theme != 1 ||
        app->settings.start_with_windows != 1)
        failed |= SETTINGS_CHECK_RELOAD;

    if (!check_interrupted_transfers(app)) failed |= SETTINGS_CHECK_INTERRUPTED_TRANSFERS;

    diag_log_event(app, "self-test-diagnostic", 1234);
    if (!log_has_line(f->log, "event=self-test-diagnostic code=1234")) failed |= SETTINGS_CHECK_DIAGNOSTICS_LOG;
    return failed;
}

unsigned selftest_settings_failures(void)
{
    SettingsFixture *f = (SettingsFixture *)calloc(1, sizeof(SettingsFixture));
    if (f == NULL) return SETTINGS_CHECK_FIXTURE;
    // An existing folder is accepted here, but anything foreign in it makes the final removal fail
    // and sets the clean-up bit.
    if (!fixture_paths(f) || (!CreateDirectoryW(f->folder, NULL) && GetLastError() != ERROR_ALREADY_EXISTS)) {
        free(f);
        return SETTINGS_CHECK_FIXTURE;
    }
    if (g_fixture_hook != NULL) g_fixture_hook(f->folder);
    // Creating child also has to create missing above it. The empty file occupied then stands
    // where a folder is asked for, so that second creation must fail.
    if (!fs_create_directories(f->child) || !is_directory(f->child) || !write_bytes(f->occupied, NULL, 0) ||
        fs_create_directories(f->occupied)) {
        DeleteFileW(f->occupied);
        remove_folders(f);
        free(f);
        return SETTINGS_CHECK_FIXTURE;
    }
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) {
        DeleteFileW(f->occupied);
        remove_folders(f);
        free(f);
        return SETTINGS_CHECK_FIXTURE;
    }
    // The record is only zeroed memory, so its lock has to be set up before run_checks passes it
    // to code that may enter it.
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    wcscpy(app->data_folder, f->folder);

    unsigned failed = run_checks(app, f);

    DeleteCriticalSection(&app->lock);
    free(app);
    // Delete results are ignored because a failed check may have left some files unwritten. A file
    // that does remain shows up when the folder cannot be removed.
    DeleteFileW(f->settings_tmp);
    DeleteFileW(f->settings);
    DeleteFileW(f->log);
    DeleteFileW(f->occupied);
    RemoveDirectoryW(f->child);
    RemoveDirectoryW(f->missing);
    if (!RemoveDirectoryW(f->folder)) failed |= SETTINGS_CHECK_CLEANUP;
    free(f);
    return failed;
}

int selftest_settings(void) { return selftest_settings_failures() == 0; }

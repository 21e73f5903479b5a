// ui_text reads the language of the settings record.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "app/app_state.h"
#include "app/settings.h"
#include "../app/settings_bytes.h"
#include "../app/temp_dir.h"
#include "app/ui_text.h"

TEST(UiTextApp, FollowsTheSettingsLanguage)
{
    // The record starts zeroed and only the language is set, so the lookups must work with
    // everything else at zero.
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    ASSERT_NE(app, nullptr);
    static const struct {
        uint32_t language;
        const wchar_t *send;
        const wchar_t *assistant;
    } rows[] = {
        {0, L"发送", L"复制 AI 助手连接地址"},
        {1, L"Send", L"Copy AI assistant endpoint"},
        {2, L"送信", L"AI 接続先をコピー"},
        {3, L"보내기", L"AI 연결 주소 복사"},
        {4, L"Отправить", L"Копировать адрес для ИИ"},
        // Chinese main-window texts, but the English assistant item
        {7, L"发送", L"Copy AI assistant endpoint"},
    };
    for (const auto &r : rows) {
        // Changed in place with no other call, so ui_text has to read the language anew each time.
        app->settings.language = r.language;
        EXPECT_EQ(std::wstring(ui_text(app, UI_TEXT_SEND)), r.send) << r.language;
        EXPECT_EQ(std::wstring(ui_assistant_copy_endpoint_text(app->settings.language)), r.assistant) << r.language;
        // An id out of range must give the very same pointer as the "no messages" entry, not just
        // an equal text.
        EXPECT_EQ(ui_text(app, 1000), ui_text(app, UI_TEXT_NO_MESSAGES)) << r.language;
    }
    // Without a record the lookup uses the Chinese row, as for language 0.
    EXPECT_EQ(std::wstring(ui_text(nullptr, UI_TEXT_SEND)), L"发送");
    free(app);
}

TEST(UiTextApp, LanguageButtonCyclesAndSavesEachPress)
{
    TempDir dir(L"ui-language");
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    ASSERT_NE(app, nullptr);
    // Must be set before settings_load and the saves, which keep settings-xp.bin in this folder.
    wcscpy(app->data_folder, dir.path().c_str());
    ASSERT_EQ(settings_load(app), 1);
    app->settings.language = UI_LANG_JA;
    // Starting from Japanese (2), five presses give 3, 4, 0, 1, 2: the full cycle, including the
    // wrap from the last language to the first.
    static const uint32_t presses[] = {UI_LANG_KO, UI_LANG_RU, UI_LANG_ZH_CN, UI_LANG_EN, UI_LANG_JA};
    for (uint32_t want : presses) {
        EXPECT_EQ(ui_language_advance(app), want);
        // Read back after every press, so a save put off until later would fail.
        std::string bytes = read_file(dir.file(L"settings-xp.bin"));
        SettingsFields saved;
        ASSERT_TRUE(parse_settings_bytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), &saved));
        EXPECT_EQ(saved.language, want);
    }
    free(app);
}

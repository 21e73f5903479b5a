// The interface texts: completeness, one language per table, the fallback rules, and that the
// UTF-8 source became the right code points (UTF-16 on Windows, UTF-32 on the host).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/ui_text.h"
#include "qv_version.h"

namespace {
// Code points of a wide text; false on a lone surrogate or a replacement character.
bool decode(const wchar_t *text, std::vector<uint32_t> *out)
{
    // Clearing first lets callers reuse one vector across many texts. After a false return it
    // holds only the code points before the bad one.
    out->clear();
    for (const wchar_t *p = text; *p; ++p) {
        uint32_t c = (uint32_t)*p;
        // Where wchar_t has 16 bits, a high surrogate joins the unit after it: 0xD83D 0xDE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF) {
            // Reading p[1] stays inside the text: at worst it is the terminating zero, which is
            // below 0xDC00 and is rejected as a missing low half.
            uint32_t low = (uint32_t)p[1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Steps over the low half, which would otherwise be taken for a lone surrogate on the
            // next round.
            ++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return false;
        }
        // The upper bound matters only for a 32-bit wchar_t, since the largest surrogate pair
        // comes to exactly 0x10FFFF.
        if (c == 0xFFFD || c > 0x10FFFF) return false;
        out->push_back(c);
    }
    return true;
}

bool has_code_point_in(const std::vector<uint32_t> &cps, uint32_t lo, uint32_t hi)
{
    // Both ends of the range count as inside, and an empty list gives false.
    for (uint32_t c : cps)
        if (c >= lo && c <= hi) return true;
    return false;
}

// Whether a text is written in the language of its row (not left in English).
bool in_own_script(uint32_t language, const std::vector<uint32_t> &cps)
{
    // For the other languages one code point of the script is enough, because names and acronyms
    // may stand beside it. English is the reverse: a single foreign code point fails the text.
    switch (language) {
    case UI_LANG_ZH_CN: return has_code_point_in(cps, 0x4E00, 0x9FFF);
    case UI_LANG_EN:
        for (uint32_t c : cps)
            if (c > 0x7F && c != 0xB7) return false;  // the middle dot of "Offline · ..."
        return true;
    // Kanji count as well as kana, because a short label such as 設定 has no kana at all.
    case UI_LANG_JA: return has_code_point_in(cps, 0x3040, 0x30FF) || has_code_point_in(cps, 0x4E00, 0x9FFF);
    case UI_LANG_KO: return has_code_point_in(cps, 0xAC00, 0xD7AF);
    case UI_LANG_RU: return has_code_point_in(cps, 0x0400, 0x04FF);
    }
    // A language number without a case fails, so a newly added language needs its own rule here.
    return false;
}

// Latin words that stay as they are in every language: names, acronyms and units.
bool is_kept_latin_word(const std::wstring &word)
{
    static const wchar_t *const kept[] = {L"Quorvesti", L"Windows", L"TOFU", L"XP", L"LAN", L"MiB", L"PC", L"AI"};
    // The match is exact and case-sensitive: "LAN" is kept, "Lan" would be reported.
    for (const wchar_t *k : kept)
        if (word == k) return true;
    return false;
}

// The first Latin word of a text that is neither a name nor an acronym, or an empty text:
// a non-English row must not carry English words.
std::wstring first_english_word(const wchar_t *text)
{
    std::wstring word;
    // The loop has no end condition because the terminating zero must pass through the body too:
    // it closes a word that stands at the very end of the text.
    for (const wchar_t *p = text;; ++p) {
        wchar_t c = *p;
        if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) {
            word += c;
            continue;
        }
        if (!word.empty() && !is_kept_latin_word(word)) return word;
        word.clear();
        // The word was cleared just above, so reaching the end returns the empty text that means
        // nothing was found.
        if (c == 0) return word;
    }
}

// Cuts each wide character to a char. That loses nothing here, as first_english_word collects only
// A-Z and a-z.
std::string narrow(const std::wstring &w) { return std::string(w.begin(), w.end()); }

// Indexed by language number, so the order must follow the UI_LANG_ values. The names appear only
// in failure messages.
const char *k_language_names[UI_LANGUAGE_COUNT] = {"zh-CN", "en", "ja", "ko", "ru"};
}  // namespace

TEST(UiText, EveryIdHasAWellFormedTextInItsOwnLanguage)
{
    std::vector<uint32_t> cps;
    for (uint32_t lang = 0; lang < UI_LANGUAGE_COUNT; ++lang) {
        // A fresh set for each language: equal texts in two languages are left to
        // NoLanguageRepeatsAnotherOne.
        std::set<std::wstring> seen;
        for (uint32_t id = 0; id < UI_TEXT_COUNT; ++id) {
            const wchar_t *text = ui_text_for_language(lang, id);
            // Stops the test at a null, because decode reads through the pointer at once.
            ASSERT_NE(text, nullptr) << k_language_names[lang] << " " << id;
            ASSERT_TRUE(decode(text, &cps)) << k_language_names[lang] << " " << id;
            EXPECT_FALSE(cps.empty()) << k_language_names[lang] << " " << id;
            // Rejects control characters, line breaks and tabs included.
            for (uint32_t c : cps) EXPECT_GE(c, 0x20u) << k_language_names[lang] << " " << id;
            EXPECT_TRUE(in_own_script(lang, cps)) << k_language_names[lang] << " " << id;
            // none of them carries a placeholder
            EXPECT_EQ(std::wstring(text).find(L'%'), std::wstring::npos) << k_language_names[lang] << " " << id;
            // a repeated text within one row is a slip of the table
            EXPECT_TRUE(seen.insert(text).second) << k_language_names[lang] << " " << id;
        }
    }
}

TEST(UiText, NoEnglishWordsOutsideTheEnglishRow)
{
    for (uint32_t lang = 0; lang < UI_LANGUAGE_COUNT; ++lang) {
        if (lang == UI_LANG_EN) continue;
        for (uint32_t id = 0; id < UI_TEXT_COUNT; ++id)
            EXPECT_EQ(narrow(first_english_word(ui_text_for_language(lang, id))), "")
                << k_language_names[lang] << " " << id;
        // These texts have lookups of their own outside the id table, so the loop over ids does
        // not reach them.
        const wchar_t *small[] = {ui_language_button_name(lang), ui_settings_button_name(lang),
                                  ui_assistant_allow_text(lang), ui_assistant_copy_endpoint_text(lang)};
        for (const wchar_t *text : small)
            EXPECT_EQ(narrow(first_english_word(text)), "") << k_language_names[lang];
    }
    // the check itself: an English word is found, names and acronyms are not
    EXPECT_EQ(narrow(first_english_word(L"LAN アクセス Settings")), "Settings");
    // The brackets end a word just as blanks do, and XP stands last so that the check at the
    // terminating zero is exercised too.
    EXPECT_EQ(narrow(first_english_word(L"Windows と同時に起動 (TOFU) XP")), "");
}

TEST(UiText, NoLanguageRepeatsAnotherOne)
{
    // Starting b at a + 1 compares each pair of languages once, ten pairs per id for five
    // languages.
    for (uint32_t id = 0; id < UI_TEXT_COUNT; ++id)
        for (uint32_t a = 0; a < UI_LANGUAGE_COUNT; ++a)
            for (uint32_t b = a + 1; b < UI_LANGUAGE_COUNT; ++b)
                EXPECT_NE(std::wstring(ui_text_for_language(a, id)), std::wstring(ui_text_for_language(b, id)))
                    << "id " << id << ": " << k_language_names[a] << " and " << k_language_names[b];
}

TEST(UiText, LookupFallbacks)
{
    // Numbers 0 to 4 keep their own row; from 5 up to the largest value they fall back to row 0.
    static const struct {
        uint32_t language;
        uint32_t row;
    } languages[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 0}, {7, 0}, {1000, 0}, {0xFFFFFFFFu, 0}};
    // Ids 0 to 60 index the first block and 61 to 71 the second at id - 61, so 66 is entry 5. From
    // 72 on, the lookup falls back to entry 2 of the first block. The cases sit on both sides of
    // each border.
    static const struct {
        uint32_t id;
        bool second_block;
        uint32_t index;
    } ids[] = {{0, false, 0},  {2, false, 2},  {60, false, 60},  {61, true, 0},       {66, true, 5},
               {71, true, 10}, {72, false, 2}, {1000, false, 2}, {0xFFFFFFFFu, false, 2}};
    for (const auto &l : languages) {
        EXPECT_EQ(ui_text_row(l.language), l.row) << l.language;
        for (const auto &i : ids) {
            const wchar_t *want =
                i.second_block ? ui_text_block_second[l.row][i.index] : ui_text_block_first[l.row][i.index];
            // Compares pointers, not characters: the lookup must hand out the table's own entry.
            EXPECT_EQ(ui_text_for_language(l.language, i.id), want) << l.language << " " << i.id;
        }
    }
    // The loop above takes its expected values from the same tables, so it cannot notice shifted
    // entries. These literals pin the first id of the second block and the fallback text.
    EXPECT_EQ(std::wstring(ui_text_for_language(UI_LANG_EN, 61)), L"Waiting for device");
    EXPECT_EQ(std::wstring(ui_text_for_language(UI_LANG_ZH_CN, 61)), L"等待对方上线");
    EXPECT_EQ(std::wstring(ui_text_for_language(UI_LANG_EN, 72)), L"No messages yet");
}

TEST(UiText, SmallTablesAndTheirFallbacks)
{
    static const struct {
        uint32_t language;
        const wchar_t *language_button, *settings_button, *allow, *copy;
    } rows[] = {
        {0, L"切换语言", L"设置", L"允许本机 AI 助手使用 Quorvesti", L"复制 AI 助手连接地址"},
        {1, L"Change language", L"Settings", L"Allow local AI assistants to use Quorvesti",
         L"Copy AI assistant endpoint"},
        {2, L"言語を変更", L"設定", L"この PC の AI アシスタントを許可", L"AI 接続先をコピー"},
        {3, L"언어 변경", L"설정", L"이 PC의 AI 도우미 허용", L"AI 연결 주소 복사"},
        {4, L"Сменить язык", L"Настройки", L"Разрешить локальных ИИ-помощников", L"Копировать адрес для ИИ"},
        // past the last language: the glyph names stay with the main window's Chinese row, the
        // assistant items take English
        {5, L"切换语言", L"设置", L"Allow local AI assistants to use Quorvesti", L"Copy AI assistant endpoint"},
        {7, L"切换语言", L"设置", L"Allow local AI assistants to use Quorvesti", L"Copy AI assistant endpoint"},
    };
    // Wrapping each result in std::wstring compares the characters rather than the addresses.
    for (const auto &r : rows) {
        EXPECT_EQ(std::wstring(ui_language_button_name(r.language)), r.language_button) << r.language;
        EXPECT_EQ(std::wstring(ui_settings_button_name(r.language)), r.settings_button) << r.language;
        EXPECT_EQ(std::wstring(ui_assistant_allow_text(r.language)), r.allow) << r.language;
        EXPECT_EQ(std::wstring(ui_assistant_copy_endpoint_text(r.language)), r.copy) << r.language;
    }
    // Row 4 is the last one kept. Beyond it this lookup goes to English, unlike ui_text_row, which
    // goes to row 0.
    EXPECT_EQ(ui_text_english_fallback_row(4), 4u);
    EXPECT_EQ(ui_text_english_fallback_row(5), (uint32_t)UI_LANG_EN);
    EXPECT_EQ(ui_text_english_fallback_row(0xFFFFFFFFu), (uint32_t)UI_LANG_EN);
}

TEST(UiText, SourceTextsBecomeTheRightCodePoints)
{
#ifdef _WIN32
    static_assert(sizeof(wchar_t) == 2, "UTF-16 on Windows");
#endif
    // The expected values are numbers, since a wide literal misread by the compiler would be wrong
    // on both sides and still match. No sample goes above 0xFFFF, so the units equal the count of
    // code points.
    static const struct {
        const wchar_t *text;
        std::vector<uint32_t> cps;
        size_t units;  // UTF-16 units
    } samples[] = {
        {ui_text_for_language(UI_LANG_ZH_CN, 0), {0x5C40, 0x57DF, 0x7F51, 0x8054, 0x7CFB, 0x4EBA}, 6},
        {ui_text_for_language(UI_LANG_JA, 13), {0x30C0, 0x30FC, 0x30AF, 0x30C6, 0x30FC, 0x30DE}, 6},
        {ui_text_for_language(UI_LANG_KO, 4), {0xCCA8, 0xBD80, 0x20, 0xCD94, 0xAC00}, 5},
        {ui_text_for_language(UI_LANG_RU, 13),
         {0x422, 0x451, 0x43C, 0x43D, 0x430, 0x44F, 0x20, 0x442, 0x435, 0x43C, 0x430},
         11},
        {ui_text_for_language(UI_LANG_ZH_CN, 61), {0x7B49, 0x5F85, 0x5BF9, 0x65B9, 0x4E0A, 0x7EBF}, 6},
        {ui_version_line_format, {'Q', 'u', 'o', 'r', 'v', 'e', 's', 't', 'i', ' ', 0xB7, ' ', '%', 's', ' ', '%', 's'},
         17},
    };
    std::vector<uint32_t> cps;
    for (const auto &s : samples) {
        ASSERT_TRUE(decode(s.text, &cps));
        EXPECT_EQ(cps, s.cps);
        // The unit count is checked only where wchar_t is UTF-16.
        if (sizeof(wchar_t) == 2) {
            EXPECT_EQ(std::wstring(s.text).size(), s.units);
        }
    }
    ASSERT_TRUE(decode(ui_share_screen_item, &cps));
    // Only the first four code points are compared here; FixedTexts checks the whole text.
    EXPECT_EQ(std::vector<uint32_t>(cps.begin(), cps.begin() + 4),
              (std::vector<uint32_t>{0x5171, 0x4EAB, 0x5C4F, 0x5E55}));
}

TEST(UiText, FixedTexts)
{
    // The title must be built from the same version text that the next line ties to QV_VERSION_W.
    EXPECT_EQ(std::wstring(ui_window_title), std::wstring(L"Quorvesti ") + ui_product_version);
    EXPECT_EQ(std::wstring(ui_product_version), QV_VERSION_W);
    EXPECT_EQ(std::wstring(ui_caption), L"Quorvesti");
    EXPECT_EQ(std::wstring(ui_share_screen_item), L"共享屏幕 / Share screen...");
    EXPECT_EQ(std::wstring(ui_language_button_glyph), L"A/Z");
    EXPECT_EQ(std::wstring(ui_settings_button_glyph), L"...");
    EXPECT_EQ(std::wstring(ui_network_start_failed), L"无法启动局域网服务。请检查防火墙和 TCP/IP 配置。");
    EXPECT_EQ(std::wstring(ui_receive_start_failed), L"无法开始接收。请检查目标目录、剩余空间和连接状态。");
    EXPECT_EQ(std::wstring(ui_ai_access_change_failed), L"Unable to change local AI access.");
}

#pragma once
// The interface texts in the five UI languages: the main window's 72 texts, its two small
// tables and the texts that are the same in every language. All static and read-only.
#include <stdint.h>

struct AppState;

// UiLanguage: the row of every text table.
enum {
    UI_LANG_ZH_CN = 0,
    UI_LANG_EN = 1,
    UI_LANG_JA = 2,
    UI_LANG_KO = 3,
    UI_LANG_RU = 4,
    UI_LANGUAGE_COUNT = 5,
};

enum {
    UI_TEXT_COUNT = 72,
    UI_TEXT_FIRST_BLOCK = 61,   // ids 0 to 60
    UI_TEXT_SECOND_BLOCK = 11,  // ids 61 to 71
};

// Text ids of ui_text.
enum {
    UI_TEXT_LAN_CONTACTS = 0,
    UI_TEXT_SELECT_COMPUTER = 1,
    UI_TEXT_NO_MESSAGES = 2,
    UI_TEXT_SEND = 3,
    UI_TEXT_ADD_ATTACHMENT = 4,
    UI_TEXT_ONLINE = 5,
    UI_TEXT_OFFLINE = 6,
    UI_TEXT_DELIVERED = 7,
    UI_TEXT_SENDING = 8,
    UI_TEXT_CLEAR_CONVERSATION = 9,
    UI_TEXT_ADD_FILES = 10,
    UI_TEXT_ADD_FOLDER = 11,
    UI_TEXT_START_WITH_WINDOWS = 12,
    UI_TEXT_DARK_THEME = 13,
    UI_TEXT_SHOW_APP = 14,
    UI_TEXT_EXIT = 15,
    UI_TEXT_NEW_MESSAGE = 16,
    UI_TEXT_ATTACHMENTS_READY = 17,
    UI_TEXT_SECURITY_EVENT = 18,
    UI_TEXT_RECEIVED = 19,
    UI_TEXT_RECEIVE = 20,
    UI_TEXT_REJECT = 21,
    UI_TEXT_FAILED = 22,
    UI_TEXT_REJECTED = 23,
    UI_TEXT_OPEN_LOCATION = 24,
    UI_TEXT_DOUBLE_CLICK_TO_RECEIVE = 25,
    UI_TEXT_CANCEL_TRANSFER = 26,
    UI_TEXT_CANCELLED = 27,
    UI_TEXT_REMOVE_ATTACHMENT = 28,
    UI_TEXT_OPEN_FILE = 29,
    UI_TEXT_INLINE_PLAYBACK_UNAVAILABLE = 30,
    UI_TEXT_PLAY_VIDEO = 31,
    UI_TEXT_STOP_VIDEO = 32,
    UI_TEXT_VIEW_SAFETY_CODE = 33,
    UI_TEXT_MARK_VERIFIED = 34,
    UI_TEXT_NOTE_FIRST_CONTACT = 35,
    UI_TEXT_NOTE_KEY_CHANGED = 36,
    UI_TEXT_NOTE_MANUALLY_VERIFIED = 37,
    UI_TEXT_REPLACE_KEY = 38,
    UI_TEXT_REPLACE_KEY_QUESTION = 39,
    UI_TEXT_NOTE_KEY_REPLACED = 40,
    UI_TEXT_NO_AUTHENTICATED_CONNECTION = 41,
    UI_TEXT_MARK_VERIFIED_QUESTION = 42,
    UI_TEXT_SET_UP_LAN_ACCESS = 43,
    UI_TEXT_REMOVE_NETWORK_RULE = 44,
    UI_TEXT_SET_UP_LAN_ACCESS_QUESTION = 45,
    UI_TEXT_REMOVE_NETWORK_RULE_QUESTION = 46,
    UI_TEXT_NETWORK_RULE_UPDATED = 47,
    UI_TEXT_NETWORK_SETUP_FAILED = 48,
    UI_TEXT_READ_MESSAGE = 49,
    UI_TEXT_LOAD_EARLIER = 50,
    UI_TEXT_LATEST_MESSAGES = 51,
    UI_TEXT_HISTORY_UNAVAILABLE = 52,
    UI_TEXT_RESET_DEVICE_LIST = 53,
    UI_TEXT_RESET_DEVICE_LIST_QUESTION = 54,
    UI_TEXT_RESET_DEVICE_LIST_FAILED = 55,
    UI_TEXT_VERSION = 56,
    UI_TEXT_COPY_MESSAGE = 57,
    UI_TEXT_COPY_LINK = 58,
    UI_TEXT_OPEN_LINK = 59,
    UI_TEXT_COPY_SELECTION = 60,
    UI_TEXT_WAITING_FOR_DEVICE = 61,
    UI_TEXT_AWAITING_CONFIRMATION = 62,
    UI_TEXT_CHECK_BEFORE_RETRY = 63,
    UI_TEXT_CANCEL_SENDING = 64,
    UI_TEXT_RETRY_SENDING = 65,
    UI_TEXT_OFFLINE_QUEUES = 66,
    UI_TEXT_CLEAR_CHAT_QUESTION = 67,
    UI_TEXT_SEND_AS_TEXT_FILE = 68,
    UI_TEXT_PEER_NEEDS_UPDATE = 69,
    UI_TEXT_TOO_LONG_QUESTION = 70,
    UI_TEXT_TEXT_FILE_FAILED = 71,
};

// The text of id in the language of the settings (null record: zh-CN). A language of 5 or
// more reads as zh-CN; an id above 71 reads as id 2.
const wchar_t *ui_text(const AppState *app, uint32_t id);
// The language button: the next of the five languages, saved at once; the new language. The
// window then refreshes itself with a rebuild of the conversation.
uint32_t ui_language_advance(AppState *app);
// The same rules for a given language value.
const wchar_t *ui_text_for_language(uint32_t language, uint32_t id);

// The two blocks for callers that index them directly, through ui_text_row.
extern const wchar_t *const ui_text_block_first[UI_LANGUAGE_COUNT][UI_TEXT_FIRST_BLOCK];
extern const wchar_t *const ui_text_block_second[UI_LANGUAGE_COUNT][UI_TEXT_SECOND_BLOCK];
// Row of the main window's tables: a language of 5 or more gives zh-CN.
uint32_t ui_text_row(uint32_t language);
// Row of the tables that fall back to English (assistant items, composer, annotation editor).
uint32_t ui_text_english_fallback_row(uint32_t language);

// Accessible names (window texts) of the glyph buttons 1006 and 1007; main-window rows.
const wchar_t *ui_language_button_name(uint32_t language);
const wchar_t *ui_settings_button_name(uint32_t language);
// The status of a completed image row too large to preview; main-window rows.
const wchar_t *ui_image_too_large_text(uint32_t language);
// The assistant items 1226 and 1227 of the settings menu; English rows past the last language.
// The second is also the caption of the copied-endpoint box.
const wchar_t *ui_assistant_allow_text(uint32_t language);
const wchar_t *ui_assistant_copy_endpoint_text(uint32_t language);

// Texts that are the same in every language.
extern const wchar_t ui_product_version[];        // QV_VERSION_W (qv_version.h)
extern const wchar_t ui_window_title[];           // main window title
extern const wchar_t ui_caption[];                // message boxes, tray tip, balloon title
extern const wchar_t ui_version_line_format[];    // with text 56 and ui_product_version
extern const wchar_t ui_share_screen_item[];      // settings menu 1228
extern const wchar_t ui_language_button_glyph[];  // painted on 1006
extern const wchar_t ui_settings_button_glyph[];  // painted on 1007
extern const wchar_t ui_network_start_failed[];   // the network service could not start
extern const wchar_t ui_receive_start_failed[];   // accepting a transfer failed
extern const wchar_t ui_ai_access_change_failed[];  // command 1226 failed

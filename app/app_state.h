#pragma once
// The one application record of the desktop program. Fields keep the documented order; the
// global instance is zero-filled before use and never lives on a stack (about 21 MB).
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <stdint.h>
#include <string.h>

#include "app/history_record.h"
#include "app/identity_keys.h"
#include "app/peer_record.h"
#include "app/settings_record.h"

struct ControlSession;
struct OutgoingTransfer;
struct IncomingTransfer;
struct SecureContext;
struct TrustStore;
struct QH_STORE_s;
struct NotifyWorker;
struct AttachmentStash;
struct ShareWindow;
struct AgentRuntime;

enum {
    APP_PATH_CAPACITY = 32768,
    APP_PEER_SLOTS = 512,
    APP_HISTORY_CAPACITY = 2048,
    APP_ATTACHMENT_PATHS = 64,
    APP_ATTACHMENT_PATH_UNITS = 1024,
    APP_CHAT_TEXT_UNITS = 4096,
};

struct AppState {
    HINSTANCE instance;
    HWND main_window;
    HWND device_list, history_list, list_title, chat_title, composer_edit, attach_button,
        send_button, language_button, menu_button, older_button, latest_button;
    HFONT ui_font;
    HBRUSH background_brush, panel_brush;
    HICON app_icon;
    NOTIFYICONDATAW tray_icon;
    uint32_t taskbar_created_message;
    HANDLE stop_event;
    HANDLE connectors_idle_event;
    HANDLE instance_mutex;
    CRITICAL_SECTION lock;
    uint32_t lock_ready;
    volatile LONG stopping;
    uint32_t service_started;
    volatile LONG connector_count;
    volatile LONG progress_posted;
    SOCKET listen_socket;
    SOCKET discovery_socket;
    uint16_t listen_port;
    HANDLE discovery_thread_handle, listener_thread_handle;
    ControlSession *sessions;
    OutgoingTransfer *outgoing_transfer;
    IncomingTransfer *incoming_transfer;
    SecureContext *secure_context;
    IdentityKeys identity_keys;
    TrustStore *trust_store;
    uint8_t own_fingerprint[32];
    uint8_t own_process_nonce[32];
    char device_id_text[37];
    char fingerprint_hex[65];
    char process_nonce_hex[65];
    wchar_t data_folder[APP_PATH_CAPACITY];
    wchar_t temp_folder[APP_PATH_CAPACITY];
    wchar_t computer_name[128];
    SettingsRecord settings;
    PeerRecord peers[APP_PEER_SLOTS];
    uint8_t peer_hidden[APP_PEER_SLOTS];
    uint8_t contact_routes[APP_PEER_SLOTS][16];
    volatile LONG announce_now;
    // The record cache, history_count records in ascending store order. Record i (0 the oldest)
    // is in history_slots[(history_head + i) % APP_HISTORY_CAPACITY], so that dropping the oldest
    // moves no records; history_at finds it.
    HistoryRecord history_slots[APP_HISTORY_CAPACITY];
    uint32_t history_head;
    HistoryIndexEntry history_index[APP_HISTORY_CAPACITY];
    QH_STORE_s *store;
    NotifyWorker *notify_worker;
    uint32_t storage_failed;
    uint32_t history_paged;
    uint32_t history_more;
    int64_t history_cursor;
    int64_t history_anchor;
    uint32_t history_count;
    wchar_t composer_paths[APP_ATTACHMENT_PATHS][APP_ATTACHMENT_PATH_UNITS];
    volatile LONG offer_running;
    volatile LONG attachment_prepare_failed;
    uint32_t queued_path_count;
    wchar_t queued_paths[APP_ATTACHMENT_PATHS][APP_ATTACHMENT_PATH_UNITS];
    uint32_t composer_path_count;
    AttachmentStash *attachment_stash;
    volatile LONG capture_running;
    uint32_t drop_busy;
    int32_t selected_peer;
    uint32_t blink_phase;
    uint32_t ui_dpi;
    uint32_t high_contrast;
    uint32_t start_mode;
    uint32_t ui_test_result;
    wchar_t acceptance_trigger[APP_CHAT_TEXT_UNITS];
    wchar_t acceptance_reply[APP_CHAT_TEXT_UNITS];
    volatile LONG acceptance_sent;
    ShareWindow *share_window;
    AgentRuntime *agent_runtime;
    // Accepted control connections that have not finished their HELLO (capped by the listener).
    volatile LONG pending_inbound;
    // Chat: whether each slot's peer announced "long_text_v1" in its last HELLO of this run
    // (0 not known, 1 announced, 2 not announced), with the device id it was seen for.
    uint8_t chat_peer_long_text[APP_PEER_SLOTS];
    uint8_t chat_peer_long_text_id[APP_PEER_SLOTS][16];
};

// The process-wide record (static storage).
extern AppState g_app;

// Cached record i in cache order (0 the oldest); i below APP_HISTORY_CAPACITY.
inline HistoryRecord *history_at(AppState *app, uint32_t index)
{
    return &app->history_slots[(app->history_head + index) % APP_HISTORY_CAPACITY];
}
inline const HistoryRecord *history_at(const AppState *app, uint32_t index)
{
    return &app->history_slots[(app->history_head + index) % APP_HISTORY_CAPACITY];
}
// Zero-fills every record slot and starts the cache order at the first one.
inline void history_clear_slots(AppState *app)
{
    memset(app->history_slots, 0, sizeof(app->history_slots));
    app->history_head = 0;
}

// Fills a zero-filled record whose instance is set; 1 on success, 0 on failure.
int app_init(AppState *app);
// Releases what app_init acquired; safe on a partly filled record.
void app_release(AppState *app);
// Random and wipe callbacks handed to the secure-channel context (safe from any thread).
int app_provider_random(void *app, void *buffer, uint32_t length);
void app_provider_wipe(void *app, void *buffer, uint32_t length);

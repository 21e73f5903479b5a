/*
 * Fills the application record in dependency order and takes it apart again. app_init starts with
 * the lock and events, claims the single-instance mutex, then prepares the folders and Winsock.
 * The secure context follows, because the identity keys and the process nonce are made through it.
 * The trust store, settings and history come last. The first required step that fails ends
 * app_init with 0, while a missing computer name or history does not stop it.
 */
#include <winsock2.h>
#include <windows.h>
#include <shlobj.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/hex_uuid.h"
#include "app/paths.h"
#include "app/settings.h"
#include "store/history.h"
#include "secure/identity.h"
#include "secure/os_random_win32.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"

AppState g_app;

static const wchar_t k_instance_mutex[] = L"Local\\Quorvesti.Halvern.Instance";
static const wchar_t k_folder_name[] = L"QuorvestiHalvern";

int app_provider_random(void *app, void *buffer, uint32_t length)
{
    // Zero length is tested first, so an empty request succeeds even with a null buffer.
    if (length == 0) return 1;
    if (buffer == NULL) return 0;
    DWORD error = 0;
    // a failed acquisition leaves the buffer untouched, a failed fill leaves it zeroed
    if (os_random_cryptoapi_fill(buffer, length, &error) != OS_RANDOM_OK) {
        diag_log_event((const AppState *)app, "random-source-failure", error);
        return 0;
    }
    return 1;
}

void app_provider_wipe(void *, void *buffer, uint32_t length)
{
    if (buffer == NULL || length == 0) return;
    memset(buffer, 0, length);
    // the barrier makes the stores observable, so the compiler cannot drop them
    __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

// The user's application-data folder, created when missing.
static int find_appdata_folder(wchar_t *out)
{
    // Emptied first so that a call that reports success but writes nothing still reaches the
    // fallback.
    out[0] = 0;
    if (FAILED(SHGetFolderPathW(NULL, CSIDL_APPDATA | CSIDL_FLAG_CREATE, NULL, SHGFP_TYPE_CURRENT, out)) ||
        out[0] == 0) {
        DWORD n = GetEnvironmentVariableW(L"APPDATA", out, APP_PATH_CAPACITY);
        // 0 means unset or empty. When the buffer is too small the call returns the size it needs,
        // so a value at or above the capacity means no usable path.
        if (n == 0 || n >= APP_PATH_CAPACITY) return 0;
    }
    return fs_create_directories(out);
}

int app_init(AppState *app)
{
    if (app == NULL) return 0;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    // The zero-filled record would read as slot 0 selected, and 0 is not the invalid socket value,
    // so these three need explicit "none" values.
    app->selected_peer = -1;
    app->listen_socket = INVALID_SOCKET;
    app->discovery_socket = INVALID_SOCKET;

    // Manual reset: once set, it stays signaled for every thread that waits on it.
    app->stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    // Starts signaled because no connector runs yet, so a wait before the first one returns at
    // once.
    app->connectors_idle_event = CreateEventW(NULL, TRUE, TRUE, NULL);
    if (app->stop_event == NULL || app->connectors_idle_event == NULL) return 0;

    HANDLE mutex = CreateMutexW(NULL, FALSE, k_instance_mutex);
    if (mutex == NULL) return 0;
    // Opening an existing mutex also succeeds, and only the last error tells the difference, so it
    // must be read before another call changes it. The mutex is never owned; its existence is the
    // signal. The "Local\" prefix limits the check to one logon session.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return 0;
    }
    app->instance_mutex = mutex;

    // Static because 32,768 wide characters take 64 KB, too much to put on the stack lightly. This
    // makes app_init unfit for concurrent calls.
    static wchar_t appdata[APP_PATH_CAPACITY];
    if (!find_appdata_folder(appdata)) return 0;
    // Must be set before the secure steps below: diag_log_event writes into this folder and drops
    // the event while the path is empty.
    if (!path_join(app->data_folder, APP_PATH_CAPACITY, appdata, k_folder_name)) return 0;
    if (!fs_create_directories(app->data_folder)) return 0;

    static wchar_t temp_root[APP_PATH_CAPACITY];
    DWORD n = GetTempPathW(APP_PATH_CAPACITY, temp_root);
    if (n == 0 || n >= APP_PATH_CAPACITY) return 0;
    if (!path_join(app->temp_folder, APP_PATH_CAPACITY, temp_root, k_folder_name)) return 0;
    if (!fs_create_directories(app->temp_folder)) return 0;

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;

    // The record is passed along so that app_provider_random gets it back as its first argument
    // and can log a failure.
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, app, app_provider_random, app_provider_wipe};
    SecureError error;
    if (secure_context_create(&config, &app->secure_context, &error) != SECURE_OK) {
        diag_log_event(app, "secure-provider-initialization-failure", secure_error_log_code(&error));
        return 0;
    }

    IdentityOpenResult opened;
    if (identity_open_or_create(app->secure_context, app->data_folder, NULL, &app->identity_keys, &opened, &error) !=
        SECURE_OK) {
        diag_log_event(app, "identity-storage-failure", secure_error_log_code(&error));
        return 0;
    }

    if (secure_fingerprint(app->identity_keys.public_key, app->own_fingerprint, NULL) != SECURE_OK) return 0;

    if (secure_random(app->secure_context, app->own_process_nonce, sizeof(app->own_process_nonce), &error) !=
        SECURE_OK) {
        diag_log_event(app, "random-source-failure", secure_error_log_code(&error));
        return 0;
    }

    // The text buffers fit exactly: a UUID takes 36 characters and 32 bytes give 64 hex digits,
    // each plus a terminator (37 and 65).
    uuid_format_text(app->identity_keys.device_id, app->device_id_text);
    hex_encode_lower(app->own_fingerprint, sizeof(app->own_fingerprint), app->fingerprint_hex);
    hex_encode_lower(app->own_process_nonce, sizeof(app->own_process_nonce), app->process_nonce_hex);

    if (trust_store_open(app->data_folder, &app->trust_store, NULL) != SECURE_OK) return 0;

    // Counted in characters and equal to the size of computer_name.
    DWORD name_len = 128;
    if (!GetComputerNameW(app->computer_name, &name_len)) {
        wcscpy(app->computer_name, L"Windows XP");
    }
    settings_load(app);  // a missing or damaged file gives the defaults

    // Without a database the messenger runs without stored history (store stays null).
    history_open_store(app);
    return 1;
}

void app_release(AppState *app)
{
    if (app == NULL) return;
    if (app->store != NULL) {
        store_close(app->store);
        app->store = NULL;
    }
    if (app->trust_store) {
        trust_store_close(app->trust_store);
        app->trust_store = NULL;
    }
    if (app->secure_context) {
        // The wipe goes through the secure context, so it must come before the context is
        // destroyed.
        identity_keys_wipe(app->secure_context, &app->identity_keys);
        secure_context_destroy(app->secure_context);
        app->secure_context = NULL;
    }
    WSACleanup();
    if (app->instance_mutex) CloseHandle(app->instance_mutex);
    if (app->connectors_idle_event) CloseHandle(app->connectors_idle_event);
    if (app->stop_event) CloseHandle(app->stop_event);
    // Cleared so that a second call does not close the same handles again.
    app->instance_mutex = app->connectors_idle_event = app->stop_event = NULL;
    // A critical section has no null value, so this flag tells whether there is one to delete.
    if (app->lock_ready) {
        DeleteCriticalSection(&app->lock);
        app->lock_ready = 0;
    }
}

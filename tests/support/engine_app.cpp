/*
 * Fills one heap-allocated AppState in stages: allocation, secure context, key pair and device id,
 * then the fingerprint, nonce and texts. Later stages read what earlier ones left in the record,
 * so the order matters. engine_app_setup runs them in one call, while a caller with a stored key
 * can run them itself. engine_app_learn enters one finished record's identity in another's
 * directory, and engine_app_free also takes a record whose set-up stopped partway.
 */
#include "engine_app.h"

#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/atomic_file.h"
#include "app/hex_uuid.h"
#include "net/announce.h"
#include "net/control_session.h"
#include "net/directory.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "store/store_db.h"

AppState *engine_app_alloc(const wchar_t *data_folder, const wchar_t *computer_name)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) return NULL;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    app->selected_peer = -1;
    // The zero fill does not mark a socket as absent, because INVALID_SOCKET is not zero.
    app->listen_socket = app->discovery_socket = INVALID_SOCKET;
    app->stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    // Both events are manual-reset, but this one starts signalled: a wait on it returns at once
    // until something resets it.
    app->connectors_idle_event = CreateEventW(NULL, TRUE, TRUE, NULL);
    // Copying at most the capacity less one leaves the zero from calloc as the terminator when a
    // long path is cut.
    if (data_folder != NULL) wcsncpy(app->data_folder, data_folder, APP_PATH_CAPACITY - 1);
    if (computer_name != NULL) wcsncpy(app->computer_name, computer_name, 127);
    return app;
}

int engine_app_open_secure(AppState *app)
{
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, app, app_provider_random, app_provider_wipe};
    return secure_context_create(&config, &app->secure_context, NULL) == SECURE_OK;
}

int engine_app_new_keys(AppState *app, const uint8_t *device_id)
{
    if (secure_keypair_generate(app->secure_context, app->identity_keys.private_key, app->identity_keys.public_key,
                                NULL) != SECURE_OK)
        return 0;
    if (device_id != NULL) {
        memcpy(app->identity_keys.device_id, device_id, 16);
        return 1;
    }
    return uuid_generate_v4(app, app->identity_keys.device_id);
}

int engine_app_load_or_make_key(AppState *app, const wchar_t *path)
{
    char text[80] = {0};
    FILE *f = _wfopen(path, L"rb");
    if (f != NULL) {
        size_t n = fread(text, 1, 64, f);
        fclose(f);
        text[n] = 0;
        // Only the private key is stored, so the public key is computed from it again. A file that
        // opens but does not decode makes the call fail; it is not replaced by a new key.
        return hex_decode_lower(text, app->identity_keys.private_key, 32) &&
               secure_public_from_private(app->secure_context, app->identity_keys.private_key,
                                          app->identity_keys.public_key, NULL) == SECURE_OK;
    }
    if (secure_keypair_generate(app->secure_context, app->identity_keys.private_key, app->identity_keys.public_key,
                                NULL) != SECURE_OK)
        return 0;
    char hex[65];
    hex_encode_lower(app->identity_keys.private_key, 32, hex);
    // Writes the 64 digits without the terminator in hex[64], the same length the read above asks
    // for.
    return file_write_atomic(path, hex, 64);
}

int engine_app_finish_identity(AppState *app)
{
    if (secure_fingerprint(app->identity_keys.public_key, app->own_fingerprint, NULL) != SECURE_OK ||
        secure_random(app->secure_context, app->own_process_nonce, 32, NULL) != SECURE_OK)
        return 0;
    uuid_format_text(app->identity_keys.device_id, app->device_id_text);
    hex_encode_lower(app->own_fingerprint, 32, app->fingerprint_hex);
    hex_encode_lower(app->own_process_nonce, 32, app->process_nonce_hex);
    return 1;
}

int engine_app_setup(AppState *app, const uint8_t *device_id, int open_history)
{
    // The chain stops at the first failure and leaves what was already opened in the record, for
    // engine_app_free to release.
    return engine_app_open_secure(app) && engine_app_new_keys(app, device_id) && engine_app_finish_identity(app) &&
           trust_store_open(app->data_folder, &app->trust_store, NULL) == SECURE_OK &&
           (!open_history || history_open_store(app));
}

int engine_app_learn(AppState *app, const AppState *other, uint16_t port)
{
    AnnounceInfo info;
    memset(&info, 0, sizeof(info));
    // `other` must have been through engine_app_finish_identity, which fills the two texts copied
    // below.
    memcpy(info.device_id, other->identity_keys.device_id, 16);
    info.tcp_port = port;
    strcpy(info.key_fingerprint, other->fingerprint_hex);
    strcpy(info.process_nonce, other->process_nonce_hex);
    strcpy(info.platform, "windows");
    info.sequence = 1;
    return directory_upsert_from_announce(app, &info, "127.0.0.1");
}

void engine_app_free(AppState *app)
{
    if (app == NULL) return;
    // The network stops while the stores, context, events and lock it may still use exist; the
    // lock goes last, just before the memory.
    net_shutdown(app);
    if (app->store != NULL) store_close(app->store);
    if (app->trust_store != NULL) trust_store_close(app->trust_store);
    if (app->secure_context != NULL) secure_context_destroy(app->secure_context);
    if (app->stop_event != NULL) CloseHandle(app->stop_event);
    if (app->connectors_idle_event != NULL) CloseHandle(app->connectors_idle_event);
    DeleteCriticalSection(&app->lock);
    free(app);
}

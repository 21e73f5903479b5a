/*
 * Brings a lab peer's record up to the point where its network service can start, and closes it
 * again afterwards. lab_peer_start runs the engine_app steps one by one, giving each failure its
 * own exit code and setting *out only when all have passed. The file helpers serve the exchange
 * with the lab scripts through the folder.
 */
#include "lab_peer.h"

#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "app/app_state.h"
#include "app/atomic_file.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "engine_app.h"
#include "secure/secure_context.h"
#include "secure/trust_store.h"
#include "store/history.h"
#include "store/store_db.h"

int lab_peer_start(const wchar_t *folder, const wchar_t *device_id, const wchar_t *name, AppState **out)
{
    *out = NULL;
    AppState *app = engine_app_alloc(folder, name);
    if (app == NULL) return 3;
    wcsncpy(app->temp_folder, folder, APP_PATH_CAPACITY - 1);
    char text[80];
    text_wide_to_utf8(device_id, text, sizeof(text));
    // The id goes in before engine_app_finish_identity, which formats device_id_text from it.
    if (!uuid_parse_text(text, app->identity_keys.device_id)) return 2;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 4;
    if (!engine_app_open_secure(app)) return 5;
    std::wstring key = std::wstring(folder) + L"\\lab-key.txt";
    if (!engine_app_load_or_make_key(app, key.c_str())) return 6;
    if (!engine_app_finish_identity(app)) return 7;
    if (trust_store_open(app->data_folder, &app->trust_store, NULL) != SECURE_OK) return 8;
    *out = app;
    return 0;
}

void lab_peer_end(AppState *app)
{
    // The state is saved through the store, so this comes before closing it. The closed pointers
    // stay in the record, so it must not go to engine_app_free afterwards.
    if (app->store != NULL) {
        history_save_state(app);
        store_close(app->store);
    }
    trust_store_close(app->trust_store);
    secure_context_destroy(app->secure_context);
    WSACleanup();
}

void lab_peer_write_ready(AppState *app, const std::wstring &folder)
{
    char ready[200];
    int n = snprintf(ready, sizeof(ready), "%u %s\n", app->listen_port, app->device_id_text);
    file_write_atomic((folder + L"\\ready.txt").c_str(), ready, (size_t)n);
}

// True for a folder as well, since only the attributes are asked for.
bool lab_file_exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string lab_read_file(const std::wstring &path)
{
    std::string out;
    FILE *f = _wfopen(path.c_str(), L"rb");
    if (!f) return out;
    char buffer[4096];
    // Appending by count keeps zero bytes in the data.
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), f)) > 0;) out.append(buffer, n);
    fclose(f);
    return out;
}

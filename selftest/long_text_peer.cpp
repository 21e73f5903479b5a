// "--long-text-peer FOLDER": a whole private engine instance on the LAN that trades one long
// text with the matching fixture of another edition, each side sending it and receiving the
// other's copy. The outcome goes to "result.json" in the folder and to the exit code.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/hex_uuid.h"
#include "app/settings.h"
#include "app/text_convert.h"
#include "app/utf8_validate.h"
#include "net/chat.h"
#include "net/control_session.h"
#include "secure/identity.h"
#include "secure/secure_context.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "selftest/long_text_peer.h"
#include "selftest/selftest.h"
#include "store/history.h"

namespace {

// Builds a fixed text, brings up an engine instance in a new folder and polls until the text has
// gone both ways or the time runs out. interop_long_text_peer_main owns the AppState and both
// forms of the text; set_up fills the state in order of dependency, then run starts the network
// and calls look about every 100 ms. look searches the shared peer table and history cache under
// the application lock and raises flags in Outcome, which write_result turns into the result file.
const wchar_t k_fixture_name[] = L"Mac long text fixture";

// Both flags start at 0 and are raised but not cleared, so the two halves may be seen in different
// polls.
struct Outcome {
    int received_exact;
    int outgoing_acknowledged;
};

// 0 when the instance is set up, else the step that failed (logged by the caller).
int set_up(AppState *app, const wchar_t *folder)
{
    wcscpy(app->data_folder, folder);
    wcscpy(app->temp_folder, folder);
    app->stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    // Signalled from the start, unlike stop_event: no connector is running yet, so a wait for idle
    // connectors passes at once.
    app->connectors_idle_event = CreateEventW(NULL, TRUE, TRUE, NULL);
    WSADATA data;
    if (app->stop_event == NULL || app->connectors_idle_event == NULL) return 1;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 2;
    SecureContextConfig config = {sizeof(SecureContextConfig), 1, app, app_provider_random, app_provider_wipe};
    IdentityOpenResult opened;
    // The context comes first because the identity keys and the random nonce are made with it; the
    // fingerprint in turn needs the public key.
    if (secure_context_create(&config, &app->secure_context, NULL) != SECURE_OK) return 3;
    if (identity_open_or_create(app->secure_context, folder, NULL, &app->identity_keys, &opened, NULL) != SECURE_OK)
        return 4;
    if (secure_fingerprint(app->identity_keys.public_key, app->own_fingerprint, NULL) != SECURE_OK ||
        secure_random(app->secure_context, app->own_process_nonce, sizeof(app->own_process_nonce), NULL) !=
            SECURE_OK)
        return 5;
    if (trust_store_open(folder, &app->trust_store, NULL) != SECURE_OK) return 6;
    uuid_format_text(app->identity_keys.device_id, app->device_id_text);
    hex_encode_lower(app->own_fingerprint, sizeof(app->own_fingerprint), app->fingerprint_hex);
    hex_encode_lower(app->own_process_nonce, sizeof(app->own_process_nonce), app->process_nonce_hex);
    wcscpy(app->computer_name, L"XP long text fixture");
    if (!settings_load(app)) return 7;
    return history_open_store(app) ? 0 : 8;
}

void write_result(const wchar_t *folder, int passed, const Outcome *outcome)
{
    wchar_t path[1024];
    // A negative count means the path was cut, and 1023 that it fitted without its terminator;
    // both are refused.
    int n = _snwprintf(path, 1023, L"%ls\\result.json", folder);
    if (n <= 0 || n >= 1023) return;
    FILE *f = _wfopen(path, L"wb");
    if (f == NULL) return;
    // utf8Bytes is the constant size of the built text, not a count of what arrived.
    fprintf(f, "{\"passed\":%s,\"receivedExact\":%s,\"outgoingAcknowledged\":%s,\"utf8Bytes\":%u}\n",
            passed ? "true" : "false", outcome->received_exact ? "true" : "false",
            outcome->outgoing_acknowledged ? "true" : "false", (unsigned)LONG_TEXT_UTF8_BYTES);
    fclose(f);
}

// The fixture's slot with a live session (-1 for none); notes what the cache shows of the text.
int look(AppState *app, const wchar_t *text, Outcome *outcome)
{
    history_lock(app);
    int slot = -1;
    for (int i = 0; i < APP_PEER_SLOTS && slot < 0; ++i) {
        const PeerRecord *peer = &app->peers[i];
        if (peer->in_use && peer->current_session != NULL && wcscmp(peer->display_name, k_fixture_name) == 0) slot = i;
    }
    for (uint32_t i = 0; slot >= 0 && i < app->history_count; ++i) {
        const HistoryRecord *record = history_at(app, i);
        if (record->kind != 1 || memcmp(record->peer, app->peers[slot].device_id, 16) != 0) continue;
        wchar_t *full = history_record_text_wide(app, record);
        // The whole text is compared, so a shortened or altered copy raises no flag; a record
        // whose text cannot be had is passed over.
        if (full != NULL && wcscmp(full, text) == 0) {
            if (!record->outgoing) outcome->received_exact = 1;
            if (record->outgoing && record->text_state == TEXT_STATE_DELIVERED) outcome->outgoing_acknowledged = 1;
        }
        free(full);
    }
    history_unlock(app);
    return slot;
}

int run(AppState *app, const wchar_t *text, Outcome *outcome)
{
    if (!net_start(app)) {
        net_shutdown(app);
        return 1;
    }
    DWORD began = GetTickCount();
    int queued = 0;
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps past zero.
    while (GetTickCount() - began < LONG_TEXT_LIMIT_MS) {
        int slot = look(app, text, outcome);
        if (outcome->received_exact && outcome->outgoing_acknowledged) {
            net_shutdown(app);
            return 0;
        }
        // A send that returns 0 is tried again on the next pass; once one is accepted, the text is
        // not queued a second time.
        if (slot >= 0 && !queued) queued = chat_send_text_simple(app, slot, text);
        Sleep(100);
    }
    net_shutdown(app);
    return 1;
}

}  // namespace

// The size is 2 + 5,000 * 48 + 6 = 240,008 bytes, and the terminator takes the one extra byte
// allocated. A change to the line or the count must keep LONG_TEXT_UTF8_BYTES in step, or the
// copies no longer fit the buffer.
char *long_text_build_utf8(void)
{
    static const char line[] = "Long message \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 https://quorvesti.lan/\n";
    static_assert(sizeof(line) - 1 == 48, "one line of the long text");
    char *text = (char *)malloc(LONG_TEXT_UTF8_BYTES + 1);
    if (text == NULL) return NULL;
    char *at = text;
    memcpy(at, "  ", 2);
    at += 2;
    for (int i = 0; i < 5000; ++i, at += 48) memcpy(at, line, 48);
    memcpy(at, "END  \n", 6);
    at += 6;
    *at = 0;
    return text;
}

// Returns 0 when both directions were confirmed, 1 when set-up or the exchange failed, 2 when the
// folder cannot be used and 3 when the record cannot be allocated. CreateDirectoryW also fails on
// an existing folder, so each run needs a new path.
int interop_long_text_peer_main(const wchar_t *folder)
{
    if (folder == NULL || folder[0] == 0 || wcslen(folder) >= 32767 || !CreateDirectoryW(folder, NULL)) return 2;
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) return 3;
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    // calloc left zeros here, but 0 is a real slot number and is not INVALID_SOCKET, so "none" has
    // to be written out.
    app->selected_peer = -1;
    app->listen_socket = INVALID_SOCKET;
    app->discovery_socket = INVALID_SOCKET;
    Outcome outcome = {0, 0};
    int code = 1;
    char *utf8 = NULL;
    wchar_t *wide = NULL;
    uint32_t units = 0;
    int failed_step = set_up(app, folder);
    if (failed_step != 0) diag_log_event(app, "long-text-peer-setup-failure", (unsigned long)failed_step);
    if (failed_step == 0) {
        utf8 = long_text_build_utf8();
        // units is the length in UTF-16: 42 for a line of 48 bytes, 210,008 for the whole text,
        // with one more for the terminator.
        if (utf8 != NULL && text_validate_utf8(utf8, LONG_TEXT_UTF8_BYTES, &units))
            wide = (wchar_t *)malloc(((size_t)units + 1) * sizeof(wchar_t));
        if (wide != NULL && text_utf8_to_wide(utf8, wide, (int)units + 1)) code = run(app, wide, &outcome);
    }
    // Reached after a failed set-up as well, which is then reported with passed false.
    write_result(folder, code == 0, &outcome);
    free(wide);
    free(utf8);
    app_release(app);
    // The record holds the identity keys, so it is wiped before the memory goes back to the heap,
    // and after app_release, which still needs its fields.
    SecureZeroMemory(app, sizeof(*app));
    free(app);
    return code;
}

// The user's decision on an offer: accept into a hidden staging folder, or reject.
#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "app/hex_uuid.h"
#include "app/text_convert.h"
#include "net/control_session.h"
#include "secure/uuid_random.h"
#include "store/history.h"
#include "transfer/incoming_transfer.h"

namespace {

// Created directly under the chosen destination. Each transfer gets its own subfolder in it, named
// by transfer_prepare_staging as the transfer's UUID plus ".partial".
const wchar_t k_staging_root[] = L".quorvesti-staging";


// A junction or symbolic link to a folder fails this test although Windows flags it as a directory
// too. A path that is missing or cannot be queried also fails.
bool is_plain_folder(const wchar_t *path)
{
    DWORD a = GetFileAttributesW(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A name is free when the destination holds nothing called that and no earlier item of this
// transfer has taken it. Whatever cannot be determined, such as a path too long to join, counts as
// taken, so the caller tries the next number.
bool name_is_free(IncomingTransfer *t, uint32_t item, const wchar_t *candidate)
{
    wchar_t joined[1024];
    if (!transfer_path_join(joined, 1024, t->destination, candidate)) return false;
    if (GetFileAttributesW(joined) != INVALID_FILE_ATTRIBUTES) return false;
    // Read straight after the probe, before another call can change it. Only the two "not found"
    // codes prove absence; after an access error something may well be there.
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
    // Items below this one already have their final_name. If item 0, "a", became "a (1)", then an
    // item 1 that arrived as "a (1)" is refused here and ends up as "a (1) (1)".
    for (uint32_t k = 0; k < item; ++k)
        if (transfer_names_equal(t->top_level[k].final_name, candidate)) return false;
    return true;
}

// An item counts as a file when a manifest entry has exactly its name and is no directory. A
// folder known only through "photos/a.jpg" matches no entry and gives false, so it is numbered
// like a folder.
bool item_is_file(IncomingTransfer *t, const wchar_t *name)
{
    for (uint32_t i = 0; i < t->received_entries; ++i) {
        wchar_t path[1024];
        if (!text_utf8_to_wide(t->manifest[i].path, path, 1024)) continue;
        if (transfer_names_equal(path, name)) return t->manifest[i].is_directory == 0;
    }
    return false;
}

}  // namespace

// Fills final_name for each top-level item, in order, keeping the offered name where it is free.
// It needs t->destination and a checked manifest, and returns 0 as soon as one item finds no name.
// Nothing is created on disk here, so the names are chosen but not reserved.
int transfer_unique_name(IncomingTransfer *t)
{
    if (t == NULL || t->top_level == NULL) return 0;
    for (uint32_t item = 0; item < t->top_level_count; ++item) {
        const wchar_t *name = t->top_level[item].name;
        wchar_t stem[1024], extension[1024];
        wcscpy(stem, name);
        extension[0] = 0;
        if (item_is_file(t, name)) {
            wchar_t *dot = wcsrchr(stem, L'.');
            // The number goes before the last extension: "report.tar.gz" becomes "report.tar
            // (1).gz". A leading dot is no extension, so ".profile" becomes ".profile (1)", and a
            // folder "v1.2" becomes "v1.2 (1)".
            if (dot != NULL && dot != stem) {
                wcscpy(extension, dot);
                *dot = 0;
            }
        }
        bool found = name_is_free(t, item, name);
        if (found) wcscpy(t->top_level[item].final_name, name);
        for (unsigned n = 1; !found && n <= INCOMING_UNIQUE_MAX; ++n) {
            // "%s (%u)%s"
            wchar_t candidate[1024], number[16];
            _ultow(n, number, 10);
            size_t length = wcslen(stem) + 2 + wcslen(number) + 1 + wcslen(extension);
            // 1023 units plus the terminator just fill candidate. Higher numbers are never
            // shorter, so further tries would not fit either.
            if (length > 1023) return 0;
            wcscpy(candidate, stem);
            wcscat(candidate, L" (");
            wcscat(candidate, number);
            wcscat(candidate, L")");
            wcscat(candidate, extension);
            if (name_is_free(t, item, candidate)) {
                wcscpy(t->top_level[item].final_name, candidate);
                found = true;
            }
        }
        if (!found) return 0;
    }
    return 1;
}

// Checks the destination, picks the final names, then builds an empty staging folder with the
// manifest's directories in it. t->staging is set only at the very end, so after a failure the
// caller finds no path there from this call.
int transfer_prepare_staging(IncomingTransfer *t, const wchar_t *destination)
{
    if (t == NULL || destination == NULL) return 0;
    size_t length = wcslen(destination);
    if (length == 0 || length >= 1024 || !is_plain_folder(destination)) return 0;
    uint64_t free_bytes = 0;
    if (!transfer_incoming_calls()->free_bytes(destination, &free_bytes) || !u64_at_least(free_bytes, t->declared_total))
        return 0;
    // Must come before transfer_unique_name, which probes candidate names in t->destination.
    wcscpy(t->destination, destination);
    if (!transfer_unique_name(t)) return 0;
    wchar_t root[1024], staging[1024], partial[64];
    if (!transfer_path_join(root, 1024, destination, k_staging_root) || !path_create_tree(root) ||
        !is_plain_folder(root))
        return 0;
    SetFileAttributesW(root, GetFileAttributesW(root) | FILE_ATTRIBUTE_HIDDEN);
    char id_text[37];
    uuid_format_text(t->transfer_id, id_text);
    // "%s.partial"
    for (int i = 0; i < 36; ++i) partial[i] = (wchar_t)(unsigned char)id_text[i];
    // 36 characters of UUID, 8 of suffix and the terminator take 45 of the 64 units.
    wcscpy(partial + 36, L".partial");
    if (!transfer_path_join(staging, 1024, root, partial)) return 0;
    // A process that was killed while receiving this very transfer left its staging behind;
    // nothing else uses that name, and without clearing it a retry could never be accepted
    // here. Only a plain folder is removed, never what a reparse point leads to.
    if (is_plain_folder(staging) && !path_delete_tree(staging)) return 0;
    // Fails if the name exists, so reception starts in a folder made by this call.
    if (!CreateDirectoryW(staging, NULL)) return 0;
    for (uint32_t i = 0; i < t->received_entries; ++i) {
        if (!t->manifest[i].is_directory) continue;
        wchar_t local[1024], folder[1024];
        if (!path_validate_relative(t->manifest[i].path, local, 1024) ||
            !transfer_path_join(folder, 1024, staging, local) || !path_create_tree(folder)) {
            path_delete_tree(staging);
            return 0;
        }
    }
    // published under the lock: a cancel takes the path from there
    history_lock(t->app);
    wcscpy(t->staging, staging);
    history_unlock(t->app);
    return 1;
}

// Claims the offer under the lock, prepares without it, then records the acceptance and sends it
// with the token. Returns 1 or another nonzero value only if the response was sent; on failure the
// staging folder and the token are cleared again.
int transfer_accept_offer(AppState *app, const uint8_t transfer_id[16], const wchar_t *destination)
{
    if (app == NULL || transfer_id == NULL || destination == NULL || destination[0] == 0) return 0;
    history_lock(app);
    IncomingTransfer *t = app->incoming_transfer;
    ControlSession *session = NULL;
    // the claim: only one decision (window or assistant) may go on from "offered"
    if (t != NULL && memcmp(t->transfer_id, transfer_id, 16) == 0 && (session = session_borrow_current(app, t->peer_slot)) &&
        InterlockedCompareExchange(&t->state, INCOMING_ACCEPTED, INCOMING_OFFERED) != INCOMING_OFFERED) {
        session_release(session);
        session = NULL;
    }
    // Set in the same locked section as the claim. While it is 1, transfer_handle_offer neither
    // replaces nor frees the record, which is why t may be used below without the lock.
    if (session != NULL) InterlockedExchange(&t->decision_busy, 1);
    history_unlock(app);
    if (session == NULL) return 0;

    uint8_t token[32], message_id[16];
    char json[TRANSFER_FEEDBACK_TEXT_MAX];
    int prepared = app_provider_random(app, token, sizeof(token)) && uuid_generate_v4(app, message_id) &&
                   transfer_prepare_staging(t, destination);
    int built = 0;
    if (prepared) {
        hex_encode_lower(token, 32, t->transfer_token);
        built = transfer_format_response(json, sizeof(json), message_id, app->identity_keys.device_id, t->offer_id,
                                         t->transfer_id, 1, t->transfer_token);
    }
    SecureZeroMemory(token, sizeof(token));
    if (!built) {
        // Taking the path out of the record under the lock leaves one owner for the deletion:
        // either this code or a cancel that took it earlier.
        history_lock(app);
        wchar_t staging[1024];
        wcscpy(staging, t->staging);
        t->staging[0] = 0;
        SecureZeroMemory(t->transfer_token, sizeof(t->transfer_token));
        // back to offered unless a cancel or the session's end came meanwhile
        LONG now = InterlockedCompareExchange(&t->state, INCOMING_OFFERED, INCOMING_ACCEPTED);
        (void)now;   // a cancel meanwhile reported its own state
        history_unlock(app);
        if (staging[0]) path_delete_tree(staging);
        session_release(session);
        // Comes last because a new offer may free t once this is 0, provided its state allows
        // that.
        InterlockedExchange(&t->decision_busy, 0);
        return 0;
    }
    // still ours? A cancel between the claim and here wins.
    history_lock(app);
    // Exchanging a value for itself is an atomic read; the state does not change.
    int ours = InterlockedCompareExchange(&t->state, INCOMING_ACCEPTED, INCOMING_ACCEPTED) == INCOMING_ACCEPTED;
    int updated = ours && transfer_incoming_update(t, INCOMING_ACCEPTED, 0, NULL);
    history_unlock(app);
    // The acceptance is stored before the peer hears of it; if the record cannot be written,
    // nothing is sent.
    int sent = updated && transfer_incoming_calls()->send_json(session, json);
    session_release(session);
    // The text contains the transfer token.
    SecureZeroMemory(json, sizeof(json));
    if (sent) {
        InterlockedExchange(&t->decision_busy, 0);
        return sent;
    }
    history_lock(app);
    wchar_t staging[1024];
    wcscpy(staging, t->staging);
    t->staging[0] = 0;
    SecureZeroMemory(t->transfer_token, sizeof(t->transfer_token));
    // Unlike a failed preparation, this ends the offer instead of reopening it. Only "accepted"
    // turns into "failed", so the state set by a cancel stays.
    int failed = InterlockedCompareExchange(&t->state, INCOMING_FAILED, INCOMING_ACCEPTED) == INCOMING_ACCEPTED;
    if (failed) transfer_incoming_update(t, INCOMING_FAILED, 0, NULL);
    history_unlock(app);
    if (staging[0]) path_delete_tree(staging);
    InterlockedExchange(&t->decision_busy, 0);
    return 0;
}

// The id may be the transfer's or that of its history record. Each check that fails picks its own
// diagnostic, logged after the lock is released; only a won exchange from "offered" to "rejected"
// goes on to send.
int transfer_reject_offer(AppState *app, const uint8_t id[16])
{
    if (app == NULL || id == NULL) return 0;
    const char *refusal = NULL;
    ControlSession *session = NULL;
    IncomingTransfer *t = NULL;
    history_lock(app);
    t = app->incoming_transfer;
    if (t == NULL) {
        refusal = "reject-transfer-no-active";
    } else if (memcmp(t->transfer_id, id, 16) != 0 && memcmp(t->record_id, id, 16) != 0) {
        refusal = "reject-transfer-id-mismatch";
    } else if (InterlockedCompareExchange(&t->state, 0, 0) != INCOMING_OFFERED) {
        refusal = "reject-transfer-invalid-state";
    } else if ((session = session_borrow_current(app, t->peer_slot)) == NULL) {
        refusal = "reject-transfer-no-session";
    } else if (InterlockedCompareExchange(&t->state, INCOMING_REJECTED, INCOMING_OFFERED) != INCOMING_OFFERED) {
        // claimed by another decision meanwhile
        refusal = "reject-transfer-invalid-state";
    } else {
        InterlockedExchange(&t->decision_busy, 1);
    }
    history_unlock(app);
    if (refusal != NULL) {
        session_release(session);
        diag_log_event(app, refusal, 0);
        return 0;
    }
    uint8_t message_id[16];
    char json[TRANSFER_FEEDBACK_TEXT_MAX];
    if (!uuid_generate_v4(app, message_id)) refusal = "reject-transfer-id-generation";
    else if (!transfer_format_response(json, sizeof(json), message_id, app->identity_keys.device_id, t->offer_id,
                                       t->transfer_id, 2, NULL))
        refusal = "reject-transfer-encoding";
    int sent = refusal == NULL && transfer_incoming_calls()->send_json(session, json);
    // Fetched before session_release, which could overwrite the thread's last socket error. It is
    // logged only when the send itself failed.
    int error = WSAGetLastError();
    session_release(session);
    if (!sent) {
        if (refusal == NULL) refusal = "reject-transfer-send-failure";
        // the transfer stays offered
        InterlockedCompareExchange(&t->state, INCOMING_OFFERED, INCOMING_REJECTED);
        InterlockedExchange(&t->decision_busy, 0);
        diag_log_event(app, refusal, strcmp(refusal, "reject-transfer-send-failure") == 0 ? (unsigned long)error : 0);
        return 0;
    }
    // History changes only after the peer has been told, so an unsent rejection leaves the record
    // showing an offer.
    transfer_incoming_update(t, INCOMING_REJECTED, 0, NULL);
    InterlockedExchange(&t->decision_busy, 0);
    return sent;
}

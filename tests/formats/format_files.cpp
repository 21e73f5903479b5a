// Settings, identity, trust and snapshot files: written through the program's writers, read back
// through its readers.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/atomic_file.h"
#include "app/settings.h"
#include "secure/identity.h"
#include "secure/identity_format.h"
#include "secure/secure_keys.h"
#include "secure/trust_store.h"
#include "tests/formats/format_steps.h"

// The snapshot's plaintext as the outbox seals it (transfer_snapshot.cpp has no header of its own).
uint8_t *transfer_snapshot_plain(const OutgoingTransfer *transfer, size_t *out_length);

// Builds an AppState far enough to save and load settings: a secure context, a lock, no selected
// peer and a data folder. It returns NULL on failure with nothing for the caller to release;
// otherwise fx_app_free ends it. The context goes on drawing from random after this call, so
// random has to outlive the app, which is why callers declare it first.
AppState *fx_app_new(const wchar_t *folder, FixtureRandom *random)
{
    AppState *app = (AppState *)calloc(1, sizeof(AppState));
    if (app == NULL) return NULL;
    // The length test guards the wcscpy below. A folder of exactly APP_PATH_CAPACITY characters is
    // refused too, because its terminator needs one more unit. It stands first, so a folder that
    // is too long never gets a context.
    if (wcslen(folder) >= APP_PATH_CAPACITY || !fx_context_create(random, &app->secure_context)) {
        free(app);
        return NULL;
    }
    // The lock is made after the last failing exit, so the early returns need only free, and
    // fx_app_free can delete the lock without asking whether it exists.
    InitializeCriticalSection(&app->lock);
    app->lock_ready = 1;
    // calloc left 0 here, which is a usable slot number, so "none selected" has to be set as -1.
    app->selected_peer = -1;
    wcscpy(app->data_folder, folder);
    return app;
}

// Takes NULL, because check_settings calls it even when fx_app_new failed. The struct is freed
// last, since each call before it still reads one of its fields.
void fx_app_free(AppState *app)
{
    if (app == NULL) return;
    store_close(app->store);
    secure_context_destroy(app->secure_context);
    DeleteCriticalSection(&app->lock);
    free(app);
}

// Reads the file at path again and holds it against the bytes wanted, reporting under name. It is
// the last step of every check here: a reader that drops a value, or a writer that lays it out
// differently, shows up as a differing file even if the field comparisons passed.
void compare_file_bytes(const char *name, const wchar_t *path, const uint8_t *want, uint32_t want_length,
                        Report *report)
{
    uint8_t *got = NULL;
    uint32_t length = 0;
    if (!fx_read_file(path, &got, &length)) {
        report_failure(report, field("%s: the rewritten file cannot be read", name), GetLastError());
        return;
    }
    expect_u64(report, field("%s.length", name), length, want_length);
    // The bytes are compared only when the lengths agree, as one count serves both buffers. With
    // 96 bytes read and 100 wanted, the length is reported and the comparison, which would run
    // past the shorter buffer, is left out.
    if (length == want_length) expect_bytes(report, field("%s.bytes", name), got, want, length);
    free(got);
}

// The file as written and the path of its rewrite; a failure is reported under the file's name.
int read_written(const wchar_t *folder, const wchar_t *rewritten, const wchar_t *name, wchar_t *path,
                 wchar_t *again, uint8_t **bytes, uint32_t *length, Report *report)
{
    // The chain stops at the first failure. On success path and again are both filled and the
    // caller owns *bytes and frees it; on failure the callers return at once without freeing
    // anything.
    if (fx_join(folder, name, path) && fx_join(rewritten, name, again) && fx_read_file(path, bytes, length))
        return 1;
    // The report takes narrow text, so the wide name is converted first; snprintf cuts it to 63
    // characters and a terminator.
    char utf8[64];
    snprintf(utf8, sizeof(utf8), "%ls", name);
    report_failure(report, field("%s cannot be read", utf8), GetLastError());
    return 0;
}

// ---- settings-xp.bin ----

int write_settings(const wchar_t *folder, Report *report)
{
    FixtureRandom random;
    AppState *app = fx_app_new(folder, &random);
    if (app == NULL) return 0;
    // check_settings fills its expected record from this same function, so a changed value reaches
    // both sides together.
    fx_settings(&app->settings);
    int ok = settings_save(app);
    if (!ok) report_failure(report, "settings_save", GetLastError());
    fx_app_free(app);
    return ok;
}

// Tests the file in three ways: the raw bytes are put to settings_accept_bytes, the file is loaded
// through an app and compared field by field, and the loaded settings are saved to the second
// folder, where the result must equal the original bytes.
void check_settings(const wchar_t *folder, const wchar_t *rewritten, Report *report)
{
    wchar_t path[FX_PATH_UNITS];
    uint8_t *bytes = NULL;
    uint32_t length = 0;
    if (!fx_join(folder, L"settings-xp.bin", path) || !fx_read_file(path, &bytes, &length)) {
        report_failure(report, "settings-xp.bin cannot be read", GetLastError());
        return;
    }
    SettingsRecord accepted;
    // Only the verdict matters here; the accepted record is not looked at. A refusal is reported
    // with the file's length as its number, and the check goes on to settings_load.
    if (!settings_accept_bytes(bytes, length, &accepted)) report_failure(report, "settings-xp.bin refused", length);

    FixtureRandom random;
    AppState *app = fx_app_new(folder, &random);
    if (app == NULL || !settings_load(app)) {
        report_failure(report, "settings_load", 0);
    } else {
        SettingsRecord want;
        fx_settings(&want);
        // A reference into the app and not a copy, so it is valid only until fx_app_free below.
        const SettingsRecord &got = app->settings;
        expect_bytes(report, "settings.magic", got.magic, want.magic, 4);
        expect_u64(report, "settings.version", got.version, want.version);
        expect_u64(report, "settings.language", got.language, want.language);
        expect_u64(report, "settings.dark_theme", got.dark_theme, want.dark_theme);
        expect_u64(report, "settings.start_with_windows", got.start_with_windows, want.start_with_windows);
        // The window edges are compared as signed numbers, since a window on a monitor left of or
        // above the primary one has negative coordinates.
        expect_i64(report, "settings.window_left", got.window_left, want.window_left);
        expect_i64(report, "settings.window_top", got.window_top, want.window_top);
        expect_i64(report, "settings.window_right", got.window_right, want.window_right);
        expect_i64(report, "settings.window_bottom", got.window_bottom, want.window_bottom);

        // what was read, saved again
        wcscpy(app->data_folder, rewritten);
        // settings_save writes to the app's data folder, so changing that folder is enough to send
        // the second copy elsewhere. The original file stays as it was, and bytes still holds its
        // content for the comparison.
        if (!settings_save(app)) report_failure(report, "settings_save (rewrite)", GetLastError());
        else if (fx_join(rewritten, L"settings-xp.bin", path))
            compare_file_bytes("settings.rewritten", path, bytes, length, report);
    }
    fx_app_free(app);
    free(bytes);
}

// ---- identity-v2.bin ----

int write_identity(const wchar_t *folder, Report *report)
{
    // The device id and private key are fixed by fx_identity. check_identity calls it again to
    // know what the file must contain, so nothing has to be passed between writing and checking.
    uint8_t device_id[16], private_key[32];
    fx_identity(device_id, private_key);
    FixtureRandom random;
    SecureContext *context = NULL;
    wchar_t path[FX_PATH_UNITS];
    if (!fx_context_create(&random, &context) || !fx_join(folder, L"identity-v2.bin", path)) return 0;
    // Without this the file would hold whatever key the random source gave, and check_identity
    // could not compare it with the one from fx_identity.
    fx_random_queue(&random, private_key);  // the key pair draws these first
    IdentityKeys keys;
    IdentityOpenResult result;
    SecureError error;
    int code = identity_file_create(context, path, device_id, &keys, &result, &error);
    // Success alone is not enough: the status must also say that a new identity was created. The
    // number reported is the system error if there is one, otherwise the result code, so a failure
    // without a system error still shows a number other than 0.
    if (code != SECURE_OK || result.status != IDENTITY_CREATED)
        report_failure(report, field("identity_file_create (stage %u, detail %u)", error.stage, error.detail),
                       error.system_error ? error.system_error : (unsigned long)code);
    // Wiping goes through the context, so it has to come before the context is destroyed.
    identity_keys_wipe(context, &keys);
    secure_context_destroy(context);
    return code == SECURE_OK;
}

// Loads the identity and compares it with the fixture, checks the layout of the raw file, then
// creates a second file from the loaded keys and compares the two byte for byte.
void check_identity(const wchar_t *folder, const wchar_t *rewritten, Report *report)
{
    uint8_t device_id[16], private_key[32], public_key[32];
    fx_identity(device_id, private_key);
    FixtureRandom random;
    SecureContext *context = NULL;
    wchar_t path[FX_PATH_UNITS], again[FX_PATH_UNITS];
    uint8_t *bytes = NULL;
    uint32_t length = 0;
    if (!fx_context_create(&random, &context) || !fx_join(folder, L"identity-v2.bin", path) ||
        !fx_join(rewritten, L"identity-v2.bin", again) || !fx_read_file(path, &bytes, &length)) {
        report_failure(report, "identity-v2.bin cannot be read", GetLastError());
        secure_context_destroy(context);
        return;
    }
    // The expected public key is computed from the fixture's private key, so the comparison below
    // also shows that the two loaded keys belong together.
    secure_public_from_private(context, private_key, public_key, NULL);

    IdentityKeys keys;
    IdentityOpenResult result;
    SecureError error;
    int code = identity_file_load(context, path, NULL, &keys, &result, &error);
    if (code != SECURE_OK) {
        report_failure(report, field("identity_file_load (stage %u, detail %u)", error.stage, error.detail),
                       error.system_error ? error.system_error : (unsigned long)code);
    } else {
        expect_u64(report, "identity.status", result.status, IDENTITY_LOADED);
        expect_bytes(report, "identity.device_id", keys.device_id, device_id, 16);
        expect_bytes(report, "identity.private_key", keys.private_key, private_key, 32);
        expect_bytes(report, "identity.public_key", keys.public_key, public_key, 32);
        uint32_t sealed_length = 0;
        // Here 0 is the good answer of identity_check_header, which also gives the length of the
        // sealed part. The next line uses it to show that header and sealed part make up the whole
        // file, with no bytes left over at the end.
        expect_u64(report, "identity.header", identity_check_header(bytes, length, &sealed_length), 0);
        expect_u64(report, "identity.file_length", length, IDENTITY_HEADER_SIZE + sealed_length);

        // what was read, created again: the key pair is drawn from the read private key
        IdentityKeys written;
        // The files can match only if every random value that reaches them is repeated. The key is
        // therefore queued just before the create, as in write_identity; an extra draw put between
        // the two calls would take the queued bytes and change the key.
        fx_random_queue(&random, keys.private_key);
        code = identity_file_create(context, again, keys.device_id, &written, &result, &error);
        if (code != SECURE_OK) report_failure(report, "identity_file_create (rewrite)", error.system_error);
        else compare_file_bytes("identity.rewritten", again, bytes, length, report);
        identity_keys_wipe(context, &written);
    }
    // Runs after a failed load as well, so no key material stays on the stack whichever branch was
    // taken.
    identity_keys_wipe(context, &keys);
    secure_context_destroy(context);
    free(bytes);
}

// ---- trust-v1.bin ----

static int trust_step(Report *report, const char *name, int code, uint32_t seen, uint32_t want)
{
    // A step passes only with a good code and the expected observation. Operations that give no
    // observation pass 0 for both seen and want, which leaves the decision to the code alone.
    if (code == SECURE_OK && seen == want) return 1;
    report_failure(report, field("trust %s (result %u)", name, seen), (unsigned long)code);
    return 0;
}

// Builds the log by running real store operations, so their order and times are part of the
// fixture. Adding, moving or retiming a step changes the file, and fx_trust_expected, which
// check_trust compares against, must change with it.
int write_trust(const wchar_t *folder, Report *report)
{
    FixtureTrustKeys k;
    fx_trust_keys(&k);
    TrustStore *store = NULL;
    SecureError error;
    if (trust_store_open(folder, &store, &error) != SECURE_OK) {
        report_failure(report, "trust_store_open", error.system_error);
        return 0;
    }
    // the operations of the fixture's log, in order, at fixed times
    TrustPeer out;
    uint32_t seen = 0;
    int code = trust_store_observe(store, k.id_a, k.key_a, FX_T0 + 1000, &seen, &out, &error);
    int ok = trust_step(report, "observe A", code, seen, TRUST_OBSERVED_NEW);
    code = trust_store_observe(store, k.id_b, k.key_b, FX_T0 + 2000, &seen, &out, &error);
    // With &= the later steps still run and report after a failure, while ok stays 0 once a step
    // has failed: 1 & 0 is 0, and 0 & 1 is still 0.
    ok &= trust_step(report, "observe B", code, seen, TRUST_OBSERVED_NEW);
    // The same id and key as the first step at a later time, so A must be reported as known and
    // not as new.
    code = trust_store_observe(store, k.id_a, k.key_a, FX_T0 + 2500, &seen, &out, &error);
    ok &= trust_step(report, "observe A again", code, seen, TRUST_OBSERVED_KNOWN);
    code = trust_store_mark_verified(store, k.id_a, k.key_a, FX_T0 + 3000, &out, &error);
    ok &= trust_step(report, "verify A", code, 0, 0);
    // B's id now comes with key_b2 and must be reported as different. The accept step that follows
    // names both the old key and the new one, so it depends on this order.
    code = trust_store_observe(store, k.id_b, k.key_b2, FX_T0 + 4000, &seen, &out, &error);
    ok &= trust_step(report, "observe B's new key", code, seen, TRUST_OBSERVED_DIFFERENT);
    code = trust_store_accept_new_key(store, k.id_b, k.key_b, k.key_b2, FX_T0 + 5000, &out, &error);
    ok &= trust_step(report, "accept B's new key", code, 0, 0);
    trust_store_close(store);
    return ok;
}

// The file's bytes are read before the store is opened, so they are a copy of what was on disk at
// that moment, and the rewrite at the end is measured against them.
void check_trust(const wchar_t *folder, const wchar_t *rewritten, Report *report)
{
    wchar_t path[FX_PATH_UNITS], again[FX_PATH_UNITS];
    uint8_t *bytes = NULL;
    uint32_t length = 0;
    if (!read_written(folder, rewritten, L"trust-v1.bin", path, again, &bytes, &length, report)) return;
    TrustStore *store = NULL;
    SecureError error;
    if (trust_store_open(folder, &store, &error) != SECURE_OK) {
        report_failure(report, field("trust_store_open (code %u, detail %u)", error.code, error.detail),
                       error.system_error);
        free(bytes);
        return;
    }
    TrustPeer peers[FX_TRUST_PEERS];
    TrustEvent events[FX_TRUST_EVENTS];
    fx_trust_expected(peers, events);
    expect_u64(report, "trust.peer_count", store->peer_count, FX_TRUST_PEERS);
    expect_u64(report, "trust.event_count", store->event_count, FX_TRUST_EVENTS);
    // The next sequence number is expected to be one above the number of events: a log of 5 events
    // would have to continue with 6.
    expect_u64(report, "trust.next_sequence", store->next_sequence, FX_TRUST_EVENTS + 1);
    // Bounded by both counts. A store with too few peers has already been reported above, and the
    // loop then stops at its last peer; surplus peers are not looked up in the expected array.
    for (uint32_t i = 0; i < FX_TRUST_PEERS && i < store->peer_count; ++i) {
        const TrustPeer &got = store->peers[i], &want = peers[i];
        expect_bytes(report, field("trust.peer[%u].device_id", i), got.device_id, want.device_id, 16);
        expect_bytes(report, field("trust.peer[%u].key", i), got.key, want.key, 32);
        expect_bytes(report, field("trust.peer[%u].fingerprint", i), got.fingerprint, want.fingerprint, 32);
        expect_u64(report, field("trust.peer[%u].first_seen", i), got.first_seen, want.first_seen);
        expect_u64(report, field("trust.peer[%u].last_seen", i), got.last_seen, want.last_seen);
        expect_u64(report, field("trust.peer[%u].state", i), got.state, want.state);
        expect_u64(report, field("trust.peer[%u].event_count", i), got.event_count, want.event_count);
        expect_u64(report, field("trust.peer[%u].first_event", i), got.first_event, want.first_event);
        expect_u64(report, field("trust.peer[%u].last_event", i), got.last_event, want.last_event);
    }
    for (uint32_t i = 0; i < FX_TRUST_EVENTS && i < store->event_count; ++i) {
        const TrustEvent &got = store->events[i], &want = events[i];
        expect_u64(report, field("trust.event[%u].sequence", i), got.sequence, want.sequence);
        expect_u64(report, field("trust.event[%u].time", i), got.time, want.time);
        expect_bytes(report, field("trust.event[%u].device_id", i), got.device_id, want.device_id, 16);
        expect_u64(report, field("trust.event[%u].type", i), got.type, want.type);
        // Compared with a plain 0 and not with the fixture, so the field must be zero whatever
        // fx_trust_expected puts there.
        expect_u64(report, field("trust.event[%u].reserved", i), got.reserved, 0);
        expect_bytes(report, field("trust.event[%u].old_fingerprint", i), got.old_fingerprint, want.old_fingerprint, 32);
        expect_bytes(report, field("trust.event[%u].new_fingerprint", i), got.new_fingerprint, want.new_fingerprint, 32);
    }
    // Writes the store's own arrays straight to the second path. No operation may run on the store
    // between opening and this call, since a new event or a moved next_sequence would change the
    // file, and the store must stay open until the arrays have been written.
    int code = trust_store_save_file(again, store->peers, store->peer_count, store->events, store->event_count,
                                     store->next_sequence, 0, &error);
    if (code != SECURE_OK) report_failure(report, "trust_store_save_file (rewrite)", error.system_error);
    else compare_file_bytes("trust.rewritten", again, bytes, length, report);
    trust_store_close(store);
    free(bytes);
}

// ---- the "XMP1" snapshot ----

int write_snapshot(const wchar_t *folder, Report *report)
{
    wchar_t path[FX_PATH_UNITS];
    OutgoingTransfer *t = transfer_outgoing_new(NULL);
    if (t == NULL || !fx_join(folder, L"snapshot-xmp1.bin", path)) {
        transfer_outgoing_free(t);
        return 0;
    }
    // Fills the transfer with the fixture's paths and entries; compare_snapshot calls the same
    // function to get its expected values.
    fx_snapshot(t);
    size_t length = 0;
    uint8_t *plain = transfer_snapshot_plain(t, &length);
    // The NULL test comes first, so a snapshot that could not be built writes no file. The buffer
    // belongs to this function and is freed below whether or not the write succeeded.
    int ok = plain != NULL && file_write_atomic(path, plain, length);
    if (!ok) report_failure(report, "snapshot write", GetLastError());
    free(plain);
    transfer_outgoing_free(t);
    return ok;
}

// Compares a decoded snapshot with a transfer freshly filled by fx_snapshot. The header, paths and
// entries come in separately, as transfer_snapshot_decode delivers them, and stay the caller's;
// prefix starts each reported field name.
void compare_snapshot(const char *prefix, const TransferSnapshotHeader *header, const TransferChar16 (*paths)[1024],
                      const OutgoingEntry *entries, Report *report)
{
    OutgoingTransfer *want = transfer_outgoing_new(NULL);
    if (want == NULL) {
        report_failure(report, "out of memory", 0);
        return;
    }
    fx_snapshot(want);
    expect_u64(report, field("%s.top_level_count", prefix), header->top_level_count, want->top_count);
    expect_u64(report, field("%s.entry_count", prefix), header->entry_count, want->entry_count);
    expect_u64(report, field("%s.total_bytes", prefix), header->total_bytes, want->total_bytes);
    // Goes through every top-level slot and not just those in use, so stray content behind the
    // last real path is found as well.
    for (uint32_t i = 0; i < TRANSFER_TOP_LEVEL_MAX; ++i)
        expect_units(report, field("%s.top_path[%u]", prefix, i), paths[i], want->top_paths[i], TRANSFER_PATH_UNITS);
    // The header's count comes from the file, so the loop is also held to the number of fixture
    // entries. A wrong count has been reported above and cannot lead past the expected ones.
    for (uint32_t i = 0; i < FX_SNAPSHOT_ENTRIES && i < header->entry_count; ++i) {
        const OutgoingEntry &g = entries[i], &w = want->entries[i];
        expect_units(report, field("%s.entry[%u].local_path", prefix, i), g.local_path, w.local_path, 1024);
        expect_bytes(report, field("%s.entry[%u].manifest_path", prefix, i), g.manifest_path, w.manifest_path, 1025);
        // The zero1, zero2 and zero3 fields are compared along with the named values, so a decoder
        // that leaves something in them is noticed here.
        expect_bytes(report, field("%s.entry[%u].zero1", prefix, i), g.zero1, w.zero1, sizeof(g.zero1));
        expect_u64(report, field("%s.entry[%u].size", prefix, i), g.size, w.size);
        expect_u64(report, field("%s.entry[%u].last_write", prefix, i), g.last_write, w.last_write);
        expect_bytes(report, field("%s.entry[%u].sha256", prefix, i), g.sha256, w.sha256, 65);
        expect_bytes(report, field("%s.entry[%u].zero2", prefix, i), g.zero2, w.zero2, sizeof(g.zero2));
        expect_u64(report, field("%s.entry[%u].is_directory", prefix, i), g.is_directory, w.is_directory);
        expect_u64(report, field("%s.entry[%u].volume_serial", prefix, i), g.volume_serial, w.volume_serial);
        expect_u64(report, field("%s.entry[%u].file_index_high", prefix, i), g.file_index_high, w.file_index_high);
        expect_u64(report, field("%s.entry[%u].file_index_low", prefix, i), g.file_index_low, w.file_index_low);
        expect_u64(report, field("%s.entry[%u].zero3", prefix, i), g.zero3, 0);
    }
    transfer_outgoing_free(want);
}

void check_snapshot(const wchar_t *folder, const wchar_t *rewritten, Report *report)
{
    wchar_t path[FX_PATH_UNITS], again[FX_PATH_UNITS];
    uint8_t *bytes = NULL;
    uint32_t length = 0;
    if (!read_written(folder, rewritten, L"snapshot-xmp1.bin", path, again, &bytes, &length, report)) return;
    OutgoingTransfer *t = transfer_outgoing_new(NULL);
    TransferSnapshotHeader header;
    memset(&header, 0, sizeof(header));
    // The new transfer serves only as storage for the decoded paths and entries. Its own counts
    // are not set here, so the code below takes the counts from header.
    if (t == NULL || !transfer_snapshot_decode(bytes, length, FX_SNAPSHOT_TOP, &header, t->top_paths, t->entries)) {
        report_failure(report, "transfer_snapshot_decode", length);
    } else {
        compare_snapshot("snapshot", &header, t->top_paths, t->entries, report);
        // The size follows from the decoded entry count and not from the file's length, so a file
        // with extra or missing bytes differs from its rewrite in length.
        size_t size = transfer_snapshot_size(header.entry_count);
        uint8_t *out = (uint8_t *)malloc(size);
        if (out == NULL || !transfer_snapshot_encode(&header, t->top_paths, t->entries, out, size))
            report_failure(report, "transfer_snapshot_encode (rewrite)", 0);
        else if (!file_write_atomic(again, out, size))
            report_failure(report, "snapshot write (rewrite)", GetLastError());
        else
            compare_file_bytes("snapshot.rewritten", again, bytes, length, report);
        // Reached from every branch above, including the one where malloc gave NULL, which free
        // accepts.
        free(out);
    }
    transfer_outgoing_free(t);
    free(bytes);
}

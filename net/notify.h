#pragma once
// Reminders for peers that granted them: the sealed per-peer state in the store, the jobs, the
// worker with its 1-second tick, and the HTTPS request to the notification service.
#include <windows.h>
#include <stdint.h>

#include "net/notify_grant.h"
#include "store/store_db.h"

struct AppState;

#pragma pack(push, 1)
struct ReminderJob {
    StoredRecordKey item_key;
    uint64_t epoch;
    uint8_t recipient_key[32];
    NotifyGrant grant;
    char event[37];
    char kind[11];
};
#pragma pack(pop)

// The notification host (the setting; see README): read from "notify-host.txt" in the data
// folder at net_start. Empty means no host: every request then fails at its first stage.
void notify_set_host(const char *host);
// Copies the host; 0 when none is set.
int notify_get_host(char *out, size_t capacity);
// Reads the data folder's host file into the setting (absent or malformed: no host).
void notify_load_host_setting(const wchar_t *data_folder);

// Store records ("notify-state-v1-" + peer UUID), sealed per user. The caller holds the lock.
void notify_uuid_text(const uint8_t id[16], char out[37]);
int notify_state_load(QH_STORE_s *store, const uint8_t peer[16], NotifyState *out);
int notify_state_save(QH_STORE_s *store, const uint8_t peer[16], const NotifyState *state);
// The sealed value as stored (heap copy, free()); 1 with it, 2 none stored, 0 failure.
int notify_state_read_sealed(QH_STORE_s *store, const uint8_t peer[16], uint8_t **out, uint32_t *out_length);
// Unseals a stored value (null: the empty state). 1 usable, 0 not.
int notify_state_unseal(const uint8_t *sealed, uint32_t length, NotifyState *out);
int notify_state_seal(const NotifyState *state, uint8_t **out, uint32_t *out_length);   // free with data_protect_free

// A NOTIFY_ROUTE for a peer: stores its grant (a null grant withdraws it). With a date that fails
// on this clock the stored grant is cleared. 1 stored, 0 refused.
int notify_apply_route(QH_STORE_s *store, const uint8_t peer[16], const uint8_t pinned_key[32], const char *json,
                       size_t length, uint64_t now);

// A session's NOTIFY_ROUTE: 0 when it is malformed (the session ends), else 1; a usable grant
// is applied for the session's current slot with its pinned key. Takes the application lock.
struct ControlSession;
int notify_session_route(ControlSession *session, const char *json, size_t length, uint64_t now);

int notify_next_job(QH_STORE_s *store, const OutboxItem *row, uint64_t now, ReminderJob *out);
int notify_item_still_queued(QH_STORE_s *store, const ReminderJob *job);
int notify_state_matches(QH_STORE_s *store, const ReminderJob *job);
void notify_on_result(QH_STORE_s *store, const ReminderJob *job, int status, int accepted);

// The clock of the schedule and the grants (Unix seconds); tests may move it.
uint64_t notify_now(void);
void notify_set_clock_offset(int64_t seconds);

typedef int (*NotifyPickFn)(AppState *app, ReminderJob *out);
typedef int (*NotifyWantedFn)(AppState *app, const ReminderJob *job);
typedef void (*NotifyReportFn)(AppState *app, const ReminderJob *job, int status, int accepted);

struct NotifyWorker {
    HANDLE thread;
    HANDLE stop_event;
    AppState *app;
    NotifyPickFn pick;
    NotifyWantedFn wanted;
    NotifyReportFn report;
};
NotifyWorker *notify_worker_start(AppState *app, NotifyPickFn pick, NotifyWantedFn wanted, NotifyReportFn report);
void notify_worker_stop(NotifyWorker *worker);

int notify_hook_pick_job(AppState *app, ReminderJob *out);
int notify_hook_job_wanted(AppState *app, const ReminderJob *job);
void notify_hook_report_result(AppState *app, const ReminderJob *job, int status, int accepted);

// The HTTPS request (stage numbers in `stage`).
struct NotifyDiagnostics {
    uint32_t stage;
    int32_t last_result;
    uint32_t socket_error;
    uint32_t verify_result;
};
typedef int (*NotifyStillWantedFn)(void *user, const ReminderJob *job);
int notify_send_reminder(const ReminderJob *job, HANDLE stop_event, NotifyStillWantedFn still_wanted, void *user,
                         int *accepted, NotifyDiagnostics *diagnostics);
// Test-only: a PEM bundle used instead of the built-in roots (null puts them back). The
// program itself never calls it.
void notify_tls_use_test_roots(const char *pem_with_nul, size_t length);

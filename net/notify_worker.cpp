// Reminder jobs: choosing the next one, checking that it is still wanted, applying the outcome,
// and the worker thread with its 1-second tick.
#include <winsock2.h>
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include "app/app_state.h"
#include "app/hex_uuid.h"
#include "net/directory.h"
#include "net/notify.h"
#include "secure/data_protect.h"
#include "net/trust_decision.h"
#include "store/outbox.h"

namespace {

// Outbox row states that get no reminder.
const int32_t k_in_flight = 1, k_held = 3;

// One peer's rows with their ids repeated in a plain array, the form notify_state_free_missing
// takes. It is large, so its users keep it on the heap.
struct PendingList {
    OutboxItem items[OUTBOX_PENDING_MAX];
    uint8_t ids[OUTBOX_PENDING_MAX][16];
    uint32_t count;
};

void free_items(OutboxItem *items, uint32_t count)
{
    for (uint32_t i = 0; i < count; ++i) store_record_free(&items[i].record);
}

// The peer's first 128 pending rows (heads only); 0 on a store failure.
int list_pending(QH_STORE_s *store, const uint8_t peer[16], PendingList *out)
{
    // Zeroed first because notify_item_still_queued walks the count to free records even when the
    // listing failed.
    out->count = 0;
    if (!store_outbox_list_heads(store, peer, 0, out->items, OUTBOX_PENDING_MAX, &out->count)) return 0;
    for (uint32_t i = 0; i < out->count; ++i) memcpy(out->ids[i], out->items[i].record.key.id, 16);
    return 1;
}

// The key alone is not enough: a row with the same key but another epoch or recipient key is a
// different sending, and a job made for the earlier one must not pass for it.
int row_matches_job(const OutboxItem *row, const ReminderJob *job)
{
    return memcmp(&row->record.key, &job->item_key, sizeof(StoredRecordKey)) == 0 &&
           (uint64_t)row->epoch == job->epoch && memcmp(row->recipient_key, job->recipient_key, 32) == 0;
}

int list_has_job(const PendingList *list, const ReminderJob *job)
{
    for (uint32_t i = 0; i < list->count; ++i) {
        // A held row counts as no longer queued. One in flight still counts, so a job already
        // under way is not dropped because its row began to be sent.
        if (row_matches_job(&list->items[i], job)) return list->items[i].state != k_held;
    }
    return 0;
}

void build_job(const OutboxItem *row, const NotifyState *state, ReminderJob *out)
{
    memset(out, 0, sizeof(*out));
    // The job receives copies only, so it stays usable after the row's record is freed and after
    // app->lock is released.
    out->item_key = row->record.key;
    out->epoch = (uint64_t)row->epoch;
    memcpy(out->recipient_key, row->recipient_key, 32);
    out->grant = state->grant;
    uuid_format_text(row->record.key.id, out->event);
    strcpy(out->kind, row->record.key.kind == 1 ? "message" : "file");
}

// Steps 1 to 7 of the schedule on a state in memory: 1 with the job (the state advanced),
// 0 nothing due, -1 error.
int schedule_item(NotifyState *state, const OutboxItem *row, const PendingList *pending, uint64_t now,
                  ReminderJob *out)
{
    if (row->state == k_in_flight || row->state == k_held) return 0;
    // The grant belongs to the key it was stored under. A row encrypted for another key, or a
    // grant not valid at `now`, means nothing due and not an error.
    if (memcmp(state->recipient_key, row->recipient_key, 32) != 0 || !notify_grant_is_valid(&state->grant, now))
        return 0;
    // Slots of items that left the queue are given back first, so that the claim below can find
    // room for this one.
    notify_state_free_missing(state, pending->ids, pending->count);
    int index = notify_state_claim_slot(state, row->record.key.id, now);
    if (index < 0) return -1;
    int due = notify_slot_due(&state->slots[index], now);
    if (due <= 0) return due;
    build_job(row, state, out);
    ReminderJob probe = *out;
    // Checked before the slot advances, so a row that has left the peer's list does not use up an
    // attempt.
    int queued = list_has_job(pending, &probe);
    SecureZeroMemory(&probe, sizeof(probe));
    if (!queued) {
        SecureZeroMemory(out, sizeof(*out));
        return 0;
    }
    // The attempt is counted before anything is sent. The caller has to store the state before it
    // uses the job; otherwise the same reminder would be due again at the next tick.
    notify_slot_advance(&state->slots[index], now);
    return 1;
}

bool stopping(AppState *app) { return InterlockedCompareExchange(&app->stopping, 0, 0) != 0; }

// The slot of a row's peer when it may be reminded: known, no session, pinned key = the row's.
int reminder_slot(AppState *app, const OutboxItem *row)
{
    // Reads the peer table and the pinned keys, so the callers hold app->lock.
    int slot = directory_find_by_device(app, row->record.key.peer);
    if (slot < 0 || app->peers[slot].current_session != NULL) return -1;
    uint8_t pinned[32];
    int ok = trust_pinned_key(app, slot, pinned) && memcmp(pinned, row->recipient_key, 32) == 0;
    SecureZeroMemory(pinned, sizeof(pinned));
    return ok ? slot : -1;
}

// What the worker last learned of each peer's state without unsealing it again: when its
// sealed value is unchanged, whether anything can be due before `due_at`. Worker thread only.
struct PeerSummary {
    uint8_t peer[16];
    uint32_t sealed_hash;
    uint32_t sealed_length;
    uint64_t grant_expires;             // 0: no usable grant
    uint8_t recipient_key[32];
    uint8_t item_ids[NOTIFY_SLOTS][16];
    uint64_t item_due[NOTIFY_SLOTS];    // UINT64_MAX: done or exhausted
    uint32_t used;
};
// Made on first use and kept between ticks. It has no lock, which is sound only while one worker
// thread uses it.
PeerSummary *g_summaries = NULL;   // OUTBOX_PENDING_MAX entries

// 32-bit FNV-1a, used with the length to notice that a sealed value has changed. It is a shortcut
// and proves nothing about the content; try_row compares the full bytes before it stores anything.
uint32_t hash_bytes(const uint8_t *bytes, uint32_t length)
{
    uint32_t h = 2166136261u;
    for (uint32_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 16777619u;
    return h;
}

PeerSummary *find_summary(const uint8_t peer[16], int create)
{
    if (g_summaries == NULL) {
        if (!create) return NULL;
        g_summaries = (PeerSummary *)calloc(OUTBOX_PENDING_MAX, sizeof(PeerSummary));
        if (g_summaries == NULL) return NULL;
    }
    PeerSummary *free_entry = NULL;
    for (int i = 0; i < OUTBOX_PENDING_MAX; ++i) {
        if (g_summaries[i].used && memcmp(g_summaries[i].peer, peer, 16) == 0) return &g_summaries[i];
        if (!g_summaries[i].used && free_entry == NULL) free_entry = &g_summaries[i];
    }
    if (!create) return NULL;
    // With the table full, the first entry is overwritten. A lost summary costs one more unseal
    // and no reminder, because may_be_due answers 1 for a peer it does not know.
    if (free_entry == NULL) free_entry = &g_summaries[0];
    memset(free_entry, 0, sizeof(*free_entry));
    memcpy(free_entry->peer, peer, 16);
    free_entry->used = 1;
    return free_entry;
}

void remember(const uint8_t peer[16], const uint8_t *sealed, uint32_t length, const NotifyState *state)
{
    PeerSummary *s = find_summary(peer, 1);
    if (s == NULL) return;
    // No sealed value is kept as hash 0 and length 0, the same pair may_be_due compares for a null
    // value.
    s->sealed_hash = sealed ? hash_bytes(sealed, length) : 0;
    s->sealed_length = sealed ? length : 0;
    // Only the form is judged here, without a clock. may_be_due holds the expiry against the time
    // of each call, so a summary stays usable as time passes.
    s->grant_expires = notify_grant_form_is_valid(&state->grant) ? state->grant.expires : 0;
    memcpy(s->recipient_key, state->recipient_key, 32);
    for (int i = 0; i < NOTIFY_SLOTS; ++i) {
        const NotifySlot *slot = &state->slots[i];
        memcpy(s->item_ids[i], slot->item_id, 16);
        int over = slot->done || slot->attempt >= NOTIFY_ATTEMPTS_MAX;
        uint64_t window_end = slot->first_reminded + NOTIFY_ITEM_WINDOW_S;
        // An attempt that would fall after the item's window can no longer happen, so it is stored
        // like a finished one. UINT64_MAX stays above any real time and keeps the row from being
        // picked.
        s->item_due[i] = over || slot->next_attempt > window_end ? UINT64_MAX : slot->next_attempt;
    }
}

// 0 when the summary of this exact sealed value shows that the row cannot be due now; 1 when
// it may be (or nothing is known).
int may_be_due(const OutboxItem *row, const uint8_t *sealed, uint32_t length, uint64_t now)
{
    PeerSummary *s = find_summary(row->record.key.peer, 0);
    if (s == NULL) return 1;
    if (s->sealed_length != (sealed ? length : 0) || s->sealed_hash != (sealed ? hash_bytes(sealed, length) : 0))
        return 1;
    // Expiry is tested before the subtraction, which would otherwise wrap. With expires 1000, a
    // time of 1000 already ends the grant. One that lies more than a full lifetime ahead is not
    // usable by this clock either.
    if (s->grant_expires == 0 || now >= s->grant_expires || s->grant_expires - now > NOTIFY_GRANT_LIFETIME_S) return 0;
    if (memcmp(s->recipient_key, row->recipient_key, 32) != 0) return 0;
    for (int i = 0; i < NOTIFY_SLOTS; ++i) {
        // The due time itself counts: a next attempt at 5000 gives 0 at 4999 and 1 at 5000.
        if (memcmp(s->item_ids[i], row->record.key.id, 16) == 0) return s->item_due[i] <= now;
    }
    return 1;   // no slot yet: due at once
}

int same_bytes(const uint8_t *a, uint32_t a_length, const uint8_t *b, uint32_t b_length)
{
    // Two nulls are equal, meaning nothing stored then and nothing now. One null means that a
    // value appeared or vanished in between.
    if (a == NULL || b == NULL) return a == b;
    return a_length == b_length && memcmp(a, b, a_length) == 0;
}

// Reads the peer's sealed value under the lock: 1 with it (or null when none), 0 failure.
int read_sealed_locked(AppState *app, const uint8_t peer[16], uint8_t **out, uint32_t *length)
{
    int rc = notify_state_read_sealed(app->store, peer, out, length);
    // An absent value is a success with a null pointer, which unsealing takes as an empty state.
    // The caller holds app->lock and frees the value.
    if (rc == 2) *out = NULL;
    return rc != 0;
}

// One candidate row: unseal outside the lock, schedule against the peer's pending rows under the
// lock, seal outside it, store under the lock when nobody changed the value meanwhile.
int try_row(AppState *app, const OutboxItem *row, const uint8_t *sealed, uint32_t sealed_length,
            PendingList *pending, NotifyState *state, ReminderJob *out)
{
    uint64_t now = notify_now();
    if (!may_be_due(row, sealed, sealed_length, now)) return 0;
    // Done without the lock, so that other threads need not wait for the decryption. The price is
    // that everything learned from `sealed` has to be checked again once the lock is held.
    if (!notify_state_unseal(sealed, sealed_length, state)) return -1;
    // Remembered even if nothing turns out to be due, so the next ticks can skip the unseal while
    // the value stays the same.
    remember(row->record.key.peer, sealed, sealed_length, state);

    int result = 0;
    EnterCriticalSection(&app->lock);
    uint8_t *current = NULL;
    uint32_t current_length = 0;
    if (stopping(app) || app->store == NULL || reminder_slot(app, row) < 0) {
        result = 0;
    } else if (!read_sealed_locked(app, row->record.key.peer, &current, &current_length) ||
               !same_bytes(current, current_length, sealed, sealed_length) ||
               !list_pending(app->store, row->record.key.peer, pending)) {
        result = -1;
    } else {
        // the row as the peer's list has it now
        const OutboxItem *fresh = NULL;
        // The row passed in was listed before the lock was released. The same key is looked up in
        // the new list, so its present state, epoch and recipient key decide; a row that is gone
        // gives nothing due.
        for (uint32_t i = 0; i < pending->count && fresh == NULL; ++i) {
            if (memcmp(&pending->items[i].record.key, &row->record.key, sizeof(StoredRecordKey)) == 0)
                fresh = &pending->items[i];
        }
        result = fresh != NULL ? schedule_item(state, fresh, pending, now, out) : 0;
        free_items(pending->items, pending->count);
    }
    LeaveCriticalSection(&app->lock);
    free(current);
    // schedule_item may have freed or claimed slots in memory even when nothing is due. Those
    // changes are dropped here, and the next unseal begins from the stored value.
    if (result != 1) return result;

    uint8_t *resealed = NULL;
    uint32_t resealed_length = 0;
    if (!notify_state_seal(state, &resealed, &resealed_length)) {
        SecureZeroMemory(out, sizeof(*out));
        return -1;
    }
    char name[64] = "notify-state-v1-";
    // Must give the same name as metadata_name in the state code, or the new value would be stored
    // where no reader looks.
    notify_uuid_text(row->record.key.peer, name + strlen(name));
    EnterCriticalSection(&app->lock);
    current = NULL;
    // Compare and store happen under one hold of the lock, so no writer that takes the lock can
    // come between them. If a new route arrived during sealing, the bytes differ and its grant is
    // not overwritten by the older state.
    int stored = !stopping(app) && app->store != NULL &&
                 read_sealed_locked(app, row->record.key.peer, &current, &current_length) &&
                 same_bytes(current, current_length, sealed, sealed_length) &&
                 store_metadata_put(app->store, name, resealed, resealed_length) == 1;
    LeaveCriticalSection(&app->lock);
    free(current);
    // The summary now describes the value just written, so the next tick can see from it that this
    // item waits for its next attempt.
    if (stored) remember(row->record.key.peer, resealed, resealed_length, state);
    data_protect_free(resealed);
    // Without a stored attempt the job must not be sent, so it is wiped and not handed out.
    if (!stored) {
        SecureZeroMemory(out, sizeof(*out));
        return -1;
    }
    return 1;
}

// Working memory of one pick, zeroed when allocated. Rows and sealed copies are taken under one
// hold of the lock and used after it is released; the pending list and the state are reused from
// row to row.
struct PickScratch {
    OutboxItem rows[OUTBOX_PENDING_MAX];
    uint32_t count;
    uint8_t *sealed[OUTBOX_PENDING_MAX];
    uint32_t sealed_length[OUTBOX_PENDING_MAX];
    int candidate[OUTBOX_PENDING_MAX];
    PendingList pending;
    NotifyState state;
};

// Fits the worker's callback to the sender, which knows only a user pointer. notify_send_reminder
// asks through it before the lookup, after the handshake and before each write.
int still_wanted(void *user, const ReminderJob *job)
{
    NotifyWorker *worker = (NotifyWorker *)user;
    return worker->wanted(worker->app, job);
}

DWORD WINAPI worker_thread(LPVOID parameter)
{
    NotifyWorker *worker = (NotifyWorker *)parameter;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 0;
    // This wait is both the tick and the exit. The second counts from the end of the previous
    // turn, so a slow request delays the next one and two never overlap.
    while (WaitForSingleObject(worker->stop_event, 1000) == WAIT_TIMEOUT) {
        ReminderJob job;
        memset(&job, 0, sizeof(job));
        if (worker->pick(worker->app, &job) == 1) {
            int accepted = 0;
            int status = notify_send_reminder(&job, worker->stop_event, still_wanted, worker, &accepted, NULL);
            // After a stop the outcome is not reported, since the application is closing. With
            // notify_hook_pick_job the attempt was stored before the request began, so it remains
            // counted.
            if (WaitForSingleObject(worker->stop_event, 0) == WAIT_TIMEOUT)
                worker->report(worker->app, &job, status, accepted);
        }
        SecureZeroMemory(&job, sizeof(job));
    }
    WSACleanup();
    return 0;
}

}  // namespace

// The whole schedule in one call: load, choose, save. It takes no lock and uses no summary, so the
// caller has to keep other writers away. Returns 1 with a job, 0 when nothing is due and -1 on
// error.
int notify_next_job(QH_STORE_s *store, const OutboxItem *row, uint64_t now, ReminderJob *out)
{
    memset(out, 0, sizeof(*out));
    if (row->state == k_in_flight || row->state == k_held) return 0;
    PendingList *pending = (PendingList *)calloc(1, sizeof(PendingList));
    NotifyState *state = (NotifyState *)calloc(1, sizeof(NotifyState));
    int result = -1;
    if (pending != NULL && state != NULL && notify_state_load(store, row->record.key.peer, state)) {
        // schedule_item makes the same test; making it here first avoids listing the outbox for a
        // peer without a usable grant.
        if (memcmp(state->recipient_key, row->recipient_key, 32) != 0 || !notify_grant_is_valid(&state->grant, now)) {
            result = 0;
        } else if (list_pending(store, row->record.key.peer, pending)) {
            result = schedule_item(state, row, pending, now, out);
            free_items(pending->items, pending->count);
            // The job leaves this function only with its attempt stored; if saving fails it is
            // wiped and the result is an error.
            if (result == 1 && !notify_state_save(store, row->record.key.peer, state)) {
                SecureZeroMemory(out, sizeof(*out));
                result = -1;
            }
        }
    }
    if (state != NULL) SecureZeroMemory(state, sizeof(*state));
    free(state);
    free(pending);
    return result;
}

// Failures count as not queued, so in doubt the reminder is not sent.
int notify_item_still_queued(QH_STORE_s *store, const ReminderJob *job)
{
    PendingList *pending = (PendingList *)calloc(1, sizeof(PendingList));
    if (pending == NULL) return 0;
    int queued = list_pending(store, job->item_key.peer, pending) && list_has_job(pending, job);
    free_items(pending->items, pending->count);
    free(pending);
    return queued;
}

// The job is still good only while the peer's key and grant are the ones it was built with and its
// row is still queued. A route stored in the meantime makes the grants differ and ends the job.
int notify_state_matches(QH_STORE_s *store, const ReminderJob *job)
{
    NotifyState *state = (NotifyState *)calloc(1, sizeof(NotifyState));
    if (state == NULL) return 0;
    int ok = notify_state_load(store, job->item_key.peer, state) &&
             memcmp(state->recipient_key, job->recipient_key, 32) == 0 &&
             memcmp(&state->grant, &job->grant, sizeof(NotifyGrant)) == 0 && notify_item_still_queued(store, job);
    SecureZeroMemory(state, sizeof(*state));
    free(state);
    return ok;
}

void notify_on_result(QH_STORE_s *store, const ReminderJob *job, int status, int accepted)
{
    NotifyState *state = (NotifyState *)calloc(1, sizeof(NotifyState));
    if (state == NULL) return;
    // A result counts only for the key and grant it was obtained with. Without this test, a 401
    // for an old grant would erase a newer one that arrived during the request.
    if (notify_state_load(store, job->item_key.peer, state) &&
        memcmp(state->recipient_key, job->recipient_key, 32) == 0 &&
        memcmp(&state->grant, &job->grant, sizeof(NotifyGrant)) == 0) {
        if (status == 401 || status == 403 || status == 410) {
            // Only the grant goes; key and slots stay. No row of this peer is due again until a
            // new route is stored.
            memset(&state->grant, 0, sizeof(state->grant));   // the right is gone
            notify_state_save(store, job->item_key.peer, state);
        } else if (status >= 200 && status <= 299 && accepted && notify_item_still_queued(store, job)) {
            int index = notify_state_find_slot(state, job->item_key.id);
            if (index >= 0) {
                state->slots[index].done = 1;
                notify_state_save(store, job->item_key.peer, state);
            }
        }
    }
    SecureZeroMemory(state, sizeof(*state));
    free(state);
}

// Works in two parts: under the lock it copies the rows and the sealed states of peers that may be
// reminded, then without it tries the rows in order until one gives a job.
int notify_hook_pick_job(AppState *app, ReminderJob *out)
{
    memset(out, 0, sizeof(*out));
    PickScratch *scratch = (PickScratch *)calloc(1, sizeof(PickScratch));
    if (scratch == NULL) return 0;
    EnterCriticalSection(&app->lock);
    int listed = !stopping(app) && app->store != NULL &&
                 store_outbox_list_heads(app->store, NULL, 0, scratch->rows, OUTBOX_PENDING_MAX, &scratch->count);
    // With no rows counted, the loops and the release below do nothing, so one path serves the
    // failure as well.
    if (!listed) scratch->count = 0;
    for (uint32_t i = 0; i < scratch->count; ++i) {
        const OutboxItem *row = &scratch->rows[i];
        // The tests run from cheap to costly, and the sealed value is read only for rows that
        // pass. The other entries keep the null from calloc, which free accepts.
        scratch->candidate[i] = row->state != k_in_flight && row->state != k_held &&
                                reminder_slot(app, row) >= 0 &&
                                read_sealed_locked(app, row->record.key.peer, &scratch->sealed[i],
                                                   &scratch->sealed_length[i]);
    }
    LeaveCriticalSection(&app->lock);
    int found = 0;
    for (uint32_t i = 0; i < scratch->count && !found; ++i) {
        // a peer without a stored state has no grant: nothing to unseal or send
        if (!scratch->candidate[i] || scratch->sealed[i] == NULL) continue;
        // An error on one row is treated like nothing due, so a damaged state of one peer does not
        // keep the others from their reminders.
        found = try_row(app, &scratch->rows[i], scratch->sealed[i], scratch->sealed_length[i], &scratch->pending,
                        &scratch->state, out) == 1;
    }
    for (uint32_t i = 0; i < scratch->count; ++i) free(scratch->sealed[i]);
    free_items(scratch->rows, scratch->count);
    SecureZeroMemory(&scratch->state, sizeof(scratch->state));
    free(scratch);
    return found;
}

int notify_hook_job_wanted(AppState *app, const ReminderJob *job)
{
    EnterCriticalSection(&app->lock);
    int wanted = 0;
    if (!stopping(app) && app->store != NULL) {
        int slot = directory_find_by_device(app, job->item_key.peer);
        uint8_t pinned[32];
        // The pinned key is checked as well as the stored state, because trust in the peer can
        // have changed without a new route being stored. The lock is held throughout, so both are
        // seen at one moment.
        wanted = slot >= 0 && trust_pinned_key(app, slot, pinned) && memcmp(pinned, job->recipient_key, 32) == 0 &&
                 notify_state_matches(app->store, job);
        SecureZeroMemory(pinned, sizeof(pinned));
    }
    LeaveCriticalSection(&app->lock);
    return wanted;
}

void notify_hook_report_result(AppState *app, const ReminderJob *job, int status, int accepted)
{
    EnterCriticalSection(&app->lock);
    // Reading, changing and saving the state run under one hold of the lock, so the update cannot
    // overwrite a route stored by a session.
    if (!stopping(app) && app->store != NULL) notify_on_result(app->store, job, status, accepted);
    LeaveCriticalSection(&app->lock);
}

NotifyWorker *notify_worker_start(AppState *app, NotifyPickFn pick, NotifyWantedFn wanted, NotifyReportFn report)
{
    if (app == NULL || pick == NULL || wanted == NULL || report == NULL) return NULL;
    NotifyWorker *worker = (NotifyWorker *)calloc(1, sizeof(NotifyWorker));
    if (worker == NULL) return NULL;
    worker->app = app;
    worker->pick = pick;
    worker->wanted = wanted;
    worker->report = report;
    // The event is manual-reset and stays signalled, because the worker's loop, the lookup and
    // every wait on the socket all have to see the same stop.
    worker->stop_event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (worker->stop_event != NULL) worker->thread = CreateThread(NULL, 0, worker_thread, worker, 0, NULL);
    // The zeroed record leaves `thread` null when the event could not be made, so this one test
    // covers both failures.
    if (worker->thread == NULL) {
        if (worker->stop_event) CloseHandle(worker->stop_event);
        free(worker);
        return NULL;
    }
    return worker;
}

// Waits for the thread without a limit. The caller must not hold app->lock when the notify_hook
// functions are in use: they take that lock, and each side would wait for the other.
void notify_worker_stop(NotifyWorker *worker)
{
    if (worker == NULL) return;
    SetEvent(worker->stop_event);
    // The thread uses the worker record and its event to the end, so both may be released only
    // after this wait.
    WaitForSingleObject(worker->thread, INFINITE);
    CloseHandle(worker->thread);
    CloseHandle(worker->stop_event);
    SecureZeroMemory(worker, sizeof(*worker));
    free(worker);
}

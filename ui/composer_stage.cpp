// The composer's staged attachments: paste and screenshot, removing, parking per device, drops
// aimed at a device, and giving up the paths a sealed batch took over or a running preparation
// holds.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "app/app_state.h"
#include "app/diag_log.h"
#include "net/control_session.h"
#include "app/peer_record.h"
#include "store/history.h"
#include "transfer/transfer.h"
#include "ui/annotate.h"
#include "ui/attachment_drop.h"
#include "ui/composer.h"
#include "ui/composer_attach.h"
#include "ui/message_box.h"
#include "app/ui_text.h"
#include "ui/window_deps.h"

// Manages the attachments staged for the selected device and parks those of other devices in a
// linked list keyed by device id. Pastes, screenshots and drops arrive as an AttachmentSet, are
// checked for path length and free room, and are then copied into app->composer_paths. On a change
// of device, ui_switch_peer_drafts must run before selected_peer is changed, because it parks the
// current list under the old selection. Once a batch is queued, ui_commit_sent_batch takes its
// paths off the list. The offer_running and capture_running flags block changes that would disturb
// a running preparation or editor.
struct AttachmentStash {
    AttachmentStash *next;
    uint8_t device_id[16];
    uint32_t count;
    wchar_t paths[APP_ATTACHMENT_PATHS][APP_ATTACHMENT_PATH_UNITS];
};

static void *default_alloc(size_t size) { return calloc(1, size); }
// Replaceable so that allocation failure can be provoked. A substitute must return zeroed memory
// that free() accepts, since callers rely on zero counts and release the blocks with free().
static void *(*zero_alloc)(size_t) = default_alloc;

void ui_composer_set_alloc_for_test(void *(*alloc)(size_t)) { zero_alloc = alloc != NULL ? alloc : default_alloc; }

// The id under which attachments staged with no device selected are parked; selected_device_id
// yields the same bytes in that case.
static const uint8_t no_device[16] = {0};

// Held here around peers, changes of selected_peer, the queued paths and the outgoing transfer
// record.
static void lock(AppState *app) { history_lock(app); }
static void unlock(AppState *app) { history_unlock(app); }

// Exchanging 0 for 0 never changes the flag; it is an atomic read with a full memory barrier.
static int preparing(const AppState *app) { return InterlockedCompareExchange((LONG *)&app->offer_running, 0, 0) != 0; }
static int capturing(const AppState *app) { return InterlockedCompareExchange((LONG *)&app->capture_running, 0, 0) != 0; }

static void failure_box(AppState *app)
{
    ui_message_box(app->main_window, composer_text(app->settings.language, 2), ui_caption, MB_ICONWARNING);
}

// Windows paths ignore case, so "C:\A.png" and "c:\a.PNG" count as the same attachment. Returns -1
// when the path is not staged.
static int staged_index(const AppState *app, const wchar_t *path)
{
    for (uint32_t i = 0; i < app->composer_path_count; ++i)
        if (_wcsicmp(app->composer_paths[i], path) == 0) return (int)i;
    return -1;
}

// Appends a path not staged yet (case-insensitive); 1 when it is staged afterwards.
static int stage_unique(AppState *app, const wchar_t *path)
{
    // A duplicate is a success even when the list is full, as nothing has to be added.
    if (staged_index(app, path) >= 0) return 1;
    if (app->composer_path_count >= APP_ATTACHMENT_PATHS || wcslen(path) >= APP_ATTACHMENT_PATH_UNITS) return 0;
    wcscpy(app->composer_paths[app->composer_path_count++], path);
    return 1;
}

// Run before the unchecked wcscpy calls into the staged or parked arrays, whose entries hold
// APP_ATTACHMENT_PATH_UNITS. One path that is too long refuses the whole set.
static int set_paths_fit(const AttachmentSet *set)
{
    for (uint32_t i = 0; i < set->count; ++i)
        if (wcslen(set->paths[i]) >= APP_ATTACHMENT_PATH_UNITS) return 0;
    return 1;
}

// Counts each path of the set as new, even one already staged, so passing this check guarantees
// room. The unsigned subtraction relies on composer_path_count never exceeding
// APP_ATTACHMENT_PATHS.
static int fits(const AppState *app, const AttachmentSet *set)
{
    return APP_ATTACHMENT_PATHS - app->composer_path_count >= set->count;
}

// Copies the id under the lock, so the caller can compare it afterwards without holding the lock.
// With no device selected, out stays zeroed.
static void selected_device_id(AppState *app, uint8_t out[16])
{
    memset(out, 0, 16);
    lock(app);
    int slot = app->selected_peer;
    if (slot >= 0 && slot < APP_PEER_SLOTS) memcpy(out, app->peers[slot].device_id, 16);
    unlock(app);
}

// Returns 1 when the input was consumed, including failures already shown to the user, and 0 when
// there was nothing to attach, so that ordinary text handling can go on.
int ui_capture_attachment(AppState *app, int screenshot)
{
    int slot = app->selected_peer;
    if (slot < 0 || slot >= APP_PEER_SLOTS || preparing(app)) return 0;
    AttachmentSet *set = (AttachmentSet *)zero_alloc(sizeof(AttachmentSet));
    if (set == NULL) {
        // the paste is consumed: say so rather than lose it silently
        diag_log_event(app, "composer-out-of-memory", (unsigned long)sizeof(AttachmentSet));
        failure_box(app);
        return 1;
    }
    int result;
    if (screenshot) {
        // While the flag is up, ui_switch_peer_drafts, drops and the annotation command refuse to
        // act.
        InterlockedExchange(&app->capture_running, 1);
        result = annotate_capture_screenshot(app->main_window, app->settings.language, app->settings.dark_theme != 0, set);
        InterlockedExchange(&app->capture_running, 0);
    } else {
        result = composer_paste_clipboard(app->main_window, set);
    }
    if (result > 0) {
        // The selection is compared with the slot noted at the start, so a capture begun for one
        // device is not staged for another. Clearing the set also deletes a temporary file it
        // owns.
        if (app->selected_peer != slot || !fits(app, set)) {
            diag_log_event(app, "composer-attachments-refused", set->count);
            composer_attachments_clear(set);
            failure_box(app);
            free(set);
            return 1;
        }
        // Setting result to -1 sends this case through the shared failure report below.
        if (!set_paths_fit(set)) {
            composer_attachments_clear(set);
            result = -1;
        } else {
            for (uint32_t i = 0; i < set->count; ++i) stage_unique(app, set->paths[i]);
            ui_refresh(app, 1);
        }
    }
    if (result < 0) {
        diag_log_event(app, screenshot ? "composer-screenshot-failed" : "composer-paste-failed", 0);
        failure_box(app);
    }
    free(set);
    return result != 0 ? 1 : 0;
}

// Changes only the list, not the file. With three paths and index 0, entries 1 and 2 move to 0 and
// 1, and entry 2 is zeroed.
bool ui_remove_attachment(AppState *app, uint32_t index)
{
    if (index >= app->composer_path_count) return false;
    for (uint32_t i = index; i + 1 < app->composer_path_count; ++i)
        wcscpy(app->composer_paths[i], app->composer_paths[i + 1]);
    app->composer_path_count--;
    memset(app->composer_paths[app->composer_path_count], 0, sizeof(app->composer_paths[0]));
    return true;
}

// Command 1400 + i.
void ui_remove_attachment_command(AppState *app, uint32_t index)
{
    // Refused while a preparation runs, since it may still need the file.
    if (preparing(app) || index >= app->composer_path_count) return;
    // Has to come before the removal, which overwrites this entry with the next path. A user's own
    // file is not tracked and stays on disk.
    composer_temp_delete(app->composer_paths[index]);
    if (ui_remove_attachment(app, index)) ui_refresh(app, 1);
}

static AttachmentStash *find_node(AppState *app, const uint8_t id[16])
{
    for (AttachmentStash *node = app->attachment_stash; node != NULL; node = node->next)
        if (memcmp(node->device_id, id, 16) == 0) return node;
    return NULL;
}

// Parks the staged paths and brings in those of the new slot; a negative slot means no device. It
// returns false with nothing moved when it refuses, and leaves setting selected_peer to the
// caller.
bool ui_switch_peer_drafts(AppState *app, int new_slot)
{
    if (new_slot == app->selected_peer) return true;
    if (preparing(app) || capturing(app) || new_slot > APP_PEER_SLOTS - 1) return false;
    uint8_t target[16] = {0};
    bool to_device = new_slot >= 0;
    if (to_device) {
        lock(app);
        memcpy(target, app->peers[new_slot].device_id, 16);
        unlock(app);
    }
    int current = app->selected_peer;
    bool from_device = current >= 0 && current < APP_PEER_SLOTS;
    // The room is checked before anything moves. With 3 paths parked for the target and 2 staged
    // without a device, total is 5. Duplicates are counted here but dropped by stage_unique later,
    // so the real number can be lower.
    if (to_device) {
        const AttachmentStash *own = find_node(app, target);
        uint32_t total = own != NULL ? own->count : 0;
        if (from_device) {
            const AttachmentStash *loose = find_node(app, no_device);
            total += loose != NULL ? loose->count : 0;
        } else {
            total += app->composer_path_count;
        }
        if (total > APP_ATTACHMENT_PATHS) return false;
    }
    if (app->composer_path_count > 0) {
        AttachmentStash *node = (AttachmentStash *)zero_alloc(sizeof(AttachmentStash));
        if (node == NULL) {
            diag_log_event(app, "composer-out-of-memory", (unsigned long)sizeof(AttachmentStash));
            return false;
        }
        // Without a device the zeroed id stays, which marks the node as loose.
        if (from_device) selected_device_id(app, node->device_id);
        node->count = app->composer_path_count;
        memcpy(node->paths, app->composer_paths, sizeof(node->paths));
        node->next = app->attachment_stash;
        app->attachment_stash = node;
        memset(app->composer_paths, 0, sizeof(app->composer_paths));
        app->composer_path_count = 0;
    }
    AttachmentStash **link = &app->attachment_stash;
    while (*link != NULL) {
        AttachmentStash *node = *link;
        // Loose attachments follow the user to the first device selected, including those parked
        // just above when no device was selected. When switching to no device, target equals
        // no_device and only loose nodes match.
        bool take = memcmp(node->device_id, target, 16) == 0 || (to_device && memcmp(node->device_id, no_device, 16) == 0);
        if (!take) {
            link = &node->next;
            continue;
        }
        // The result needs no check, because the total was found to fit and each parked path
        // already met the length limit.
        for (uint32_t i = 0; i < node->count; ++i) stage_unique(app, node->paths[i]);
        *link = node->next;
        free(node);
    }
    return true;
}

// Frees just the nodes. Files on disk are not touched, and temporary ones remain in the tracked
// list.
void ui_free_attachment_stash(AppState *app)
{
    while (app->attachment_stash != NULL) {
        AttachmentStash *node = app->attachment_stash;
        app->attachment_stash = node->next;
        free(node);
    }
}

uint32_t ui_parked_count(AppState *app, const uint8_t device_id[16])
{
    const AttachmentStash *node = find_node(app, device_id);
    return node != NULL ? node->count : 0;
}

// Removes the paths a queued batch took from the staged list. Paths the user staged afterwards are
// not among the queued ones and stay.
void ui_commit_sent_batch(AppState *app)
{
    lock(app);
    uint32_t count = app->queued_path_count > APP_ATTACHMENT_PATHS ? (uint32_t)APP_ATTACHMENT_PATHS : app->queued_path_count;
    for (uint32_t q = 0; q < count; ++q) {
        for (uint32_t i = 0; i < app->composer_path_count; ++i) {
            if (wcscmp(app->composer_paths[i], app->queued_paths[q]) != 0) continue;
            composer_temp_forget(app->composer_paths[i]);  // now the queued batch's file
            ui_remove_attachment(app, i);
            // The removal has shifted the later entries, so the search stops here and starts over
            // for the next queued path.
            break;
        }
    }
    // Must run before the queued paths are zeroed, as it looks for the pending text file among
    // them.
    if (count > 0) ui_text_file_batch_taken(app, app->queued_paths, count);
    app->queued_path_count = 0;
    memset(app->queued_paths, 0, sizeof(app->queued_paths));
    unlock(app);
    // Called after the unlock; export_finished takes the lock itself for each file it checks.
    ui_text_files_sweep(app);
}

// Stops tracking the files a running preparation is using, so that a later
// composer_temp_remove_all does not delete them from under its thread.
void ui_keep_preparation_files(AppState *app)
{
    lock(app);
    // while the flag is up the record is the preparation's: it is not replaced before its thread ends
    const OutgoingTransfer *t = app->outgoing_transfer;
    if (preparing(app) && t != NULL) {
        uint32_t count = t->top_count > APP_ATTACHMENT_PATHS ? (uint32_t)APP_ATTACHMENT_PATHS : t->top_count;
        for (uint32_t i = 0; i < count; ++i) composer_temp_forget(t->top_paths[i]);
    }
    unlock(app);
}

// The device a drop at this screen point is aimed at: 1 with the slot (-1 none), 0 refused.
static int drop_target_slot(AppState *app, HWND window, int x, int y, int *slot)
{
    *slot = app->selected_peer >= 0 && app->selected_peer < APP_PEER_SLOTS ? app->selected_peer : -1;
    // A drop on any window other than the device list goes to the selected device.
    if (window != app->device_list || app->device_list == NULL) return 1;
    POINT point = {x, y};
    ScreenToClient(window, &point);
    // The message wants client coordinates. It returns the nearest row in the low word and a
    // nonzero high word when the point lies outside the rows.
    LRESULT hit = SendMessageW(window, LB_ITEMFROMPOINT, 0, MAKELPARAM(point.x, point.y));
    if (HIWORD(hit) != 0) {
        *slot = -1;  // beside the rows
        return 1;
    }
    // Each row's item data is its peer slot, which need not equal the row number.
    LRESULT data = SendMessageW(window, LB_GETITEMDATA, LOWORD(hit), 0);
    if (data == LB_ERR || data < 0 || data >= APP_PEER_SLOTS) return 0;
    *slot = (int)data;
    return 1;
}

static void select_row_of(AppState *app, int slot)
{
    if (app->device_list == NULL) return;
    int rows = (int)SendMessageW(app->device_list, LB_GETCOUNT, 0, 0), chosen = -1;
    for (int row = 0; row < rows && slot >= 0; ++row)
        if (SendMessageW(app->device_list, LB_GETITEMDATA, (WPARAM)row, 0) == slot) chosen = row;
    // An index of -1 clears the selection, which happens for a negative slot or one without a row.
    SendMessageW(app->device_list, LB_SETCURSEL, (WPARAM)chosen, 0);
}

static int stage_drop(AppState *app, int slot, AttachmentSet *set)
{
    if (!set_paths_fit(set)) return 0;
    if (slot != app->selected_peer) {
        // Comes before selected_peer changes, because the parking reads the old selection.
        if (!ui_switch_peer_drafts(app, slot)) return 0;
        lock(app);
        app->selected_peer = slot;
        unlock(app);
        select_row_of(app, slot);
        // LB_SETCURSEL sends no selection notification, so the history page and the connection for
        // the new device are started here.
        if (slot >= 0 && app->start_mode == 0) {
            history_load_page(app, slot, 0);
            session_start_connector(app, slot);
        }
    }
    // Measured after the switch, when the staged list already includes what was parked for the
    // target.
    if (!fits(app, set)) return 0;
    for (uint32_t i = 0; i < set->count; ++i) stage_unique(app, set->paths[i]);
    ui_refresh(app, 1);
    return 1;
}

// The device is matched by the id stored when the extraction started, so a changed selection in
// the meantime does not send the files to the wrong one. If that device is no longer selected,
// they join its parked list.
static int deliver_extraction(AppState *app, AttachmentSet *set)
{
    if (!set_paths_fit(set)) return 0;
    uint8_t selected[16];
    selected_device_id(app, selected);
    if (memcmp(selected, set->target_device, 16) == 0) {
        if (preparing(app) || !fits(app, set)) return 0;
        for (uint32_t i = 0; i < set->count; ++i) wcscpy(app->composer_paths[app->composer_path_count++], set->paths[i]);
        ui_refresh(app, 1);
        return 1;
    }
    AttachmentStash *node = find_node(app, set->target_device);
    if (node == NULL) {
        node = (AttachmentStash *)zero_alloc(sizeof(AttachmentStash));
        if (node == NULL) {
            diag_log_event(app, "composer-out-of-memory", (unsigned long)sizeof(AttachmentStash));
            return 0;
        }
        memcpy(node->device_id, set->target_device, 16);
        // The new node is linked with a count of 0 and filled by the shared code below.
        node->next = app->attachment_stash;
        app->attachment_stash = node;
    }
    if (APP_ATTACHMENT_PATHS - node->count < set->count) return 0;
    for (uint32_t i = 0; i < set->count; ++i) wcscpy(node->paths[node->count++], set->paths[i]);
    ui_refresh(app, 1);
    return 1;
}

int ui_on_attachment_drop(void *context, HWND window, int x, int y, int event, AttachmentSet *set)
{
    AppState *app = (AppState *)context;
    // Only events that begin something are refused while busy. The finishing events must get
    // through, or drop_busy would never be cleared.
    if ((event == DROP_EVENT_HOVER || event == DROP_EVENT_FILES || event == DROP_EVENT_EXTRACT_START) &&
        (app->drop_busy || preparing(app) || capturing(app)))
        return 0;
    int slot = -1;
    switch (event) {
    case DROP_EVENT_HOVER:
        if (!drop_target_slot(app, window, x, y, &slot)) return 0;
        if (app->chat_title != NULL) SetWindowTextW(app->chat_title, composer_text(app->settings.language, slot >= 0 ? 4 : 5));
        return 1;
    case DROP_EVENT_FILES:
        if (set == NULL || !drop_target_slot(app, window, x, y, &slot)) return 0;
        return stage_drop(app, slot, set);
    case DROP_EVENT_LEFT:
        ui_refresh(app, 1);
        return 0;
    case DROP_EVENT_FAILED:
        diag_log_event(app, "composer-drop-failed", 0);
        failure_box(app);
        return 0;
    case DROP_EVENT_EXTRACT_START:
        if (set == NULL || !drop_target_slot(app, window, x, y, &slot)) return 0;
        // A cleared id records that the drop was aimed at no device.
        memset(set->target_device, 0, 16);
        if (slot >= 0) {
            lock(app);
            memcpy(set->target_device, app->peers[slot].device_id, 16);
            unlock(app);
        }
        // Stays set until the extracted or ended event, so a second drop cannot start in between.
        app->drop_busy = 1;
        return 1;
    case DROP_EVENT_EXTRACTED:
        app->drop_busy = 0;
        return set != NULL ? deliver_extraction(app, set) : 0;
    case DROP_EVENT_EXTRACT_ENDED:
        app->drop_busy = 0;
        return 0;
    }
    return 0;
}

int ui_composer_message(AppState *app, HWND, UINT message, WPARAM wparam, LPARAM, LRESULT *result)
{
    // Character 22 is what Ctrl+V produces in WM_CHAR. Returning 0 leaves the message to the edit
    // control, so plain text still pastes normally.
    bool paste = message == WM_PASTE || (message == WM_CHAR && wparam == 22) ||
                 (message == WM_KEYDOWN && wparam == VK_INSERT && (GetKeyState(VK_SHIFT) & 0x8000));
    if (!paste || !ui_capture_attachment(app, 0)) return 0;
    *result = 0;
    return 1;
}

// Command 1500 + i: the editor on staged image i; its export takes the image's place.
void ui_annotate_attachment(AppState *app, uint32_t index)
{
    if (index >= app->composer_path_count || preparing(app) || capturing(app)) return;
    wchar_t path[APP_ATTACHMENT_PATH_UNITS];
    // A private copy, needed after the editor closes to check that this entry still names the same
    // file.
    wcscpy(path, app->composer_paths[index]);
    if (!annotate_is_image_file(path)) return;
    AttachmentSet *set = (AttachmentSet *)zero_alloc(sizeof(AttachmentSet));
    if (set == NULL) {
        diag_log_event(app, "composer-out-of-memory", (unsigned long)sizeof(AttachmentSet));
        failure_box(app);
        return;
    }
    int slot = app->selected_peer;
    InterlockedExchange(&app->capture_running, 1);
    int result = annotate_open_file(app->main_window, path, app->settings.language, app->settings.dark_theme != 0, set);
    InterlockedExchange(&app->capture_running, 0);
    if (result < 0) {
        diag_log_event(app, "composer-annotation-failed", 0);
        failure_box(app);
    } else if (result > 0) {
        // The export replaces the entry only if the device, the index and the path are all
        // unchanged; otherwise it is discarded with its set.
        if (app->selected_peer == slot && index < app->composer_path_count &&
            wcscmp(app->composer_paths[index], path) == 0 && wcslen(set->paths[0]) < APP_ATTACHMENT_PATH_UNITS) {
            wcscpy(app->composer_paths[index], set->paths[0]);
            // Deletes the previous image only if it is a tracked temporary; a picture the user
            // chose stays on disk.
            composer_temp_delete(path);
            ui_refresh(app, 1);
        } else {
            composer_attachments_clear(set);
        }
    }
    free(set);
}
